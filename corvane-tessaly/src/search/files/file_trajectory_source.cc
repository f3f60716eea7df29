/*
 * Serves trajectory files as three query tables, parsing each file on demand and presenting its
 * rows as Arrow batches that end with the file's path. A scan drops files its filters rule out,
 * then hands one deferred load per kept file to a prefetching reader. Each load tries a narrow
 * projected read of steps first, then tables already in memory, and only then decodes the whole
 * file. The three tables of a data source share the per-file states and one runtime, which holds
 * the options, cache, read limiter and metrics, so a parse started for one table also serves the
 * other two.
 */
#include "corvane-tessaly/src/search/files/file_trajectory_source.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-lance/src/table/json_columns.h"
#include "corvane-sql/src/parser/expr.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/search/files/file_filter.h"
#include "corvane-tessaly/src/search/files/json_text_cells.h"
#include "corvane-tessaly/src/search/files/prefetch_reader.h"
#include "corvane-tessaly/src/store/files/file_backed_decode.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"

namespace corvane::tessaly {

namespace file_trajectory_impl {

constexpr std::string_view kLanceJson = "lance.json";

// Both the storage type and the extension name must match, so an ordinary large_binary column is
// left untouched by the text conversions below.
bool is_lance_json(const arrow::Field& f) {
  return f.type.id == arrow::TypeId::large_binary && f.extension_name() == kLanceJson;
}

arrow::Field file_field() { return arrow::field("_file_", arrow::utf8(), false); }

// Derives the query schema from the stored table's schema. Runs keep their fields as they are,
// while steps and tool_calls expose Lance JSON fields as utf8. `_file_` must stay the last field,
// because present_batch fills every field but the last from the stored batch and then appends the
// path column.
arrow::SchemaPtr make_table_schema(StorylineTableKind kind) {
  std::vector<arrow::Field> fields;
  arrow::Metadata metadata;
  switch (kind) {
    case StorylineTableKind::runs:
      fields = runs_table_schema()->fields;
      metadata = runs_table_schema()->metadata;
      break;
    case StorylineTableKind::steps:
      for (const arrow::Field& f : steps_table_schema()->fields) {
        // The two kind columns have no counterpart in the query table, so a steps batch presented
        // here is narrower than the stored one.
        if (f.name == "message_kind" || f.name == "reasoning_effort_kind") continue;
        // The renamed columns are tested before the Lance JSON case, so they keep the stored type
        // and change only their name. A new rename here also needs its reverse in
        // presented_column, or every steps batch fails with a missing column.
        if (f.name == "message_value") {
          fields.push_back(arrow::field("message_json", f.type, f.nullable));
        } else if (f.name == "reasoning_effort_value") {
          fields.push_back(arrow::field("reasoning_effort_json", f.type, f.nullable));
        } else if (is_lance_json(f)) {
          fields.push_back(arrow::field(f.name, arrow::utf8(), f.nullable));
        } else {
          fields.push_back(f);
        }
      }
      break;
    case StorylineTableKind::tool_calls:
      for (const arrow::Field& f : tool_calls_table_schema()->fields) {
        fields.push_back(is_lance_json(f) ? arrow::field(f.name, arrow::utf8(), f.nullable) : f);
      }
      metadata = tool_calls_table_schema()->metadata;
      break;
  }
  fields.push_back(file_field());
  return arrow::make_schema(std::move(fields), std::move(metadata));
}

// The column of `target` in a Storyline batch: renamed variant columns and
// Lance JSON turned into text.
Result<arrow::Array> presented_column(const arrow::RecordBatch& batch, const arrow::Field& target) {
  // Undoes the renames of make_table_schema, so that a target of message_json is looked up as
  // message_value in the stored batch.
  std::string name = target.name;
  if (name == "message_json") name = "message_value";
  if (name == "reasoning_effort_json") name = "reasoning_effort_value";
  // Columns are matched by name, so the stored batch may order them differently from the query
  // schema and may hold extra ones, which are simply not picked up.
  const std::optional<std::size_t> index = batch.schema()->field_index(name);
  if (!index) return fail(fmt::format("batch missing column '{}'", name));
  const arrow::Field& source = batch.schema()->fields[*index];
  const arrow::Array& column = batch.column(*index);
  if (is_lance_json(source) && target.type.id == arrow::TypeId::utf8) return lance::text_array_from_lance_json(column);
  // Lance JSON kept as such (runs) reaches the engine as JSON text.
  if (is_lance_json(source)) return lance_json_cells_as_text(column);
  return column;
}

// The Storyline batch presented with `schema` (without `_file_`), then `_file_`.
Result<arrow::RecordBatch> present_batch(const arrow::RecordBatch& batch, const arrow::SchemaPtr& schema,
                                         std::string_view json_context, std::string_view build_context,
                                         std::string_view relative_path) {
  std::vector<arrow::Array> columns;
  // Stops one short of the end because the last schema field is `_file_`, which the stored batch
  // does not have. With a schema of 12 fields, indexes 0 to 10 are copied and index 11 is built
  // below.
  for (std::size_t i = 0; i + 1 < schema->fields.size(); ++i) {
    auto column = presented_column(batch, schema->fields[i]);
    if (!column) return fail(std::move(column.error()).context(std::string(json_context)));
    columns.push_back(std::move(*column));
  }
  arrow::StringBuilder file;
  file.reserve(batch.num_rows());
  // The path is repeated once per row, so the column length matches num_rows, including zero for
  // an empty batch.
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) file.append(relative_path);
  auto file_column = file.finish();
  if (!file_column) return fail(std::move(file_column.error()).context("append _file_ to trajectory query batch"));
  columns.push_back(std::move(*file_column));
  auto out = arrow::RecordBatch::make(schema, std::move(columns), batch.num_rows());
  if (!out) return fail(std::move(out.error()).context(std::string(build_context)));
  return out;
}

// Cuts the rows into runs of at most batch_size, builds a stored batch from each and presents it.
// With 2500 rows and a batch_size of 1000 the batches hold 1000, 1000 and 500 rows. No rows give
// no batches, not one empty batch. batch_size must be above zero or the loop would not advance;
// the data source factories reject zero.
template <class Row, class Build>
Result<std::vector<arrow::RecordBatch>> chunked_batches(const std::vector<Row>& rows, std::uint64_t batch_size,
                                                        Build build, const arrow::SchemaPtr& schema,
                                                        std::string_view json_context, std::string_view build_context,
                                                        std::string_view relative_path) {
  std::vector<arrow::RecordBatch> out;
  for (std::size_t at = 0; at < rows.size(); at += batch_size) {
    const std::size_t n = std::min<std::size_t>(batch_size, rows.size() - at);
    auto lance_batch = build(std::span<const Row>(rows.data() + at, n));
    if (!lance_batch) return fail(std::move(lance_batch.error()).context(std::string(build_context)));
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch b,
                             present_batch(*lance_batch, schema, json_context, build_context, relative_path));
    out.push_back(std::move(b));
  }
  return out;
}

