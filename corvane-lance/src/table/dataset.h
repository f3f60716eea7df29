// A versioned Lance table: open at the latest or a given version, write
// (create / append / overwrite), scan with projection, filter, offset and
// limit, take rows and blobs by row address, delete by predicate, merge
// insert, restore an older version as the newest, and compact fragments.
//
// Every write commits a new manifest "_versions/{u64::MAX - v:020}.manifest"
// create-only; a writer that loses the race re-reads the newest version,
// checks that the concurrent commits touched nothing it changed, rebases
// and retries (bounded), or fails with ErrorKind::conflict.
//
// A Dataset handle is one version of one table. Mutating calls commit a new
// version and move the handle to it. Handles are not thread safe (use one
// per thread); const calls on distinct handles may run concurrently, and any
// number of processes may write one table at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/index/index.h"
#include "corvane-lance/src/index/row_bitmap.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

namespace detail {
class VersionReadCache;
}

inline constexpr std::string_view kRowAddressColumn = "_rowaddr";
inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kWriterLibrary = "corvane-lance";

enum class WriteMode : std::uint8_t {
  create,     // new table; fails with conflict when one exists
  append,     // add rows; creates the table when it does not exist
  overwrite,  // replace schema and rows (creates when absent)
};

struct WriteParams {
  std::uint64_t max_rows_per_file = 1048576;
  FileWriteOptions file;
  // Commit attempts before a conflict is reported.
  int max_commit_attempts = 20;
  // write() and append(): called once the new data files are stored and
  // before the new version is committed, on the writing thread. A failure
  // is returned instead of committing (the stored files then belong to no
  // version). Lets a caller hold the commit until something it depends on
  // is durable while the files are written.
  std::function<Status()> before_commit;
};

struct VersionInfo {
  std::uint64_t version = 0;
  std::int64_t timestamp_ms = 0;
  std::uint64_t rows = 0;
  std::size_t fragments = 0;
};

struct ScanOptions {
  // Columns to return, in this order; empty = every column of the schema.
  // "_rowaddr" and "_rowid" may be listed as well.
  std::vector<std::string> columns;
  // SQL predicate text (see filter.h).
  std::optional<std::string> filter;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
  // Append `_rowid` / `_rowaddr` (UInt64) after the projected columns.
  bool with_row_id = false;
  bool with_row_address = false;
  // Rows read per batch (before filtering).
  std::uint64_t batch_size = 8192;
  // Let btree and bitmap indexes narrow the rows a filter reads. Results are
  // the same either way; off forces a full scan (for comparisons).
  bool use_scalar_index = true;
};

struct DeleteResult {
  std::uint64_t rows_deleted = 0;
};

struct MergeInsertOptions {
  std::vector<std::string> on;  // key columns
  bool when_matched_update_all = false;
  bool when_not_matched_insert_all = false;
  bool when_not_matched_by_source_delete = false;
  // Restricts the not-matched-by-source deletion to target rows matching it.
  std::optional<std::string> not_matched_by_source_filter;
};

struct MergeInsertResult {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
};

struct CompactionOptions {
  std::uint64_t target_rows_per_fragment = 1048576;
  // A fragment whose deleted share exceeds this is rewritten even alone.
  double materialize_deletions_threshold = 0.1;
  bool materialize_deletions = true;
  // What full-text segments rebuilt over the rewritten fragments tokenise
  // (see FullTextCellText).
  FullTextCellText fts_cell_text{};
};

struct CompactionMetrics {
  std::uint64_t fragments_removed = 0;
  std::uint64_t fragments_added = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t files_added = 0;
};

struct CleanupOptions {
  // A version is old once the version committed after it is older than this
  // moment: from then on no reader could have found it as the newest.
  std::chrono::system_clock::time_point superseded_before;
  // Versions kept whatever their age (the ones readers are known to pin).
  std::vector<std::uint64_t> keep_versions;
};

struct CleanupStats {
  std::uint64_t versions_removed = 0;
  // Data, deletion and transaction files, and index segment directories.
  std::uint64_t files_removed = 0;
};

// A match query: the text's tokens, OR-ed, searched in every listed column
// (each must carry an inverted index); a row matching in several columns is
// returned once with the best of its per-column BM25 scores.
struct FullTextQuery {
  std::string text;
  std::vector<std::string> columns;
};

