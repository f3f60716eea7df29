/*
 * Serves the runs, steps and tool_calls tables of one Storyline snapshot to the SQL engine.
 * StorylineQueryTables opens each table at its pinned version on first use and gives the providers
 * one shared content store. A provider's scan turns the engine's request into table-store options,
 * reads by row address or by walking the table, and wraps the reader so that batches get their
 * JSON as text, their content columns hydrated or previewed, and their columns at schema
 * positions. supports_filters and scan must agree on which filters are pushed down.
 */
#include "corvane-tessaly/src/search/storyline/storyline_table_provider.h"

#include <algorithm>
#include <map>
#include <span>

#include <fmt/format.h>

#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"
#include "corvane-tessaly/src/store/content/content_columns.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {
namespace storyline_table_provider_detail {

// The switch has no `default`, so the last return is reached only by a value outside the
// enumerators.
std::string_view kind_word(StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::runs: return "runs";
    case StorylineTableKind::steps: return "steps";
    case StorylineTableKind::tool_calls: return "tool_calls";
  }
  return "runs";
}

// The constructor falls back to this when the stored table reports no schema. Any value but steps
// and tool_calls means runs, as in kind_slot and open_kind_for_sql; the three must agree.
const arrow::SchemaPtr& kind_schema(StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::steps: return steps_table_schema();
    case StorylineTableKind::tool_calls: return tool_calls_table_schema();
    default: return runs_table_schema();
  }
}

// Full mode: every descriptor of the selected text columns replaced by its
// verified content, fetched once per batch.
Result<arrow::RecordBatch> hydrate_full(arrow::RecordBatch batch, const std::set<std::string>& selected,
                                        const std::optional<lance::Dataset>& objects) {
  // A set, so content shared by several cells is fetched once: three rows pointing at the same id
  // add one entry.
  std::set<std::string> ids;
  for (const std::string& name : selected) {
    const arrow::Array* column = batch.column_by_name(name);
    // A selected column the batch lacks is passed over; position_batch later leaves its position
    // null.
    if (!column) continue;
    if (column->type_id() != arrow::TypeId::utf8)
      return fail(fmt::format("Storyline content column '{}' is not Utf8", name));
    const arrow::AnyBinaryArray cells(column->data_ptr());
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      if (column->is_null(row)) continue;
      const std::string_view text = cells.view(row);
      // Ordinary text is told apart by its prefix, so only marked cells are parsed. A marked cell
      // that fails to parse fails the batch rather than reaching SQL as raw descriptor text.
      if (!starts_with_content_marker(text)) continue;
      auto descriptor = parse_content_descriptor(text);
      if (!descriptor)
        return fail(std::move(descriptor).error().context(fmt::format("invalid internal content descriptor in '{}'", name)));
      // Parsing can succeed and still yield no descriptor; such a cell adds no id.
      if (*descriptor) ids.insert((*descriptor)->content_id);
    }
  }
  // Checked before `objects`, so a batch without descriptors needs no content store.
  if (ids.empty()) return batch;
  // The ids are sorted, so the one named is the smallest, not the first met in row order.
  if (!objects) return fail(fmt::format("Storyline content object '{}' is missing from the committed snapshot", *ids.begin()));
  CORVANE_ASSIGN_OR_RETURN(StorylineContentObjects fetched, fetch_storyline_content_objects(*objects, ids));
  return hydrate_storyline_content_batch(batch, selected, fetched);
}

// The table at a version the snapshot pinned, its manifest read by name:
// a pinned version needs no listing of every version the table has (a stat
// per manifest on disk, a request per page on an object store). nullopt
// when that open failed other than transiently: the caller then opens the
// general way, whose errors tell a missing table from a missing version.
Result<std::optional<lance::Dataset>> open_pinned_table(std::string_view location, std::uint64_t version) {
  // Filled from inside the lambda because the gate hands back only a Status.
  std::optional<lance::Dataset> opened;
  Status direct = io_gate_state().run_gated_open(location, [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(location, storage_object_store_options()));
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, lance::Dataset::open(std::move(store), version));
    opened.emplace(std::move(table));
    return {};
  });
  if (direct) return opened;
  // A transient failure is returned as an error and never as nullopt, so the caller does not take
  // a store that is briefly unreachable for a missing table and start the slower open.
  if (is_transient_store_error(direct.error())) {
    return fail(std::move(direct).error().context(fmt::format("open Storyline Lance table {}", location)));
  }
  return std::optional<lance::Dataset>();
}

