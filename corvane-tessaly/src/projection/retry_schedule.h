// The schedule the projection supervisor keeps between passes: capped
// exponential retry delays per failing key, the due test, failure
// recording, and status reports offered to a bounded channel that never
// blocks the supervisor.
//
// The schedule belongs to one supervisor thread; only the status channel is
// shared (thread safe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tessaly {

using ProjectionClock = std::chrono::steady_clock;
using ProjectionInstant = ProjectionClock::time_point;
using ProjectionDuration = std::chrono::nanoseconds;

struct ProjectionStatusRecord {
  std::string name;    // "catalog" for catalog reloads
  std::string detail;  // empty for catalog reloads
  std::string_view state;
  std::uint64_t retry_ms = 0;

  bool operator==(const ProjectionStatusRecord&) const = default;
};

inline constexpr std::size_t kProjectionStatusCapacity = 256;

// A bounded multi-producer channel of status records. try_send never waits;
// a full or closed channel drops the record.
class ProjectionStatusChannel {
 public:
  explicit ProjectionStatusChannel(std::size_t capacity = kProjectionStatusCapacity) : capacity_(capacity) {}
  bool try_send(ProjectionStatusRecord record);
  // The next record, waiting at most `timeout`; nullopt on timeout or when
  // closed and drained.
  std::optional<ProjectionStatusRecord> receive_for(std::chrono::milliseconds timeout);
  void close();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ProjectionStatusRecord> records_;
  bool closed_ = false;
};

struct RetryEntry {
  ProjectionInstant due;
  std::uint32_t attempts = 1;
};

// The revision a key was last seen at: fact version, fact rows, layout revision.
struct ProjectionKeyMarker {
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  std::uint64_t layout_revision = 0;
  bool operator==(const ProjectionKeyMarker&) const = default;
};

template <class Config>
struct ProjectionSchedule {
  Config config;
  std::optional<std::vector<std::string>> catalog;  // the last catalog built: its source keys
  std::uint64_t max_concurrent_jobs = 16;
  ProjectionDuration retry_base = std::chrono::seconds(1);
  ProjectionDuration retry_max = std::chrono::seconds(60);
  ProjectionDuration split_idle{0};
  std::optional<std::string> catalog_source;
  std::optional<RetryEntry> catalog_retry;
  std::shared_ptr<ProjectionStatusChannel> status_sender;
  std::map<std::string, RetryEntry> retry_entries;
  std::map<std::string, ProjectionKeyMarker> key_markers;
  std::map<std::string, ProjectionInstant> key_changed_at;
  bool catalog_dirty = false;
};

template <class Config>
ProjectionSchedule<Config> projection_schedule_new(Config config, std::optional<std::string> catalog_source,
                                                   ProjectionDuration split_idle,
                                                   std::shared_ptr<ProjectionStatusChannel> status_sender) {
  ProjectionSchedule<Config> schedule;
  schedule.config = std::move(config);
  schedule.split_idle = split_idle;
  schedule.catalog_source = std::move(catalog_source);
  schedule.status_sender = std::move(status_sender);
  return schedule;
}

// retry_base × 2^min(attempts − 1, 20) (attempts 0 counts as 1), at most
// retry_max; a product past the duration range counts as the largest.
ProjectionDuration projection_retry_delay(ProjectionDuration base, ProjectionDuration max, std::uint32_t attempts);
// now + delay; aborts the process on an instant overflow (impossible with
// the 60 s ceiling and a real clock reading).
ProjectionInstant projection_instant_after(ProjectionInstant now, ProjectionDuration delay);
// retry_ms: seconds × 1000 + nanoseconds / 1e6, saturating.
std::uint64_t projection_retry_ms(ProjectionDuration delay);

template <class Config>
ProjectionDuration projection_retry_delay(const ProjectionSchedule<Config>& schedule, std::uint32_t attempts) {
  return projection_retry_delay(schedule.retry_base, schedule.retry_max, attempts);
}

template <class Config>
bool projection_retry_due(const ProjectionSchedule<Config>& schedule, std::string_view key, ProjectionInstant now) {
  auto it = schedule.retry_entries.find(std::string(key));
  return it == schedule.retry_entries.end() || now >= it->second.due;
}

template <class Config>
ProjectionDuration projection_record_failure(ProjectionSchedule<Config>& schedule, std::string key,
                                             ProjectionInstant now) {
  auto it = schedule.retry_entries.find(key);
  std::uint32_t attempts = 1;
  if (it != schedule.retry_entries.end()) {
    attempts = it->second.attempts == UINT32_MAX ? UINT32_MAX : it->second.attempts + 1;
  }
  const ProjectionDuration delay = projection_retry_delay(schedule, attempts);
  schedule.retry_entries[std::move(key)] = RetryEntry{projection_instant_after(now, delay), attempts};
  return delay;
}

template <class Config>
void projection_report_status(const ProjectionSchedule<Config>& schedule, std::string_view name,
                              std::string_view detail, std::string_view state, ProjectionDuration delay) {
  if (!schedule.status_sender) return;
  schedule.status_sender->try_send(
      ProjectionStatusRecord{std::string(name), std::string(detail), state, projection_retry_ms(delay)});
}

template <class Config>
void projection_schedule_set_catalog_source(ProjectionSchedule<Config>& schedule,
                                            std::optional<std::string> catalog_source) {
  schedule.catalog_source = std::move(catalog_source);
  schedule.catalog_dirty = false;
  schedule.catalog_retry.reset();
}

}  // namespace corvane::tessaly
