/*
 * Exposes the trajectory files of a Dataset as SQL tables: normalized rows in `runs`, `steps` and
 * `tool_calls`, and one table per document format. register_file_source_tables sorts the Sources
 * into shared FileSourceEntry objects and compact JSONL Datasets and registers providers over
 * them. A scan of a normalized table drops Sources by `_file_` and loads the rest through
 * load_source, which freezes the entry, reads the file-backed table and restates its batches in
 * the catalog schema. A scan of a document table goes through load_file_source_documents, which
 * may first run pushed conditions against the normalized tables to narrow the document ids.
 * Because providers share entries, a file is frozen once for all of them.
 */
#include "corvane-tessaly/src/search/files/file_source_tables.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"
#include "corvane-tessaly/src/search/files/compact_jsonl_table.h"
#include "corvane-tessaly/src/search/files/file_filter.h"
#include "corvane-tessaly/src/search/files/file_source_freeze.h"
#include "corvane-tessaly/src/search/files/prefetch_reader.h"
#include "corvane-tessaly/src/search/files/virtual_document_pushdown.h"
#include "corvane-tessaly/src/search/files/virtual_documents.h"

namespace corvane::tessaly {

namespace file_source_tables_impl {

using Entries = std::vector<std::shared_ptr<FileSourceEntry>>;

// Indexed by the numeric value of StorylineTableKind, so the order must follow the enumerators.
// The words are also the registered table names.
constexpr std::string_view kKindNames[] = {"runs", "steps", "tool_calls"};

// The emptiness test matters: all_of holds for an empty list, so a filter that names no column
// would otherwise pass as a `_file_` filter.
bool is_file_only_filter(const sql::Expr& filter) {
  const std::vector<std::string> names = sql::referenced_column_names(filter);
  return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "_file_"; });
}

// A Source is dropped as soon as one filter is definitely false for its name. Unknown keeps it,
// because its rows may still match.
std::vector<std::shared_ptr<FileSourceEntry>> kept_sources(const Entries& entries,
                                                           std::span<const sql::Expr> filters) {
  std::vector<std::shared_ptr<FileSourceEntry>> out;
  for (const auto& e : entries) {
    const bool dropped = std::any_of(filters.begin(), filters.end(), [&](const sql::Expr& f) {
      return evaluate_file_filter(f, e->source().file) == FileFilterAnswer::false_;
    });
    if (!dropped) out.push_back(e);
  }
  return out;
}

const arrow::SchemaPtr& storyline_schema(StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::runs: return runs_table_schema();
    case StorylineTableKind::steps: return steps_table_schema();
    case StorylineTableKind::tool_calls: return tool_calls_table_schema();
  }
  return runs_table_schema();
}

// The Dataset-level table: `_file_`, then the Storyline table's columns, so
// that file Sources read like every other Source of a Dataset.
arrow::SchemaPtr catalog_form_schema(StorylineTableKind kind) {
  const arrow::Schema& inner = *storyline_schema(kind);
  std::vector<arrow::Field> fields{arrow::field("_file_", arrow::utf8(), false)};
  for (const arrow::Field& f : inner.fields) fields.push_back(f);
  return arrow::make_schema(std::move(fields), inner.metadata);
}

// The file-backed column a catalog column is read from.
std::string file_backed_name(std::string_view catalog_name) {
  // Two catalog columns can come from one file-backed column, so callers that map names to indexes
  // must expect duplicates.
  if (catalog_name == "message_value" || catalog_name == "message_kind") return "message_json";
  if (catalog_name == "reasoning_effort_value" || catalog_name == "reasoning_effort_kind") return "reasoning_effort_json";
  return std::string(catalog_name);
}

// Fills a column that has no data to show: nulls where the field allows them, otherwise one empty
// value per row, since a null would break the declared schema.
Result<arrow::Array> default_column(const arrow::Field& f, std::int64_t rows) {
  if (f.nullable) return arrow::make_array_of_nulls(f.type, rows);
  CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<arrow::ArrayBuilder> b, arrow::make_builder(f.type));
  for (std::int64_t r = 0; r < rows; ++r) b->append_empty();
  return b->finish();
}

