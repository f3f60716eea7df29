// The committed snapshot of a Storyline root: `CURRENT` turned into table
// locations and pinned versions, and the proof that every pinned table
// opens at its version. Readers never read "latest": they read what the
// committed pointer pins. Blocking; read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

// nullopt when nothing is committed; CURRENT errors unchanged.
Result<std::optional<StorylineTablePaths>> storyline_load_committed_snapshot(const StorylineStore& store);

// Opens `location` through the gated open at `version` and drops it. Missing
// table: "Storyline generation '{}' is incomplete: cannot open {}"; still
// transient after the gate's retries: "… could not be verified: object-store
// timeout opening {} (likely gateway overload, not a missing generation)";
// missing version: "Storyline generation '{}' references missing version {}
// of {}"; else "… could not be verified: failed to open {}".
Status verify_pinned_storyline_table(std::string_view generation, std::string_view location,
                                     std::uint64_t version);

// The committed snapshot after all four pinned tables were proven (local
// roots concurrently, object stores in the order runs, steps, tool_calls,
// objects). A content store that was never written (version 0) has nothing
// to prove.
Result<std::optional<StorylineTablePaths>> storyline_open_pinned_tables(const StorylineStore& store);

// Normalises `root`, opens its handle and verifies its committed snapshot.
Result<std::pair<StorylineStore, std::optional<StorylineTablePaths>>> storyline_open_committed_tables(
    std::string_view root);

}  // namespace corvane::tessaly
