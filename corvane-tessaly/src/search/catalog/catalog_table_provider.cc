/*
 * Presents one catalog table as the union of that table over many mounted Sources, with the
 * Source's path leading each row. A scan drops Sources whose path fails the `_file_` filters, has
 * the shared freezer prepare the rest, then returns a reader that opens the prepared tables by
 * index. Opening one passes on the filters and columns that Source knows and lays its batches out
 * in this table's schema. A filter that supports_filters calls exact gets no second check by the
 * engine, so scan must apply it wherever the Source does not do so exactly.
 */
#include "corvane-tessaly/src/search/catalog/catalog_table_provider.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"

namespace corvane::tessaly {
namespace catalog_table_provider_detail {

// False for a filter that reads no column, such as a constant, and for one that mixes columns:
// `_file_ = 'a' OR session_id = 'b'` cannot be settled from the path alone.
bool names_only(const sql::Expr& filter, std::string_view column) {
  const std::vector<std::string> names = sql::referenced_column_names(filter);
  return !names.empty() && std::all_of(names.begin(), names.end(), [&](const auto& n) { return n == column; });
}

// Reads the allowed values out of `column = 'x'` or `column IN ('x', 'y')`. Any other shape, NOT
// IN and `'x' = column` included, gives nullopt, which means nothing is known, not that no value
// fits. The column's name goes unchecked, so the caller tests it first with names_only.
std::optional<std::set<std::string>> literal_set(const sql::Expr& filter) {
  if (filter.args.empty() || filter.args[0].kind != sql::ExprKind::column) return std::nullopt;
  std::set<std::string> values;
  if (filter.kind == sql::ExprKind::binary && filter.op == "=" && filter.args.size() == 2) {
    const sql::Expr& value = filter.args[1];
    if (value.kind != sql::ExprKind::literal || value.literal_kind != sql::LiteralKind::string) return std::nullopt;
    values.insert(value.text);
    return values;
  }
  if (filter.kind == sql::ExprKind::in_list && !filter.negated) {
    // args[0] is the column, so the values begin at 1. One member that is not a string literal
    // gives up the whole list, since a set without it would shut out rows the filter accepts.
    for (std::size_t i = 1; i < filter.args.size(); ++i) {
      const sql::Expr& value = filter.args[i];
      if (value.kind != sql::ExprKind::literal || value.literal_kind != sql::LiteralKind::string) return std::nullopt;
      values.insert(value.text);
    }
    return values;
  }
  return std::nullopt;
}

// The rows of `batch` for which every filter holds (all of them, unchanged,
// when they all do).
Result<arrow::RecordBatch> rows_matching(arrow::RecordBatch batch, std::span<const sql::Expr> filters) {
  if (filters.empty()) return batch;
  std::vector<std::int64_t> kept;
  kept.reserve(static_cast<std::size_t>(batch.num_rows()));
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    const bool holds = std::all_of(filters.begin(), filters.end(),
                                   [&](const sql::Expr& filter) { return sql::filter_matches_row(filter, batch, row); });
    if (holds) kept.push_back(row);
  }
  if (static_cast<std::int64_t>(kept.size()) == batch.num_rows()) return batch;
  return arrow::take_batch(batch, kept);
}

Result<arrow::Array> repeated_text(std::string_view text, std::int64_t rows) {
  arrow::StringBuilder builder;
  builder.reserve(rows);
  for (std::int64_t i = 0; i < rows; ++i) builder.append(text);
  return builder.finish();
}

}  // namespace catalog_table_provider_detail

using namespace catalog_table_provider_detail;

// Starts out unconfined and can only shrink: `IN ('a', 'b')` then `= 'b'` leaves {b}, while `=
// 'a'` then `= 'b'` leaves an empty set, meaning no id fits. Filters it cannot read are skipped,
// so the set may be wider than the filters allow.
std::optional<std::set<std::string>> session_id_literals_of_filters(std::span<const sql::Expr> filters) {
  std::optional<std::set<std::string>> result;
  for (const sql::Expr& filter : filters) {
    if (!names_only(filter, "session_id")) continue;
    std::optional<std::set<std::string>> values = literal_set(filter);
    if (!values) continue;
    if (!result) {
      result = std::move(values);
    } else {
      std::set<std::string> both;
      std::set_intersection(result->begin(), result->end(), values->begin(), values->end(),
                            std::inserter(both, both.begin()));
      result = std::move(both);
    }
  }
  return result;
}

// Runs the engine's own row check on a one-row batch holding just the path, so dropping a Source
// agrees with how the engine would judge its rows. A filter that also reads other columns admits
// the path, as its outcome depends on unread rows.
bool file_filter_admits(const sql::Expr& filter, std::string_view path) {
  if (!names_only(filter, "_file_")) return true;
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields.push_back(arrow::field("_file_", arrow::utf8(), false));
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array({path})});
  if (!batch) return true;
  return sql::filter_matches_row(filter, *batch, 0);
}

