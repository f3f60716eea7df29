/*
 * Turns mounted Sources into fixed, readable forms and hands out the table of a given kind from
 * them. freeze settles a Source once and keeps the outcome in a cell that all callers share;
 * prepare starts from that form and picks the provider: a Storyline table, raw events, a table
 * over a trajectory file, or none. An event store without a projection has its normalized rows
 * rebuilt in memory on each prepare. One mutex guards the maps and another in each cell guards the
 * freezing, so Sources can freeze in parallel. The maps are keyed by the Source's address, which
 * must stay valid and unique while the freezer is used.
 */
#include "corvane-tessaly/src/search/catalog/source_freeze.h"

#include <fmt/format.h>

#include "corvane-tessaly/src/search/files/file_source_tables.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace source_freeze_detail {

// `_file_` has to stay first, since the catalog scan fills position 0 with the path. A new schema
// is built because the given one is shared.
arrow::SchemaPtr with_file_column(const arrow::SchemaPtr& table) {
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields.reserve(table->fields.size() + 1);
  schema->fields.push_back(arrow::field("_file_", arrow::utf8(), false));
  schema->fields.insert(schema->fields.end(), table->fields.begin(), table->fields.end());
  return schema;
}

std::shared_ptr<const StorylineQueryTables> pinned_storyline_tables(const PinnedStoryline& pinned,
                                                                    const StorylineDataSourceOptions& options) {
  return std::make_shared<const StorylineQueryTables>(storyline_paths_for_pointer(pinned.location, pinned.pointer),
                                                      options);
}

// The Storyline tables a frozen Source reads `kind` from: a store's own, an
// event store's projection; null for others.
const StorylineQueryTables* storyline_tables_of(const FrozenSource& frozen, CatalogTableKind kind) {
  // Raw events do not come from Storyline tables, even when the event store has a projection. For
  // the other kinds an event store without a projection also yields null, which leads prepare to
  // its fallback.
  if (kind == CatalogTableKind::events) return nullptr;
  if (const auto* store = std::get_if<FrozenStoryline>(&frozen)) return store->tables.get();
  if (const auto* events = std::get_if<FrozenCanonicalEvents>(&frozen)) return events->source->projection.get();
  return nullptr;
}

// `events` would fall through to runs, so callers must rule it out before asking; prepare does so
// on each path that gets here.
StorylineTableKind storyline_kind(CatalogTableKind kind) {
  switch (kind) {
    case CatalogTableKind::steps: return StorylineTableKind::steps;
    case CatalogTableKind::tool_calls: return StorylineTableKind::tool_calls;
    default: return StorylineTableKind::runs;
  }
}

bool is_trajectory_file_source(const MountedSource& source) {
  return std::holds_alternative<MountedLocalFile>(source.pinned) ||
         std::holds_alternative<MountedObjectFile>(source.pinned);
}

}  // namespace source_freeze_detail

using namespace source_freeze_detail;

std::string_view catalog_table_name(CatalogTableKind kind) {
  switch (kind) {
    case CatalogTableKind::runs: return "runs";
    case CatalogTableKind::steps: return "steps";
    case CatalogTableKind::tool_calls: return "tool_calls";
    case CatalogTableKind::events: return "events";
  }
  return "runs";
}

// The function-local statics are initialized once even under concurrent calls and live until exit,
// so the returned reference stays valid.
const arrow::SchemaPtr& catalog_table_schema(CatalogTableKind kind) {
  // Each built when first asked for: a session registers every kind but
  // its statements seldom read them all.
  switch (kind) {
    case CatalogTableKind::steps: {
      static const arrow::SchemaPtr steps = with_file_column(steps_table_schema());
      return steps;
    }
    case CatalogTableKind::tool_calls: {
      static const arrow::SchemaPtr calls = with_file_column(tool_calls_table_schema());
      return calls;
    }
    case CatalogTableKind::events: {
      static const arrow::SchemaPtr events = with_file_column(canonical_events_schema());
      return events;
    }
    default: {
      static const arrow::SchemaPtr runs = with_file_column(runs_table_schema());
      return runs;
    }
  }
}

