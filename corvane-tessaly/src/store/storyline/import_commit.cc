/*
 * Commits one batch of documents to a Storyline store and then records the new generation and
 * record count in the store's manifest. The batch is published first, the committed snapshot is
 * read back to learn the generation's name, and only then is the manifest written and progress
 * advanced. A manifest failure after the publish is marked with a fixed message prefix, and the
 * retry test looks for that prefix so that a batch already stored is not committed twice. Batches
 * may own their documents or point to kept ones, which are copied so that another attempt can use
 * them again.
 */
#include "corvane-tessaly/src/store/storyline/import_commit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "corvane-base/src/async/parallel_for.h"
#include "corvane-base/src/log.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"

namespace corvane::tessaly {

namespace {

// Shared by the writer of the marked error and its recognizer, which must agree on the exact text.
constexpr std::string_view kCommittedMarker = "storyline import batch committed as generation ";

std::string sample_ids(const std::vector<StorylineDocument>& documents) {
  std::string out = "[";
  // Lists at most the first eight ids, which keeps error messages short for large batches.
  for (std::size_t i = 0; i < documents.size() && i < 8; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", storyline_document_identity(documents[i]));
  }
  return out + "]";
}

Status write_manifest(const StorylineStore& store, const AnnalisManifest& manifest) {
  // Validation comes before either kind of write, so an invalid manifest never replaces the stored
  // one.
  CORVANE_TRY(validate_annalis_manifest(manifest));
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation location, parse_dataset_uri(store.root_uri));
  // A local root takes the atomic file write; any other root gets the encoded text as an
  // overwriting object put.
  if (location.local_path) return write_annalis_manifest_atomic(*location.local_path, manifest);
  auto toml = write_annalis_manifest_toml(manifest);
  if (!toml) return fail(std::move(toml).error().context("encode annalis.manifest"));
  if (Status put = objstore::objstore_put_overwrite(store.objects, kAnnalisManifestFileName, std::move(*toml)); !put) {
    return fail(std::move(put)
                    .error()
                    .context(fmt::format("write object {} under {}", kAnnalisManifestFileName, store.root_uri))
                    .context(fmt::format("write annalis.manifest under {}", store.root_uri)));
  }
  return {};
}

}  // namespace