// Tries the pinned manifest first and the general open second. The inner lambda gathers the errors
// of both ways, so each leaves with the same context of location and version.
Result<lance::Dataset> open_for_sql(std::string_view location, std::uint64_t version) {
  Result<lance::Dataset> opened = [&]() -> Result<lance::Dataset> {
    CORVANE_ASSIGN_OR_RETURN(std::optional<lance::Dataset> pinned, open_pinned_table(location, version));
    if (pinned) return std::move(*pinned);
    return open_storyline_table_gated(location, version);
  }();
  if (!opened) return fail(std::move(opened).error().context(
      fmt::format("open Storyline table {} for SQL at version {}", location, version)));
  return opened;
}

// The rows at `addresses` that a scan with `options` would return, in the
// scan's order, as one batch of its columns: read by address rather than
// by walking the table. nullopt when they cannot be read so (a column the
// table store makes up, or an address the version no longer holds): the
// caller scans instead.
Result<std::optional<arrow::RecordBatch>> read_named_rows(const lance::Dataset& table,
                                                          std::span<const std::uint64_t> addresses,
                                                          const lance::ScanOptions& options) {
  using Skip = std::optional<arrow::RecordBatch>;
  // Rows taken by address do not pass through the table store's scan, so the filter must be
  // applied to them here. Text that does not parse is an error, not a reason to skip.
  std::optional<lance::Filter> filter;
  if (options.filter && !options.filter->empty()) {
    CORVANE_ASSIGN_OR_RETURN(filter, lance::Filter::parse(*options.filter));
  }
  std::vector<std::string> columns = options.columns;
  // The filter needs its columns in the batch even when the scan does not return them: a scan of
  // `a` filtered on `b` reads both, and the projection at the end drops `b`.
  if (filter) {
    for (const std::string& column : filter->columns()) {
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
    }
  }
  // Runs after the filter's columns were added, so a filter on the row id or row address also
  // sends the caller to the scan.
  for (const std::string& column : columns) {
    if (column == lance::kRowAddressColumn || column == lance::kRowIdColumn) return Skip();
  }
  // The scan's order: fragments as the manifest lists them, rows ascending.
  std::map<std::uint64_t, std::size_t> fragment_position;
  const auto& fragments = table.manifest().fragments;
  for (std::size_t i = 0; i < fragments.size(); ++i) fragment_position[fragments[i].id] = i;
  std::vector<std::pair<std::size_t, std::uint64_t>> keyed;
  keyed.reserve(addresses.size());
  for (const std::uint64_t address : addresses) {
    // A row address holds the fragment id in its upper 32 bits and the row's offset in the lower
    // 32: 12884901893 is 3 * 2^32 + 5, row 5 of fragment 3. One address in an unknown fragment
    // gives up the whole read, not just that row.
    auto at = fragment_position.find(address >> 32);
    if (at == fragment_position.end()) return Skip();
    keyed.emplace_back(at->second, address);
  }
  // Pairs sort by the fragment's place in the manifest, then by address. With fragments listed as
  // 7, 3, row 1 of fragment 7 comes before row 5 of fragment 3 although its address is larger.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint64_t> ordered;
  ordered.reserve(keyed.size());
  for (const auto& entry : keyed) ordered.push_back(entry.second);
  auto read = table.take(ordered, columns);
  // Any error from take becomes a skip, so a failure here costs a scan rather than the statement.
  if (!read) return Skip();
  arrow::RecordBatch batch = std::move(*read);
  std::vector<std::int64_t> kept;
  if (filter) {
    // These are positions within the batch just read, not row addresses, which is what take_batch
    // below expects.
    CORVANE_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> rows, filter->select(batch));
    kept.assign(rows.begin(), rows.end());
  } else {
    kept.resize(static_cast<std::size_t>(batch.num_rows()));
    // Without a filter each row is kept, listed by its own position, so the limit below treats
    // both cases alike.
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<std::int64_t>(i);
  }
  // The limit counts rows that passed the filter, so it must come after it: if rows 0, 2, 5 and 9
  // pass and the limit is 3, rows 0, 2 and 5 remain.
  if (options.limit && kept.size() > *options.limit) kept.resize(static_cast<std::size_t>(*options.limit));
  // Equal counts mean no row was dropped, and the batch is used without another copy.
  if (static_cast<std::int64_t>(kept.size()) != batch.num_rows()) {
    CORVANE_ASSIGN_OR_RETURN(batch, arrow::take_batch(batch, kept));
  }
  // Columns were only ever appended for the filter, so equal sizes mean the list is still the
  // scan's own.
  if (columns.size() == options.columns.size()) return Skip(std::move(batch));
  // Only the scan's own columns: the filter's extra ones are dropped.
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch projected, batch.project_names(options.columns));
  return Skip(std::move(projected));
}

}  // namespace storyline_table_provider_detail

