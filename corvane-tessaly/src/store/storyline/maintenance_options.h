// What the maintenance after a progressive import is told to do, and the
// checks made on it before any work starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Fragments are rewritten up to this many rows when tables are compacted.
inline constexpr std::uint64_t kStorylineCompactionTargetRows = 1'048'576;

// A retention in whole seconds (never negative).
using StorylineVacuumRetention = std::chrono::duration<std::uint64_t>;

// The retention an import asks for: a reader that pinned a committed
// snapshot (a query or export started before or during the import) keeps
// reading its table versions for an hour after a later commit replaced them.
inline constexpr StorylineVacuumRetention kStorylineImportVacuumRetention{3600};

struct StorylineMaintenanceOptions {
  // Rewrite the small fragments that batch-by-batch commits leave into
  // fragments of up to `compaction_target_rows` rows (index segments over
  // them are rebuilt by the table store) before the content step. A failure
  // carries "compact Storyline table {}".
  bool compact_tables = false;
  std::uint64_t compaction_target_rows = kStorylineCompactionTargetRows;
  // After the commit, on a local root only, remove the table versions (and
  // the files only they use) that were replaced longer than this ago. Unset:
  // nothing is vacuumed. See maintenance_vacuum.h.
  std::optional<StorylineVacuumRetention> vacuum_retention;
  // After the commit, still under the lease, remove the generation
  // directories that are neither committed nor in use (see
  // maintenance_vacuum.h). A writer that created one of them cannot commit
  // any more: the committed generation it expects has changed. A failed
  // listing ends the run with "list Storyline physical generations", a
  // failed removal with "remove expired Storyline generation {}"; the new
  // pointer stays committed either way.
  bool remove_unused_generations = false;
};

// Fails with "Storyline compaction target and source budgets must be greater
// than zero" when a compaction budget is 0. Pure.
Status check_storyline_maintenance_options(const StorylineMaintenanceOptions& options);

// `now` minus the retention: the moment before which a replaced table
// version or an unused generation counts as expired. A retention whose
// nanoseconds do not fit a signed 64-bit count fails with "Storyline Lance
// vacuum retention is too large". Pure.
Result<std::chrono::system_clock::time_point> storyline_vacuum_cutoff(std::chrono::system_clock::time_point now,
                                                                     StorylineVacuumRetention retention);

}  // namespace corvane::tessaly
