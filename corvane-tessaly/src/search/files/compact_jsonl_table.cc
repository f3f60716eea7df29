/*
 * Presents compact JSONL Lance datasets as one records table whose rows carry their original
 * bytes. Building the table opens each such Source, validates its schema into a layout and merges
 * the columns of all into one schema. A scan then walks the Sources in order, fills the columns a
 * Source lacks with nulls and restores `_raw_` from the inline bytes or from an offloaded file
 * that must match its BLAKE3 key. Table and readers share the opened Sources, so a reader can
 * outlive the table.
 */
#include "corvane-tessaly/src/search/files/compact_jsonl_table.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/search/files/json_text_cells.h"

namespace corvane::tessaly {

namespace compact_jsonl_impl {

constexpr std::string_view kFormat = "compact-jsonl/v1";

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Both tests are needed: a plain large_binary column holds arbitrary bytes, and only the extension
// name marks its cells as JSONB.
bool is_json_field(const arrow::Field& f) {
  return f.type.id == arrow::TypeId::large_binary && f.extension_name() == "lance.json";
}

// Accepts two spellings of one mapping: ["a", "b"] and {"name": "a", "path": "b"} both give name a
// and path b. An array must hold exactly two strings, while further members of an object are
// ignored.
Result<CompactJsonlColumn> column_from_json(const json::Value& v) {
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() == 2 && a[0].is_string() && a[1].is_string()) return CompactJsonlColumn{a[0].as_string(), a[1].as_string()};
    return fail("compact JSONL column mapping must be an object or a [name, path] pair");
  }
  if (!v.is_object()) return fail("compact JSONL column mapping must be an object or a [name, path] pair");
  const json::Value* name = v.find("name");
  const json::Value* path = v.find("path");
  if (!name) return fail("missing field `name`");
  if (!path) return fail("missing field `path`");
  if (!name->is_string() || !path->is_string()) return fail("compact JSONL column name and path must be strings");
  return CompactJsonlColumn{name->as_string(), path->as_string()};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged on every platform, which the key check of an offloaded
  // file depends on.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(Detail::not_found, fmt::format("cannot open {}", path.string())));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `file` is the value shown in `_file_`, while `root` is the dataset's location, against which
// offload paths are resolved.
struct OpenedSource {
  std::string file;
  std::string root;
  lance::Dataset dataset;
  CompactJsonlLayout layout;
};

class RecordsReader final : public arrow::RecordBatchReader {
 public:
  RecordsReader(arrow::SchemaPtr schema, std::shared_ptr<const std::vector<OpenedSource>> sources)
      : schema_(std::move(schema)), sources_(std::move(sources)) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  // A drained scan falls through to the next Source, so Sources without batches are passed over
  // without ending the stream. The empty optional comes only after the last Source, and again on
  // further calls, as at_ does not go back.
  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      if (inner_) {
        CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, inner_->next());
        if (batch) {
          CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch out, restate(*batch));
          return std::optional<arrow::RecordBatch>(std::move(out));
        }
        inner_.reset();
      }
      if (at_ >= sources_->size()) return std::optional<arrow::RecordBatch>();
      // Points into the shared vector, which sources_ keeps alive. at_ has already advanced if the
      // scan below fails, so a caller must stop at the first error; another call would carry on
      // with the next Source.
      current_ = &(*sources_)[at_++];
      CORVANE_ASSIGN_OR_RETURN(inner_, current_->dataset.scan());
    }
  }

 private:
  // Rebuilds a batch in the order of the merged schema: `_file_` first, the dataset's own columns
  // matched by name, `_raw_` last.
  Result<arrow::RecordBatch> restate(const arrow::RecordBatch& batch) {
    const std::int64_t n = batch.num_rows();
    std::vector<arrow::Array> columns;
    arrow::StringBuilder file;
    for (std::int64_t r = 0; r < n; ++r) file.append(current_->file);
    CORVANE_ASSIGN_OR_RETURN(arrow::Array file_column, file.finish());
    columns.push_back(std::move(file_column));
    // The first and last fields are made by hand, so the loop leaves them out: with 7 fields, i
    // runs from 1 to 5.
    for (std::size_t i = 1; i + 1 < schema_->fields.size(); ++i) {
      const arrow::Field& f = schema_->fields[i];
      const arrow::Array* c = batch.column_by_name(f.name);
      // A column that this Source lacks, or holds with another type, becomes nulls and not an
      // error. The non-null fields id, timestamp, filename and data do not get there, since the
      // layout check required them with these types.
      if (c && c->type_id() == f.type.id) {
        if (is_json_field(f)) {
          CORVANE_ASSIGN_OR_RETURN(arrow::Array text, lance_json_cells_as_text(*c));
          columns.push_back(std::move(text));
        } else {
          columns.push_back(*c);
        }
      } else {
        CORVANE_ASSIGN_OR_RETURN(arrow::Array nulls, arrow::make_array_of_nulls(f.type, n));
        columns.push_back(std::move(nulls));
      }
    }
    // The record's bytes: `_raw_`, or the offloaded file.
    const arrow::LargeBinaryArray raw(batch.column(current_->layout.raw_index).data_ptr());
    // The layout's indexes were taken from the full dataset schema, so they fit only a scan of all
    // columns. Giving the scan a projection would make them point at other columns.
    const arrow::Array& offload = batch.column(current_->layout.offload_index);
    arrow::LargeBinaryBuilder bytes;
    for (std::int64_t r = 0; r < n; ++r) {
      CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> reference, compact_jsonl_offload_value(offload, r));
      // The two sides are equal exactly when the row breaks the rule: both true when neither value
      // is present, both false when both are. The row number in the message counts within the
      // batch, not the dataset.
      if (raw.is_null(r) == !reference.has_value()) {
        return fail(fmt::format("compact JSONL row {} of {} must hold exactly one of _raw_ and _offload_", r, current_->file));
      }
      if (!raw.is_null(r)) {
        bytes.append(raw.view(r));
      } else {
        // Each offloaded record is read whole into memory, so a batch holds all its restored
        // records at once.
        CORVANE_ASSIGN_OR_RETURN(std::string restored, read_compact_jsonl_offload(current_->root, *reference));
        bytes.append(restored);
      }
    }
    CORVANE_ASSIGN_OR_RETURN(arrow::Array raw_column, bytes.finish());
    columns.push_back(std::move(raw_column));
    return arrow::RecordBatch::make(schema_, std::move(columns), n);
  }

  arrow::SchemaPtr schema_;
  std::shared_ptr<const std::vector<OpenedSource>> sources_;
  std::size_t at_ = 0;
  const OpenedSource* current_ = nullptr;
  std::unique_ptr<arrow::RecordBatchReader> inner_;
};

