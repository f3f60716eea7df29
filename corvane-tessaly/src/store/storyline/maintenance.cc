/*
 * Pins a Storyline table to its committed version and extends its indexes from there. The gated
 * open feeds the on-top open, and the handle this yields goes through index creation and then
 * optimisation. The blocking lambdas borrow the coroutine's locals by reference, which holds
 * because each is awaited before the coroutine goes on.
 */
#include "corvane-tessaly/src/store/storyline/maintenance.h"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "corvane-base/src/async/blocking_pool.h"

#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {

Result<lance::Dataset> open_storyline_table_gated(std::string_view location,
                                                  std::optional<std::uint64_t> version) {
  std::optional<lance::Dataset> opened;
  // Only the open runs under the gate; the checkout below does not. The callback can run again
  // after a transient failure, so it opens the store anew and fills `opened` only on success.
  Status status = io_gate_state().run_gated_open(location, [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto store, objstore::open_object_store(location, storage_object_store_options()));
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, lance::Dataset::open(std::move(store)));
    opened.emplace(std::move(table));
    return {};
  });
  if (!status) return fail(std::move(status).error().context(fmt::format("open Storyline Lance table {}", location)));
  // Without a version the newest is returned. With 9 newest, a request for 9 returns here and a
  // request for 7 goes on to the checkout.
  if (!version || opened->version() == *version) return std::move(*opened);
  auto checked_out = opened->checkout(*version);
  if (!checked_out) {
    return fail(std::move(checked_out)
                    .error()
                    .context(fmt::format("open Storyline Lance table {} at version {}", location, *version)));
  }
  return std::move(*checked_out);
}

Result<lance::Dataset> open_storyline_table_on_top(std::string_view location, std::uint64_t committed_version) {
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(location, committed_version));
  // This handle serves only to learn the newest version. The restore must go through the one
  // checked out at the committed version: with 5 committed and 7 newest, it puts the contents of 5
  // back above 7.
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset newest, open_storyline_table_gated(location));
  if (newest.version() == committed_version) return table;
  if (Status restored = table.restore(); !restored) {
    return fail(std::move(restored).error().context(
        fmt::format("restore Storyline table {} to committed version {}", location, committed_version)));
  }
  return table;
}

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// this coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::uint64_t>> maintain_storyline_table(std::string location,
                                                                        std::span<const StorylineIndexSpec> specs,
                                                                        std::uint64_t committed_version) {
  // Opening, restoring and optimizing are table-store work that blocks: it
  // runs on the blocking pool, never on the caller's async thread.
  std::optional<lance::Dataset> table;
  Status opened = co_await run_blocking([&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset on_top, open_storyline_table_on_top(location, committed_version));
    table.emplace(std::move(on_top));
    return {};
  });
  if (!opened) co_return fail(std::move(opened).error());
  io_gate_note_op_kind(1);
  report_storage_notice(fmt::format("optimize indices {}", gated_table_name(location)));
  // `specs` is a view, so the storage behind it must stay alive until this await has finished.
  if (Status ensured = co_await ensure_storyline_indices(*table, specs); !ensured) {
    co_return fail(std::move(ensured).error().context(fmt::format("ensure Storyline indices for {}", location)));
  }
  Status optimized = co_await run_blocking([&] {
    return table->optimize_indices({.num_indices_to_merge = 0, .fts_cell_text = storyline_fts_cell_text});
  });
  if (!optimized) {
    co_return fail(std::move(optimized).error().context(fmt::format("optimize Storyline indices for {}", location)));
  }
  // Read after both index steps, so that their commits are counted.
  co_return table->version();
}
#pragma GCC diagnostic pop

}  // namespace corvane::tessaly
