/*
 * Moves events from many producers through a bounded queue to one worker thread, which groups them
 * by partition, appends them and reports the outcome through each request's completion. mutex_
 * guards the queue, in which an empty element is the stop marker. The gate is closed, and
 * producers in flight are waited out, before the marker is queued or the queue is cleared, so no
 * request slips in behind. A second thread, started by the worker, compacts sealed segments. One
 * partition's failure goes to its own waiters, while a failure of the whole append ends the
 * worker.
 */
#include "corvane-tessaly/src/store/events/append_queue.h"

#include <pthread.h>

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/uuid.h"
#include "corvane-tessaly/src/formats/events/event_partition.h"
#include "corvane-tessaly/src/store/events/compaction.h"
#include "corvane-tessaly/src/store/events/event_rows.h"
#include "corvane-tessaly/src/store/events/segments.h"

namespace corvane::tessaly {
namespace append_queue_detail {

constexpr std::string_view kLogTarget = "corvane_tessaly::append_queue";
constexpr std::size_t kBatchLimit = 256;
constexpr auto kBatchIdle = std::chrono::milliseconds(2);
constexpr std::size_t kMaintenanceBacklog = 64;

// Returns the trimmed value, so " a1 " and "a1" name the same directory. Separators and dot names
// are refused because they would let an identifier add path levels or climb out of the storage
// root.
Result<std::string> path_segment(std::string_view label, std::string_view value) {
  std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return fail(ErrorKind::invalid_request, fmt::format("{} must not be empty", label));
  if (trimmed.find_first_of("/\\") != std::string_view::npos)
    return fail(ErrorKind::invalid_request,
                fmt::format("{} must not contain '/' or '\\' (single path segment only)", label));
  if (trimmed == "." || trimmed == "..")
    return fail(ErrorKind::invalid_request, fmt::format("{} must not be '.' or '..'", label));
  return std::string(trimmed);
}

// Adds a '/' only where one is needed: "/data" and "/data/" both give "/data/a1" for the part
// "a1".
void join_part(std::string& path, std::string_view part) {
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += part;
}

// The answer for waiters that do not get the storage error itself; process_batch and
// terminal_failure give the full error to a single live waiter.
Error partition_waiter_error(std::string_view key) {
  return Error("partition micro-batch failed; another waiter owns the storage failure")
      .context(fmt::format("append raw event partition {}", key));
}

// The worker holds one reference, so a count above 1 means that a producer still holds the other.
// This works only while the worker moves completion pointers and does not copy them; an extra copy
// would make an abandoned request look alive.
bool receiver_alive(const std::shared_ptr<AppendCompletion>& completion) {
  return completion && completion.use_count() > 1;
}

// The bounded first-in-first-out hand-off of sealing jobs to the
// maintenance thread; offers never wait.
class MaintenanceChannel {
 public:
  enum class Offer : std::uint8_t { queued, full, closed };