bool is_retryable_import_error(const Error& error) {
  // Must be tested first. The manifest failure behind a committed batch can itself look transient,
  // and calling it retryable would invite publishing the same documents again.
  if (storyline_import_batch_was_committed(error)) return false;
  if (is_transient_store_error(error)) return true;
  // The markers are plain lower-case substrings searched in the error text. The four limit names
  // occur in the messages built by check_limit while chunks are cut, so rewording those messages
  // changes what counts as retryable. `max_import_documents` is not listed.
  static constexpr std::array<std::string_view, 11> kImportMarkers = {
      "conditionnotmatch", "preconditionfailed", "precondition failed", "lanceerror(io)", "generic s3 error",
      "byte array offset overflow", "arrow encode panicked", "max_chunk_bytes", "max_document_bytes",
      "max_chunk_rows", "max_document_rows"};
  const std::string text = error_chain_text_without_locations(error);
  return std::any_of(kImportMarkers.begin(), kImportMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

std::string storyline_generation_token_text(std::string_view generation) {
  // Serves as the manifest's fingerprint, so the manifest's identity changes with the generation:
  // generation "g7" gives "storyline:generation:g7".
  return fmt::format("storyline:generation:{}", generation);
}

AnnalisManifest storyline_annalis_manifest_new(std::string fingerprint, std::uint64_t record_count,
                                               std::uint64_t failed_count) {
  AnnalisManifest manifest;
  manifest.schema_version = 1;
  manifest.kind = ManifestKind::leaf;
  manifest.format = "storyline/v1";
  manifest.identity = ManifestIdentity{std::move(fingerprint)};
  // Only the record and failed counts are known here; the other statistics stay absent instead of
  // being reported as zero.
  manifest.stats = ManifestStats{record_count, failed_count, std::nullopt, std::nullopt, std::nullopt};
  return manifest;
}

bool storyline_import_batch_was_committed(const Error& error) {
  // Looks at each message of the chain, so context added around the marked error later does not
  // hide it.
  for (const std::string& message : error.chain()) {
    if (message.starts_with(kCommittedMarker)) return true;
  }
  return false;
}

Status write_storyline_import_manifest(const StorylineStore& store, std::string_view generation,
                                       std::uint64_t record_count) {
  const AnnalisManifest manifest =
      storyline_annalis_manifest_new(storyline_generation_token_text(generation), record_count, 0);
  // The batch is committed already: a manifest that cannot be written is
  // tried once more, and a lasting failure names the committed generation
  // so that the import stops instead of counting the batch as skipped.
  Status written = write_manifest(store, manifest);
  if (!written) written = write_manifest(store, manifest);
  if (!written) {
    // The marker has to open a message of its own, because the recognizer tests the start of each
    // message. Merging the two contexts into one would break that.
    return fail(std::move(written)
                    .error()
                    .context("write progressive annalis.manifest after storyline commit")
                    .context(fmt::format("{}{} but its annalis.manifest could not be written", kCommittedMarker,
                                         generation)));
  }
  return {};
}

namespace {

// Hands out copies of kept documents in order, leaving the documents as they
// are for another attempt. A deep copy is mostly memory traffic and the
// publish takes documents one at a time, so the copies are made a block at a
// time, side by side; at most one block of copies waits beside the batch.
class KeptDocumentCopies {
 public:
  // Keeps a reference only, so the kept documents must outlive this object and stay unchanged
  // while copies are handed out.
  explicit KeptDocumentCopies(const std::vector<StorylineDocument>& kept) : kept_(kept) {}

  std::optional<StorylineDocument> next() {
    if (next_ == kept_.size()) return std::nullopt;
    // True at the first call, when everything is zero, and again whenever the current block is
    // used up. For 150 documents the blocks start at 0, 64 and 128 and hold 64, 64 and 22 copies.
    if (next_ == block_start_ + block_.size()) {
      block_start_ = next_;
      block_.clear();
      block_.resize(std::min(kBlockDocuments, kept_.size() - next_));
      // Each task fills only its own slot, and the optionals let the slots exist before the copies
      // do.
      parallel_for(block_.size(), [&](std::size_t i) { block_[i].emplace(kept_[block_start_ + i]); });
    }
    // The slot is computed from the old value of `next_`: document 70 lies in the block starting
    // at 64, so slot 6 is moved out.
    return std::move(block_[next_++ - block_start_]);
  }

 private:
  static constexpr std::size_t kBlockDocuments = 64;
  const std::vector<StorylineDocument>& kept_;
  std::vector<std::optional<StorylineDocument>> block_;
  // Index in `kept_` of the first copy in `block_`; `next_` is the index of the next document to
  // hand out.
  std::size_t block_start_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

Result<std::uint64_t> commit_storyline_import_batch(const StorylineStore& store, StorylineImportBatch batch,
                                                    const ImportBatchProgress& progress) {
  // Kept documents take precedence over the batch's own list when both are present.
  const std::vector<StorylineDocument>& listed = batch.kept_documents ? *batch.kept_documents : batch.documents;
  if (listed.empty()) return fail("storyline import commit batch is empty");
  // The length and the sample ids are taken now because the steps below may move `batch.documents`
  // away, after which `listed` would no longer show them.
  const std::uint64_t batch_len = listed.size();
  const std::string samples = sample_ids(listed);
  if (progress.set_message) progress.set_message(fmt::format("batch={}", batch_len));

  // Running the steps in a lambda gives every early return a single exit, where retryable failures
  // receive their batch details.
  auto steps = [&]() -> Result<std::uint64_t> {
    StorylinePublishRequest request;
    request.store = store;
    // The mode depends on `replace_committed` alone. `expected_generation` is passed along
    // separately and, in this function, otherwise selects just the log and error wording.
    request.mode = batch.replace_committed ? StorylinePublishMode::Replace : StorylinePublishMode::Append;
    request.expected_generation = batch.expected_generation;
    request.generation = batch.generation;
    auto next = std::make_shared<std::size_t>(0);
    if (const std::vector<StorylineDocument>* kept = batch.kept_documents) {
      // A std::function must be copyable, so the reader state sits behind a shared pointer; copies
      // of the function then share one position and keep the state alive.
      auto copies = std::make_shared<KeptDocumentCopies>(*kept);
      request.documents = [copies]() -> Result<std::optional<StorylineDocument>> { return copies->next(); };
    } else {
      // Without kept documents the batch gives up its own list and each document is moved out
      // once, which saves the copies but leaves nothing for a second attempt.
      auto documents = std::make_shared<std::vector<StorylineDocument>>(std::move(batch.documents));
      request.documents = [documents, next]() -> Result<std::optional<StorylineDocument>> {
        if (*next == documents->size()) return std::optional<StorylineDocument>();
        return std::optional<StorylineDocument>(std::move((*documents)[(*next)++]));
      };
    }
    Result<std::optional<StorylinePublishOutcome>> published;
    if (batch.expected_generation) {
      log::info(kStorylineLogTarget,
                {{"committed_before", batch.committed_before},
                 {"batch_len", batch_len},
                 {"expected_generation", *batch.expected_generation},
                 {"root", store.root_uri}},
                "storyline progressive append commit starting");
      published = storyline_publish_generation(std::move(request));
      if (!published) {
        return fail(std::move(published).error().context(fmt::format(
            "storyline progressive append commit failed (committed_before={}, batch={}, expected_generation={}, "
            "root={})",
            batch.committed_before, batch_len, *batch.expected_generation, store.root_uri)));
      }
    } else {
      log::info(kStorylineLogTarget, {{"batch_len", batch_len}, {"root", store.root_uri}},
                "storyline progressive replace commit starting");
      published = storyline_publish_generation(std::move(request));
      if (!published) {
        return fail(std::move(published).error().context(
            fmt::format("storyline progressive replace commit failed (batch={}, root={})", batch_len, store.root_uri)));
      }
    }
    // A publish with no outcome, or with a different number of documents than were handed in, is
    // an error, so the counts below can rely on `batch_len`.
    if (!*published || (*published)->documents != batch_len) {
      return fail("storyline import batch report does not match batch size");
    }
    // The generation named in the manifest comes from the committed snapshot, not from the
    // request.
    CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> snapshot, storyline_load_committed_snapshot(store));
    if (!snapshot) return fail("storyline import batch produced no committed snapshot");
    // Compares by subtraction because the addition itself could wrap; the check on the extra
    // records works the same way.
    if (batch.committed_before > std::numeric_limits<std::uint64_t>::max() - batch_len) {
      return fail("import trajectory count overflow");
    }
    const std::uint64_t committed = batch.committed_before + batch_len;
    if (committed > std::numeric_limits<std::uint64_t>::max() - batch.extra_record_count) {
      return fail("import manifest record count overflow");
    }
    // The extra records count in the manifest only. With 512 committed before, a batch of 256 and
    // 3 extra, the manifest says 771 while progress and the return value say 768.
    CORVANE_TRY(write_storyline_import_manifest(store, snapshot->generation, committed + batch.extra_record_count));
    // Progress moves only after the manifest is written, so a call that fails does not advance it.
    if (progress.set_position) progress.set_position(committed);
    return committed;
  };
  auto result = steps();
  // An error marked as committed is not retryable and so passes through without this context, as
  // do other lasting failures.
  if (!result && is_retryable_import_error(result.error())) {
    return fail(std::move(result).error().context(
        fmt::format("storyline commit batch failed after transient storage error (batch={}, committed_before={}, "
                    "sample_document_ids={})",
                    batch_len, batch.committed_before, samples)));
  }
  return result;
}

}  // namespace corvane::tessaly
