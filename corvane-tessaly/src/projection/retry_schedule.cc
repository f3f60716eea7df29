/*
 * Passes status records between threads through a mutex-guarded queue, and does the arithmetic
 * that turns a failure count into a delay, a due instant and a millisecond figure. Recording a
 * failure feeds the attempt count to projection_retry_delay and the result to
 * projection_instant_after; projection_retry_ms converts the same delay for the record that
 * try_send queues.
 */
#include "corvane-tessaly/src/projection/retry_schedule.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace corvane::tessaly {

bool ProjectionStatusChannel::try_send(ProjectionStatusRecord record) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= capacity_) return false;
    records_.push_back(std::move(record));
  }
  ready_.notify_one();
  return true;
}

std::optional<ProjectionStatusRecord> ProjectionStatusChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !records_.empty(); });
  // Testing the queue rather than closed_ lets records queued before close() still be drained.
  // After close() an empty queue ends the wait at once.
  if (records_.empty()) return std::nullopt;
  ProjectionStatusRecord record = std::move(records_.front());
  records_.pop_front();
  return record;
}

void ProjectionStatusChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

ProjectionDuration projection_retry_delay(ProjectionDuration base, ProjectionDuration max, std::uint32_t attempts) {
  const std::uint32_t n = attempts == 0 ? 0 : attempts - 1;
  const int exponent = static_cast<int>(std::min<std::uint32_t>(n, 20));
  const auto factor = static_cast<ProjectionDuration::rep>(1) << exponent;
  ProjectionDuration delay = ProjectionDuration::max();
  // Dividing the maximum first keeps the multiplication from overflowing. With a 1 s base,
  // attempts 7 gives factor 64 and 64 s, which a 60 s max cuts to 60 s.
  if (base.count() <= ProjectionDuration::max().count() / factor) delay = base * factor;
  return std::min(delay, max);
}

ProjectionInstant projection_instant_after(ProjectionInstant now, ProjectionDuration delay) {
  const auto since = now.time_since_epoch();
  if (delay.count() > 0 &&
      since.count() > std::chrono::duration_cast<ProjectionClock::duration>(ProjectionClock::duration::max() - delay).count()) {
    std::fputs("overflow when adding duration to instant\n", stderr);
    std::abort();
  }
  return now + std::chrono::duration_cast<ProjectionClock::duration>(delay);
}

std::uint64_t projection_retry_ms(ProjectionDuration delay) {
  if (delay.count() <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  const auto sub_ms = static_cast<std::uint64_t>((delay - std::chrono::seconds(seconds)).count() / 1'000'000);
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - sub_ms) / 1000) return std::numeric_limits<std::uint64_t>::max();
  return seconds * 1000 + sub_ms;
}

}  // namespace corvane::tessaly
