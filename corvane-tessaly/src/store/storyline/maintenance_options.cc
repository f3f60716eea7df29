/*
 * Rejects a zero compaction target and turns a retention into a cutoff time, failing where the
 * nanosecond arithmetic would overflow.
 */
#include "corvane-tessaly/src/store/storyline/maintenance_options.h"

#include <limits>

namespace corvane::tessaly {

Status check_storyline_maintenance_options(const StorylineMaintenanceOptions& options) {
  // Applies even when `compact_tables` is false.
  if (options.compaction_target_rows == 0) {
    return fail("Storyline compaction target and source budgets must be greater than zero");
  }
  return {};
}

Result<std::chrono::system_clock::time_point> storyline_vacuum_cutoff(std::chrono::system_clock::time_point now,
                                                                     StorylineVacuumRetention retention) {
  using Nanos = std::chrono::nanoseconds;
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max()) / 1'000'000'000u;
  const auto since_epoch = std::chrono::duration_cast<Nanos>(now.time_since_epoch()).count();
  Nanos::rep cutoff = 0;
  // The bound of 9,223,372,036 seconds is tested first because the multiplication after it would
  // otherwise overflow. At 10,000 s since the epoch, a retention of 3,600 gives 6,400 s; a cutoff
  // before the epoch is negative and accepted.
  if (retention.count() > kMaxSeconds ||
      __builtin_sub_overflow(since_epoch, static_cast<Nanos::rep>(retention.count()) * 1'000'000'000, &cutoff)) {
    return fail("Storyline Lance vacuum retention is too large");
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Nanos(cutoff)));
}

}  // namespace corvane::tessaly
