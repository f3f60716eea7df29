/*
 * Turns streams of Arrow batches into data files and commits them as table versions, and opens
 * committed versions as handles. On the write path each batch is matched to the stored schema, cut
 * at the file row limit and laid out column by column. Finished files go to the store first and
 * are named by a manifest only when a transaction commits, so readers never meet a version whose
 * files are still being written. Opening, checking out and committing all end in from_manifest,
 * which builds a fresh handle around one manifest.
 */
#include "corvane-lance/src/table/dataset.h"

#include <fmt/format.h>

#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace detail {

namespace {

// Flags are positional: entry i belongs to field i, the same index append_columns passes to the
// file.
std::vector<bool> blob_columns_of(const arrow::Schema& schema) {
  std::vector<bool> out;
  for (const auto& field : schema.fields) out.push_back(is_stored_blob(field));
  return out;
}

}  // namespace

// file_ is built from the members, since the parameters have been moved from by then. Members
// initialise in declaration order, so fields_, schema_ and params_ must stay declared ahead of
// file_.
FragmentWriter::FragmentWriter(std::shared_ptr<objstore::ObjectStore> store, std::vector<LanceField> fields,
                               arrow::SchemaPtr stored_schema, WriteParams params)
    : store_(std::move(store)),
      fields_(std::move(fields)),
      schema_(std::move(stored_schema)),
      params_(std::move(params)),
      file_(fields_, {}, blob_columns_of(*schema_), params_.file) {}

// Spreads one batch over as many files as the row limit requires. With a limit of 100 and 90 rows
// already in the file, a batch of 25 gives 10 rows, a flush, then 15 rows that wait in the next
// file for later batches or finish().
Status FragmentWriter::add(const arrow::RecordBatch& batch) {
  // Must come first: the average below divides by the row count. It also means an empty batch is
  // accepted without a schema check.
  if (batch.num_rows() == 0) return {};
  CORVANE_ASSIGN_OR_RETURN(auto stored, conform_batch(batch, schema_));
  // An average that only decides between serial and threaded encoding. Integer division rounds
  // down, so 1000 rows in 500 bytes count as 0 bytes per row and stay serial.
  const std::int64_t bytes_per_row = stored.total_buffer_size() / stored.num_rows();
  std::int64_t row = 0;
  while (row < stored.num_rows()) {
    // The unsigned subtraction does not wrap, because a file that reaches the limit is flushed at
    // the end of the pass and the next pass starts from an empty one.
    std::uint64_t room = params_.max_rows_per_file - file_.rows();
    std::int64_t take = std::min<std::int64_t>(static_cast<std::int64_t>(room), stored.num_rows() - row);
    auto part = take == stored.num_rows() ? stored : stored.slice(row, take);
    CORVANE_TRY(append_columns(part, bytes_per_row * take >= kParallelAppendBytes));
    row += take;
    if (file_.rows() >= params_.max_rows_per_file) CORVANE_TRY(flush());
  }
  return {};
}

