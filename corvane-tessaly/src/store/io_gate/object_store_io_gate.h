// The process-wide object-store I/O gate and the index-build gate.
//
// Heavy remote operations (opening tables, commits, compactions) pass through
// one gate that admits one or two of them at a time (permits), and that
// adapts a cool-down: each transient failure doubles the delay before the
// next remote operation (500 ms up to 30 s), every fourth success in a row
// halves it until it is back to zero. Local and in-memory locations never
// touch the gate. The gate reports what it does as log events (target
// "tessaly.object_store_gate"), as short notices to the storage notice sink
// (storage_notices.h), and as IoGateEvents to an optional observer.
//
// IoGate is also a plain class so that tests can run one with an injected
// clock; the free functions below work on the one process-wide instance,
// created on first use with the steady clock and the permit count from
// TESSALY_OBJECT_STORE_CONCURRENCY. All members are thread safe. The state
// mutex is never held while the observer runs; observers and notice sinks
// must return quickly and must not call back into the gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"

namespace corvane::tessaly {

enum class IoOpKind : std::uint8_t { read = 0, write = 1 };
// "read" or "write".
std::string_view io_op_kind_name(IoOpKind kind);

enum class IoGateEventKind : std::uint8_t { start = 0, state = 1, end = 2 };

struct IoGateEvent {
  IoGateEventKind event = IoGateEventKind::state;
  IoOpKind op = IoOpKind::read;
  std::uint64_t value = 0;  // wait in ms, 0, or the new delay, depending on `name`
  std::uint64_t delay_ms = 0;
  std::uint64_t failures = 0;
  std::optional<std::string> name;  // "throttle", "admit", "backoff", "recover", "ok"; absent for end
};

struct IoGateSnapshot {
  std::uint64_t backoff_ms = 0;
  std::uint64_t cooldown_remaining_ms = 0;
  std::uint64_t failures = 0;
  std::uint64_t permits_available = 0;
  std::uint64_t permits_total = 0;
  std::uint32_t success_streak = 0;
  std::uint32_t success_streak_threshold = 4;
  std::uint32_t in_flight = 0;
  std::uint8_t last_op_kind = 0;  // 0 read, 1 write
};

using IoGateObserver = std::shared_ptr<const std::function<void(const IoGateEvent&)>>;

// Time source of a gate: the steady clock in production, a manual clock in
// tests (whose sleep advances its own time).
class GateClock {
 public:
  virtual ~GateClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<GateClock> steady_gate_clock();

// Permit count for a value of TESSALY_OBJECT_STORE_CONCURRENCY: unset,
// invalid (anything but decimal digits with an optional leading '+'; no
// white space; overflow) or 0 gives 1; 1 gives 1; 2 or more gives 2.
std::uint64_t io_gate_permits_from_text(std::optional<std::string_view> value);

// True when the text contains "://" and its scheme is none of "file",
// "file+uring", "memory" and "shared-memory".
bool io_gate_is_remote_location(std::string_view location);

// The transient-store-error test the gate backs off on lives in
// transient_errors.h (locations never count as markers).

// The table name a retry notice shows: the last '/' segment of the location
// (trailing '/' ignored) up to its first ".lance".
std::string gated_table_name(std::string_view location);

class IoGate {
 public:
  IoGate(std::uint64_t permits, std::shared_ptr<GateClock> clock);

  // Waits out the current cool-down in slices of at most 250 ms, with a
  // start event, one "throttle" state event per slice and an end event.
  void throttle(IoOpKind kind);
  // Records a transient failure of a remote operation (no-op for others).
  void on_transient_failure(std::string_view location, IoOpKind kind);
  // Records a successful remote operation (no-op for others).
  void on_success(std::string_view location);
  void note_op_kind(IoOpKind kind);
  void note_op_start(IoOpKind kind, std::string_view name, std::uint64_t value);
  void note_op_end(IoOpKind kind);
  void notify(IoOpKind kind, std::string_view name, std::uint64_t value);
  // Installs an observer and returns the previous one (none to remove).
  IoGateObserver set_observer(IoGateObserver observer);
  IoGateSnapshot snapshot();

  // The gated open: for a remote location wait out the cool-down, take a
  // permit (announcing an "admit" wait when none is free), wait again, then
  // call `open` holding the permit. A transient failure (is_transient_store_error)
  // is recorded, announced ("retry open <table> (n/8)") and retried after a
  // 100 ms pause, up to 8 attempts; any other failure, or the eighth, is
  // returned under the context "open Lance dataset <location>".
  Status run_gated_open(std::string_view location, const std::function<Status()>& open);

 private:
  struct State {
    std::optional<std::chrono::steady_clock::time_point> cooldown_until;
    std::uint64_t delay_ms = 0;
    std::uint64_t failures = 0;
    std::uint32_t success_streak = 0;
    std::uint32_t in_flight = 0;
    IoOpKind last_op = IoOpKind::read;
  };
  void emit(IoGateEvent event);
  std::uint64_t remaining_ms_locked(std::chrono::steady_clock::time_point now) const;
  bool try_acquire_permit();
  void acquire_permit();
  void release_permit();

  const std::uint64_t permits_total_;
  std::shared_ptr<GateClock> clock_;
  std::mutex permit_mutex_;
  std::condition_variable permit_cv_;
  std::uint64_t permits_available_;
  std::mutex state_mutex_;
  State state_;
  std::mutex observer_mutex_;
  IoGateObserver observer_;
};

// The process-wide gate (created on first use; never destroyed).
IoGate& io_gate_state();
void io_gate_throttle(IoOpKind kind);
void io_gate_on_transient_failure(std::string_view location, IoOpKind kind);
void io_gate_on_success(std::string_view location);
// Records the kind of the last remote operation (0 read, 1 write).
void io_gate_note_op_kind(std::uint8_t kind);
IoGateObserver io_gate_set_observer(IoGateObserver observer);
IoGateSnapshot io_gate_snapshot();

// The one-line gate status: "aimd[ <label>] cd=1.5s d=2000ms f=3 s=0/4 w=1
// p=0/2" while cooling down, "aimd[ <label>] d=..ms f=.. s=../4 w=.. p=../.."
// when a label is given or anything is non-zero, else "aimd ok s=0/4 p=1/1".
std::string io_gate_status_line(const IoGateSnapshot& snapshot, std::optional<std::string_view> label);

}  // namespace corvane::tessaly
