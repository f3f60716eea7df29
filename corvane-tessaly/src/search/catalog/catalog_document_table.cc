/*
 * Loads whole documents from many mounted sources and serves them as one in-memory table. scan()
 * fetches the sources in waves through load_source_virtual_documents, which freezes a source and
 * then reads it as a Storyline store or a file. For Storyline stores, pushed filters first narrow
 * the document ids, then the run, step and tool call rows of the remaining ids are joined back
 * into documents and turned into JSON. Filtering on this path is only a way to load less: the
 * provider declares its filters inexact, so the result may hold rows that a filter rejects.
 */
#include "corvane-tessaly/src/search/catalog/catalog_document_table.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/search/files/file_source_tables.h"
#include "corvane-tessaly/src/search/files/virtual_document_pushdown.h"
#include "corvane-tessaly/src/store/storyline/content_read.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"

namespace corvane::tessaly {
namespace catalog_document_table_detail {

// Up to this many documents are read with a filter on their ids; more are
// read with one whole scan of each table, which then costs less than many
// filtered ones.
constexpr std::size_t kDocumentsPerFilteredRead = 256;

// explain_lines indexes this array with the integer value of an item's table, so the order here
// must match that enum.
constexpr std::string_view kPushdownTableNames[] = {"runs", "steps", "tool_calls"};

bool document_format_pushes_down(SourceFormat format) {
  return format != SourceFormat::canonical_event && format != SourceFormat::codex &&
         format != SourceFormat::claude_code;
}

std::vector<PushedDocumentCondition> catalog_pushed_items(std::span<const sql::Expr> filters, SourceFormat format) {
  std::vector<PushedDocumentCondition> items;
  // An empty list means no narrowing, not an empty result: storyline_documents then keeps the ids
  // of all listed documents.
  if (!document_format_pushes_down(format)) return items;
  for (const sql::Expr& f : filters) {
    for (auto& item : push_down_virtual_document_filters(f, format)) items.push_back(std::move(item));
  }
  return items;
}

// The non-null `document_id` values of `batches`, which must carry the
// column as Utf8.
Result<std::vector<std::string>> listed_document_ids(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<std::string> out;
  for (const arrow::RecordBatch& batch : batches) {
    const arrow::Array* column = batch.column_by_name("document_id");
    if (!column) return fail("normalized table has no document_id");
    if (column->type_id() != arrow::TypeId::utf8) return fail("normalized document_id is not Utf8");
    CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> values, utf8_column_values(batch, "document_id"));
    for (std::string& v : values) out.push_back(std::move(v));
  }
  return out;
}

// The ids of the Storyline documents whose normalized rows match every item;
// nullopt when there is no item.
Result<std::optional<std::set<std::string>>> storyline_pushed_ids(const StorylineTableSet& tables,
                                                                 const std::vector<PushedDocumentCondition>& items) {
  // Each item is queried on its own and the id sets are intersected, so two conditions on steps
  // may be met by different steps of one document. Such a document stays in, which is acceptable
  // because the filters are declared inexact. An unset value means no restriction, while an empty
  // set means that no document matches.
  std::optional<std::set<std::string>> allowed;
  for (const PushedDocumentCondition& item : items) {
    auto provider = storyline_table_provider(tables, item.table);
    if (!provider->schema()->field_index("document_id")) return fail("normalized table has no document_id");
    CORVANE_ASSIGN_OR_RETURN(sql::SessionPtr session, sql::build_query_runtime(sql::QueryRuntimeOptions{}));
    CORVANE_TRY(session->register_table(sql::kDefaultSchema, "pushdown_source", provider));
    CORVANE_ASSIGN_OR_RETURN(
        std::vector<arrow::RecordBatch> batches,
        session->collect(fmt::format("SELECT document_id FROM pushdown_source WHERE {}", sql::render_expr(item.condition))));
    CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> values, listed_document_ids(batches));
    std::set<std::string> ids(values.begin(), values.end());
    if (!allowed) {
      allowed = std::move(ids);
    } else {
      std::set<std::string> both;
      // std::set_intersection needs both inputs sorted the same way, which std::set provides. For
      // {a, b, c} and {b, c, d} the result is {b, c}.
      std::set_intersection(allowed->begin(), allowed->end(), ids.begin(), ids.end(), std::inserter(both, both.end()));
      allowed = std::move(both);
    }
  }
  return allowed;
}

// The hydrated rows of `ids` (every row when `whole`) in one table at its
// pinned version.
Result<std::vector<arrow::RecordBatch>> pinned_rows(const StorylineTablePaths& paths, StorylineTableKind kind,
                                                   const std::set<std::string>& ids, bool whole) {
  const std::string& location = kind == StorylineTableKind::runs    ? paths.runs_uri
                                : kind == StorylineTableKind::steps ? paths.steps_uri
                                                                    : paths.tool_calls_uri;
  const std::uint64_t version = kind == StorylineTableKind::runs    ? paths.runs_version
                                : kind == StorylineTableKind::steps ? paths.steps_version
                                                                    : paths.tool_calls_version;
  // A whole read passes no id filter and returns rows of other documents too, which the caller has
  // to discard. Location and version both come from the same paths value, so the three tables are
  // read at the versions pinned together there.
  CORVANE_ASSIGN_OR_RETURN(auto stored, read_storyline_table_at_version(location, version, {},
                                                                        whole ? std::nullopt
                                                                              : std::optional(document_id_in_list(ids))));
  return hydrate_storyline_snapshot_batches(paths, kind, std::move(stored));
}