class RecordsTable final : public sql::TableProvider {
 public:
  RecordsTable(arrow::SchemaPtr schema, std::shared_ptr<const std::vector<OpenedSource>> sources)
      : schema_(std::move(schema)), sources_(std::move(sources)) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  // Every scan gets a reader with its own position, so scans share only the opened Sources.
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest&) const override {
    return std::unique_ptr<arrow::RecordBatchReader>(std::make_unique<RecordsReader>(schema_, sources_));
  }
  std::string display_name() const override { return fmt::format("CompactJsonlRecords(sources={})", sources_->size()); }

 private:
  arrow::SchemaPtr schema_;
  std::shared_ptr<const std::vector<OpenedSource>> sources_;
};

}  // namespace compact_jsonl_impl

Result<CompactJsonlLayout> compact_jsonl_layout_from_schema(const arrow::Schema& schema) {
  using namespace compact_jsonl_impl;
  // The format tag is tested first, so that a dataset of another kind is reported as such and not
  // as one with missing mappings or columns.
  auto format = schema.metadata.find("tessaly.format");
  if (format == schema.metadata.end() || format->second != kFormat) {
    return fail(fmt::format("input is not a {} dataset", kFormat));
  }
  auto mappings = schema.metadata.find("tessaly.columns");
  if (mappings == schema.metadata.end()) return fail("compact JSONL dataset has no column mappings");
  CORVANE_ASSIGN_OR_RETURN(json::Value list, json::parse(mappings->second));
  if (!list.is_array()) return fail("compact JSONL column mappings must be a JSON array");
  CompactJsonlLayout layout;
  for (const json::Value& item : list.as_array()) {
    CORVANE_ASSIGN_OR_RETURN(CompactJsonlColumn c, column_from_json(item));
    layout.columns.push_back(std::move(c));
  }
  CORVANE_TRY(validate_compact_jsonl_columns(layout.columns));
  // The merged table declares these three columns as non-null text, so a dataset that allows nulls
  // in them has to be refused here.
  for (std::string_view name : {"id", "timestamp", "filename"}) {
    const arrow::Field* f = schema.find(name);
    if (!f) return fail(fmt::format("schema has no field named '{}'", name));
    if (f->nullable || f->type.id != arrow::TypeId::utf8) {
      return fail(fmt::format("compact JSONL column '{}' must be non-null Utf8", name));
    }
  }
  for (std::string_view name : {"data", "_offload_"}) {
    const arrow::Field* f = schema.find(name);
    if (!f) return fail(fmt::format("schema has no field named '{}'", name));
    if (!is_json_field(*f)) return fail(fmt::format("compact JSONL column '{}' must be JSONB", name));
  }
  const std::optional<std::size_t> raw = schema.field_index("_raw_");
  if (!raw) return fail("schema has no field named '_raw_'");
  if (schema.fields[*raw].type.id != arrow::TypeId::large_binary) return fail("compact JSONL column '_raw_' must be LargeBinary");
  layout.raw_index = *raw;
  // The loop above has already returned if `_offload_` is absent, so the lookup has a value here.
  layout.offload_index = *schema.field_index("_offload_");
  return layout;
}