// The sum is the size that cache_insert weighs against the cache_bytes limit, so it covers Arrow
// buffers and not the containers around them.
std::uint64_t batches_bytes(const std::vector<arrow::RecordBatch>& batches) {
  std::uint64_t sum = 0;
  for (const arrow::RecordBatch& b : batches) sum += static_cast<std::uint64_t>(b.total_buffer_size());
  return sum;
}

// Flattens all documents of one file into run, step and tool call rows, then batches the three
// sets together, so one decode fills all three tables. It consumes `documents`. A repeated
// document_id within the file is an error, as is a file without any document; a file whose
// documents have no steps or tool calls is fine and leaves those tables without batches.
Result<std::shared_ptr<const ParsedFile>> build_parsed_file(std::vector<StorylineDocument>& documents,
                                                            const FileState& state, SourceFormat format,
                                                            std::uint64_t batch_size) {
  const std::string_view id = source_format_identifier(format);
  std::vector<StorylineRunRow> runs;
  std::vector<StorylineStepRow> steps;
  std::vector<StorylineToolCallRow> tool_calls;
  std::set<std::string, std::less<>> seen;
  std::uint64_t ordinal = 0;
  for (StorylineDocument& doc : documents) {
    if (ordinal > static_cast<std::uint64_t>(INT64_MAX)) return fail("local query Storyline storage ordinal overflow");
    CORVANE_ASSIGN_OR_RETURN(StorylineRowGroup group, storyline_document_to_rows(doc));
    // Ordinals restart at 0 in each file and follow decode order, so they identify a position only
    // together with `_file_`. The check above keeps the cast to a signed value in range.
    group.run.storage_ordinal = static_cast<std::int64_t>(ordinal++);
    if (!seen.insert(group.run.document_id).second) {
      return fail(fmt::format("duplicate {} document_id '{}' in {}", id, group.run.document_id,
                              state.file.path.string()));
    }
    runs.push_back(std::move(group.run));
    for (auto& s : group.steps) steps.push_back(std::move(s));
    for (auto& t : group.tool_calls) tool_calls.push_back(std::move(t));
  }
  // The documents are released before the batches are built, so the decoded form and the Arrow
  // form do not both stay in memory.
  documents.clear();
  if (runs.empty()) return fail(fmt::format("{} input contains no trajectories: {}", id, state.file.path.string()));
  auto parsed = std::make_shared<ParsedFile>();
  const std::string& rel = state.file.relative_path;
  CORVANE_ASSIGN_OR_RETURN(parsed->runs,
                           chunked_batches(runs, batch_size, build_runs_lance_batch,
                                           file_trajectory_table_schema(StorylineTableKind::runs),
                                           "build direct-query runs batch", "build direct-query runs batch", rel));
  CORVANE_ASSIGN_OR_RETURN(parsed->steps,
                           chunked_batches(steps, batch_size, build_steps_lance_batch,
                                           file_trajectory_table_schema(StorylineTableKind::steps),
                                           "convert direct-query steps JSON columns", "build direct-query steps batch",
                                           rel));
  CORVANE_ASSIGN_OR_RETURN(
      parsed->tool_calls,
      chunked_batches(tool_calls, batch_size, build_tool_calls_lance_batch,
                      file_trajectory_table_schema(StorylineTableKind::tool_calls),
                      "convert direct-query tool-call JSON columns", "build direct-query tool_calls batch", rel));
  // Must be set before the tables are shared: from here on they are const, and the cache adds and
  // subtracts this same value for its running total.
  parsed->arrow_bytes = batches_bytes(parsed->runs) + batches_bytes(parsed->steps) + batches_bytes(parsed->tool_calls);
  return std::shared_ptr<const ParsedFile>(std::move(parsed));
}

