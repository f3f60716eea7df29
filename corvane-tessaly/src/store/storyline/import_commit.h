// One batch of a progressive import into a Storyline Dataset: publish the
// batch (mode Append) and rewrite the Dataset's `annalis.manifest` so the
// Dataset is complete after every batch, plus the import's test for errors
// worth skipping a batch over.
//
// A batch whose publish committed is never reported as skippable: when the
// manifest cannot be written even on a second try, the error names the
// committed generation and is not retryable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

// True when the batch was not committed and the error is a transient store
// failure (is_transient_store_error: its detail, or a transport marker with
// "503" and "429" only as whole numbers), or its chain (locations left out,
// ASCII lower-cased) holds one of the import's own markers
// ("conditionnotmatch", "preconditionfailed", "precondition failed",
// "lanceerror(io)", "generic s3 error", "byte array offset overflow", "arrow
// encode panicked", "max_chunk_bytes", "max_document_bytes",
// "max_chunk_rows", "max_document_rows"). Counts, ids and paths in the
// contexts never decide.
bool is_retryable_import_error(const Error& error);

// "storyline:generation:<generation>".
std::string storyline_generation_token_text(std::string_view generation);
// The leaf manifest of a Storyline Dataset ("storyline/v1").
AnnalisManifest storyline_annalis_manifest_new(std::string fingerprint, std::uint64_t record_count,
                                               std::uint64_t failed_count);

// True when `error` says that its batch was committed and only the
// annalis.manifest write after it failed: the batch must be counted as
// committed, and the import stop.
bool storyline_import_batch_was_committed(const Error& error);

// Rewrites `annalis.manifest` of the root after a committed batch: the
// fingerprint is the token of `generation`, the record count
// `record_count`. A failed write is tried once more; a lasting failure comes
// under the contexts "write progressive annalis.manifest after storyline
// commit" and "storyline import batch committed as generation {} but its
// annalis.manifest could not be written" (never retryable). Blocking; safe
// to call from several threads for different roots.
Status write_storyline_import_manifest(const StorylineStore& store, std::string_view generation,
                                       std::uint64_t record_count);

// Receives the batch message ("batch=<n>") and the new position.
struct ImportBatchProgress {
  std::function<void(std::string_view message)> set_message;
  std::function<void(std::uint64_t position)> set_position;
};

struct StorylineImportBatch {
  std::vector<StorylineDocument> documents;  // not empty
  std::uint64_t committed_before = 0;
  std::optional<std::string> expected_generation;
  std::uint64_t extra_record_count = 0;
  // Publish the batch as the whole new committed state (a fresh generation)
  // instead of appending to the committed one: the first batch of an import
  // that replaces a Dataset in place.
  bool replace_committed = false;
  // The name the batch's generation commits as (fresh when absent), so that
  // the caller can tell from `CURRENT` whether a failed batch was committed.
  std::optional<std::string> generation = std::nullopt;
  // When set, the batch's documents are these instead of `documents`: each
  // is copied as the publish takes it, and they are left unchanged for
  // another attempt. Read only during the call; the caller keeps them alive
  // and unmodified until it returns.
  const std::vector<StorylineDocument>* kept_documents = nullptr;
};

// Publishes the batch and rewrites the manifest; returns committed_before +
// the batch length. Blocking.
Result<std::uint64_t> commit_storyline_import_batch(const StorylineStore& store, StorylineImportBatch batch,
                                                    const ImportBatchProgress& progress = {});

}  // namespace corvane::tessaly