  Offer offer(SealedSegmentRequest request) {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::closed;
    // A full backlog is reported and not waited for, so slow compaction cannot stall the append
    // thread here.
    if (jobs_.size() >= kMaintenanceBacklog) return Offer::full;
    jobs_.push_back(std::move(request));
    ready_.notify_one();
    return Offer::queued;
  }
  std::optional<SealedSegmentRequest> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    // Reached with no jobs only after close(), so jobs queued before the close are still handed
    // out before the receiver is told to end.
    if (jobs_.empty()) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SealedSegmentRequest> jobs_;
  bool closed_ = false;
};

}  // namespace append_queue_detail

using namespace append_queue_detail;

// Storage "/data", agent "a1", session "s2" and root session "s1" give "/data/a1/s1/events.lance",
// so sessions under one root share a partition. A root session that is present but blank is an
// error; it does not fall back to session_id.
Result<std::string> append_target_events_root(const AppendTarget& target) {
  if (trim_unicode_whitespace(target.storage).empty())
    return fail(ErrorKind::invalid_request, "storage path must not be empty");
  CORVANE_ASSIGN_OR_RETURN(std::string agent, path_segment("agent_id", target.agent_id));
  std::string session;
  if (target.root_session_id) {
    CORVANE_ASSIGN_OR_RETURN(session, path_segment("root_session_id", *target.root_session_id));
  } else {
    CORVANE_ASSIGN_OR_RETURN(session, path_segment("session_id", target.session_id));
  }
  std::string root = target.storage;
  join_part(root, agent);
  join_part(root, session);
  join_part(root, "events.lance");
  return root;
}

void AppendCompletion::set(Status outcome) {
  std::lock_guard lock(mutex_);
  // The first outcome wins and later ones are ignored, so a waiter cannot see its answer change.
  if (outcome_) return;
  outcome_ = std::move(outcome);
  ready_.notify_all();
}

void AppendCompletion::drop(std::string_view dropped_error) { set(fail(std::string(dropped_error))); }

Status AppendCompletion::wait() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return outcome_.has_value(); });
  // Returns a copy and leaves the outcome in place, so waiting again gives the same answer. There
  // is no timeout: an accepted request must be answered, or its producer blocks for good.
  return *outcome_;
}

class AppendQueue {
 public:
  AppendQueue(std::size_t capacity, AppendWorkerParams params)
      : capacity_(capacity), params_(params), store_(std::make_shared<EventStore>(params.manifest_mode)) {}

  EnqueueStatus try_enqueue(AppendRequest request) {
    if (!accepting_.load()) return EnqueueStatus::closed;
    // The producer counts itself in before looking at the gate again. Either it then sees the gate
    // closed, or close_gate sees the count and waits until the push is done. With the first check
    // alone, a request could land behind the stop marker and stay unanswered.
    in_flight_.fetch_add(1);
    EnqueueStatus status = EnqueueStatus::closed;
    if (accepting_.load()) {
      std::lock_guard lock(mutex_);
      if (worker_gone_) {
        status = EnqueueStatus::closed;
      } else if (queue_.size() >= capacity_) {
        status = EnqueueStatus::full;
      } else {
        queue_.push_back(std::move(request));
        nonempty_.notify_one();
        status = EnqueueStatus::queued;
      }
    }
    in_flight_.fetch_sub(1);
    return status;
  }