// Returns a reference into `parsed`, so a caller must keep the parsed file alive or copy the
// vector, as load_file_unfiltered does when it returns.
const std::vector<arrow::RecordBatch>& batches_of(const ParsedFile& parsed, StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::runs: return parsed.runs;
    case StorylineTableKind::steps: return parsed.steps;
    case StorylineTableKind::tool_calls: return parsed.tool_calls;
  }
  return parsed.runs;
}

// Clamps at zero: 3 minus 5 gives 0 instead of wrapping to a huge number, which would make the
// cache look full and evict everything.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Puts a parsed file at the recent end of the LRU list and evicts from the old end until both
// limits hold. With cache_files of 2 and a list of a, b, inserting c evicts a. `entries` and `lru`
// must name the same paths, and arrow_bytes must be the sum of the entries, so each step changes
// all three under cache_mu.
void cache_insert(FileTrajectoryRuntime& runtime, const std::string& path, std::shared_ptr<const ParsedFile> parsed) {
  const FileTrajectoryDataSourceOptions& o = runtime.options;
  std::lock_guard lock(runtime.cache_mu);
  ParsedFileCache& cache = runtime.cache;
  // A limit of zero turns the cache off, and a file larger than the whole byte limit is not
  // cached, since admitting it would push out all the others and still not fit.
  if (o.cache_files == 0 || o.cache_bytes == 0 || parsed->arrow_bytes > o.cache_bytes) return;
  // A path already present is taken out first, bytes and list position included. Otherwise its
  // size would count twice and the path would appear twice in the list.
  if (auto it = cache.entries.find(path); it != cache.entries.end()) {
    cache.arrow_bytes = saturating_sub(cache.arrow_bytes, it->second->arrow_bytes);
    cache.entries.erase(it);
    cache.lru.erase(std::remove(cache.lru.begin(), cache.lru.end(), path), cache.lru.end());
  }
  // An unsigned sum smaller than one of its terms has wrapped, so the total is pinned at the
  // maximum, which still reads as over the limit. This has to run before `parsed` is moved into
  // the map.
  cache.arrow_bytes = cache.arrow_bytes + parsed->arrow_bytes < cache.arrow_bytes ? UINT64_MAX
                                                                                   : cache.arrow_bytes + parsed->arrow_bytes;
  cache.entries[path] = std::move(parsed);
  cache.lru.push_back(path);
  std::uint64_t evictions = 0;
  // The new file sits at the back and fits both limits by itself, so the loop ends before reaching
  // it.
  while (!cache.lru.empty() && (cache.lru.size() > o.cache_files || cache.arrow_bytes > o.cache_bytes)) {
    const std::string victim = cache.lru.front();
    cache.lru.pop_front();
    if (auto it = cache.entries.find(victim); it != cache.entries.end()) {
      cache.arrow_bytes = saturating_sub(cache.arrow_bytes, it->second->arrow_bytes);
      cache.entries.erase(it);
    }
    ++evictions;
  }
  runtime.metrics.inner->cache_evictions += evictions;
}

