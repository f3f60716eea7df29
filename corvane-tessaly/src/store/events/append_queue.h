// The append queue: producers hand single canonical events with their
// partition to a bounded queue in front of one "tessaly-append" thread,
// which batches them (at most 256, closed after 2 ms without a new
// request), writes and publishes each partition's events once per batch,
// and answers every producer only after its events are committed to the
// event manifest. After each batch it seals segments that took enough
// appends and hands them to a maintenance thread that compacts and merges.
//
// Every function is thread safe. Producers block their own thread while
// they wait for completions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/manifest.h"

namespace corvane::tessaly {

inline constexpr std::size_t kDefaultAppendQueueCapacity = 256;

struct AppendTarget {
  std::string storage;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> root_session_id;
};

// The events root of a target: storage / agent / (root session or
// session) / events.lance, each identifier one trimmed path segment.
Result<std::string> append_target_events_root(const AppendTarget& target);

// One request's answer: set once by the worker (or failed when the worker
// drops it); waited on by the producer. Thread safe.
class AppendCompletion {
 public:
  void set(Status outcome);
  // Blocks until set; a request dropped unanswered gives `dropped_error`.
  Status wait();
  void drop(std::string_view dropped_error);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Status> outcome_;
};

struct AppendRequest {
  AppendTarget target;
  EventRecord event;
  std::shared_ptr<AppendCompletion> completion;  // null: nobody waits
};

enum class EnqueueStatus : std::uint8_t { queued, full, closed };

struct AppendWorkerParams {
  std::uint64_t seal_threshold = 8;
  std::uint64_t fragment_target_rows = 8;
  std::uint64_t hierarchy_fanout = 8;
  ObjectStoreManifestMode manifest_mode = ObjectStoreManifestMode::conditional;
};

class AppendQueue;

// Owns the worker; join() is the orderly shutdown (later calls do nothing;
// enqueues after it answer `closed`). Destroying a handle that was not
// joined joins it.
class AppendQueueHandle {
 public:
  AppendQueueHandle(AppendQueueHandle&&) noexcept = default;
  AppendQueueHandle& operator=(AppendQueueHandle&&) noexcept = default;
  ~AppendQueueHandle();

  // Offers one request without waiting.
  EnqueueStatus try_enqueue(AppendRequest request);
  // Enqueues one event per pair and waits for all completions; the first
  // failure (in request order) is returned. A full queue fails with
  // resource_exhausted, a closed one with unavailable.
  Status enqueue_and_wait(std::vector<std::pair<AppendTarget, EventRecord>> events);
  // Closes the gate, lets every accepted request finish, seals, joins the
  // maintenance work and the worker; returns the worker's result.
  Status join();

  // The events store the worker writes through (shared, thread safe).
  const std::shared_ptr<EventStore>& store() const;

 private:
  friend Result<AppendQueueHandle> spawn_append_worker(std::size_t, AppendWorkerParams);
  explicit AppendQueueHandle(std::shared_ptr<AppendQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<AppendQueue> queue_;
  bool joined_ = false;
};

Result<AppendQueueHandle> spawn_append_worker(std::size_t capacity, AppendWorkerParams params);
inline Result<AppendQueueHandle> spawn_default_append_worker(ObjectStoreManifestMode mode) {
  AppendWorkerParams params;
  params.manifest_mode = mode;
  return spawn_append_worker(kDefaultAppendQueueCapacity, params);
}

}  // namespace corvane::tessaly