using namespace storyline_table_provider_detail;

// The body reads dataset_, not the `dataset` argument, which has been moved from by then.
// `objects` points at an optional: an empty one means the snapshot has no content store.
StorylineTableProvider::StorylineTableProvider(StorylineTableKind kind, lance::Dataset dataset,
                                               std::shared_ptr<const std::optional<lance::Dataset>> objects,
                                               StorylineDataSourceOptions options)
    : kind_(kind), dataset_(std::move(dataset)), objects_(std::move(objects)), options_(options) {
  // The stored schema is what SQL sees; a table written before a column was
  // added still answers by its own columns.
  schema_ = dataset_.schema() ? dataset_.schema() : kind_schema(kind);
}

// Covers JSON content columns as well as text ones, unlike hydrated_columns. A stored text cell
// may be a descriptor instead of the value, so the table store must not judge a predicate on it.
bool StorylineTableProvider::references_content_column(const sql::Expr& filter) const {
  const auto text = storyline_content_text_columns(kind_);
  const auto json = storyline_content_json_columns(kind_);
  for (const std::string& name : sql::referenced_column_names(filter)) {
    if (std::any_of(text.begin(), text.end(), [&](const auto& c) { return c.name == name; })) return true;
    if (std::find(json.begin(), json.end(), name) != json.end()) return true;
  }
  return false;
}

// Gives one answer per filter, in the order of `filters`, so the engine can match them by index.
std::vector<sql::FilterSupport> StorylineTableProvider::supports_filters(std::span<const sql::Expr> filters) const {
  std::vector<sql::FilterSupport> out;
  out.reserve(filters.size());
  for (const sql::Expr& filter : filters) {
    if (references_content_column(filter)) {
      // In preview mode the filter is claimed as exact so that the engine hands it to scan, which
      // refuses it with kContentPredicatePreviewError. Answering unsupported would leave the
      // engine to filter on preview text. In full mode the engine filters the hydrated values
      // itself.
      out.push_back(options_.content_read_mode == ContentReadMode::preview ? sql::FilterSupport::exact
                                                                           : sql::FilterSupport::unsupported);
    } else {
      out.push_back(table_store_can_evaluate(filter, *schema_) ? sql::FilterSupport::exact
                                                               : sql::FilterSupport::unsupported);
    }
  }
  return out;
}

// A request without a projection selects each content text column the schema has; an empty
// projection selects none. JSON content columns are not returned.
std::set<std::string> StorylineTableProvider::hydrated_columns(const sql::ScanRequest& request) const {
  const std::vector<std::string> names = projected_column_names(*schema_, request.projection);
  std::set<std::string> selected;
  for (const auto& column : storyline_content_text_columns(kind_)) {
    const std::string name(column.name);
    if (std::find(names.begin(), names.end(), name) != names.end()) selected.insert(name);
  }
  return selected;
}

// Adds up live rows from the manifest alone: fragments with 90 and 50 live rows give 140. A single
// fragment with an unrecorded deletion count makes the answer nullopt, since the sum could then
// include deleted rows.
std::optional<std::uint64_t> StorylineTableProvider::stored_row_count() const {
  std::uint64_t rows = 0;
  for (const lance::Fragment& fragment : dataset_.manifest().fragments) {
    // A deletion file whose count was not recorded must be read to know it.
    if (fragment.deletion_file && fragment.deletion_file->num_deleted_rows == 0) return std::nullopt;
    rows += fragment.live_rows();
  }
  return rows;
}

