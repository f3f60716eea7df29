// The maintenance pass of one Storyline table: back to the version the
// generation pins, then the table's indexes created and extended over the
// rows just written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/indices.h"

namespace corvane::tessaly {

// Opens the table at `location` through the object-store gate (transient
// failures retried) and checks out `version` when given. Failures carry
// "open Storyline Lance table {location}" or "open Storyline Lance table
// {location} at version {version}". Blocking.
Result<lance::Dataset> open_storyline_table_gated(std::string_view location,
                                                  std::optional<std::uint64_t> version = std::nullopt);

// Opens the table at `location` at `committed_version` and, when it has newer
// versions (left by an interrupted run), puts that version back on top with
// one restore commit, so that the next write builds on it. A failed restore
// carries "restore Storyline table {location} to committed version {version}".
// Blocking. Keeping other writers away is the caller's job.
Result<lance::Dataset> open_storyline_table_on_top(std::string_view location, std::uint64_t committed_version);

// Brings the table at `location` back to `committed_version` (one restore
// commit when newer versions exist), sends the notice "optimize indices
// {label}", ensures its indexes (`specs`, then full-text) and adds the rows no
// index covers as new index segments, merging none. Returns the version the
// table stands at afterwards: `committed_version` when nothing was committed.
// Commits made before a failure stay. The table work runs on the blocking
// pool (corvane-base/src/async/blocking_pool.h); the caller's thread stays
// free. Keeping other writers away is the caller's job.
boost::asio::awaitable<Result<std::uint64_t>> maintain_storyline_table(std::string location,
                                                                        std::span<const StorylineIndexSpec> specs,
                                                                        std::uint64_t committed_version);

}  // namespace corvane::tessaly