// Gives each column its own error slot, so threads never write to the same one. After a failure
// some columns may hold the part's rows and others not, so the error has to end the whole write,
// as the callers here do.
Status FragmentWriter::append_columns(const arrow::RecordBatch& part, bool parallel) {
  const std::size_t columns = part.num_columns();
  std::vector<std::optional<Error>> errors(columns);
  const auto append_column = [&](std::size_t c) {
    // Values Arrow holds as the file does are laid out straight from its
    // buffers.
    auto col = borrow_column_from_array(part.column(c));
    if (!col) {
      errors[c] = std::move(col.error());
      return;
    }
    Status appended = col->values ? file_.append(c, std::move(col->data), std::move(*col->values))
                                  : file_.append(c, std::move(col->data));
    if (!appended) errors[c] = std::move(appended.error());
  };
  // Columns are converted and encoded independently, so a batch worth the
  // threads' start-up spreads them over the build threads; the file's bytes
  // do not depend on that.
  if (parallel && columns > 1) {
    // The lambda and the error slots live on this stack frame, so this relies on run_parallel
    // returning only after the last column is done.
    run_parallel(columns, append_column);
  } else {
    for (std::size_t c = 0; c < columns; ++c) {
      append_column(c);
      if (errors[c]) break;
    }
  }
  // Scanning by column position makes the reported error the lowest failing column's, whichever
  // thread failed first.
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

Status FragmentWriter::flush() {
  // Taken before finish_pieces, after which the file has to count from zero again for the loop in
  // add() to work.
  const std::uint64_t rows = file_.rows();
  // Reached when finish() follows a batch that ended exactly on the row limit, or a stream without
  // rows; no empty file or fragment is produced.
  if (rows == 0) return {};
  // The file goes to the store in the pieces it was laid out in: a local
  // store writes them without joining them in memory first.
  CORVANE_ASSIGN_OR_RETURN(LanceFilePieces laid_out, file_.finish_pieces());
  std::string name = new_data_file_name();
  // Storing comes before recording, so a failed put leaves no fragment in written_. The prefix
  // stays out of DataFile::path; open_data_file puts it back.
  CORVANE_TRY(store_->put_pieces("data/" + name, laid_out.pieces));
  Fragment fragment;
  fragment.physical_rows = rows;
  DataFile file;
  file.path = name;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // Ties field ids to positions in the file: ids 0, 2 and 5 would be recorded with column
    // indices 0, 1 and 2.
    file.fields.push_back(fields_[i].id);
    file.column_indices.push_back(static_cast<std::int32_t>(i));
  }
  file.file_major_version = 2;
  file.file_minor_version = 0;
  // Lets open_data_file hand the size to the reader.
  file.file_size_bytes = laid_out.size;
  fragment.files.push_back(std::move(file));
  written_.push_back(std::move(fragment));
  return {};
}

// Flushes the last, partly filled file and gives the list away, so it is called once, after the
// last add().
Result<std::vector<Fragment>> FragmentWriter::finish() {
  CORVANE_TRY(flush());
  return std::move(written_);
}

// Matches columns by position, not by name: the same columns in another order are rejected.
Result<arrow::RecordBatch> conform_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& stored) {
  const auto& in = *batch.schema();
  // Checked first so that indexing the stored fields in the loop stays in range.
  if (in.fields.size() != stored->fields.size())
    return std::unexpected(Error(ErrorKind::invalid_request,
                                 fmt::format("batch schema does not match the table: expected {}, found {}",
                                             stored->to_string(), in.to_string())));
  std::vector<arrow::Array> columns;
  bool changed = false;
  for (std::size_t i = 0; i < in.fields.size(); ++i) {
    const auto& want = stored->fields[i];
    const auto& have = in.fields[i];
    const arrow::Array& col = batch.column(i);
    if (have.name != want.name)
      return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("batch column {} is '{}', the table has '{}'", i, have.name, want.name)));
    // Text supplied for a JSON column is converted to large_binary here, ahead of the exact type
    // comparison below. A column that already has the stored type takes the ordinary path.
    if (lance::is_lance_json(want) && arrow::is_string(have.type.id)) {
      CORVANE_ASSIGN_OR_RETURN(auto data, column_from_array(col, true));
      CORVANE_ASSIGN_OR_RETURN(auto converted, array_from_column(std::move(data), arrow::large_binary()));
      columns.push_back(std::move(converted));
      changed = true;
      continue;
    }
    // There is no widening: an int32 column is refused where the table stores int64.
    if (!(have.type == want.type))
      return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("batch column '{}' has type {}, the table stores {}",
                                                                           have.name, have.type.to_string(), want.type.to_string())));
    // Looks at the actual nulls, not the batch's own nullable flag, so a column declared nullable
    // passes as long as it contains none.
    if (!want.nullable && col.null_count() > 0)
      return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("column '{}' is declared as non-nullable but contains {} nulls",
                                                                           want.name, col.null_count())));
    columns.push_back(col);
    // Fields equal in name and type may still compare unequal; the batch is then rebuilt so that
    // it carries the stored schema.
    changed = changed || !(have == want);
  }
  if (!changed) return batch;
  return arrow::RecordBatch::make(stored, std::move(columns), batch.num_rows());
}

}  // namespace detail

// The schema is derived before the manifest is moved into the handle. Each call creates a new read
// cache, so nothing cached for one version is seen by a handle on another.
Result<Dataset> Dataset::from_manifest(std::shared_ptr<objstore::ObjectStore> store, Manifest manifest) {
  Dataset ds;
  ds.store_ = std::move(store);
  CORVANE_ASSIGN_OR_RETURN(auto schema, arrow_schema_from_lance(manifest.fields, manifest.schema_metadata));
  ds.schema_ = std::make_shared<const arrow::Schema>(std::move(schema));
  ds.manifest_ = std::move(manifest);
  ds.reads_ = std::make_shared<detail::VersionReadCache>();
  return ds;
}