// Hydration runs batch by batch as the returned reader is pulled, so a malformed descriptor or a
// missing content object surfaces from the reader's next(), not from this call.
Result<std::unique_ptr<arrow::RecordBatchReader>> StorylineTableProvider::scan(const sql::ScanRequest& request) const {
  if (request.projection && request.projection->empty() && request.filters.empty()) {
    // Only the number of rows is wanted: the manifest knows it.
    if (std::optional<std::uint64_t> rows = stored_row_count()) {
      // A limit caps the count: 1000 stored rows under a limit of 10 answer 10 rows.
      if (request.limit) rows = std::min(*rows, *request.limit);
      return std::unique_ptr<arrow::RecordBatchReader>(std::make_unique<NullRowsReader>(schema_, *rows));
    }
  }
  lance::ScanOptions options;
  options.columns = projected_column_names(*schema_, request.projection);
  // The table store must still return rows to be counted, and `_rowid` stands in for a real
  // column. position_batch picks columns by the schema's names, so only the batch's length carries
  // over.
  if (options.columns.empty()) options.columns = {"_rowid"};  // a row count reads no column
  std::vector<sql::Expr> row_filters;
  bool keep_limit = true;
  for (const sql::Expr& filter : request.filters) {
    if (references_content_column(filter)) {
      if (options_.content_read_mode == ContentReadMode::preview) return fail(std::string(kContentPredicatePreviewError));
      // The engine applies this predicate after the scan, so a pushed limit would count rows it
      // later drops: under a limit of 10, the first 10 rows might hold no match while the next one
      // does.
      keep_limit = false;
      continue;
    }
    // Not checked again here: the engine is expected to push only filters that supports_filters
    // answered as exact.
    row_filters.push_back(filter);
  }
  options.filter = filter_text_of(row_filters);
  if (keep_limit) options.limit = request.limit;
  options.use_scalar_index = options_.use_scalar_indexes;
  std::unique_ptr<arrow::RecordBatchReader> reader;
  if (row_addresses_) {
    // An empty list means that no row qualifies. A null row_addresses_ is different: it puts no
    // restriction on the scan.
    if (row_addresses_->empty()) {
      return std::unique_ptr<arrow::RecordBatchReader>(std::make_unique<NullRowsReader>(schema_, 0));
    }
    // Filter and limit travel in `options`, so the batch that comes back already has both applied.
    CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> rows, read_named_rows(dataset_, *row_addresses_, options));
    if (rows) {
      auto schema = rows->schema();
      std::vector<arrow::RecordBatch> batches;
      batches.push_back(std::move(*rows));
      reader = std::make_unique<arrow::VectorBatchReader>(std::move(schema), std::move(batches));
    }
  }
  if (!reader) {
    CORVANE_ASSIGN_OR_RETURN(reader, dataset_.scan(options));
  }
  const std::set<std::string> selected = hydrated_columns(request);
  const ContentReadMode mode = options_.content_read_mode;
  // Captures copies and shared handles, not `this` or `request`, because batches are pulled after
  // scan has returned.
  auto transform = [schema = schema_, projection = request.projection, selected, mode, objects = objects_,
                    positioned = positioned_](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
    CORVANE_ASSIGN_OR_RETURN(batch, lance_json_cells_as_text(batch));
    if (!selected.empty()) {
      if (mode == ContentReadMode::preview) {
        CORVANE_ASSIGN_OR_RETURN(batch, preview_storyline_content_batch(batch, selected));
      } else {
        CORVANE_ASSIGN_OR_RETURN(batch, hydrate_full(std::move(batch), selected, *objects));
      }
    }
    // Comes last: the steps above look columns up by name in the batch as read, while this one
    // fixes the shape the engine indexes by position.
    return position_batch(batch, *schema, projection, {}, positioned.get());
  };
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<MappedBatchReader>(std::move(reader), schema_, std::move(transform)));
}

// The original stays unchanged, since others may hold it. The copy has the same dataset, content
// store and options and differs only in its address list.
std::shared_ptr<const StorylineTableProvider> StorylineTableProvider::restricted_to_rows(
    std::shared_ptr<const std::vector<std::uint64_t>> row_addresses) const {
  auto copy = std::make_shared<StorylineTableProvider>(*this);
  copy->row_addresses_ = std::move(row_addresses);
  return copy;
}