struct FullTextSearchOptions {
  // Columns to return, in this order; empty = every column of the schema.
  std::vector<std::string> columns;
  // Append `_score` (Float32) and / or `_rowaddr` (UInt64) after them.
  bool with_score = false;
  bool with_row_address = false;
  // Best rows only (score descending, then row address ascending).
  std::optional<std::uint64_t> limit;
  // Only which rows match: no scores are computed, rows come in row-address
  // order and `limit` keeps the first ones. Cannot go with `with_score`.
  bool unranked = false;
  // What the rows no segment covers yet are tokenised as: the same function
  // their indexes were built with (see FullTextCellText).
  FullTextCellText cell_text{};
};

class FullTextMatches;

class Dataset {
 public:
  // Opens the table at `location` (a path or object-store URI of the table
  // directory) at its latest version or at `version`. A missing table fails
  // with not_found "Dataset at path {} was not found"; a missing version with
  // not_found "version {} does not exist".
  static Result<Dataset> open(std::string_view location, std::optional<std::uint64_t> version = std::nullopt);
  static Result<Dataset> open(std::shared_ptr<objstore::ObjectStore> store, std::optional<std::uint64_t> version = std::nullopt);
  // Writes `batches` (all of one schema) as a new version.
  static Result<Dataset> write(std::string_view location, arrow::RecordBatchReader& batches, WriteMode mode,
                               const WriteParams& params = {});
  static Result<Dataset> write(std::shared_ptr<objstore::ObjectStore> store, arrow::RecordBatchReader& batches,
                               WriteMode mode, const WriteParams& params = {});

  std::uint64_t version() const { return manifest_.version; }
  const Manifest& manifest() const { return manifest_; }
  const arrow::SchemaPtr& schema() const { return schema_; }
  const std::shared_ptr<objstore::ObjectStore>& store() const { return store_; }