// Restates a missing table's error with the location as the caller wrote it. When a version was
// requested, the error passes through unchanged.
Result<Dataset> Dataset::open(std::string_view location, std::optional<std::uint64_t> version) {
  CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(location));
  auto ds = open(std::move(store), version);
  if (!ds && ds.error().detail() == Detail::not_found && !version)
    return std::unexpected(Error(ErrorKind::not_found, fmt::format("Dataset at path {} was not found", location)).with_detail(Detail::not_found));
  return ds;
}

Result<Dataset> Dataset::open(std::shared_ptr<objstore::ObjectStore> store, std::optional<std::uint64_t> version) {
  if (version) {
    CORVANE_ASSIGN_OR_RETURN(auto m, detail::load_manifest(*store, *version));
    return from_manifest(std::move(store), std::move(m));
  }
  CORVANE_ASSIGN_OR_RETURN(auto latest, detail::load_latest_manifest(*store));
  // A table without versions arrives as an empty optional, not an error; write() uses the same
  // result to decide that it is creating one.
  if (!latest)
    return std::unexpected(Error(ErrorKind::not_found, fmt::format("Dataset at path {} was not found", store->uri())).with_detail(Detail::not_found));
  return from_manifest(std::move(store), std::move(*latest));
}

Result<Dataset> Dataset::write(std::string_view location, arrow::RecordBatchReader& batches, WriteMode mode,
                               const WriteParams& params) {
  CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(location));
  return write(std::move(store), batches, mode, params);
}

// Appending to an existing table is delegated to append(), where the table's schema governs.
// Otherwise the stream's schema becomes the table's.
Result<Dataset> Dataset::write(std::shared_ptr<objstore::ObjectStore> store, arrow::RecordBatchReader& batches,
                               WriteMode mode, const WriteParams& params) {
  CORVANE_ASSIGN_OR_RETURN(auto existing, detail::load_latest_manifest(*store));
  // Refused before any batch is read or file stored.
  if (existing && mode == WriteMode::create)
    return std::unexpected(Error(ErrorKind::conflict, fmt::format("Dataset already exists: {}", store->uri())));
  if (existing && mode == WriteMode::append) {
    CORVANE_ASSIGN_OR_RETURN(auto ds, from_manifest(store, std::move(*existing)));
    CORVANE_TRY(ds.append(batches, params));
    return ds;
  }
  // A new schema: create, overwrite, or append to a missing table.
  arrow::Schema stored_schema;
  // The stored form of a field may differ from the incoming one; the writer converts each batch to
  // it in conform_batch.
  for (const auto& f : batches.schema()->fields) stored_schema.fields.push_back(stored_arrow_field(f));
  stored_schema.metadata = batches.schema()->metadata;
  CORVANE_ASSIGN_OR_RETURN(auto fields, lance_fields_from_schema(stored_schema));
  auto schema = std::make_shared<const arrow::Schema>(stored_schema);
  detail::FragmentWriter writer(store, fields, schema, params);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, batches.next());
    if (!batch) break;
    CORVANE_TRY(writer.add(*batch));
  }
  CORVANE_ASSIGN_OR_RETURN(auto fragments, writer.finish());
  if (params.before_commit) CORVANE_TRY(params.before_commit());
  detail::Transaction txn;
  // An existing table can only mean overwrite here, as the other modes have returned. For a
  // missing table, overwrite keeps its kind, while create and append both become an append marked
  // is_create.
  txn.kind = existing ? detail::Transaction::Kind::overwrite
                      : (mode == WriteMode::overwrite ? detail::Transaction::Kind::overwrite : detail::Transaction::Kind::append);
  txn.is_create = !existing && mode != WriteMode::overwrite;
  txn.fields = fields;
  for (const auto& [k, v] : stored_schema.metadata) txn.schema_metadata.emplace_back(k, v);
  txn.new_fragments = std::move(fragments);
  // existing is still intact: only the append branch, which has returned, moves from it.
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store, existing, std::move(txn), params.max_commit_attempts));
  return from_manifest(std::move(store), std::move(committed));
}