// Looks in the cache first, then at the file's weak reference, which still finds tables the cache
// has evicted or refused as long as someone holds them. Either way counts as a cache hit. A cache
// hit also moves the path to the recent end of the list; a live hit does not put the tables back
// in the cache. The two locks are taken one after the other, not nested.
std::shared_ptr<const ParsedFile> lookup(FileTrajectoryRuntime& runtime, FileState& state) {
  const std::string key = state.file.path.string();
  {
    std::lock_guard lock(runtime.cache_mu);
    if (auto it = runtime.cache.entries.find(key); it != runtime.cache.entries.end()) {
      auto& lru = runtime.cache.lru;
      lru.erase(std::remove(lru.begin(), lru.end(), key), lru.end());
      lru.push_back(key);
      ++runtime.metrics.inner->cache_hits;
      return it->second;
    }
  }
  std::lock_guard lock(state.live_mu);
  if (auto live = state.live.lock()) {
    ++runtime.metrics.inner->cache_hits;
    return live;
  }
  return nullptr;
}

// Builds the text that decides whether two projected scans may share a result, so anything that
// changes the projected rows has to be part of it. Control characters separate the parts: \x1f
// before each column name, \x1e before each filter, \x1d between text list values.
std::string projected_memo_key(const FileState& state, const FileScanSpec& scan) {
  std::string key = state.file.path.string();
  for (const std::string& name : scan.projected_names) key += "\x1f" + name;
  for (const StepFilter& f : scan.step_filters) {
    // The variant index keeps predicates of different kinds apart when their values print alike. A
    // non-negated text list of a and b adds false, a bar, then a and b joined by \x1d.
    key += fmt::format("\x1e{}:{}:", static_cast<int>(f.column), f.predicate.index());
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, StepFilter::TextEqual>) key += fmt::format("{}|{}", p.negated, p.value);
          if constexpr (std::is_same_v<P, StepFilter::TextIn>) key += fmt::format("{}|{}", p.negated, fmt::join(p.values, "\x1d"));
          if constexpr (std::is_same_v<P, StepFilter::Compare>) key += fmt::format("{}|{}", p.op, p.value);
          if constexpr (std::is_same_v<P, StepFilter::Between>) key += fmt::format("{}|{}|{}", p.negated, p.low, p.high);
          if constexpr (std::is_same_v<P, StepFilter::IntIn>) key += fmt::format("{}|{}", p.negated, fmt::join(p.values, ","));
        },
        f.predicate);
  }
  return key;
}

// The rows of the listed documents (batches shared where whole, sliced
// where the rows form one run, filtered otherwise).
Result<std::vector<arrow::RecordBatch>> keep_documents(const std::vector<arrow::RecordBatch>& batches,
                                                       const std::set<std::string, std::less<>>& ids) {
  std::vector<arrow::RecordBatch> out;
  for (const arrow::RecordBatch& b : batches) {
    const arrow::Array* column = b.column_by_name("document_id");
    // Without a utf8 document_id column there is nothing to compare, so the batch passes whole.
    // The result may therefore hold more rows than asked for, which fits the inexact answer
    // supports_filters gives for document filters.
    if (!column || column->type_id() != arrow::TypeId::utf8) {
      out.push_back(b);
      continue;
    }
    const arrow::StringArray docs(column->data_ptr());
    std::vector<bool> keep(static_cast<std::size_t>(b.num_rows()));
    std::int64_t kept = 0, first = -1, last = -1;
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      // A null document_id matches no listed id, so its row is dropped.
      if (!docs.is_null(r) && ids.contains(docs.view(r))) {
        keep[static_cast<std::size_t>(r)] = true;
        ++kept;
        if (first < 0) first = r;
        last = r;
      }
    }
    if (kept == 0) continue;
    // The matches are contiguous exactly when their count equals the distance they span. Rows 3, 4
    // and 5 give 3 == 5 - 3 + 1 and become slice(3, 3); rows 3 and 5 give 2 against 3 and go
    // through the mask below.
    if (kept == last - first + 1) {
      out.push_back(kept == b.num_rows() ? b : b.slice(first, kept));
      continue;
    }
    std::vector<std::optional<bool>> mask(keep.begin(), keep.end());
    const arrow::Array mask_array = arrow::make_boolean_array(mask);
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch filtered, arrow::filter_batch(b, arrow::BooleanArray(mask_array.data_ptr())));
    out.push_back(std::move(filtered));
  }
  return out;
}

