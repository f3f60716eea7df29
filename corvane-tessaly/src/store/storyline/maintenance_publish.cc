#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"

#include <array>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/content/content_columns.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/content/content_prune.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/generation_tables.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"
#include "corvane-tessaly/src/store/storyline/maintenance_vacuum.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/run_to_completion.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/write_lock.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/src/store/storyline/table_join.h"

namespace corvane::tessaly {

namespace {

// Puts the previous notice sink back on every path.
class NoticeSinkScope {
 public:
  explicit NoticeSinkScope(const std::function<void(const std::string&)>& notice) {
    if (!notice) return;
    installed_ = true;
    previous_ = tessaly::set_storage_notice_sink(
        std::make_shared<const std::function<void(const std::string&)>>(notice));
  }
  ~NoticeSinkScope() {
    if (installed_) tessaly::set_storage_notice_sink(previous_);
  }
  NoticeSinkScope(const NoticeSinkScope&) = delete;
  NoticeSinkScope& operator=(const NoticeSinkScope&) = delete;

 private:
  bool installed_ = false;
  tessaly::StorageNoticeSink previous_;
};

// Every column of a table kind whose cells may hold content descriptors,
// nested JSON members included.
std::vector<std::string> content_reference_columns(StorylineTableKind table) {
  std::vector<std::string> names;
  for (const StorylineContentTextColumn& column : storyline_content_text_columns(table)) {
    names.emplace_back(column.name);
  }
  for (std::string_view name : storyline_content_json_columns(table)) names.emplace_back(name);
  return names;
}

// The content ids that table `kind` at `location` refers to at `version`.
Result<std::set<std::string>> table_content_references(const std::string& location, int kind, std::uint64_t version) {
  const auto table = static_cast<StorylineTableKind>(kind);
  CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches,
                           read_storyline_table_at_version(location, version, content_reference_columns(table),
                                                           std::nullopt));
  return collect_batch_content_references(batches, table);
}

// The content ids the three tables of `target` refer to at the versions it
// records; the three reads run side by side.
Result<std::set<std::string>> referenced_content_ids(const StorylineTablePaths& target) {
  const auto read_references = [&](int kind) -> StorylineJoinOperation<std::set<std::string>> {
    return [&, kind](const std::atomic<bool>&) -> Result<std::set<std::string>> {
      return table_content_references(storyline_table_location(target, kind), kind,
                                      storyline_table_version(target, kind));
    };
  };
  CORVANE_ASSIGN_OR_RETURN(auto per_table, (join_storyline_operations<std::set<std::string>, 3>(
                                               {read_references(0), read_references(1), read_references(2)})));
  std::set<std::string> referenced;
  for (std::set<std::string>& ids : per_table) referenced.merge(ids);
  return referenced;
}

// Whether two versions of a table hold the same rows: the same fragments,
// with the same data files and deletions. Index commits leave them alone.
bool same_table_rows(const lance::Manifest& a, const lance::Manifest& b) {
  if (a.fragments.size() != b.fragments.size()) return false;
  for (std::size_t i = 0; i < a.fragments.size(); ++i) {
    const lance::Fragment& x = a.fragments[i];
    const lance::Fragment& y = b.fragments[i];
    if (x.id != y.id || x.physical_rows != y.physical_rows || x.deleted_rows() != y.deleted_rows() ||
        x.files.size() != y.files.size()) {
      return false;
    }
    if (x.deletion_file.has_value() != y.deletion_file.has_value()) return false;
    if (x.deletion_file && (x.deletion_file->read_version != y.deletion_file->read_version ||
                            x.deletion_file->id != y.deletion_file->id)) {
      return false;
    }
    for (std::size_t f = 0; f < x.files.size(); ++f) {
      if (x.files[f].path != y.files[f].path) return false;
    }
  }
  return true;
}

// A compacted table: its version after compaction and the rows it then holds.
struct CompactedTable {
  std::uint64_t version = 0;
  lance::Manifest manifest;
};

// Compacts one table of `target` from `version`.
Result<CompactedTable> compact_maintained_table(const StorylineTablePaths& target, int kind, std::uint64_t version,
                                                std::uint64_t target_rows) {
  const std::string& location = storyline_table_location(target, kind);
  // A maintenance killed after compacting left newer versions: compaction
  // builds on the committed one.
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_on_top(location, version));
  auto compacted =
      table.compact_files({.target_rows_per_fragment = target_rows, .fts_cell_text = storyline_fts_cell_text});
  if (!compacted) {
    return fail(std::move(compacted).error().context(fmt::format("compact Storyline table {}", location)));
  }
  return CompactedTable{table.version(), table.manifest()};
}