// Gives the reference as JSON text whether the column holds JSONB or plain text; nullopt means the
// row has none. The type is tested before the null, so a column of another type fails even on a
// null row.
Result<std::optional<std::string>> compact_jsonl_offload_value(const arrow::Array& column, std::int64_t row) {
  if (column.type_id() == arrow::TypeId::large_binary) {
    if (column.is_null(row)) return std::optional<std::string>();
    const arrow::LargeBinaryArray cells(column.data_ptr());
    CORVANE_ASSIGN_OR_RETURN(std::string text, lance::jsonb_to_text(cells.view(row)));
    return std::optional<std::string>(std::move(text));
  }
  if (column.type_id() == arrow::TypeId::utf8) {
    if (column.is_null(row)) return std::optional<std::string>();
    const arrow::StringArray cells(column.data_ptr());
    return std::optional<std::string>(std::string(cells.view(row)));
  }
  return fail("_offload_ must be JSONB");
}

// The reference names a directory and a key, and the file is root/path/key: path "blobs" with key
// K is read from "blobs/K" under the Dataset.
Result<std::string> read_compact_jsonl_offload(const std::string& root, std::string_view offload_json) {
  CORVANE_ASSIGN_OR_RETURN(json::Value ref, json::parse(offload_json));
  const json::Value* path = ref.is_object() ? ref.find("path") : nullptr;
  const json::Value* key = ref.is_object() ? ref.find("key") : nullptr;
  if (!path || !key || !path->is_string() || !key->is_string()) return fail("compact JSONL offload reference needs path and key");
  const std::string& k = key->as_string();
  // The key must be the 64 lowercase hex digits of a 32-byte digest. As it is also the file name,
  // this keeps separators and dots out of it.
  const bool hex = k.size() == 64 && std::all_of(k.begin(), k.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
  const std::filesystem::path relative = std::filesystem::path(path->as_string()) / k;
  bool inside = hex;
  // Each path component is tested by itself: "a/../b" is refused for its ".." and "/a" for its
  // root, while a name like "a..b" passes. The root test matters because joining an absolute path
  // with operator/ would discard the Dataset root.
  for (const auto& part : relative) inside &= part != ".." && !part.has_root_path();
  if (!inside) return fail(fmt::format("compact JSONL offload {} is outside the Dataset", relative.string()));
  auto bytes = compact_jsonl_impl::read_file(std::filesystem::path(root) / relative);
  if (!bytes) return fail(std::move(bytes.error()).context("read compact JSONL offload"));
  // The key is the digest of the content, so a changed or truncated file fails here and does not
  // reach the query as the record.
  if (hash::blake3_hex(*bytes) != k) return fail(fmt::format("compact JSONL offload {} does not match its key", k));
  return bytes;
}

// Sources of other kinds are passed over, and with none of the right kind the table has just its
// fixed columns and no rows. One Source that cannot be opened or validated fails the whole table.
Result<sql::TableProviderPtr> compact_jsonl_records_table(
    const std::vector<std::shared_ptr<const MountedSource>>& sources) {
  using namespace compact_jsonl_impl;
  auto opened = std::make_shared<std::vector<OpenedSource>>();
  std::vector<arrow::Field> fields = {arrow::field("_file_", arrow::utf8(), false), arrow::field("id", arrow::utf8(), false),
                                     arrow::field("timestamp", arrow::utf8(), false),
                                     arrow::field("filename", arrow::utf8(), false)};
  std::vector<arrow::Field> json_fields;
  // `data` counts as seen from the start because it is added below as a non-null field; otherwise
  // the datasets would add it again as a nullable one.
  std::set<std::string> seen = {"data"};
  for (const auto& source : sources) {
    const auto* compact = std::get_if<MountedCompactJsonl>(&source->pinned);
    if (!compact) continue;
    auto dataset = lance::Dataset::open(compact->location);
    if (!dataset) return fail(std::move(dataset.error()).context(fmt::format("open compact JSONL {}", compact->location)));
    auto layout = compact_jsonl_layout_from_schema(*dataset->schema());
    if (!layout) return fail(std::move(layout.error()).context(fmt::format("open compact JSONL {}", compact->location)));
    for (const arrow::Field& f : dataset->schema()->fields) {
      // The first three are already among the fixed fields, `_raw_` is appended last, and
      // `_offload_` is used only to restore the bytes and is not shown.
      if (f.name == "id" || f.name == "timestamp" || f.name == "filename" || f.name == "_raw_" || f.name == "_offload_") continue;
      // The first Source to name a column decides its type. It becomes nullable because other
      // Sources may lack it: if one has x and the next has y, the table gets both, and each
      // Source's rows are null in the other's column.
      if (seen.insert(f.name).second) json_fields.push_back(f.with_nullable(true));
    }
    opened->push_back(OpenedSource{source->file, compact->location, std::move(*dataset), std::move(*layout)});
  }
  fields.push_back(arrow::field("data", arrow::large_binary(), false, {{"ARROW:extension:name", "lance.json"}}));
  for (auto& f : json_fields) fields.push_back(std::move(f));
  // Must stay the last field, as `_file_` must stay the first: RecordsReader fills these two by
  // position.
  fields.push_back(arrow::field("_raw_", arrow::large_binary(), false));
  return sql::TableProviderPtr(std::make_shared<RecordsTable>(arrow::make_schema(std::move(fields)), std::move(opened)));
}

}  // namespace corvane::tessaly
