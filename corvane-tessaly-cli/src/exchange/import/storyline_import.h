// The Storyline layout of an import: decoded trajectories are committed into
// a Storyline store in growing batches while the input is still being read,
// so at most one batch of documents (plus a small read-ahead of Sources) is
// held in memory.
//
// Two roads: standard input (read whole, decoded, committed batch by batch)
// and the pipeline (Sources listed, then read and decoded by worker threads
// ahead of the committing thread, delivered in listing order so that a
// Source's committed documents are always a prefix of its documents).
//
// A batch whose commit fails on a transient storage failure (judged from the
// error's kind and detail, never from digits in paths or ids) is skipped:
// its Sources are recorded failed, its documents counted and named in the
// report; a concurrent writer's conflict is retried instead. With a write-
// ahead log each batch writes an intent line before it commits and a
// committed line after, so a resumed run skips exactly the documents that
// reached the store.
//
// Blocking; the call owns its worker threads and joins them before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/exchange/import/import_decode.h"
#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {

struct ImportSourceReport {
  std::string source_path;
  std::string format;
  std::uint64_t trajectories = 0;
  std::uint64_t input_bytes = 0;
};

struct CommitBatchPlan {
  std::uint64_t current = 64;
  std::uint64_t max = 4096;
  bool fixed = false;
};
CommitBatchPlan commit_batch_plan_new(std::optional<std::uint64_t> commit_every);
void grow_commit_batch(CommitBatchPlan& plan);

// True for a commit failure worth skipping the batch over: a timeout, a rate
// limit, an unavailable store or a dropped connection, and only while the
// batch was not committed. Limits and conflicts never are.
bool is_skippable_storage_error(const Error& error);

struct StorylineImportSources {
  bool stdin_input = false;
  Reader* stdin_reader = nullptr;          // with stdin_input
  std::vector<ImportSourceEntry> sources;  // otherwise, in listing order
  // Reads one Source's bytes under the byte limit.
  std::function<Result<std::string>(const ImportSourceEntry&)> read_source;
  bool multi_source = false;
  bool object_prefix = false;
};

struct StorylineImportOptions {
  ImportFormat forced = ImportFormat::auto_detect;
  std::optional<ImportFormat> suggested;
  OnDuplicate on_duplicate = OnDuplicate::suffix;
  std::optional<std::uint64_t> commit_every;
  std::optional<std::uint64_t> max_input_bytes;
  bool accept_empty = false;
  // The target's committed state is replaced by this import's documents: the
  // first batch commits a fresh generation, the old one stays readable until then.
  bool replace_existing = false;
  // Observes each batch just before its commit (document count); tests use it
  // to interrupt an import at a known point.
  std::function<void(std::uint64_t batch_index, std::uint64_t documents)> before_commit;
};

struct StorylineImportReport {
  std::vector<ImportSourceReport> sources;
  std::vector<std::string> warnings;
  std::uint64_t skipped_trajectories = 0;
  std::vector<std::string> skipped_document_ids;  // the first ones, for messages
  std::uint64_t resumed_documents = 0;            // committed by an earlier run and not read again
  std::uint64_t resumed_sources = 0;              // recorded done or failed by an earlier run, not read
  tessaly::UnknownKeyCounts unknown_keys;         // source format -> key pattern -> occurrences
};

// `store` is the target root; its committed documents are the existing ids.
// `wal` may be null. Sources recorded done or failed are skipped with
// `resume`. The caller has already opened (and, for a local output, staged)
// the store.
Result<StorylineImportReport> import_storyline_streamed(const StorylineImportSources& input,
                                                        const StorylineImportOptions& options,
                                                        const tessaly::StorylineStore& store, CliProgress& progress,
                                                        ImportWalHandle* wal, bool resume);

// Adds the unknown-key counts of `documents` to `tally` (saturating).
void tally_unknown_keys(const std::vector<tessaly::StorylineDocument>& documents, tessaly::UnknownKeyCounts& tally);
// "warning: unknown field source={} key={} occurrences={}" per non-zero
// count, sources and keys in ascending order, texts JSON-escaped.
std::vector<std::string> unknown_field_warning_lines(const tessaly::UnknownKeyCounts& tally);

// The document ids committed in `store` (empty when nothing is committed).
Result<std::set<std::string, std::less<>>> committed_document_ids(const tessaly::StorylineStore& store);

}  // namespace corvane::tessaly_cli