  // Shuts down in order: close the gate, queue the stop marker behind the accepted requests, then
  // wait for the thread. The marker takes a normal place in the bounded queue, so this may first
  // wait for room; a worker that has already ended also wakes it.
  Status join() {
    close_gate();
    Status sent;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return worker_gone_ || queue_.size() < capacity_; });
      if (worker_gone_) {
        sent = fail(Error("Tessaly append worker is gone").context("finish raw event append worker"));
      } else {
        queue_.push_back(std::nullopt);
        nonempty_.notify_one();
      }
    }
    if (!worker_.joinable()) return sent;
    worker_.join();
    // The worker's own error says why it stopped, so it is preferred to the message that it is
    // gone.
    if (!result_) return result_;
    return sent;
  }

  void start() {
    worker_ = std::thread([this] {
      // Linux limits a thread name to 15 characters and the terminating NUL; this one has 14.
      pthread_setname_np(pthread_self(), "tessaly-append");
      // Written without the mutex, because join() reads it only after joining the thread.
      result_ = run();
      std::lock_guard lock(mutex_);
      worker_gone_ = true;
      room_.notify_all();
    });
  }

  const std::shared_ptr<EventStore>& store() const { return store_; }

 private:
  void close_gate() {
    // Must not be called with mutex_ held: a counted producer may be waiting for that mutex, and
    // the loop would then never end. The wait is short, as a producer does no blocking work beyond
    // taking the mutex.
    accepting_.store(false);
    while (in_flight_.load() != 0) std::this_thread::yield();
  }

  // The next element: a request, the stop marker (nullopt inside), or
  // nothing when `deadline` passed first.
  std::optional<std::optional<AppendRequest>> pop(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
      // The predicate is checked once more at the deadline, so an element that arrives just in
      // time is still taken.
      if (!nonempty_.wait_until(lock, *deadline, [&] { return !queue_.empty(); })) return std::nullopt;
    } else {
      nonempty_.wait(lock, [&] { return !queue_.empty(); });
    }
    auto element = std::move(queue_.front());
    queue_.pop_front();
    // Only join() waits on room_; producers get `full` at once and do not wait.
    room_.notify_one();
    return element;
  }

  // A job that cannot be queued is dropped with a warning; the batch's events have already been
  // answered by then.
  void offer_seal_jobs(MaintenanceChannel& channel, std::vector<SealedSegmentRequest> jobs) {
    for (auto& job : jobs) {
      switch (channel.offer(std::move(job))) {
        case MaintenanceChannel::Offer::queued:
          break;
        case MaintenanceChannel::Offer::full:
          log::warn(kLogTarget, "raw-event maintenance backlog is full; explicit maintenance will recover layout");
          break;
        case MaintenanceChannel::Offer::closed:
          log::warn(kLogTarget, "raw-event maintenance worker stopped unexpectedly");
          break;
      }
    }
  }

  // Body of the worker thread. It returns success after the stop marker and an error only when
  // process_batch reports a terminal failure.
  Status run() {
    AppendContext context;
    context.store = store_;
    context.writer_id = "auto-" + new_uuid_v4_string();
    MaintenanceChannel channel;
    SegmentMaintenanceParams maintenance{params_.fragment_target_rows, params_.hierarchy_fanout};
    // The thread uses this function's locals by reference, so it has to be joined before run()
    // returns.
    std::thread maintainer([&] {
      while (auto job = channel.receive()) {
        auto done = compact_sealed_segment(*store_, *job, maintenance);
        // A failed compaction is only logged; it neither stops the worker nor changes its result.
        if (!done) log::warn(kLogTarget, "background raw-event compaction failed: {}", done.error().to_string());
      }
    });
    bool stop = false;
    Status outcome;
    while (!stop) {
      auto first = pop(std::nullopt);
      // Without a deadline pop() returns only with an element, so in practice the loop ends here
      // on the stop marker.
      if (!first || !*first) break;
      std::vector<AppendRequest> batch;
      batch.reserve(kBatchLimit);
      batch.push_back(std::move(**first));
      while (batch.size() < kBatchLimit) {
        // The deadline restarts with each request. Requests arriving 1 ms apart therefore keep the
        // batch open until it holds 256, while a lone request waits about 2 ms.
        auto next = pop(std::chrono::steady_clock::now() + kBatchIdle);
        if (!next) break;
        if (!*next) {
          // The requests gathered before the marker are still processed; the outer loop ends after
          // this batch.
          stop = true;
          break;
        }
        batch.push_back(std::move(**next));
      }
      outcome = process_batch(std::move(batch), context, channel);
      if (!outcome) break;
    }
    if (outcome) {
      // The last pass uses a threshold of 2 in place of seal_threshold (8 by default), so segments
      // with fewer appends are handed over too. It is skipped after a terminal failure.
      if (auto jobs = seal_fragmented_segments(context.writers, 2)) offer_seal_jobs(channel, std::move(*jobs));
    }
    // Closing must come before joining, or the maintenance thread would wait for jobs forever. The
    // join also waits for the jobs still queued, so shutdown can take as long as their compaction.
    channel.close();
    maintainer.join();
    return outcome;
  }

  // Answers the whole batch. Refused events and failed partitions still return success, so the
  // worker goes on; only a failure of the append call as a whole returns an error.
  Status process_batch(std::vector<AppendRequest> batch, AppendContext& context, MaintenanceChannel& channel) {
    std::map<std::string, std::vector<std::shared_ptr<AppendCompletion>>> waiters;
    std::vector<AppendItem> items;
    items.reserve(batch.size());
    for (auto& request : batch) {
      auto root = append_target_events_root(request.target);
      Result<EventRecord> event = root ? normalize_event_for_partition(
                                             std::move(request.event),
                                             EventPartition{request.target.storage, request.target.agent_id,
                                                            request.target.session_id, request.target.root_session_id})
                                       : Result<EventRecord>(std::unexpected(root.error()));
      // A number the row cannot hold would fail the whole partition when it
      // is encoded; refused here it fails only its own request.
      if (event) {
        if (auto fits = check_event_row_range(*event); !fits) event = std::unexpected(std::move(fits.error()));
      }
      if (!event) {
        // A refused event is answered on its own and left out of the batch. With nobody waiting,
        // the log is the only place the error shows.
        if (receiver_alive(request.completion)) {
          request.completion->set(std::unexpected(event.error()));
        } else {
          log::warn(kLogTarget, "non-durable raw-event append path failed: {}", event.error().to_string());
        }
        continue;
      }
      // The entry is made even when the request has no completion, so a partition without waiters
      // is still checked below and its failure logged.
      auto& list = waiters[*root];
      if (request.completion) list.push_back(std::move(request.completion));
      items.push_back(AppendItem{*root, std::string(trim_unicode_whitespace(request.target.agent_id)),
                                 std::string(trim_unicode_whitespace(request.target.session_id)),
                                 std::move(*event)});
    }
    if (items.empty()) return {};
    auto outcomes = append_event_partitions(std::move(items), context);
    if (!outcomes) return terminal_failure(std::move(outcomes.error()).context("append event batch to Tessaly"), waiters);
    for (auto& [key, senders] : waiters) {
      std::optional<Error> failure;
      auto it = outcomes->find(key);
      // A partition missing from the result counts as failed, so its producers are not told that
      // their events were committed.
      if (it == outcomes->end()) {
        failure = Error("Tessaly append returned no partition outcome")
                      .context(fmt::format("append raw event partition {}", key));
      } else if (!it->second) {
        failure = Error(it->second.error()).context("append raw event partition");
      }
      if (!failure) {
        for (auto& s : senders) s->set({});
        continue;
      }
      bool delivered = false;
      for (auto& s : senders) {
        // With waiters A (gone), B and C, B gets the full error, while A and C get the short one
        // that points to another waiter.
        if (!delivered && receiver_alive(s)) {
          s->set(std::unexpected(*failure));
          delivered = true;
        } else {
          s->set(std::unexpected(partition_waiter_error(key)));
        }
      }
      if (!delivered)
        log::warn(kLogTarget, "non-durable raw-event append failed for {}: {}", key, failure->to_string());
    }
    // Sealing comes after the answers, so producers do not wait for it, and its failure cannot
    // undo an answer already given.
    auto jobs = seal_fragmented_segments(context.writers, params_.seal_threshold);
    if (!jobs) {
      log::warn(kLogTarget, "background raw-event segment sealing failed: {}", jobs.error().to_string());
    } else {
      offer_seal_jobs(channel, std::move(*jobs));
    }
    return {};
  }

  Status terminal_failure(Error error,
                          std::map<std::string, std::vector<std::shared_ptr<AppendCompletion>>>& waiters) {
    // Closing the gate first means that nothing can enter the queue after it is cleared below,
    // where it would find no worker to answer it.
    close_gate();
    {
      std::lock_guard lock(mutex_);
      for (auto& element : queue_) {
        // An element may be the stop marker, and a request may have no completion. Clearing the
        // marker too is harmless, since join() waits for the thread itself and not for the marker.
        if (element && element->completion)
          element->completion->set(fail("Tessaly append worker stopped before acknowledging the event"));
      }
      queue_.clear();
      room_.notify_all();
    }
    std::optional<std::string> first_key;
    bool delivered = false;
    for (auto& [key, senders] : waiters) {
      // Keys are visited in sorted order, so this is the lowest partition key that has a waiter,
      // not the first one to arrive.
      if (!senders.empty() && !first_key) first_key = key;
      for (auto& s : senders) {
        if (!delivered && receiver_alive(s)) {
          s->set(std::unexpected(error));
          delivered = true;
        } else {
          s->set(std::unexpected(partition_waiter_error(key)));
        }
      }
    }
    // If no live producer took the storage error, it becomes the worker's result and join()
    // reports it. Otherwise join() gets the general message below, so the full error is given out
    // once.
    if (!delivered) return std::unexpected(std::move(error));
    Error stopped("Tessaly append worker stopped after a terminal storage failure");
    if (first_key) stopped.context(fmt::format("append raw event partition {}", *first_key));
    return std::unexpected(std::move(stopped));
  }

  std::size_t capacity_;
  AppendWorkerParams params_;
  std::shared_ptr<EventStore> store_;
  std::atomic<bool> accepting_{true};
  std::atomic<std::uint64_t> in_flight_{0};
  std::mutex mutex_;
  std::condition_variable nonempty_;
  std::condition_variable room_;
  std::deque<std::optional<AppendRequest>> queue_;
  bool worker_gone_ = false;
  std::thread worker_;
  Status result_;
};