// Compacts each table of `target` and then maintains it (indexes ensured and
// brought up to date). Each table goes through both steps on its own, so on
// a local root a small table's indexes are built while a large table is
// still being compacted; index creations still take the process-wide gate
// one at a time. With `references`, each table's content references are
// read while its indexes are built (reading is mostly copying, the builds
// mostly tokenising) and stored there by table kind. The versions after
// maintenance.
Result<StorylineTableVersions> compact_and_maintain_tables(const StorylineTablePaths& target,
                                                           StorylineWriteOrder order, std::uint64_t target_rows,
                                                           std::array<std::set<std::string>, 3>* references) {
  return for_each_storyline_table(order, [&](int kind) -> Result<std::uint64_t> {
    const std::string& location = storyline_table_location(target, kind);
    const std::uint64_t committed = storyline_table_version(target, kind);
    CORVANE_ASSIGN_OR_RETURN(CompactedTable compacted,
                             compact_maintained_table(target, kind, committed, target_rows));
    std::optional<std::future<Result<std::set<std::string>>>> read;
    if (references) {
      read = std::async(std::launch::async, [&location, kind, version = compacted.version] {
        return table_content_references(location, kind, version);
      });
    }
    Result<std::uint64_t> maintained = run_to_completion(
        maintain_storyline_table(location, storyline_table_index_specs(kind), compacted.version));
    if (!read) return maintained;
    Result<std::set<std::string>> read_references = read->get();
    if (!maintained) return maintained;
    if (!read_references) return fail(std::move(read_references).error());
    // The references count only if maintenance added indexes and nothing
    // else; otherwise they are read again at the maintained version.
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(location, *maintained));
    if (same_table_rows(table.manifest(), compacted.manifest)) {
      (*references)[static_cast<std::size_t>(kind)] = std::move(*read_references);
    } else {
      CORVANE_ASSIGN_OR_RETURN((*references)[static_cast<std::size_t>(kind)],
                               table_content_references(location, kind, *maintained));
    }
    return maintained;
  });
}

}  // namespace