// A concurrency of 0 is raised to 1, because scan advances through the Sources by this number and
// would never finish with a step of 0.
CatalogTableProvider::CatalogTableProvider(std::vector<std::shared_ptr<const MountedSource>> sources,
                                           CatalogTableKind kind, std::uint64_t max_concurrent_sources,
                                           std::shared_ptr<SourceFreezer> freezer)
    : sources_(std::move(sources)),
      kind_(kind),
      max_concurrent_sources_(std::max<std::uint64_t>(1, max_concurrent_sources)),
      freezer_(std::move(freezer)) {}

bool CatalogTableProvider::decides_filter(const sql::Expr& filter) const {
  return !names_only(filter, "_file_") && table_store_can_evaluate(filter, *schema());
}

// Exact rests on two grounds: selected_sources settles `_file_` filters, and the Source or
// rows_matching settles the decided ones. Widening either test needs the matching work in scan, or
// rows that fail the filter would reach the result.
std::vector<sql::FilterSupport> CatalogTableProvider::supports_filters(std::span<const sql::Expr> filters) const {
  std::vector<sql::FilterSupport> out;
  for (const sql::Expr& filter : filters) {
    out.push_back(names_only(filter, "_file_") || decides_filter(filter) ? sql::FilterSupport::exact
                                                                         : sql::FilterSupport::inexact);
  }
  return out;
}

std::vector<std::shared_ptr<const MountedSource>> CatalogTableProvider::selected_sources(
    std::span<const sql::Expr> filters) const {
  std::vector<std::shared_ptr<const MountedSource>> selected;
  for (const auto& source : sources_) {
    if (kind_ == CatalogTableKind::events && !std::holds_alternative<MountedEvents>(source->pinned)) continue;
    const bool admitted = std::all_of(filters.begin(), filters.end(),
                                      [&](const sql::Expr& f) { return file_filter_admits(f, source->file); });
    if (admitted) selected.push_back(source);
  }
  return selected;
}