// The kind word of each JSON text of `texts` (a Utf8 column).
Result<arrow::Array> kind_column(const arrow::Array& texts, bool effort, bool nullable) {
  const arrow::StringArray in(texts.data_ptr());
  arrow::StringBuilder out;
  for (std::int64_t r = 0; r < in.length(); ++r) {
    if (in.is_null(r)) {
      // A missing text stays null in a nullable column; in a required one it becomes the word
      // "null".
      if (nullable) {
        out.append_null();
      } else {
        out.append("null");
      }
      continue;
    }
    auto value = json::parse(in.view(r));
    // Text that does not parse as JSON is classified as a JSON string holding that text, so a bare
    // word such as hello counts as a string and does not fail the batch.
    const json::Value v = value ? std::move(*value) : json::Value(std::string(in.view(r)));
    out.append(effort ? storyline_reasoning_effort_kind(v) : storyline_message_kind(v));
  }
  return out.finish();
}

// One file-backed batch restated with the catalog schema.
Result<arrow::RecordBatch> restate_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& schema,
                                         const std::set<std::string, std::less<>>& wanted, const std::string& path) {
  const std::int64_t n = batch.num_rows();
  std::vector<arrow::Array> columns;
  // Builds one column per schema field in schema order, whatever the projection was, so that the
  // batches of all files have the same shape.
  for (const arrow::Field& f : schema->fields) {
    if (f.name == "_file_") {
      arrow::StringBuilder file;
      file.reserve(n);
      for (std::int64_t r = 0; r < n; ++r) file.append(path);
      CORVANE_ASSIGN_OR_RETURN(arrow::Array a, file.finish());
      columns.push_back(std::move(a));
      continue;
    }
    // A column nobody asked for gets the default even if its source is in the batch. With only
    // `message_kind` requested, message_json is read, but `message_value` is filled with defaults
    // and not with the text.
    const arrow::Array* source = wanted.contains(f.name) ? batch.column_by_name(file_backed_name(f.name)) : nullptr;
    if (!source) {
      CORVANE_ASSIGN_OR_RETURN(arrow::Array a, default_column(f, n));
      columns.push_back(std::move(a));
    } else if (f.name == "message_kind" || f.name == "reasoning_effort_kind") {
      // Tested ahead of the type comparison: the source holds JSON text, and copying it through
      // would show the text instead of its kind word.
      CORVANE_ASSIGN_OR_RETURN(arrow::Array a, kind_column(*source, f.name == "reasoning_effort_kind", f.nullable));
      columns.push_back(std::move(a));
    } else if (source->type_id() == f.type.id) {
      // With equal types the existing array is reused and no values are converted.
      columns.push_back(*source);
    } else if (f.type.id == arrow::TypeId::large_binary && source->type_id() == arrow::TypeId::utf8) {
      // Lance JSON shown as text (the engine reads such cells as JSON text).
      const arrow::StringArray texts(source->data_ptr());
      arrow::LargeBinaryBuilder out;
      for (std::int64_t r = 0; r < n; ++r) out.append(texts.is_null(r) ? std::optional<std::string_view>() : texts.view(r));
      CORVANE_ASSIGN_OR_RETURN(arrow::Array a, out.finish());
      columns.push_back(std::move(a));
    } else {
      // A pair of types without a conversion above is filled like an absent column.
      CORVANE_ASSIGN_OR_RETURN(arrow::Array a, default_column(f, n));
      columns.push_back(std::move(a));
    }
  }
  return arrow::RecordBatch::make(schema, std::move(columns), n);
}

// The batches of one Source for `kind`, restated with the catalog schema.
Result<std::vector<arrow::RecordBatch>> load_source(FileSourceEntry& entry, StorylineTableKind kind,
                                                    const arrow::SchemaPtr& schema, const sql::ScanRequest& request) {
  // This is where a file is first touched: the entry may detect the format or copy an object here,
  // or return the result of an earlier call.
  auto frozen = entry.freeze();
  if (!frozen) return fail(std::move(frozen.error()).context("resolve Dataset source"));
  const auto provider = file_trajectory_table(*(*frozen)->data, kind);
  std::set<std::string, std::less<>> wanted;
  sql::ScanRequest inner;
  inner.filters = request.filters;
  // Translates catalog column indexes into indexes of the file-backed schema and remembers the
  // requested names for restate_batch. A name the inner schema lacks adds no index.
  if (request.projection) {
    std::vector<std::size_t> projection;
    for (std::size_t i : *request.projection) {
      const std::string& name = schema->fields[i].name;
      wanted.insert(name);
      if (auto at = provider->schema()->field_index(file_backed_name(name))) projection.push_back(*at);
    }
    // `message_value` and `message_kind` both map to message_json, so indexes such as {7, 2, 7}
    // are reduced to {2, 7}.
    std::sort(projection.begin(), projection.end());
    projection.erase(std::unique(projection.begin(), projection.end()), projection.end());
    inner.projection = std::move(projection);
  } else {
    // Without a projection all columns count as wanted, and the inner request is left without one
    // too.
    for (const arrow::Field& f : schema->fields) wanted.insert(f.name);
  }
  const FileScanSpec spec = provider->scan_spec(inner);
  std::vector<arrow::RecordBatch> out;
  for (const std::shared_ptr<FileState>& file : provider->files()) {
    CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, provider->load_file(*file, spec));
    for (const arrow::RecordBatch& batch : batches) {
      // `_file_` gets the catalog name of the Source, the same string kept_sources tests filters
      // against, and not the path of a temporary copy.
      CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch restated, restate_batch(batch, schema, wanted, entry.source().file));
      out.push_back(std::move(restated));
    }
  }
  return out;
}

