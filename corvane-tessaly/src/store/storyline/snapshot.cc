/*
 * Reads the committed pointer of a store, turns it into table paths with pinned versions, and
 * proves that those tables open before handing the paths out. Each later function builds on the
 * one before: load, verify one table, verify the whole set, and finally open the handle from a
 * root string as well. A root with no commit is a success holding an empty optional, so callers
 * must test both the result and the optional. The datasets opened for the proof are dropped; just
 * paths and versions are returned.
 */
#include "corvane-tessaly/src/store/storyline/snapshot.h"

#include <array>
#include <thread>

#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/generation_tables.h"
#include "corvane-tessaly/src/store/storyline/table_join.h"

namespace corvane::tessaly {

Result<std::optional<StorylineTablePaths>> storyline_load_committed_snapshot(const StorylineStore& store) {
  CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead read, read_storyline_current(store));
  if (!read.control.committed) return std::optional<StorylineTablePaths>();
  return std::optional<StorylineTablePaths>(storyline_paths_for_pointer(store.root_uri, *read.control.committed));
}

Status verify_pinned_storyline_table(std::string_view generation, std::string_view location,
                                     std::uint64_t version) {
  // Declared outside the lambda so that the dataset outlives the gated call; emplace replaces the
  // earlier one if the gate runs the lambda again.
  std::optional<lance::Dataset> opened;
  Status status = tessaly::io_gate_state().run_gated_open(location, [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, lance::Dataset::open(location));
    opened.emplace(std::move(table));
    return {};
  });
  if (!status) {
    Error error = std::move(status).error();
    std::string message;
    // The error class picks the message: a table that is not there means an incomplete generation,
    // while a timeout says nothing about whether it exists.
    if (is_not_found_store_error(error)) {
      message = fmt::format("Storyline generation '{}' is incomplete: cannot open {}", generation, location);
    } else if (is_transient_store_error(error)) {
      message = fmt::format(
          "Storyline generation '{}' could not be verified: object-store timeout opening {} (likely gateway "
          "overload, not a missing generation)",
          generation, location);
    } else {
      message = fmt::format("Storyline generation '{}' could not be verified: failed to open {}", generation,
                            location);
    }
    return fail(std::move(error).context(std::move(message)));
  }
  // A plain open may already land on the pinned version, for example 7 when 7 is pinned, and then
  // no checkout is needed.
  if (opened->version() == version) return {};
  auto checked_out = opened->checkout(version);
  if (!checked_out) {
    return fail(std::move(checked_out).error().context(fmt::format(
        "Storyline generation '{}' references missing version {} of {}", generation, version, location)));
  }
  return {};
}

Result<std::optional<StorylineTablePaths>> storyline_open_pinned_tables(const StorylineStore& store) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> snapshot, storyline_load_committed_snapshot(store));
  if (!snapshot) return snapshot;
  const StorylineTablePaths& s = *snapshot;
  // Holds pointers into the snapshot, so the snapshot must not be moved or reset until the proofs
  // have ended.
  const std::array<std::pair<const std::string*, std::uint64_t>, 4> tables = {
      {{&s.runs_uri, s.runs_version},
       {&s.steps_uri, s.steps_version},
       {&s.tool_calls_uri, s.tool_calls_version},
       {&s.objects_uri, s.objects_version}}};
  const StorylineWriteOrder order = storyline_write_order(store.root_uri);
  const auto prove = [&](std::size_t i) -> Status {
    // Index 3 is the objects table. Version 0 skips the proof for it alone; the other three tables
    // are opened whatever their version is.
    if (i == 3 && tables[i].second == 0) return {};
    return verify_pinned_storyline_table(s.generation, *tables[i].first, tables[i].second);
  };
  if (order == StorylineWriteOrder::sequential) {
    for (std::size_t i = 0; i < 4; ++i) CORVANE_TRY(prove(i));
    return snapshot;
  }
  const auto prove_op = [&](std::size_t i) -> StorylineJoinOperation<bool> {
    // The index is copied, but prove is captured by reference, so an operation must not outlive
    // this call. The bool merely gives the join a value to carry and is discarded.
    return [&prove, i](const std::atomic<bool>&) -> Result<bool> {
      CORVANE_TRY(prove(i));
      return true;
    };
  };
  CORVANE_TRY((join_storyline_operations<bool, 4>({prove_op(0), prove_op(1), prove_op(2), prove_op(3)})));
  return snapshot;
}

Result<std::pair<StorylineStore, std::optional<StorylineTablePaths>>> storyline_open_committed_tables(
    std::string_view root) {
  CORVANE_ASSIGN_OR_RETURN(StorylineStore store, open_storyline_store(root));
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> snapshot, storyline_open_pinned_tables(store));
  return std::make_pair(std::move(store), std::move(snapshot));
}

}  // namespace corvane::tessaly