Result<StorylineMaintenanceReport> publish_storyline_maintenance(const StorylineStore& store,
                                                                 const MaintenanceProgress& progress,
                                                                 const StorylineMaintenanceOptions& options) {
  if (progress.set_stage_message) progress.set_stage_message("optimize indices (final)");
  NoticeSinkScope sink(progress.notice);
  const auto finalize = [](Error error) {
    return fail(std::move(error).context("finalize Storyline indexes after progressive import"));
  };
  if (Status checked = check_storyline_maintenance_options(options); !checked) {
    return finalize(std::move(checked).error());
  }
  auto lock = lock_storyline_write_root(store);
  if (!lock) return finalize(std::move(lock).error());
  // As for a publish: holding the root's file lock, a lease left by a local
  // writer that has exited (an import killed before its maintenance) is
  // provably stale and would only stall this run for its TTL.
  if (auto broken = break_dead_local_writer_lease(store); !broken) return finalize(std::move(broken).error());
  auto loaded = storyline_load_committed_snapshot(store);
  if (!loaded) return finalize(std::move(loaded).error());
  if (!*loaded) {
    if (progress.set_stage_message) progress.set_stage_message("optimize indices done");
    return StorylineMaintenanceReport{};
  }
  const StorylineTablePaths committed = **loaded;
  std::optional<std::chrono::system_clock::time_point> cutoff;
  if (options.vacuum_retention) {
    auto computed = storyline_vacuum_cutoff(std::chrono::system_clock::now(), *options.vacuum_retention);
    if (!computed) return finalize(std::move(computed).error());
    cutoff = *computed;
  }
  const std::string owner = new_storyline_generation_name();
  auto acquired = acquire_writer_lease(store, owner, committed.generation);
  if (!acquired) return finalize(std::move(acquired).error());
  LeaseRenewal renewal = start_lease_renewal(store, owner, acquired->lease.epoch, acquired->lease.expires_at_unix_ms);
  std::optional<std::string> takeover_generation;
  bool committed_run = false;

  auto run = [&]() -> Result<StorylineMaintenanceReport> {
    StorylineTablePaths target = committed;
    if (acquired->takeover) {
      takeover_generation = new_storyline_generation_name();
      CORVANE_ASSIGN_OR_RETURN(target, copy_committed_tables(store.root_uri, committed, *takeover_generation));
    }
    // Compaction first: it rebuilds every index segment over the fragments it
    // rewrites, so indexing the small batch fragments beforehand would
    // tokenise the same rows twice.
    StorylineTableVersions versions{};
    // Version 0: the root never had a content store, so nothing to collect.
    const bool has_content = committed.objects_version != 0;
    std::optional<std::array<std::set<std::string>, 3>> references;
    if (options.compact_tables) {
      if (has_content) references.emplace();
      CORVANE_ASSIGN_OR_RETURN(versions, compact_and_maintain_tables(target, storyline_write_order(store.root_uri),
                                                                     options.compaction_target_rows,
                                                                     references ? &*references : nullptr));
    } else {
      CORVANE_ASSIGN_OR_RETURN(versions, maintain_generation_tables(target, storyline_write_order(store.root_uri)));
    }
    CORVANE_TRY(check_maintained_table_versions(target, versions));
    set_storyline_table_versions(target, versions);
    std::uint64_t objects_version = committed.objects_version;
    std::uint64_t deleted_objects = 0;
    if (has_content) {
      std::set<std::string> referenced;
      if (references) {
        for (std::set<std::string>& ids : *references) referenced.merge(ids);
      } else {
        CORVANE_ASSIGN_OR_RETURN(referenced, referenced_content_ids(target));
      }
      CORVANE_ASSIGN_OR_RETURN(ContentPruneReport pruned,
                               run_to_completion(prune_unreferenced_content_objects(
                                   StorylineTableLocation(committed.objects_uri), objects_version,
                                   std::move(referenced))));
      objects_version = pruned.objects_version;
      deleted_objects = pruned.deleted_objects;
    }
    StorylineSnapshotPointer pointer;
    pointer.schema_version = kStorylineTableSchemaVersion;
    pointer.generation = new_storyline_generation_name();
    pointer.parent_generation = committed.generation;
    pointer.table_generation = target.table_generation;
    pointer.runs_version = versions[0];
    pointer.steps_version = versions[1];
    pointer.tool_calls_version = versions[2];
    pointer.objects_version = objects_version;
    pointer.projection = committed.projection;
    CORVANE_ASSIGN_OR_RETURN(bool done, commit_under_lease(store, owner, acquired->lease.epoch, pointer, true));
    if (!done) {
      return fail(ErrorKind::conflict,
                  fmt::format("Storyline writer lease lost while publishing generation {}", pointer.generation));
    }
    committed_run = true;
    StorylineMaintenanceReport report{pointer.generation, deleted_objects, 0};
    // Object-store roots are never vacuumed.
    if (cutoff && !is_remote_root(store.root_uri)) {
      StorylineTablePaths maintained = target;
      maintained.objects_version = objects_version;
      CORVANE_TRY(vacuum_storyline_tables(maintained, committed, *cutoff));
    }
    if (options.remove_unused_generations) {
      // The replaced pointer's generation stays for the readers that pinned it.
      CORVANE_ASSIGN_OR_RETURN(report.removed_generations,
                               remove_expired_storyline_generations(
                                   store, {pointer.table_generation, committed.table_generation}, cutoff));
    }
    return report;
  };
  auto result = run();

  std::vector<std::string> failures;
  if (renewal.running() && !renewal.stop()) failures.emplace_back("writer lease renewal reported ownership loss");
  auto released = release_writer_lease(store, owner, acquired->lease.epoch);
  if (!released) {
    failures.push_back(fmt::format("release writer lease: {}", released.error().to_string()));
  } else if (!*released) {
    failures.emplace_back("writer lease was lost before release");
  }
  if (!result && !committed_run && takeover_generation) {
    if (Status removed = objstore::objstore_remove_all(store.objects, storyline_generation_key(*takeover_generation));
        !removed) {
      failures.push_back(fmt::format("remove uncommitted Storyline generation {}: {}", *takeover_generation,
                                     removed.error().to_string()));
    }
  }
  if (!failures.empty()) {
    std::string message = "Storyline maintenance cleanup failed: " + join_cleanup_failures(failures);
    if (!result) return finalize(std::move(result).error().context(std::move(message)));
    return finalize(Error(std::move(message)));
  }
  if (!result) return finalize(std::move(result).error());
  if (progress.set_stage_message) progress.set_stage_message("optimize indices done");
  return result;
}

}  // namespace corvane::tessaly