// The group has room for one run only, and a second run row would overwrite the first. The counter
// keeps that visible, so assembly can reject a document that does not have exactly one.
struct DocumentRows {
  std::size_t runs = 0;
  StorylineRowGroup group;
};

// The documents of `ids` (in that order) as rows of the `storyline` table.
Status assemble_storyline_documents(const StorylineTablePaths& paths, std::span<const std::string> ids,
                                    std::vector<VirtualDocumentRow>& out) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  // With 256 distinct ids the tables are read by id; with 257 each is scanned once in full.
  const bool whole = wanted.size() > kDocumentsPerFilteredRead;
  std::map<std::string, DocumentRows> found;
  CORVANE_ASSIGN_OR_RETURN(auto runs, pinned_rows(paths, StorylineTableKind::runs, wanted, whole));
  for (const auto& batch : runs) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_runs_batch(batch));
    for (auto& row : rows) {
      // This is the only test against the wanted ids. Runs are read first and create the entries
      // in found, and the step and tool call loops keep just the rows whose document is already
      // there, so a whole scan adds nothing unwanted.
      if (whole && !wanted.contains(row.document_id)) continue;
      DocumentRows& doc = found[row.document_id];
      ++doc.runs;
      doc.group.run = std::move(row);
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto steps, pinned_rows(paths, StorylineTableKind::steps, wanted, whole));
  for (const auto& batch : steps) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_steps_batch(batch));
    for (auto& row : rows) {
      if (auto it = found.find(row.document_id); it != found.end()) it->second.group.steps.push_back(std::move(row));
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto calls, pinned_rows(paths, StorylineTableKind::tool_calls, wanted, whole));
  for (const auto& batch : calls) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_tool_calls_batch(batch));
    for (auto& row : rows) {
      if (auto it = found.find(row.document_id); it != found.end()) it->second.group.tool_calls.push_back(std::move(row));
    }
  }
  // The output follows the order of ids, not of found, because the map is sorted by id and would
  // lose the storage order set by the caller. An id without a run row is an error here, not a
  // document to leave out.
  for (const std::string& id : ids) {
    auto it = found.find(id);
    if (it == found.end()) return fail(fmt::format("missing Storyline document {}", id));
    // The listing names neither Dataset nor Source: both parts stay empty.
    if (it->second.runs != 1) return fail(fmt::format("Catalog Storyline key resolved {} rows for //{}", it->second.runs, id));
    CORVANE_ASSIGN_OR_RETURN(StorylineDocument document, storyline_document_from_rows(it->second.group));
    // The document is written as text and parsed again, so the JSON value has the shape that the
    // Storyline writer produces.
    CORVANE_ASSIGN_OR_RETURN(json::Value data, json::parse(write_storyline_document_text(document, false)));
    out.push_back({id, std::move(data)});
  }
  return {};
}

Result<std::vector<VirtualDocumentRow>> storyline_documents(const MountedStoryline& store, const StorylineTableSet& tables,
                                                            std::span<const sql::Expr> filters) {
  std::optional<std::set<std::string>> allowed;
  // The pushed conditions are evaluated before the listing, so a failure in them ends the load
  // before any document is assembled.
  if (const auto items = catalog_pushed_items(filters, SourceFormat::storyline); !items.empty()) {
    auto ids = storyline_pushed_ids(tables, items);
    if (!ids) return fail(std::move(ids.error()).context("push down virtual JSON filter"));
    allowed = std::move(*ids);
  }
  CORVANE_ASSIGN_OR_RETURN(sql::SessionPtr session, sql::build_query_runtime(sql::QueryRuntimeOptions{}));
  CORVANE_TRY(register_storyline_tables_default(tables, *session));
  // The listing fixes the order of the result: by storage ordinal, with the id settling ties. The
  // erase_if below keeps the relative order of the ids that remain.
  CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> listed,
                           session->collect("SELECT document_id FROM runs ORDER BY storage_ordinal, document_id"));
  CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> ids, listed_document_ids(listed));
  if (allowed) std::erase_if(ids, [&](const std::string& id) { return !allowed->contains(id); });
  const StorylineTablePaths paths = storyline_paths_for_pointer(store.pinned.location, store.pinned.pointer);
  std::vector<VirtualDocumentRow> out;
  // When no id is left, for example because a pushed filter matched nothing, the three table reads
  // are skipped and the result is empty.
  if (!ids.empty()) CORVANE_TRY(assemble_storyline_documents(paths, ids, out));
  return out;
}

}  // namespace catalog_document_table_detail

using namespace catalog_document_table_detail;