// The emptiness check matters because all_of is true for an empty list: a filter that references
// no column would otherwise be taken for one on `_file_`.
bool is_file_only_filter(const sql::Expr& filter) {
  const std::vector<std::string> names = sql::referenced_column_names(filter);
  return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "_file_"; });
}

}  // namespace file_trajectory_impl

// Raises the peak without a lock. A failed exchange reloads `seen` with the current value, so the
// loop retries only while `value` is still larger, and a concurrent higher peak is not
// overwritten.
void FileTrajectoryQueryMetricCounters::raise_streaming_peak(std::uint64_t value) {
  std::uint64_t seen = streaming_buffer_peak_bytes.load();
  while (value > seen && !streaming_buffer_peak_bytes.compare_exchange_weak(seen, value)) {
  }
}

// Each counter is loaded separately, so while scans are running the printed numbers need not
// belong to one moment.
std::string FileTrajectoryQueryMetricCounters::debug_string() const {
  return fmt::format(
      "FileTrajectoryQueryMetricCounters {{ cache_hits: {}, cache_misses: {}, cache_evictions: {}, files_parsed: {}, "
      "source_bytes_read: {}, projected_files: {}, documents_scanned: {}, documents_pruned: {}, rows_scanned: {}, "
      "rows_pruned: {}, rows_emitted: {}, projected_arrow_bytes: {}, streamed_records: {}, "
      "streaming_buffer_peak_bytes: {} }}",
      cache_hits.load(), cache_misses.load(), cache_evictions.load(), files_parsed.load(), source_bytes_read.load(),
      projected_files.load(), documents_scanned.load(), documents_pruned.load(), rows_scanned.load(),
      rows_pruned.load(), rows_emitted.load(), projected_arrow_bytes.load(), streamed_records.load(),
      streaming_buffer_peak_bytes.load());
}

FileTrajectoryQueryMetrics new_file_trajectory_query_metrics() {
  return FileTrajectoryQueryMetrics{std::make_shared<FileTrajectoryQueryMetricCounters>()};
}

// Keeps the number of concurrent files between 1 and 8: 0 processors give 1, 4 give 4 and 32 give
// 8. Zero has to be avoided because the factories reject it.
FileTrajectoryDataSourceOptions file_trajectory_options_for_processors(std::uint64_t processors) {
  FileTrajectoryDataSourceOptions o;
  o.max_concurrent_files = processors == 0 ? 1 : std::min<std::uint64_t>(processors, 8);
  return o;
}

// Hands the slot back, capped at the maximum. A permit with no owner returns nothing. The lock is
// released before the notification, so the woken thread can take it at once.
FileReadLimiter::Permit::~Permit() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu_);
    owner_->available_ = std::min(owner_->maximum_, owner_->available_ + 1);
  }
  owner_->changed_.notify_one();
}

// Blocks without a timeout until a slot is free. The slot stays taken for as long as the returned
// permit lives, so the caller must keep it in a named variable for the whole read.
FileReadLimiter::Permit FileReadLimiter::acquire() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return available_ > 0; });
  --available_;
  return Permit(this);
}

// The value can be out of date as soon as the lock is released, so it suits reporting and not a
// decision to read.
std::uint64_t FileReadLimiter::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

// The first call builds all three schemas, and C++ makes that initialisation safe across threads.
// The returned references stay valid afterwards, and all providers of one kind share the same
// schema object.
const arrow::SchemaPtr& file_trajectory_table_schema(StorylineTableKind kind) {
  static const arrow::SchemaPtr runs = file_trajectory_impl::make_table_schema(StorylineTableKind::runs);
  static const arrow::SchemaPtr steps = file_trajectory_impl::make_table_schema(StorylineTableKind::steps);
  static const arrow::SchemaPtr tool_calls = file_trajectory_impl::make_table_schema(StorylineTableKind::tool_calls);
  switch (kind) {
    case StorylineTableKind::runs: return runs;
    case StorylineTableKind::steps: return steps;
    case StorylineTableKind::tool_calls: return tool_calls;
  }
  return runs;
}

FileTrajectoryTableProvider::FileTrajectoryTableProvider(
    std::shared_ptr<const std::vector<std::shared_ptr<FileState>>> files, std::shared_ptr<FileTrajectoryRuntime> runtime,
    SourceFormat format, StorylineTableKind kind)
    : files_(std::move(files)),
      runtime_(std::move(runtime)),
      format_(format),
      kind_(kind),
      schema_(file_trajectory_table_schema(kind)) {}

