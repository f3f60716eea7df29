// The clean-up steps of the maintenance after a progressive import: the
// check that the maintained table versions exist, the vacuum of old table
// versions on local roots, and the removal of expired generations.
//
// Readers pin a committed snapshot (CURRENT) and then read its table
// versions, possibly for a while. What these steps keep for them: every
// version the new pointer or the pointer it replaced names, every version
// replaced at or after the cut-off, and the generation directories of both
// pointers and those created at or after the cut-off. Keeping other writers
// away is the caller's job (write lock and writer lease). All blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/generation_tables.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

// Each of the three tables of `target` must hold its version in `versions`
// before a pointer may name it: a version the table does not have fails with
// "missing maintained {runs|steps|tool_calls} version" (the open failure as
// its cause). Other open failures pass through.
Status check_maintained_table_versions(const StorylineTablePaths& target, const StorylineTableVersions& versions);

// Removes, from the three tables of `committed` and from the content store
// (when the root has one), the versions replaced before `cutoff`, keeping
// the versions `committed` and `replaced` name (see lance::Dataset::
// cleanup_old_versions for the files and for stops part-way). Failures carry
// "open Storyline table {} for vacuum" or "vacuum Storyline table {}". Only
// for local roots: the caller checks the scheme.
Status vacuum_storyline_tables(const StorylineTablePaths& committed, const StorylineTablePaths& replaced,
                               std::chrono::system_clock::time_point cutoff);

// Removes the generation directories under `generations` whose name is a
// valid generation name not in `in_use` and, with a cut-off, was created
// before it (a name that shows no creation time is then kept). Returns how
// many were removed. Failures: "list Storyline physical generations",
// "remove expired Storyline generation {}".
Result<std::uint64_t> remove_expired_storyline_generations(const StorylineStore& store,
                                                           const std::set<std::string>& in_use,
                                                           std::optional<std::chrono::system_clock::time_point> cutoff);

}  // namespace corvane::tessaly