// `runs`, `steps` or `tool_calls` over every trajectory file Source.
class FileSourceTableProvider final : public sql::TableProvider {
 public:
  // The schema is built once here and handed to every load, so all batches of the table carry the
  // same one.
  FileSourceTableProvider(Entries sources, StorylineTableKind kind)
      : sources_(std::move(sources)), kind_(kind), schema_(catalog_form_schema(kind)) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override {
    std::vector<sql::FilterSupport> out;
    for (const sql::Expr& f : filters) {
      // `_file_` has one value for all rows of a Source, so dropping whole Sources applies such a
      // filter completely and it can be reported as exact. The test comes first because these
      // filters would also pass is_file_only_filter below.
      if (is_deciding_file_filter(f)) {
        out.push_back(sql::FilterSupport::exact);
      } else if (is_file_only_filter(f) || is_document_id_filter(f) ||
                 (kind_ == StorylineTableKind::steps && convert_step_filter(f))) {
        // Inexact filters may save reading, but the engine has to check the rows again. A `_file_`
        // filter lands here if the evaluator cannot decide it, for example a case-insensitive
        // LIKE.
        out.push_back(sql::FilterSupport::inexact);
      } else {
        out.push_back(sql::FilterSupport::unsupported);
      }
    }
    return out;
  }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override {
    std::vector<BatchLoad> loads;
    // The loads may run after scan() has returned, so they share a copy of the request and do not
    // refer to the caller's. They hold the entries by shared pointer for the same reason.
    auto shared_request = std::make_shared<const sql::ScanRequest>(request);
    for (std::shared_ptr<FileSourceEntry>& entry : kept_sources(sources_, request.filters)) {
      loads.push_back([entry, kind = kind_, schema = schema_, shared_request] {
        return load_source(*entry, kind, schema, *shared_request);
      });
    }
    // Limits how many Sources are loaded ahead. The value comes from the first entry, as
    // register_file_source_tables gives all entries the same options; the test for an empty list
    // protects front().
    const std::uint64_t window = sources_.empty() ? 1 : sources_.front()->options().files.max_concurrent_files;
    return std::unique_ptr<arrow::RecordBatchReader>(
        std::make_unique<PrefetchingBatchReader>(schema_, std::move(loads), window));
  }
  std::string display_name() const override {
    return fmt::format("FileSourceTable(kind={}, sources={})", kKindNames[static_cast<int>(kind_)], sources_.size());
  }

 private:
  Entries sources_;
  StorylineTableKind kind_;
  arrow::SchemaPtr schema_;
};


// For the three formats excluded here no condition is pushed, so their documents are loaded
// without narrowing and the engine filters them afterwards.
bool format_pushes_down(SourceFormat format) {
  return format != SourceFormat::canonical_event && format != SourceFormat::codex &&
         format != SourceFormat::claude_code;
}