std::string FileTrajectoryTableProvider::display_name() const {
  // Indexed by the enum's numeric value, so the order must match the declaration of
  // StorylineTableKind.
  static constexpr std::string_view kNames[] = {"runs", "steps", "tool_calls"};
  return fmt::format("FileTrajectoryTable(kind={}, format={}, files={})", kNames[static_cast<int>(kind_)],
                     source_format_identifier(format_), files_->size());
}

// Gives one answer per filter, in the order received. Exact is claimed only for filters decided by
// the path alone; inexact ones merely reduce what is loaded, and the rows that come back may still
// include non-matching ones. Step filters count only for steps tables in the atif and actf
// formats.
std::vector<sql::FilterSupport> FileTrajectoryTableProvider::supports_filters(std::span<const sql::Expr> filters) const {
  std::vector<sql::FilterSupport> out;
  for (const sql::Expr& f : filters) {
    if (is_deciding_file_filter(f)) {
      out.push_back(sql::FilterSupport::exact);
    } else if (file_trajectory_impl::is_file_only_filter(f)) {
      // Values bound only at scan time (an IN list): still worth skipping files.
      out.push_back(sql::FilterSupport::inexact);
    } else if (kind_ == StorylineTableKind::steps &&
               (format_ == SourceFormat::atif || format_ == SourceFormat::actf) && convert_step_filter(f)) {
      out.push_back(sql::FilterSupport::inexact);
    } else if (is_document_id_filter(f)) {
      // Lets the inner side of a join by document skip the other documents.
      out.push_back(sql::FilterSupport::inexact);
    } else {
      out.push_back(sql::FilterSupport::unsupported);
    }
  }
  return out;
}

std::vector<std::shared_ptr<FileState>> FileTrajectoryTableProvider::kept_files(
    std::span<const sql::Expr> filters) const {
  std::vector<std::shared_ptr<FileState>> kept;
  for (const std::shared_ptr<FileState>& file : *files_) {
    const bool dropped = std::any_of(filters.begin(), filters.end(), [&](const sql::Expr& f) {
      // Only a definite false drops a file; an undecided answer keeps it. One false is enough,
      // because the filters of a scan must all hold.
      return evaluate_file_filter(f, file->file.relative_path) == FileFilterAnswer::false_;
    });
    if (!dropped) kept.push_back(file);
  }
  return kept;
}

// Plans the scan without loading a file here: each kept file becomes a closure that calls
// load_file when the reader runs it. The closures own the provider, the spec and the file state,
// so the reader can outlive the caller's references. shared_from_this requires the provider to be
// owned by a shared_ptr.
Result<std::unique_ptr<arrow::RecordBatchReader>> FileTrajectoryTableProvider::scan(
    const sql::ScanRequest& request) const {
  std::shared_ptr<const FileTrajectoryTableProvider> self = shared_from_this();
  auto spec = std::make_shared<const FileScanSpec>(scan_spec(request));
  std::vector<BatchLoad> loads;
  for (std::shared_ptr<FileState>& file : kept_files(request.filters)) {
    loads.push_back([self, spec, file] { return self->load_file(*file, *spec); });
  }
  return std::unique_ptr<arrow::RecordBatchReader>(
      std::make_unique<PrefetchingBatchReader>(schema_, std::move(loads), concurrency()));
}

// Translates the request into the form the loaders use. A missing projection means all columns,
// and indexes beyond the schema are skipped. Filters that convert to neither step filters nor
// document ids leave no trace in the spec.
FileScanSpec FileTrajectoryTableProvider::scan_spec(const sql::ScanRequest& request) const {
  FileScanSpec spec;
  spec.projection = request.projection;
  if (request.projection) {
    for (std::size_t i : *request.projection) {
      if (i < schema_->fields.size()) spec.projected_names.insert(schema_->fields[i].name);
    }
  } else {
    for (const arrow::Field& f : schema_->fields) spec.projected_names.insert(f.name);
  }
  for (const sql::Expr& f : request.filters) {
    if (auto converted = convert_step_filter(f)) {
      spec.step_filters.insert(spec.step_filters.end(), converted->begin(), converted->end());
    }
    if (auto ids = document_id_literals(f)) {
      // Several document filters are intersected: a, b and then b, c leave b. Disjoint filters
      // leave a set that is present but empty, which keeps no documents; that differs from no set
      // at all, which keeps every one.
      if (!spec.document_ids) {
        spec.document_ids = std::move(*ids);
      } else {
        std::erase_if(*spec.document_ids, [&](const std::string& id) { return !ids->contains(id); });
      }
    }
  }
  return spec;
}