AppendQueueHandle::~AppendQueueHandle() {
  // A moved-from handle has no queue and is skipped. The worker's result is lost here, so call
  // join() to see it.
  if (queue_ && !joined_) (void)queue_->join();
}

EnqueueStatus AppendQueueHandle::try_enqueue(AppendRequest request) { return queue_->try_enqueue(std::move(request)); }

Status AppendQueueHandle::enqueue_and_wait(std::vector<std::pair<AppendTarget, EventRecord>> events) {
  std::vector<std::shared_ptr<AppendCompletion>> completions;
  completions.reserve(events.size());
  std::optional<Error> refused;
  for (auto& [target, event] : events) {
    auto completion = std::make_shared<AppendCompletion>();
    EnqueueStatus status = queue_->try_enqueue(AppendRequest{std::move(target), std::move(event), completion});
    if (status == EnqueueStatus::full) {
      refused = Error(ErrorKind::resource_exhausted, "Tessaly append queue is full");
      // Stops offering, but the requests already accepted are still waited for. If the third of
      // three events is refused, the first two may be committed although the call returns an
      // error.
      break;
    }
    if (status == EnqueueStatus::closed) {
      refused = Error(ErrorKind::unavailable, "Tessaly append queue is closed");
      break;
    }
    completions.push_back(std::move(completion));
  }
  std::optional<Error> first_failure;
  for (auto& completion : completions) {
    auto outcome = completion->wait();
    if (!outcome && !first_failure) first_failure = std::move(outcome.error());
  }
  // A failed append is reported ahead of a refusal.
  if (first_failure) return std::unexpected(std::move(*first_failure));
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

Status AppendQueueHandle::join() {
  if (!queue_ || joined_) return {};
  // Set before the join, so the destructor does not queue a second stop marker.
  joined_ = true;
  return queue_->join();
}

const std::shared_ptr<EventStore>& AppendQueueHandle::store() const { return queue_->store(); }

Result<AppendQueueHandle> spawn_append_worker(std::size_t capacity, AppendWorkerParams params) {
  if (capacity == 0) return fail(ErrorKind::invalid_request, "Tessaly append queue capacity must be greater than zero");
  auto queue = std::make_shared<AppendQueue>(capacity, params);
  // std::thread throws std::system_error when no thread can be started; it is turned into an error
  // result here.
  try {
    queue->start();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("spawn Tessaly append worker"));
  }
  return AppendQueueHandle(std::move(queue));
}

}  // namespace corvane::tessaly