// Asks the store, so the answer can be newer than this handle's version. The last entry is the
// newest because the list is ascending.
Result<std::uint64_t> Dataset::latest_version() const {
  CORVANE_ASSIGN_OR_RETURN(auto versions, detail::list_versions(*store_));
  if (versions.empty()) return std::unexpected(Error(ErrorKind::not_found, "the table has no versions"));
  return versions.back();
}

Result<std::vector<VersionInfo>> Dataset::versions() const {
  CORVANE_ASSIGN_OR_RETURN(auto numbers, detail::list_versions(*store_));
  std::vector<VersionInfo> out;
  for (auto v : numbers) {
    // Loads one manifest per version, and a single failed load fails the whole listing.
    CORVANE_ASSIGN_OR_RETURN(auto m, detail::load_manifest(*store_, v));
    // Seconds and nanoseconds combine to milliseconds, rounding down: 12 s and 345678901 ns give
    // 12345.
    out.push_back(VersionInfo{v, m.timestamp_seconds * 1000 + m.timestamp_nanos / 1000000, m.live_rows(), m.fragments.size()});
  }
  return out;
}

Result<Dataset> Dataset::checkout(std::uint64_t version) const {
  CORVANE_ASSIGN_OR_RETURN(auto m, detail::load_manifest(*store_, version));
  return from_manifest(store_, std::move(m));
}

Status Dataset::append(arrow::RecordBatchReader& batches, const WriteParams& params) {
  detail::FragmentWriter writer(store_, manifest_.fields, schema_, params);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, batches.next());
    if (!batch) break;
    CORVANE_TRY(writer.add(*batch));
  }
  CORVANE_ASSIGN_OR_RETURN(auto fragments, writer.finish());
  if (params.before_commit) CORVANE_TRY(params.before_commit());
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::append;
  txn.new_fragments = std::move(fragments);
  // The commit starts from this handle's version, not the newest one, which may have moved on
  // while the files were written.
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), params.max_commit_attempts));
  // The handle is replaced only after the commit, so a failed append leaves it on its old version.
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return {};
}

// Commits on top of the newest version while taking the content from this handle's: with a handle
// on 3 and 7 the newest, the result is 8 if nobody else commits.
Status Dataset::restore() {
  CORVANE_ASSIGN_OR_RETURN(auto latest, detail::load_latest_manifest(*store_));
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::restore;
  txn.restore_from = manifest_;
  // Takes no WriteParams, so the attempt limit repeats their default.
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, latest, std::move(txn), 20));
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return {};
}

// The path need not belong to this version; the manifest is searched only for a size. A recorded
// size of 0 counts as unknown and is not passed on.
Result<std::unique_ptr<LanceFileReader>> Dataset::open_data_file(std::string_view path) const {
  std::optional<std::uint64_t> size;
  for (const auto& fragment : manifest_.fragments)
    for (const auto& file : fragment.files)
      if (file.path == path && file.file_size_bytes > 0) size = file.file_size_bytes;
  return LanceFileReader::open(store_, "data/" + std::string(path), size);
}

std::string deletion_file_debug_text(const DeletionFile& file) {
  return fmt::format("DeletionFile {{ read_version: {}, id: {}, file_type: {}, num_deleted_rows: {}, base_id: {} }}",
                     file.read_version, file.id, file.file_type == DeletionFileType::bitmap ? "Bitmap" : "ArrowArray",
                     file.num_deleted_rows, file.base_id ? fmt::format("Some({})", *file.base_id) : std::string("None"));
}

std::string data_file_format_label(const DataFile& file) {
  return fmt::format("lance-{}.{}", file.file_major_version, file.file_minor_version);
}

// The name alone can decide, so a location ending in ".lance" gives true even when nothing is
// stored there. Otherwise the store is consulted, and a failure to open or list it is returned as
// an error, not as false.
Result<bool> is_lance_dataset_location(std::string_view location) {
  // Trailing slashes would hide the suffix: "/data/t.lance//" is tested as "/data/t.lance". A lone
  // "/" is kept.
  std::string_view trimmed = location;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.ends_with(".lance")) return true;
  CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(location));
  CORVANE_ASSIGN_OR_RETURN(auto entries, store->list("_versions/", false));
  return !entries.empty();
}

}  // namespace corvane::lance