// Document ids are applied to the loaded result, not before, so the cached tables stay complete
// and can serve scans that ask for other documents.
Result<std::vector<arrow::RecordBatch>> FileTrajectoryTableProvider::load_file(FileState& state,
                                                                               const FileScanSpec& scan) const {
  CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, load_file_unfiltered(state, scan));
  if (!scan.document_ids) return batches;
  return file_trajectory_impl::keep_documents(batches, *scan.document_ids);
}

Result<std::vector<arrow::RecordBatch>> FileTrajectoryTableProvider::load_file_unfiltered(FileState& state,
                                                                                          const FileScanSpec& scan) const {
  using namespace file_trajectory_impl;
  FileTrajectoryRuntime& runtime = *runtime_;
  // When the scan qualifies, a projected read avoids building full tables. It may decline by
  // returning no value, and the code then falls through to the full parse.
  if (scan_qualifies_for_projection(kind_, format_, scan, *schema_)) {
    const std::string key = projected_memo_key(state, scan);
    {
      std::lock_guard lock(memo_mu_);
      // The memo holds just the last projected result of this provider, so scans that alternate
      // between files or filters replace it each time. The lock is not held during the load, so
      // two threads may load the same key, and the later one to finish stays in the memo.
      if (memo_.batches && memo_.key == key) return *memo_.batches;
    }
    CORVANE_ASSIGN_OR_RETURN(auto projected, load_projected_steps(state, runtime, format_, scan, schema_));
    if (projected) {
      auto shared = std::make_shared<const std::vector<arrow::RecordBatch>>(std::move(*projected));
      std::lock_guard lock(memo_mu_);
      memo_ = ProjectedMemo{key, shared};
      return *shared;
    }
  }
  auto& metrics = *runtime.metrics.inner;
  if (auto hit = lookup(runtime, state)) return batches_of(*hit, kind_);
  // Admits one parse per file at a time. The second lookup is needed because another thread may
  // have finished the file while this one waited: if runs and steps miss together, the one that
  // waited can take the cached tables.
  std::lock_guard load(state.load_lock);
  if (auto hit = lookup(runtime, state)) return batches_of(*hit, kind_);
  ++metrics.cache_misses;
  // Taken after load_lock, so a thread waiting here for another's parse of the same file does not
  // occupy a read slot. The permit is held until the function returns, which also bounds how many
  // files are being turned into batches.
  FileReadLimiter::Permit permit = runtime.limiter.acquire();
  std::vector<StorylineDocument> documents;
  const LocalQueryInputFile& file = state.file;
  if (auto decoded = decode_file_backed_documents(
          format_, std::span<const LocalQueryInputFile>(&file, 1), runtime.options.max_file_bytes,
          [&](StorylineDocument doc) { documents.push_back(std::move(doc)); });
      !decoded) {
    // The refusals are recognised by their wording, so rephrasing one of these messages in the
    // decoder means changing it here too, or the error gains a misleading parse prefix.
    const std::string message = decoded.error().to_string();
    // Fingerprint and size refusals speak for themselves; parse failures name the file.
    if (message.find("changed after manifest creation") != std::string::npos ||
        message.find("no longer a regular file") != std::string::npos ||
        message.find("exceeding max_file_bytes") != std::string::npos) {
      return fail(std::move(decoded.error()));
    }
    if (format_ == SourceFormat::actf) {
      return fail(std::move(decoded.error()).context(fmt::format("parse ACTF input {}", file.path.string())));
    }
    return fail(std::move(decoded.error())
                    .context(fmt::format("parse {} input {}", source_format_identifier(format_), file.path.string())));
  }
  metrics.raise_streaming_peak(65536);
  // Adds the size recorded in the fingerprint, not a count of bytes read, and only after a
  // successful decode.
  metrics.source_bytes_read += file.fingerprint.size;
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<const ParsedFile> parsed,
                           build_parsed_file(documents, state, format_, runtime.options.batch_size));
  ++metrics.files_parsed;
  {
    std::lock_guard lock(state.live_mu);
    // A weak reference, so it lets lookup find the tables while they are in use without keeping
    // them in memory itself.
    state.live = parsed;
  }
  cache_insert(runtime, file.path.string(), parsed);
  return batches_of(*parsed, kind_);
}