Result<std::unique_ptr<arrow::RecordBatchReader>> CatalogTableProvider::scan(const sql::ScanRequest& request) const {
  const std::vector<std::shared_ptr<const MountedSource>> selected = selected_sources(request.filters);
  const std::optional<std::set<std::string>> identities = session_id_literals_of_filters(request.filters);
  // Freeze and prepare every selected Source before any row is read, so a
  // broken Source fails the statement before it produces output.
  struct Planned {
    std::string file;
    PreparedSourceTable table;
  };
  // At most max_concurrent_sources Sources are frozen and prepared at once;
  // results keep Source order and the first failure in that order wins.
  std::vector<Result<std::optional<PreparedSourceTable>>> prepared;
  prepared.reserve(selected.size());
  // Capped at 64 threads whatever the setting: 150 Sources with a setting of 100 run as waves of
  // 64, 64 and 22.
  const std::size_t wave = static_cast<std::size_t>(std::min<std::uint64_t>(max_concurrent_sources_, 64));
  for (std::size_t start = 0; start < selected.size(); start += wave) {
    const std::size_t end = std::min(selected.size(), start + wave);
    if (end - start == 1) {
      prepared.push_back(freezer_->prepare(selected[start], kind_, identities));
      continue;
    }
    std::vector<std::future<Result<std::optional<PreparedSourceTable>>>> running;
    for (std::size_t i = start; i < end; ++i) {
      // The task copies its Source pointer but borrows `identities`, which works because the whole
      // wave is waited for before the loop goes on.
      running.push_back(std::async(std::launch::async, [this, source = selected[i], &identities] {
        return freezer_->prepare(source, kind_, identities);
      }));
    }
    for (auto& future : running) prepared.push_back(future.get());
  }
  std::vector<Planned> planned;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    // Failures are looked at after the last wave, so an early one does not keep later Sources from
    // being prepared. A success without a table means the Source has none of this kind and adds no
    // rows.
    if (!prepared[i]) return fail(std::move(prepared[i]).error());
    if (*prepared[i]) planned.push_back({selected[i]->file, std::move(**prepared[i])});
  }
  const std::vector<std::string> wanted = projected_column_names(*schema(), request.projection);
  // The filters a Source gets, each with whether this table answers for it
  // (see decides_filter): those a Source does not apply exactly are applied
  // to its rows here.
  auto source_filters = std::make_shared<std::vector<sql::Expr>>();
  std::vector<bool> decided;
  for (const sql::Expr& filter : request.filters) {
    // selected_sources has already settled these. Both lists grow together, so index f below means
    // the same filter in each.
    if (names_only(filter, "_file_")) continue;
    decided.push_back(decides_filter(filter));
    source_filters->push_back(filter);
  }
  auto shared_planned = std::make_shared<const std::vector<Planned>>(std::move(planned));
  // The reader can outlive this call, so the callback owns or shares what it uses and does not
  // capture `this`.
  auto open = [shared_planned, wanted, filters = std::shared_ptr<const std::vector<sql::Expr>>(std::move(source_filters)),
               decided = std::move(decided), schema = schema(), projection = request.projection, limit = request.limit,
               positioned = positioned_](std::size_t i) -> Result<std::unique_ptr<arrow::RecordBatchReader>> {
    const Planned& source = (*shared_planned)[i];
    const arrow::Schema& native = *source.table.provider->schema();
    const std::vector<sql::Expr>& source_filters = *filters;
    sql::ScanRequest inner;
    const std::vector<sql::FilterSupport> support = source.table.provider->supports_filters(source_filters);
    bool all_applied = true;
    // Filters this table answers for that the Source leaves, applied to the
    // Source's rows laid out as this table's, and the positions they read.
    auto left = std::make_shared<std::vector<sql::Expr>>();
    std::optional<std::vector<std::size_t>> positions = projection;
    std::vector<std::string> names = wanted;
    for (std::size_t f = 0; f < source_filters.size(); ++f) {
      const std::vector<std::string> columns = sql::referenced_column_names(source_filters[f]);
      // Inexact support is enough to pass a filter on, as it still cuts the rows read. The empty()
      // test must come before front(), since a filter may name no column.
      const bool applies = f < support.size() && support[f] != sql::FilterSupport::unsupported && !columns.empty() &&
                           native.field_index(columns.front()).has_value();
      if (applies) inner.filters.push_back(source_filters[f]);
      const bool exact = applies && support[f] == sql::FilterSupport::exact;
      all_applied &= exact;
      // An undecided filter was reported inexact, so the engine checks it again. A decided one was
      // reported exact and has to be applied to the rows below.
      if (exact || !decided[f]) continue;
      left->push_back(source_filters[f]);
      for (const std::string& column : columns) {
        const std::optional<std::size_t> at = schema->field_index(column);
        // The filter may read a column the query did not ask for. With a projection of [1] and a
        // filter on position 3, the positions become [1, 3] and the name is added for the Source
        // to read.
        if (!at || !positions || std::find(positions->begin(), positions->end(), *at) != positions->end()) continue;
        positions->push_back(*at);
        names.push_back(column);
      }
    }
    if (projection) {
      std::vector<std::size_t> read;
      // Looked up by name because the leading `_file_` shifts this table's positions against the
      // Source's. Names the Source lacks are passed over; their columns are filled in during
      // layout.
      for (const std::string& name : names) {
        if (auto at = native.field_index(name)) read.push_back(*at);
      }
      inner.projection = std::move(read);
    }
    // The limit counts rows after every filter: only a Source that applies
    // them all exactly may stop early.
    if (all_applied) inner.limit = limit;
    CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<arrow::RecordBatchReader> reader, source.table.provider->scan(inner));
    const std::string file = source.file;
    return std::unique_ptr<arrow::RecordBatchReader>(std::make_unique<MappedBatchReader>(
        std::move(reader), schema,
        [schema, positions, file, positioned, left](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
          CORVANE_ASSIGN_OR_RETURN(
              arrow::RecordBatch laid_out,
              position_batch(
                  batch, *schema, positions,
                  [&](std::size_t position, std::int64_t rows) {
                    // Position 0 is `_file_`, which the catalog schema puts first; the path is
                    // repeated to the batch's row count.
                    if (position == 0) return repeated_text(file, rows);
                    return arrow::make_array_of_nulls(arrow::null_type(), rows);
                  },
                  positioned.get()));
          return rows_matching(std::move(laid_out), *left);
        }));
  };
  // The limit is needed here too, because a Source applies it to its own rows alone: with a limit
  // of 10, three Sources could yield 30.
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<ConcatBatchReader>(schema(), shared_planned->size(), std::move(open), request.limit));
}

std::string CatalogTableProvider::display_name() const {
  return fmt::format("CatalogTable(kind={}, sources={})", catalog_table_name(kind_), sources_.size());
}

// Prepares the Sources for real, so it can block and read data as a scan does. A Source that fails
// becomes a line of its own and the rest are still explained; one without this table gives no
// line. The inner request carries the projection but no filters.
std::vector<std::string> CatalogTableProvider::explain_lines(const sql::ScanRequest& request) const {
  // EXPLAIN binds no values, so every Source a scan may reach is listed.
  std::vector<std::string> lines;
  const std::vector<std::string> wanted = projected_column_names(*schema(), request.projection);
  for (const auto& source : selected_sources({})) {
    auto table = freezer_->prepare(source, kind_, std::nullopt);
    if (!table) {
      lines.push_back(fmt::format("Source {}: {}", source->file, table.error().to_string()));
      continue;
    }
    if (!*table) continue;
    const sql::TableProvider& provider = *(*table)->provider;
    lines.push_back(fmt::format("Source {}: {}", source->file, provider.display_name()));
    sql::ScanRequest inner;
    if (request.projection) {
      std::vector<std::size_t> positions;
      for (const std::string& name : wanted) {
        if (auto at = provider.schema()->field_index(name)) positions.push_back(*at);
      }
      inner.projection = std::move(positions);
    }
    for (const std::string& line : provider.explain_lines(inner)) lines.push_back("  " + line);
  }
  return lines;
}

}  // namespace corvane::tessaly