// runtime_ is built from options_ because the parameter has been moved from by then; options_ must
// therefore be declared before runtime_. File entries share the one temp slot and runtime.
SourceFreezer::SourceFreezer(CatalogSnapshotOptions options)
    : options_(std::move(options)),
      temp_(std::make_shared<CatalogTempDirSlot>()),
      runtime_(std::make_shared<FileTrajectoryRuntime>(options_.files)) {}

// Null for Sources that are not trajectory files. The same Source gets the same entry again, and
// the lock covers just the lookup, not the entry's own freeze.
std::shared_ptr<FileSourceEntry> SourceFreezer::file_entry(const std::shared_ptr<const MountedSource>& source) {
  if (!is_trajectory_file_source(*source)) return nullptr;
  std::lock_guard guard(mutex_);
  auto& entry = file_entries_[source.get()];
  if (!entry) entry = std::make_shared<FileSourceEntry>(source, temp_, options_, runtime_);
  return entry;
}

std::shared_ptr<SourceFreezer::Cell> SourceFreezer::cell_for(const MountedSource* source) {
  std::lock_guard guard(mutex_);
  auto& cell = cells_[source];
  if (!cell) cell = std::make_shared<Cell>();
  return cell;
}

Result<std::shared_ptr<const FrozenSource>> SourceFreezer::freeze(const std::shared_ptr<const MountedSource>& source) {
  std::shared_ptr<Cell> cell = cell_for(source.get());
  // Held through the whole computation, so later callers for the same Source wait and then take
  // the stored result. The map mutex is taken briefly inside it by file_entry; taking a cell mutex
  // while holding the map mutex would reverse that order and risk a deadlock.
  std::lock_guard guard(cell->mutex);
  if (cell->value) return *cell->value;
  auto compute = [&]() -> Result<std::shared_ptr<const FrozenSource>> {
    // The one place that decides how each kind of Source is read.
    return std::visit(
        [&](const auto& pinned) -> Result<std::shared_ptr<const FrozenSource>> {
          using T = std::decay_t<decltype(pinned)>;
          if constexpr (std::is_same_v<T, MountedStoryline>) {
            return std::make_shared<const FrozenSource>(
                FrozenStoryline{pinned_storyline_tables(pinned.pinned, options_.storyline)});
          } else if constexpr (std::is_same_v<T, MountedEvents>) {
            CORVANE_ASSIGN_OR_RETURN(PinnedEventSegments segments, open_snapshot_event_segments(pinned.pinned));
            auto resolved = std::make_shared<ResolvedEventSource>();
            // The provider is made from segments.datasets, so this has to come before segments is
            // moved into the resolved source.
            CORVANE_ASSIGN_OR_RETURN(resolved->provider,
                                     RawEventTableProvider::make(segments.datasets, RawEventDataSourceOptions{true, false}));
            resolved->segments = std::move(segments);
            // Left null when the mount has no projection; prepare then normalizes the events
            // itself within the two limits set below.
            if (pinned.projection) {
              resolved->projection = pinned_storyline_tables(*pinned.projection, options_.storyline);
            }
            resolved->max_fallback_rows = options_.max_event_fallback_rows;
            resolved->max_fallback_bytes = options_.max_event_fallback_bytes;
            return std::make_shared<const FrozenSource>(FrozenCanonicalEvents{std::move(resolved)});
          } else if constexpr (std::is_same_v<T, MountedCompactJsonl>) {
            return std::make_shared<const FrozenSource>(FrozenCompactJsonl{});
          } else {
            // MountedLocalFile, MountedObjectFile.
            std::shared_ptr<FileSourceEntry> entry = file_entry(source);
            CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<const FrozenFileSource> file, entry->freeze());
            return std::make_shared<const FrozenSource>(FrozenFile{std::move(entry), std::move(file)});
          }
        },
        source->pinned);
  };
  // Stored whatever the outcome: a failed freeze is not tried again, and later callers get the
  // same error.
  cell->value = compute();
  return *cell->value;
}

// Affects `steps` tables of Storyline stores prepared after this call; those already handed out
// keep their rows. A second call replaces the list. A null list means no restriction, whereas an
// empty one is still passed on as a restriction.
void SourceFreezer::restrict_storyline_steps(const MountedSource* source,
                                             std::shared_ptr<const std::vector<std::uint64_t>> row_addresses) {
  std::lock_guard guard(mutex_);
  steps_rows_[source] = std::move(row_addresses);
}