std::string StorylineTableProvider::display_name() const {
  return fmt::format("StorylineTable(kind={})", kind_word(kind_));
}

// The set is ordered, so the columns print sorted whatever order the query names them in: `b` and
// `a` give columns=[a,b].
std::string content_hydration_explain_line(ContentReadMode mode, const std::set<std::string>& columns) {
  std::string joined;
  for (const std::string& name : columns) joined += (joined.empty() ? "" : ",") + name;
  return fmt::format("ContentHydrationExec: mode={}, columns=[{}]", mode == ContentReadMode::full ? "full" : "preview",
                     joined);
}

// Uses the same hydrated_columns as scan, so the line shown matches what the scan will do. No line
// is given when no content text column is projected.
std::vector<std::string> StorylineTableProvider::explain_lines(const sql::ScanRequest& request) const {
  const std::set<std::string> selected = hydrated_columns(request);
  if (selected.empty()) return {};
  return {content_hydration_explain_line(options_.content_read_mode, selected)};
}

namespace storyline_table_provider_detail {

// Version 0 marks a snapshot without a content store and gives an empty optional, not an error.
// Full-mode reads then work until a batch holds a descriptor, where hydrate_full fails.
Result<std::optional<lance::Dataset>> open_content_store(const StorylineTablePaths& snapshot) {
  if (snapshot.objects_version == 0) return std::optional<lance::Dataset>();
  auto direct = open_pinned_table(snapshot.objects_uri, snapshot.objects_version);
  if (!direct) {
    return fail(std::move(direct).error().context(fmt::format("open Storyline content store {}", snapshot.objects_uri)));
  }
  if (*direct) return std::move(*direct);
  // The fallback opens the store without a version and checks out the pinned one afterwards, so a
  // store that cannot be opened and a version that is gone fail with different contexts.
  auto opened = open_storyline_table_gated(snapshot.objects_uri);
  if (!opened)
    return fail(std::move(opened).error().context(fmt::format("open Storyline content store {}", snapshot.objects_uri)));
  auto pinned = opened->checkout(snapshot.objects_version);
  if (!pinned)
    return fail(std::move(pinned).error().context(fmt::format("open Storyline content store {} at version {}",
                                                              snapshot.objects_uri, snapshot.objects_version)));
  return std::optional<lance::Dataset>(std::move(*pinned));
}

// The index into providers_ and datasets_. Each kind needs a slot of its own, or one table would
// be served as another.
std::size_t kind_slot(StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::steps: return 1;
    case StorylineTableKind::tool_calls: return 2;
    default: return 0;
  }
}

// Each table has its own version number, so location and version must be taken from the same kind.
Result<lance::Dataset> open_kind_for_sql(const StorylineTablePaths& snapshot, StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::steps: return open_for_sql(snapshot.steps_uri, snapshot.steps_version);
    case StorylineTableKind::tool_calls: return open_for_sql(snapshot.tool_calls_uri, snapshot.tool_calls_version);
    default: return open_for_sql(snapshot.runs_uri, snapshot.runs_version);
  }
}

}  // namespace storyline_table_provider_detail

// Opens nothing; a table or store that cannot be opened shows up in the first table() or all()
// call that needs it.
StorylineQueryTables::StorylineQueryTables(StorylineTablePaths paths, StorylineDataSourceOptions options)
    : paths_(std::move(paths)), options_(options) {}

// Each open is tried once and its outcome kept, failure included: a later call gets the same error
// without another attempt.
Result<std::shared_ptr<const StorylineTableProvider>> StorylineQueryTables::table(StorylineTableKind kind) const {
  const std::size_t slot = kind_slot(kind);
  // Held across the opens, so two threads asking for the same table do not open it twice. A caller
  // asking for another table waits as well.
  std::lock_guard guard(mutex_);
  if (providers_[slot]) return *providers_[slot];
  // A table opens before the content store, as the whole set opens them.
  std::optional<Result<lance::Dataset>>& dataset = datasets_[slot];
  if (!dataset) dataset = open_kind_for_sql(paths_, kind);
  if (!*dataset) return fail(Error(dataset->error()));
  // One store serves the three kinds. If it fails to open, the kept error fails each later call
  // for a table that has no provider yet.
  if (!objects_) {
    Result<std::optional<lance::Dataset>> opened = open_content_store(paths_);
    if (opened) {
      objects_ = std::make_shared<const std::optional<lance::Dataset>>(std::move(*opened));
    } else {
      objects_ = fail(std::move(opened).error());
    }
  }
  if (!*objects_) return fail(Error(objects_->error()));
  // Moves the dataset out of its slot, which still counts as a success. That is why providers_ is
  // looked at first above, and why all() can go on testing the slot. A content store failure
  // returns earlier and leaves the dataset in place.
  providers_[slot] = std::shared_ptr<const StorylineTableProvider>(
      std::make_shared<StorylineTableProvider>(kind, std::move(**dataset), **objects_, options_));
  return *providers_[slot];
}

