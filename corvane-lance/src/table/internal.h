// Helpers shared by the table store's source files (not a public API).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/column_data.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance::detail {

// What one commit changes, applied to whichever version is newest when the
// manifest is finally written.
struct Transaction {
  enum class Kind : std::uint8_t { append, overwrite, delete_rows, update, rewrite, restore, index };
  Kind kind = Kind::append;
  std::vector<Fragment> new_fragments;      // ids assigned at commit
  std::vector<Fragment> updated_fragments;  // replace the fragment with the same id
  std::vector<std::uint64_t> removed_fragment_ids;
  // overwrite / create: the schema of the new version
  std::vector<LanceField> fields;
  std::vector<std::pair<std::string, std::string>> schema_metadata;
  // restore: the manifest whose content becomes newest
  std::optional<Manifest> restore_from;
  // create: tolerate a concurrent creator with the same schema (as append)
  bool is_create = false;
  // index: segments to add, and the raw uuids of segments to remove.
  std::vector<IndexMetadata> new_indices;
  std::vector<std::string> removed_index_uuids;
  // Runs on every attempt with the version the commit builds on and the
  // manifest built from it, before that manifest is written; may change it
  // (compaction rebuilds the index segments its rewrite invalidates).
  std::function<Status(const Manifest& base, Manifest& next)> finalize;
};

// Reads the newest manifest, or nullopt when the table has no versions.
Result<std::optional<Manifest>> load_latest_manifest(objstore::ObjectStore& store);
// Reads the manifest of `version`; not_found when absent.
Result<Manifest> load_manifest(objstore::ObjectStore& store, std::uint64_t version);
// Version numbers present in _versions/, ascending.
Result<std::vector<std::uint64_t>> list_versions(objstore::ObjectStore& store);
// Commits `txn` on top of `read` (nullopt for a new table) and returns the
// committed manifest.
Result<Manifest> commit_transaction(objstore::ObjectStore& store, const std::optional<Manifest>& read,
                                    Transaction txn, int max_attempts);

// What the scans of one version of a table keep for the scans after it
// (shared by the handle and its copies; a handle moved to another version
// gets its own). A version's data files and indexes never change, so each
// data file is opened (its size checked, its metadata read) once and later
// scans read it through readers sharing that state, and the rows an index
// lookup left for a filter text serve later scans with the same text.
// Thread-safe.
class VersionReadCache {
 public:
  // Row offsets per fragment, as index_candidates gives them.
  using Candidates = std::map<std::uint64_t, std::vector<std::uint32_t>>;

  // A reader of data file `path` (under the table root) of `store`, whose
  // columns are parsed as they are first read (it reads by column number).
  Result<std::unique_ptr<LanceFileReader>> open(const std::shared_ptr<objstore::ObjectStore>& store,
                                                const std::string& path, std::optional<std::uint64_t> size);
  // What index_candidates gave for filter text `filter`, when it was kept.
  std::shared_ptr<const Candidates> candidates(const std::string& filter);
  // Keeps `found` for `filter` when it holds few rows (a selective lookup).
  void keep_candidates(const std::string& filter, std::shared_ptr<const Candidates> found);

 private:
  static constexpr std::size_t kMostLookups = 256;
  static constexpr std::size_t kMostRowsKept = 65536;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<LanceFileReader>> files_;
  std::unordered_map<std::string, std::shared_ptr<const Candidates>> lookups_;
};

// Scans the fragments of `manifest` (a version, or a subset of its
// fragments) whose schema is `schema`, keeping what later scans can reuse
// in `reads` when given.
Result<std::unique_ptr<arrow::RecordBatchReader>> scan_manifest(std::shared_ptr<objstore::ObjectStore> store,
                                                                Manifest manifest, arrow::SchemaPtr schema,
                                                                ScanOptions options,
                                                                std::shared_ptr<VersionReadCache> reads = nullptr);

// A uint64 array without nulls that owns `values`: the row address and row
// id columns scans hand out. Pure.
arrow::Array owned_u64_array(std::vector<std::uint64_t> values);

// The text form of an index segment's 16-byte uuid, as in its directory
// "_indices/{uuid}". Pure.
std::string index_uuid_text(const std::string& raw);
// The decoded index section of `manifest` (empty when it has none).
Result<IndexSection> load_index_section(const Manifest& manifest);
// For the fragments of `manifest` that a btree or bitmap segment answering
// some conjunct of `filter` covers: the row offsets that may match, ascending.
// Fragments missing from the map must be scanned in full. A segment whose
// files cannot be read is passed over.
Result<std::map<std::uint64_t, std::vector<std::uint32_t>>> index_candidates(
    const std::shared_ptr<objstore::ObjectStore>& store, const Manifest& manifest, const arrow::Schema& schema,
    const Filter& filter);
// After a rewrite that removed `removed` fragments: every segment of `next`
// that covered one is rebuilt, with the other segments of its name that did,
// as one segment over their remaining fragments and the new fragments of
// `next`; segments of kinds this library cannot build are dropped. Full-text
// segments tokenise text cells through `cell_text` when it is set.
Status reindex_after_rewrite(const std::shared_ptr<objstore::ObjectStore>& store, const Manifest& base, Manifest& next,
                             const std::vector<std::uint64_t>& removed, const FullTextCellText& cell_text);

// Deleted row offsets of a fragment.
Result<std::set<std::uint32_t>> load_deleted_rows(objstore::ObjectStore& store, const Fragment& fragment);
// Writes a .bin deletion file for `deleted` and returns its record.
Result<DeletionFile> write_deletion_file(objstore::ObjectStore& store, std::uint64_t fragment_id,
                                         std::uint64_t read_version, const std::set<std::uint32_t>& deleted);

// Writes rows of one schema as fragments of data files, encoding each
// column's pages as its rows arrive (see LanceFileWriter); a file is written
// once it holds max_rows_per_file rows, and by finish().
class FragmentWriter {
 public:
  FragmentWriter(std::shared_ptr<objstore::ObjectStore> store, std::vector<LanceField> fields,
                 arrow::SchemaPtr stored_schema, WriteParams params);
  // Adds a batch whose columns match the stored schema by position
  // (arrow.json text columns are converted to Lance JSON).
  Status add(const arrow::RecordBatch& batch);
  // Writes what is buffered and returns every fragment written (ids unset).
  Result<std::vector<Fragment>> finish();

 private:
  Status flush();
  // Appends every column of `part` (at most the rows the current file has
  // room for) to the file being written, on the build threads when
  // `parallel` is set.
  Status append_columns(const arrow::RecordBatch& part, bool parallel);
  // Batches of about this many bytes and more append their columns in
  // parallel; smaller ones would spend more on starting threads.
  static constexpr std::int64_t kParallelAppendBytes = 4 << 20;
  std::shared_ptr<objstore::ObjectStore> store_;
  std::vector<LanceField> fields_;
  arrow::SchemaPtr schema_;
  WriteParams params_;
  LanceFileWriter file_;
  std::vector<Fragment> written_;
};

// The stored form of an input batch: checks names and types against
// `stored` (arrow.json text accepted where Lance JSON is stored).
Result<arrow::RecordBatch> conform_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& stored);

}  // namespace corvane::lance::detail