// The document ids of the frozen Source whose normalized rows match every item.
Result<std::optional<std::set<std::string, std::less<>>>> pushed_document_ids(
    const FrozenFileSource& frozen, const std::vector<PushedDocumentCondition>& items) {
  // Unset means no restriction, while an empty set means that no document qualifies; the two must
  // not be confused.
  std::optional<std::set<std::string, std::less<>>> allowed;
  for (const PushedDocumentCondition& item : items) {
    auto provider = file_trajectory_table(*frozen.data, item.table);
    if (!provider->schema()->field_index("document_id")) return fail("normalized table has no document_id");
    // A fresh session for each condition lets the same table name be registered again and keeps
    // the helper table out of the user's session.
    CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<sql::Session> session, sql::build_query_runtime(sql::QueryRuntimeOptions{}));
    CORVANE_TRY(session->register_table("public", "pushdown_source", provider));
    // The condition travels as SQL text, so it must render to something the parser accepts and
    // name columns of the normalized table.
    CORVANE_ASSIGN_OR_RETURN(
        std::vector<arrow::RecordBatch> batches,
        session->collect(fmt::format("SELECT document_id FROM pushdown_source WHERE {}", sql::render_expr(item.condition))));
    // A document with several matching rows returns its id several times; the set keeps one.
    std::set<std::string, std::less<>> ids;
    for (const arrow::RecordBatch& b : batches) {
      const arrow::Array* column = b.column_by_name("document_id");
      if (!column) return fail("normalized table has no document_id");
      if (column->type_id() != arrow::TypeId::utf8) return fail("normalized document_id is not Utf8");
      CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> values, utf8_column_values(b, "document_id"));
      ids.insert(values.begin(), values.end());
    }
    if (!allowed) {
      allowed = std::move(ids);
    } else {
      std::set<std::string, std::less<>> both;
      // Conditions are combined per document, so they may be met by different rows: {a, b, c} and
      // then {b, c, d} leave {b, c}. std::set supplies the sorted ranges that set_intersection
      // needs.
      std::set_intersection(allowed->begin(), allowed->end(), ids.begin(), ids.end(), std::inserter(both, both.end()));
      allowed = std::move(both);
    }
  }
  return allowed;
}

// Collects the conditions of all filters in one list, whose items must all hold. A filter that
// yields no condition simply narrows nothing.
std::vector<PushedDocumentCondition> pushed_document_items(std::span<const sql::Expr> filters, SourceFormat format) {
  std::vector<PushedDocumentCondition> items;
  for (const sql::Expr& f : filters) {
    for (auto& item : push_down_virtual_document_filters(f, format)) items.push_back(std::move(item));
  }
  return items;
}

// One document table: the documents of the Sources of its format.
class DocumentTableProvider final : public sql::TableProvider {
 public:
  DocumentTableProvider(Entries sources, SourceFormat format) : sources_(std::move(sources)), format_(format) {}
  const arrow::SchemaPtr& schema() const override { return virtual_document_schema(); }
  // scan() takes its pushdown conditions from request.expression_filters, so the provider has to
  // ask for them.
  bool wants_expression_filters() const override { return true; }
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override {
    // Pushdown only narrows the set of documents, so the engine must still apply each filter to
    // the rows.
    return std::vector<sql::FilterSupport>(filters.size(), sql::FilterSupport::inexact);
  }
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override {
    std::vector<VirtualDocumentRow> rows;
    // Loads the documents of all Sources before a reader is returned, so one failing Source fails
    // the scan at this point and not while rows are being read.
    for (const auto& entry : sources_) {
      CORVANE_ASSIGN_OR_RETURN(std::vector<VirtualDocumentRow> found,
                               load_file_source_documents(*entry, format_, request.expression_filters));
      for (auto& row : found) rows.push_back(std::move(row));
    }
    CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<sql::MemoryTable> table, build_virtual_document_table(rows));
    sql::ScanRequest inner = request;
    // These filters have already been used to choose documents; the in-memory table gets the rest
    // of the request unchanged.
    inner.expression_filters.clear();
    return table->scan(inner);
  }
  std::string display_name() const override {
    return fmt::format("VirtualDocumentTable(format={}, sources={})", source_format_identifier(format_), sources_.size());
  }
  std::vector<std::string> explain_lines(const sql::ScanRequest& request) const override {
    std::vector<std::string> out;
    // Uses the same format test as load_file_source_documents, so the plan lists no condition that
    // a scan would ignore. Nothing is read to produce the lines.
    if (!format_pushes_down(format_)) return out;
    for (const PushedDocumentCondition& item : pushed_items(request)) {
      out.push_back(fmt::format("VirtualDocumentPushdown: table={}, filter={}", kKindNames[static_cast<int>(item.table)],
                                sql::render_expr(item.condition)));
    }
    return out;
  }

 private:
  std::vector<PushedDocumentCondition> pushed_items(const sql::ScanRequest& request) const {
    return pushed_document_items(request.expression_filters, format_);
  }

  Entries sources_;
  SourceFormat format_;
};

}  // namespace file_source_tables_impl

// Wraps a single entry. Tables of different kinds made from the same entry share its frozen file.
sql::TableProviderPtr file_source_catalog_table(std::shared_ptr<FileSourceEntry> entry, StorylineTableKind kind) {
  using namespace file_source_tables_impl;
  return std::make_shared<FileSourceTableProvider>(Entries{std::move(entry)}, kind);
}