  // The newest committed version number.
  Result<std::uint64_t> latest_version() const;
  // Every committed version, ascending.
  Result<std::vector<VersionInfo>> versions() const;
  // A handle on `version` of the same table.
  Result<Dataset> checkout(std::uint64_t version) const;
  // Live rows, optionally only those matching `filter`.
  Result<std::uint64_t> count_rows(std::optional<std::string_view> filter = std::nullopt) const;
  // A stream of batches in stored order (fragment order, then row order).
  // The reader keeps its own copy of the version it reads.
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const ScanOptions& options = {}) const;
  // All batches of a scan.
  Result<std::vector<arrow::RecordBatch>> scan_all(const ScanOptions& options = {}) const;
  // The rows at `row_addresses`, in that order (deleted or unknown rows fail
  // with not_found). Empty `columns` = all columns.
  Result<arrow::RecordBatch> take(std::span<const std::uint64_t> row_addresses,
                                  const std::vector<std::string>& columns = {}) const;
  // The bytes of blob (or any binary) column `column` at `row_addresses`;
  // nullopt for null cells.
  Result<std::vector<std::optional<std::string>>> take_blobs(std::string_view column,
                                                            std::span<const std::uint64_t> row_addresses) const;

  // Appends rows with this table's schema.
  Status append(arrow::RecordBatchReader& batches, const WriteParams& params = {});
  // Deletes the rows matching `predicate`.
  Result<DeleteResult> delete_rows(std::string_view predicate, const WriteParams& params = {});
  // Merges `source` into the table by the key columns.
  Result<MergeInsertResult> merge_insert(const MergeInsertOptions& options, arrow::RecordBatchReader& source,
                                         const WriteParams& params = {});
  // Commits the content of this handle's version as the newest version.
  Status restore();
  // Rewrites small fragments (and fragments with many deletions) into fragments
  // of up to target_rows_per_fragment rows.
  Result<CompactionMetrics> compact_files(const CompactionOptions& options = {}, const WriteParams& params = {});

  // Removes the table's old versions (see CleanupOptions) except the newest
  // and options.keep_versions, with the data, deletion and transaction files
  // and index segments that no kept version uses. Only files an old version
  // names are removed, never unknown ones (a concurrent writer's new files),
  // and files before manifests, so a run stopped at any point leaves every
  // kept version readable and the next run finishes the removal. A manifest
  // that cannot be read ends the run before anything is removed. Writers may
  // commit meanwhile, except a restore of a version being removed: keeping
  // those away is the caller's job. Blocking; cleanup.cc.
  Result<CleanupStats> cleanup_old_versions(const CleanupOptions& options) const;

  // Builds an index on request.columns over every fragment of this version
  // and commits it. An existing name fails with invalid_request unless
  // request.replace, which replaces every segment of that name.
  Status create_index(const IndexRequest& request);
  // Every index segment of this version, in stored order.
  Result<std::vector<IndexInfo>> list_indices() const;
  // The segments named `name` (empty when there is none).
  Result<std::vector<IndexInfo>> indices_named(std::string_view name) const;
  // Removes every segment named `name`; not_found when there is none.
  Status drop_index(std::string_view name);
  // For every index name, indexes the rows of fragments that no segment of
  // that name covers as one new segment. Commits nothing when every
  // fragment is covered.
  Status optimize_indices(const OptimizeIndicesOptions& options = {});

  // Runs `query` over this version: the query text is tokenised with each
  // column's index parameters; every segment of the index is searched, and
  // the rows of fragments no segment covers yet are tokenised directly with
  // the same tokenizer (through options.cell_text). Rows score BM25 (k1 1.2,
  // b 0.75) over the statistics of the segments. Deleted rows are skipped.
  // Rows come best first (in row-address order when unranked). Fails with
  // invalid_request for an empty column list, a column without an inverted
  // index, or a score asked of an unranked search.
  Result<std::vector<arrow::RecordBatch>> full_text_search(const FullTextQuery& query,
                                                           const FullTextSearchOptions& options = {}) const;

  // The live rows an unranked full_text_search of `query` returns, as
  // ascending row addresses, each once, with no column of them read (only
  // options.cell_text counts). Fails as full_text_search does.
  Result<std::vector<std::uint64_t>> full_text_rows(const FullTextQuery& query,
                                                    const FullTextSearchOptions& options = {}) const;
  // The same rows as a bitmap: a common word's hundreds of thousands of
  // rows cost a bit each, never a list of them.
  Result<RowBitmap> full_text_row_bitmap(const FullTextQuery& query, const FullTextSearchOptions& options = {}) const;
  // The same rows with a common word's matches kept as documents of their
  // index segments, each row resolved when asked (full_text_matches.h):
  // nothing of a segment's address column is read yet. Fails as
  // full_text_search does.
  Result<FullTextMatches> full_text_matches(const FullTextQuery& query,
                                            const FullTextSearchOptions& options = {}) const;

  // Opens one data file of this table (`path` as a DataFile records it,
  // relative to data/) for physical inspection: footer versions, schema,
  // columns and pages. The reader shares this handle's store.
  Result<std::unique_ptr<LanceFileReader>> open_data_file(std::string_view path) const;

 private:
  Dataset() = default;
  static Result<Dataset> from_manifest(std::shared_ptr<objstore::ObjectStore> store, Manifest manifest);
  std::shared_ptr<objstore::ObjectStore> store_;
  Manifest manifest_;
  arrow::SchemaPtr schema_;
  // What this version's scans keep for later scans (data files opened,
  // index lookups); shared by copies of the handle.
  std::shared_ptr<detail::VersionReadCache> reads_;
};

// Manifest file name of `version` under V2 naming (20 digits).
std::string manifest_file_name_v2(std::uint64_t version);
// Parses a manifest file name (V2 20-digit or V1 "{v}.manifest"); nullopt
// for anything else (detached "d…" manifests, hints, temporaries).
std::optional<std::uint64_t> parse_manifest_file_name(std::string_view name);
// A fresh data file name: 24 binary digits + 26 hex digits + ".lance".
std::string new_data_file_name();
// The debug text of a deletion file descriptor, naming its five properties:
// "DeletionFile { read_version: 6, id: 42, file_type: Bitmap, num_deleted_rows: 2, base_id: None }".
std::string deletion_file_debug_text(const DeletionFile& file);
// "lance-{major}.{minor}" of a data file's format version (2.0 files: "lance-2.0").
std::string data_file_format_label(const DataFile& file);

// True when `location` looks like a Lance table: its last segment ends in
// ".lance" or it holds a "_versions" directory.
Result<bool> is_lance_dataset_location(std::string_view location);

}  // namespace corvane::lance