// Creates a fresh runtime, so data sources made this way do not share a cache, read limit or
// metrics. Pass one runtime to the other overload to share them.
Result<std::shared_ptr<const FileTrajectoryDataSource>> new_file_trajectory_data_source(
    const LocalQueryManifest& manifest, const FileTrajectoryDataSourceOptions& options) {
  if (options.batch_size == 0) return fail("local query batch_size must be greater than zero");
  if (options.max_file_bytes == 0) return fail("local query max_file_bytes must be greater than zero");
  if (options.max_record_bytes == 0) return fail("local query max_record_bytes must be greater than zero");
  if (options.max_concurrent_files == 0) return fail("local query max_concurrent_files must be greater than zero");
  if (!format_supports_direct_query(manifest.format)) {
    return fail(fmt::format("file trajectory datasource does not support '{}'",
                            source_format_identifier(manifest.format)));
  }
  return new_file_trajectory_data_source(manifest, std::make_shared<FileTrajectoryRuntime>(options));
}

Result<std::shared_ptr<const FileTrajectoryDataSource>> new_file_trajectory_data_source(
    const LocalQueryManifest& manifest, std::shared_ptr<FileTrajectoryRuntime> runtime) {
  const FileTrajectoryDataSourceOptions& options = runtime->options;
  // Checked here as well because a caller can hand in a runtime whose options have not passed
  // through the other overload.
  if (options.batch_size == 0) return fail("local query batch_size must be greater than zero");
  if (options.max_file_bytes == 0) return fail("local query max_file_bytes must be greater than zero");
  if (options.max_record_bytes == 0) return fail("local query max_record_bytes must be greater than zero");
  if (options.max_concurrent_files == 0) return fail("local query max_concurrent_files must be greater than zero");
  if (!format_supports_direct_query(manifest.format)) {
    return fail(fmt::format("file trajectory datasource does not support '{}'",
                            source_format_identifier(manifest.format)));
  }
  auto states = std::make_shared<std::vector<std::shared_ptr<FileState>>>();
  // A manifest without a file list gives tables over zero files, not an error.
  if (manifest.files) {
    for (const LocalQueryInputFile& f : *manifest.files) states->push_back(std::make_shared<FileState>(f));
  }
  // The list itself becomes read-only and is shared by the three tables, while each FileState
  // stays mutable for its locks and live reference.
  std::shared_ptr<const std::vector<std::shared_ptr<FileState>>> shared_states = std::move(states);
  auto source = std::make_shared<FileTrajectoryDataSource>();
  source->format = manifest.format;
  source->manifest = manifest;
  source->runs = std::make_shared<FileTrajectoryTableProvider>(shared_states, runtime, manifest.format,
                                                               StorylineTableKind::runs);
  source->steps = std::make_shared<FileTrajectoryTableProvider>(shared_states, runtime, manifest.format,
                                                                StorylineTableKind::steps);
  source->tool_calls = std::make_shared<FileTrajectoryTableProvider>(shared_states, runtime, manifest.format,
                                                                     StorylineTableKind::tool_calls);
  source->file_count = shared_states->size();
  source->max_file_bytes = options.max_file_bytes;
  source->metrics = runtime->metrics;
  return std::shared_ptr<const FileTrajectoryDataSource>(std::move(source));
}

std::shared_ptr<FileTrajectoryTableProvider> file_trajectory_table(const FileTrajectoryDataSource& source,
                                                                   StorylineTableKind kind) {
  switch (kind) {
    case StorylineTableKind::runs: return source.runs;
    case StorylineTableKind::steps: return source.steps;
    case StorylineTableKind::tool_calls: return source.tool_calls;
  }
  return source.runs;
}

// Registers under the schema `public` and stops at the first failure, leaving earlier tables in
// place. If `steps` is refused, `runs` stays registered and `tool_calls` is not attempted.
Status register_file_query_tables(const FileTrajectoryDataSource& source, sql::Session& session) {
  static constexpr std::pair<std::string_view, StorylineTableKind> kTables[] = {
      {"runs", StorylineTableKind::runs}, {"steps", StorylineTableKind::steps}, {"tool_calls", StorylineTableKind::tool_calls}};
  for (const auto& [name, kind] : kTables) {
    if (auto registered = session.register_table("public", name, file_trajectory_table(source, kind)); !registered) {
      return fail(std::move(registered.error()).context(fmt::format("register file-backed {} query table", name)));
    }
  }
  return {};
}

}  // namespace corvane::tessaly