Result<std::vector<VirtualDocumentRow>> load_file_source_documents(FileSourceEntry& entry, SourceFormat format,
                                                                   std::span<const sql::Expr> filters) {
  using namespace file_source_tables_impl;
  // Other kinds of Source simply have no documents; freezing one would be an error.
  if (!entry.is_trajectory_file()) return std::vector<VirtualDocumentRow>{};
  auto frozen = entry.freeze();
  if (!frozen) return fail(std::move(frozen.error()).context("resolve Dataset source"));
  // The format may be known only after detection, so a Source has to be frozen even if it then
  // turns out to belong to another document table.
  if ((*frozen)->format != format) return std::vector<VirtualDocumentRow>{};
  RequestedDocumentIds allowed;
  const std::vector<PushedDocumentCondition> items = pushed_document_items(filters, format);
  // With no pushed condition, or a format that does not push down, `allowed` keeps its default
  // value.
  if (!items.empty() && format_pushes_down(format)) {
    auto ids = pushed_document_ids(**frozen, items);
    if (!ids) return fail(std::move(ids.error()).context("push down virtual JSON filter"));
    allowed = std::move(*ids);
  }
  const FileTrajectoryDataSource& data = *(*frozen)->data;
  return load_file_virtual_documents(format, *data.manifest.files, data.max_file_bytes, allowed);
}

Status register_file_source_tables(sql::Session& session, std::string_view schema,
                                   std::span<const std::shared_ptr<const MountedSource>> sources,
                                   const CatalogSnapshotOptions& options, const FileSourceTableGroups& groups) {
  using namespace file_source_tables_impl;
  // One temporary directory slot serves all entries, so the copied objects of a Dataset go through
  // the same slot.
  auto temp = std::make_shared<CatalogTempDirSlot>();
  // One cache budget and read limiter for all files of the Dataset.
  auto runtime = std::make_shared<FileTrajectoryRuntime>(options.files);
  Entries files;
  std::vector<std::shared_ptr<const MountedSource>> compact;
  for (const auto& source : sources) {
    // Compact JSONL Datasets feed the `records` table and get no file entry.
    if (std::holds_alternative<MountedCompactJsonl>(source->pinned)) {
      compact.push_back(source);
      continue;
    }
    auto entry = std::make_shared<FileSourceEntry>(source, temp, options, runtime);
    // Sources that are neither compact JSONL nor trajectory files are left out without an error.
    if (entry->is_trajectory_file()) files.push_back(std::move(entry));
  }
  if (groups.trajectory_tables) {
    for (StorylineTableKind kind : {StorylineTableKind::runs, StorylineTableKind::steps, StorylineTableKind::tool_calls}) {
      // Each provider copies the list but shares the entries in it. The tables are registered even
      // if the list is empty, so queries find them and get no rows.
      CORVANE_TRY(session.register_table(schema, kKindNames[static_cast<int>(kind)],
                                         std::make_shared<FileSourceTableProvider>(files, kind)));
    }
  }
  if (groups.document_tables) {
    for (const DocumentTableFormat& table : document_table_formats()) {
      CORVANE_TRY(
          session.register_table(schema, table.name, std::make_shared<DocumentTableProvider>(files, table.format)));
    }
  }
  if (groups.records_table && !compact.empty()) {
    // Unlike the tables above, which touch no file until a scan, this opens and checks the
    // Datasets at once, so a bad one makes registration fail. Tables registered before that point
    // stay in the session.
    CORVANE_ASSIGN_OR_RETURN(sql::TableProviderPtr records, compact_jsonl_records_table(compact));
    CORVANE_TRY(session.register_table(schema, "records", std::move(records)));
  }
  return {};
}

// Pairs SQL table names with formats; the two can differ, as `claude` and `markdown` show. The
// array is static, so the returned span stays valid after the call.
std::span<const DocumentTableFormat> document_table_formats() {
  static constexpr DocumentTableFormat kTables[] = {
      {"atif", SourceFormat::atif},         {"storyline", SourceFormat::storyline},
      {"actf", SourceFormat::actf},         {"openai_msg", SourceFormat::openai_msg},
      {"codex", SourceFormat::codex},       {"claude", SourceFormat::claude_code},
      {"markdown", SourceFormat::agenticmd},
  };
  return kTables;
}

}  // namespace corvane::tessaly
