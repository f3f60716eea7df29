/*
 * Walks the three Storyline tables by kind, 0 to 2, to prove that maintained versions open or to
 * drop superseded ones, and deletes whole generation directories by name and age. The functions
 * share no state: what must survive arrives as arguments, in the form of table paths, names in use
 * and a cut-off. Each stops at its first failure, so whatever was cleaned before that point stays
 * cleaned.
 */
#include "corvane-tessaly/src/store/storyline/maintenance_vacuum.h"

#include <array>
#include <vector>

#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {

namespace {

Status vacuum_one_table(const std::string& location, std::vector<std::uint64_t> keep,
                        std::chrono::system_clock::time_point cutoff) {
  auto table = open_storyline_table_gated(location);
  if (!table) return fail(std::move(table).error().context(fmt::format("open Storyline table {} for vacuum", location)));
  auto cleaned = table->cleanup_old_versions({.superseded_before = cutoff, .keep_versions = std::move(keep)});
  if (!cleaned) return fail(std::move(cleaned).error().context(fmt::format("vacuum Storyline table {}", location)));
  return {};
}

}  // namespace

Status check_maintained_table_versions(const StorylineTablePaths& target, const StorylineTableVersions& versions) {
  for (int kind = 0; kind < 3; ++kind) {
    auto opened = open_storyline_table_gated(storyline_table_location(target, kind), versions[static_cast<std::size_t>(kind)]);
    if (opened) continue;
    // Only a not-found error may be reported as a missing version; any other open failure says
    // nothing about whether the version exists.
    if (!is_not_found_store_error(opened.error())) return fail(std::move(opened).error());
    return fail(std::move(opened).error().context(
        fmt::format("missing maintained {} version", storyline_table_name(kind))));
  }
  return {};
}

Status vacuum_storyline_tables(const StorylineTablePaths& committed, const StorylineTablePaths& replaced,
                               std::chrono::system_clock::time_point cutoff) {
  for (int kind = 0; kind < 3; ++kind) {
    const std::string& location = storyline_table_location(committed, kind);
    // Version numbers belong to one location. If the replaced pointer names version 12 in another
    // directory, 12 means nothing for this table and is left out.
    std::vector<std::uint64_t> keep = {storyline_table_version(committed, kind)};
    // Without a takeover the replaced pointer's tables are these same tables.
    if (storyline_table_location(replaced, kind) == location) keep.push_back(storyline_table_version(replaced, kind));
    CORVANE_TRY(vacuum_one_table(location, std::move(keep), cutoff));
  }
  // Version 0: the root has no content store.
  if (committed.objects_version != 0) {
    std::vector<std::uint64_t> keep = {committed.objects_version};
    if (replaced.objects_version != 0) keep.push_back(replaced.objects_version);
    CORVANE_TRY(vacuum_one_table(committed.objects_uri, std::move(keep), cutoff));
  }
  return {};
}

Result<std::uint64_t> remove_expired_storyline_generations(const StorylineStore& store,
                                                           const std::set<std::string>& in_use,
                                                           std::optional<std::chrono::system_clock::time_point> cutoff) {
  auto entries = objstore::objstore_list_dir(store.objects, "generations");
  if (!entries) return fail(std::move(entries).error().context("list Storyline physical generations"));
  std::optional<Uint128> cutoff_ns;
  if (cutoff) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff->time_since_epoch()).count();
    // A cut-off at or before the epoch becomes 0, so no creation time lies below it and nothing is
    // removed. Casting a negative count to the unsigned type would give a huge cut-off that nearly
    // every generation precedes.
    cutoff_ns = since_epoch > 0 ? static_cast<Uint128>(since_epoch) : 0;
  }
  std::uint64_t removed = 0;
  for (const objstore::ObjectMeta& entry : *entries) {
    // Cuts the listed path down to its last component: `generations/abc/` loses the trailing
    // slash, then everything up to the last remaining one, which leaves `abc`.
    std::string_view name = entry.path;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (in_use.contains(std::string(name)) || !validate_storyline_generation_name(name)) continue;
    // Without a cut-off this test is skipped, and a valid name not in use is removed even if it
    // shows no creation time.
    if (cutoff_ns) {
      const std::optional<Uint128> created = storyline_generation_created_at(name);
      if (!created || *created >= *cutoff_ns) continue;
    }
    if (Status gone = objstore::objstore_remove_all(store.objects, storyline_generation_key(name)); !gone) {
      return fail(std::move(gone).error().context(fmt::format("remove expired Storyline generation {}", name)));
    }
    ++removed;
  }
  return removed;
}

}  // namespace corvane::tessaly