Result<std::vector<VirtualDocumentRow>> load_source_virtual_documents(SourceFreezer& freezer,
                                                                      const std::shared_ptr<const MountedSource>& source,
                                                                      SourceFormat format,
                                                                      std::span<const sql::Expr> filters) {
  auto frozen = freezer.freeze(source);
  if (!frozen) return fail(Error(frozen.error()).context("resolve Dataset source"));
  if (const auto* storyline = std::get_if<FrozenStoryline>(frozen->get())) {
    const auto* store = std::get_if<MountedStoryline>(&source->pinned);
    // A source of another format contributes no rows rather than an error, so a table for one
    // format can span sources of mixed kinds.
    if (format != SourceFormat::storyline || !store) return std::vector<VirtualDocumentRow>{};
    auto tables = storyline->tables->all();
    if (!tables) return fail(Error(tables.error()).context("resolve Dataset source"));
    return storyline_documents(*store, *tables, filters);
  }
  if (const auto* file = std::get_if<FrozenFile>(frozen->get())) {
    return load_file_source_documents(*file->entry, format, filters);
  }
  // Event stores and compact JSONL Datasets hold no exchange documents.
  return std::vector<VirtualDocumentRow>{};
}

// The concurrency limit is raised to at least 1, because scan() uses it as its loop step and would
// never advance with 0.
CatalogDocumentTableProvider::CatalogDocumentTableProvider(std::vector<std::shared_ptr<const MountedSource>> sources,
                                                           SourceFormat format, std::uint64_t max_concurrent_sources,
                                                           std::shared_ptr<SourceFreezer> freezer)
    : sources_(std::move(sources)),
      format_(format),
      max_concurrent_sources_(std::max<std::uint64_t>(1, max_concurrent_sources)),
      freezer_(std::move(freezer)) {}

const arrow::SchemaPtr& CatalogDocumentTableProvider::schema() const { return virtual_document_schema(); }

std::vector<sql::FilterSupport> CatalogDocumentTableProvider::supports_filters(std::span<const sql::Expr> filters) const {
  // Inexact support tells the engine that scan() may return rows a filter rejects, so the filters
  // still have to be applied to its output. This is what allows conditions that cannot be pushed
  // down to be ignored while loading.
  return std::vector<sql::FilterSupport>(filters.size(), sql::FilterSupport::inexact);
}

Result<std::unique_ptr<arrow::RecordBatchReader>> CatalogDocumentTableProvider::scan(const sql::ScanRequest& request) const {
  using Loaded = Result<std::vector<VirtualDocumentRow>>;
  std::vector<Loaded> loaded;
  loaded.reserve(sources_.size());
  // At most 64 sources load at once, whatever the configured limit. With a limit of 4, nine
  // sources load as 4, 4 and 1, and the last one runs on the calling thread without starting a
  // task.
  const std::size_t wave = static_cast<std::size_t>(std::min<std::uint64_t>(max_concurrent_sources_, 64));
  const std::span<const sql::Expr> filters = request.expression_filters;
  for (std::size_t start = 0; start < sources_.size(); start += wave) {
    const std::size_t end = std::min(sources_.size(), start + wave);
    if (end - start == 1) {
      loaded.push_back(load_source_virtual_documents(*freezer_, sources_[start], format_, filters));
      continue;
    }
    std::vector<std::future<Loaded>> running;
    for (std::size_t i = start; i < end; ++i) {
      // Copying the span copies a view, not the expressions, so the request must outlive the
      // tasks. It does, since each wave is collected before the next starts, and a future from
      // std::async waits for its task when destroyed.
      running.push_back(std::async(std::launch::async, [this, source = sources_[i], filters] {
        return load_source_virtual_documents(*freezer_, source, format_, filters);
      }));
    }
    for (auto& future : running) loaded.push_back(future.get());
  }
  std::vector<VirtualDocumentRow> rows;
  for (Loaded& documents : loaded) {
    // Errors are examined after all waves have finished. When several sources fail, the first in
    // source order is reported, whichever failed first in time.
    if (!documents) return fail(std::move(documents).error());
    for (VirtualDocumentRow& row : *documents) rows.push_back(std::move(row));
  }
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<sql::MemoryTable> table, build_virtual_document_table(rows));
  sql::ScanRequest inner = request;
  // The in-memory table gets the request without its filters, which have already served to narrow
  // the load; the other fields are passed on unchanged.
  inner.expression_filters.clear();
  return table->scan(inner);
}

std::string CatalogDocumentTableProvider::display_name() const {
  return fmt::format("VirtualDocumentTable(format={}, sources={})", source_format_identifier(format_), sources_.size());
}

std::vector<std::string> CatalogDocumentTableProvider::explain_lines(const sql::ScanRequest& request) const {
  std::vector<std::string> out;
  // The conditions come from the same function that storyline_documents uses, so for that format
  // the plan shows what is really pushed down. A format without pushdown yields no lines.
  for (const PushedDocumentCondition& item : catalog_pushed_items(request.expression_filters, format_)) {
    out.push_back(fmt::format("VirtualDocumentPushdown: table={}, filter={}", kPushdownTableNames[static_cast<int>(item.table)],
                              sql::render_expr(item.condition)));
  }
  return out;
}

}  // namespace corvane::tessaly