// Returns a shared pointer, so the list survives after the lock is released even if another call
// replaces it.
std::shared_ptr<const std::vector<std::uint64_t>> SourceFreezer::steps_rows(const MountedSource* source) {
  std::lock_guard guard(mutex_);
  auto it = steps_rows_.find(source);
  return it == steps_rows_.end() ? nullptr : it->second;
}

// Tells three outcomes apart: an error, a success without a table when the Source has none of this
// kind, and a table. `identities` narrows just the event fallback; other forms ignore it, so
// callers must still filter by session id.
Result<std::optional<PreparedSourceTable>> SourceFreezer::prepare(const std::shared_ptr<const MountedSource>& source,
                                                                  CatalogTableKind kind,
                                                                  const std::optional<std::set<std::string>>& identities) {
  auto frozen = freeze(source);
  if (!frozen) return fail(Error(frozen.error()).context("resolve Dataset source"));
  // A Storyline table opens on first use; its failure is the Source's.
  std::shared_ptr<const StorylineTableProvider> storyline;
  // Opened ahead of the visit so that a failure reads "resolve Dataset source", while failures
  // inside the visit read "prepare Dataset source table".
  if (const StorylineQueryTables* tables = storyline_tables_of(**frozen, kind)) {
    auto table = tables->table(storyline_kind(kind));
    if (!table) return fail(Error(table.error()).context("resolve Dataset source"));
    storyline = std::move(*table);
  }
  auto prepared = std::visit(
      [&](const auto& form) -> Result<std::optional<PreparedSourceTable>> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, FrozenStoryline>) {
          if (kind == CatalogTableKind::events) return std::optional<PreparedSourceTable>();
          if (kind == CatalogTableKind::steps) {
            if (auto rows = steps_rows(source.get())) {
              return std::optional<PreparedSourceTable>(
                  PreparedSourceTable{storyline->restricted_to_rows(std::move(rows)), false});
            }
          }
          return std::optional<PreparedSourceTable>(PreparedSourceTable{std::move(storyline), false});
        } else if constexpr (std::is_same_v<T, FrozenCompactJsonl>) {
          return std::optional<PreparedSourceTable>();
        } else if constexpr (std::is_same_v<T, FrozenFile>) {
          if (kind == CatalogTableKind::events) return std::optional<PreparedSourceTable>();
          return std::optional<PreparedSourceTable>(
              PreparedSourceTable{file_source_catalog_table(form.entry, storyline_kind(kind)), true});
        } else {
          const ResolvedEventSource& events = *form.source;
          if (kind == CatalogTableKind::events) {
            return std::optional<PreparedSourceTable>(PreparedSourceTable{events.provider, false});
          }
          // `storyline` was opened above from this same projection, so it is not null here.
          if (events.projection) return std::optional<PreparedSourceTable>(PreparedSourceTable{storyline, false});
          // Counted before the limits are checked, so attempts that fail are included. The rebuilt
          // rows are not kept, so preparing two kinds of table scans the events twice.
          events.normalization_count.fetch_add(1);
          if (events.max_fallback_rows == 0) return fail("event fallback max_rows must be positive");
          if (events.max_fallback_bytes == 0) return fail("event fallback max_bytes must be positive");
          // The byte limit is applied twice, to the scanned records here and to the normalization
          // below, while the row limit bounds the scan alone.
          CORVANE_ASSIGN_OR_RETURN(std::vector<EventRecord> records,
                                   scan_event_fallback(events.segments, identities, events.max_fallback_rows,
                                                       events.max_fallback_bytes));
          // `events` has already returned, so the last branch stands for tool_calls.
          const EventFallbackTable table = kind == CatalogTableKind::runs    ? EventFallbackTable::runs
                                           : kind == CatalogTableKind::steps ? EventFallbackTable::steps
                                                                             : EventFallbackTable::tool_calls;
          CORVANE_ASSIGN_OR_RETURN(auto memory,
                                   normalize_canonical_event_fallback(std::move(records), table, events.max_fallback_bytes));
          return std::optional<PreparedSourceTable>(PreparedSourceTable{std::move(memory), false});
        }
      },
      **frozen);
  if (!prepared) return fail(std::move(prepared).error().context("prepare Dataset source table"));
  return prepared;
}

}  // namespace corvane::tessaly