Result<StorylineTableSet> StorylineQueryTables::all() const {
  // Each table is opened before any provider is made, so that the first
  // failure in the whole set's order wins.
  for (const StorylineTableKind kind : {StorylineTableKind::runs, StorylineTableKind::steps,
                                        StorylineTableKind::tool_calls}) {
    const std::size_t slot = kind_slot(kind);
    // The guard ends with each pass, because table() below locks mutex_ itself.
    std::lock_guard guard(mutex_);
    std::optional<Result<lance::Dataset>>& dataset = datasets_[slot];
    if (!dataset) dataset = open_kind_for_sql(paths_, kind);
    // Without this pass, table() for runs would open the content store before steps had been
    // tried, and a snapshot lacking both would report the store instead of the steps table.
    if (!*dataset) return fail(Error(dataset->error()));
  }
  StorylineTableSet set;
  CORVANE_ASSIGN_OR_RETURN(set.runs, table(StorylineTableKind::runs));
  CORVANE_ASSIGN_OR_RETURN(set.steps, table(StorylineTableKind::steps));
  CORVANE_ASSIGN_OR_RETURN(set.tool_calls, table(StorylineTableKind::tool_calls));
  return set;
}

// The returned set holds shared handles, so the providers outlive the temporary
// StorylineQueryTables that made them.
Result<StorylineTableSet> storyline_open_snapshot_for_query(const StorylineTablePaths& snapshot,
                                                            const StorylineDataSourceOptions& options) {
  // One table after another on the calling thread: opening one reads a
  // manifest or two, less than starting a thread (and the fresh memory it
  // brings) costs. The first failure in this order fails the read.
  return StorylineQueryTables(snapshot, options).all();
}

std::shared_ptr<const StorylineTableProvider> storyline_table_provider(const StorylineTableSet& set,
                                                                       StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::steps: return set.steps;
    case StorylineTableKind::tool_calls: return set.tool_calls;
    default: return set.runs;
  }
}

// Names are checked before the first registration, so bad ones leave the session untouched. A
// failure inside the later loop leaves the tables before it registered.
Status register_storyline_tables(const StorylineTableSet& set, sql::Session& session,
                                 const std::array<std::string, 3>& names, std::string_view schema) {
  for (const std::string& name : names) {
    // A name made of blanks alone counts as empty. Names that pass are compared and registered as
    // given, without trimming.
    const auto first = name.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return fail("SQL table names must not be empty");
  }
  if (names[0] == names[1] || names[0] == names[2] || names[1] == names[2])
    return fail("SQL table names must be distinct");
  // The order must match `names`: names[0] is for runs, names[1] for steps, names[2] for
  // tool_calls. The words here identify the table in errors, where the SQL name may be different.
  const std::array<std::pair<StorylineTableKind, std::string_view>, 3> kinds = {
      {{StorylineTableKind::runs, "runs"}, {StorylineTableKind::steps, "steps"}, {StorylineTableKind::tool_calls, "tool_calls"}}};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (auto registered = session.register_table(schema, names[i], storyline_table_provider(set, kinds[i].first));
        !registered) {
      return fail(std::move(registered).error().context(fmt::format("register Storyline {} table", kinds[i].second)));
    }
  }
  return {};
}

// Passes no schema, so the default argument of the declaration applies.
Status register_storyline_tables_default(const StorylineTableSet& set, sql::Session& session) {
  return register_storyline_tables(set, session, {"runs", "steps", "tool_calls"});
}

}  // namespace corvane::tessaly
