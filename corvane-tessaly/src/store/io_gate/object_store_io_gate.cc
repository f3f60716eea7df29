/*
 * Limits how many remote store operations run at once and slows them down after transient
 * failures. Failures and successes adjust a shared delay and cool-down; `throttle` waits that
 * cool-down out, and `run_gated_open` combines the waiting, the permit and the retries around a
 * caller's open function. Permits, back-off state and observer each have their own mutex. Event
 * methods copy the state under its lock and emit after releasing it, so an observer runs without
 * the state lock. The free functions at the end forward to one process-wide gate.
 */
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"

#include <cstdlib>

#include <thread>
#include <utility>

#include <fmt/core.h>

#include "corvane-base/src/log.h"
#include "corvane-base/src/process_env.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"

namespace corvane::tessaly {
namespace io_gate_detail {

constexpr std::string_view kGateLogTarget = "tessaly.object_store_gate";
// Successes in a row needed for each halving of the delay.
constexpr std::uint32_t kRecoveryStreak = 4;
constexpr std::uint64_t kMaxDelayMs = 30000;
// Counts the first try, so an open is repeated at most seven times.
constexpr int kOpenAttempts = 8;

class SteadyGateClock final : public GateClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

void send_notice(const std::string& text) { report_storage_notice(text); }

// Truncates to whole milliseconds: a remainder below 1 ms becomes 0, which callers must allow for.
std::uint64_t ms_of(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string one_decimal_seconds(std::uint64_t ms) {
  return fmt::format("{:.1f}", static_cast<float>(ms) / 1000.0f);
}

}  // namespace io_gate_detail

using namespace io_gate_detail;

std::string_view io_op_kind_name(IoOpKind kind) { return kind == IoOpKind::write ? "write" : "read"; }

std::shared_ptr<GateClock> steady_gate_clock() {
  static std::shared_ptr<GateClock> clock = std::make_shared<SteadyGateClock>();
  return clock;
}

// The result is clamped to 1 or 2, so "8" gives 2. A lone "+" leaves no digits and gives 1.
std::uint64_t io_gate_permits_from_text(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 1;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n = 1844674407370955161 a next digit of 5
    // still fits the maximum exactly, while 6 is rejected.
    if (n > (UINT64_MAX - d) / 10) return 1;  // overflow is invalid
    n = n * 10 + d;
  }
  return n >= 2 ? 2 : 1;
}

bool io_gate_is_remote_location(std::string_view location) {
  const auto sep = location.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = location.substr(0, sep);
  return scheme != "file" && scheme != "file+uring" && scheme != "memory" && scheme != "shared-memory";
}

std::string gated_table_name(std::string_view location) {
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  const auto slash = location.rfind('/');
  std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (const auto dot = last.find(".lance"); dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

IoGate::IoGate(std::uint64_t permits, std::shared_ptr<GateClock> clock)
    : permits_total_(permits), clock_(std::move(clock)), permits_available_(permits) {}

// The observer runs under `observer_mutex_`, so calls to it come one at a time. The mutex is not
// recursive: an observer that emits through this gate or replaces itself would block on it. Both a
// null pointer and an empty function mean no observer.
void IoGate::emit(IoGateEvent event) {
  std::lock_guard guard(observer_mutex_);
  if (observer_ && *observer_) (*observer_)(event);
}

// The caller must hold `state_mutex_`. An unset or past cool-down gives 0, and so does one with
// less than a millisecond left.
std::uint64_t IoGate::remaining_ms_locked(std::chrono::steady_clock::time_point now) const {
  if (!state_.cooldown_until || *state_.cooldown_until <= now) return 0;
  return ms_of(*state_.cooldown_until - now);
}

void IoGate::note_op_kind(IoOpKind kind) {
  std::lock_guard guard(state_mutex_);
  state_.last_op = kind;
}

// Each call needs a matching `note_op_end`, or the in-flight count stays raised. Waits for a
// cool-down or a permit are counted this way too.
void IoGate::note_op_start(IoOpKind kind, std::string_view name, std::uint64_t value) {
  IoGateEvent event{IoGateEventKind::start, kind, value, 0, 0, std::string(name)};
  {
    std::lock_guard guard(state_mutex_);
    state_.last_op = kind;
    if (state_.in_flight != UINT32_MAX) ++state_.in_flight;
    event.delay_ms = state_.delay_ms;
    event.failures = state_.failures;
  }
  emit(std::move(event));
}

void IoGate::note_op_end(IoOpKind kind) {
  IoGateEvent event{IoGateEventKind::end, kind, 0, 0, 0, std::nullopt};
  {
    std::lock_guard guard(state_mutex_);
    // Stops at zero, since wrapping the unsigned count would report a huge number of operations.
    if (state_.in_flight != 0) --state_.in_flight;
    event.delay_ms = state_.delay_ms;
    event.failures = state_.failures;
  }
  emit(std::move(event));
}

// Reports the current delay and failure count without changing the last operation or the in-flight
// count.
void IoGate::notify(IoOpKind kind, std::string_view name, std::uint64_t value) {
  IoGateEvent event{IoGateEventKind::state, kind, value, 0, 0, std::string(name)};
  {
    std::lock_guard guard(state_mutex_);
    event.delay_ms = state_.delay_ms;
    event.failures = state_.failures;
  }
  emit(std::move(event));
}

void IoGate::throttle(IoOpKind kind) {
  std::uint64_t remaining = 0, delay = 0, failures = 0;
  {
    std::lock_guard guard(state_mutex_);
    remaining = remaining_ms_locked(clock_->now());
    delay = state_.delay_ms;
    failures = state_.failures;
  }
  // Without a cool-down the call leaves no trace: no event, notice or log entry.
  if (remaining == 0) return;
  note_op_start(kind, "throttle", remaining);
  send_notice(fmt::format("s3 {} throttle wait {}s (failures={}, delay={}ms)", io_op_kind_name(kind),
                          one_decimal_seconds(remaining), failures, delay));
  log::write(log::LogLevel::warn, kGateLogTarget, "object-store I/O gate cooling down before next remote op",
             {{"kind", io_op_kind_name(kind)}, {"wait_ms", remaining}, {"delay_ms", delay}, {"failures", failures}});
  // The deadline is fixed once, so a failure recorded by another thread during this wait does not
  // lengthen it; a later `throttle` call picks that up.
  const auto deadline = clock_->now() + std::chrono::milliseconds(remaining);
  while (true) {
    const auto now = clock_->now();
    if (now >= deadline) break;
    const std::uint64_t left = ms_of(deadline - now);
    notify(kind, "throttle", left);
    // Short slices keep the observer's countdown moving: a 600 ms wait sleeps about 250, 250 and
    // 100 ms. The minimum of 1 ms covers a remainder that `ms_of` truncated to 0, which would
    // otherwise spin.
    clock_->sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(left == 0 ? 1 : left, 250)));
  }
  note_op_end(kind);
}

void IoGate::on_transient_failure(std::string_view location, IoOpKind kind) {
  if (!io_gate_is_remote_location(location)) return;
  std::uint64_t delay = 0;
  {
    std::lock_guard guard(state_mutex_);
    state_.last_op = kind;
    if (state_.failures != UINT64_MAX) ++state_.failures;
    state_.success_streak = 0;
    // Consecutive failures give 500, 1000, 2000, 4000, 8000 and 16000 ms; the seventh would give
    // 32000 and is capped at 30000.
    state_.delay_ms = state_.delay_ms == 0 ? 500 : std::min(state_.delay_ms * 2, kMaxDelayMs);
    // The cool-down restarts from now with the new delay, replacing what was left of the previous
    // one.
    state_.cooldown_until = clock_->now() + std::chrono::milliseconds(state_.delay_ms);
    delay = state_.delay_ms;
    log::write(log::LogLevel::warn, kGateLogTarget, "object-store I/O gate backing off after transient failure",
               {{"kind", io_op_kind_name(kind)}, {"delay_ms", delay}, {"failures", state_.failures}});
    send_notice(fmt::format("s3 {} throttle backoff {}ms", io_op_kind_name(kind), delay));
  }
  notify(kind, "backoff", delay);
}

// The failure count is a running total that successes leave alone; only the delay, the streak and
// the cool-down recover.
void IoGate::on_success(std::string_view location) {
  if (!io_gate_is_remote_location(location)) return;
  IoOpKind kind;
  bool recovered = false;
  {
    std::lock_guard guard(state_mutex_);
    if (state_.success_streak != UINT32_MAX) ++state_.success_streak;
    // In the steady state the streak still grows, possibly past the threshold, but no event is
    // sent.
    if (state_.delay_ms == 0) return;
    if (state_.success_streak >= kRecoveryStreak) {
      const std::uint64_t old_delay = state_.delay_ms;
      // Halving lowers the base that the next failure doubles; a cool-down already running keeps
      // its end time.
      state_.delay_ms = old_delay / 2;
      state_.success_streak = 0;
      // Below 200 ms the delay drops straight to zero and the cool-down is cleared. From 500 ms
      // the steps are 250, 125 and 0, so full recovery takes twelve successes in a row.
      if (old_delay < 200) {
        state_.delay_ms = 0;
        state_.cooldown_until.reset();
      }
      log::write(log::LogLevel::info, kGateLogTarget, "object-store I/O gate recovered toward steady state",
                 {{"delay_ms", state_.delay_ms}});
    }
    // True only for the success that brings the delay to zero, because later ones return early
    // above.
    recovered = state_.delay_ms == 0;
    kind = state_.last_op;
  }
  notify(kind, recovered ? "recover" : "ok", 0);
}

// Waits for a running observer call to finish, so the previous observer is no longer in use by the
// gate once this returns.
IoGateObserver IoGate::set_observer(IoGateObserver observer) {
  std::lock_guard guard(observer_mutex_);
  return std::exchange(observer_, std::move(observer));
}

// The two locks are taken one after the other, never together, so the permit count and the
// remaining fields may come from slightly different moments.
IoGateSnapshot IoGate::snapshot() {
  IoGateSnapshot out;
  {
    std::lock_guard guard(permit_mutex_);
    out.permits_available = permits_available_;
  }
  out.permits_total = permits_total_;
  std::lock_guard guard(state_mutex_);
  out.backoff_ms = state_.delay_ms;
  out.failures = state_.failures;
  out.success_streak = state_.success_streak;
  out.success_streak_threshold = kRecoveryStreak;
  out.in_flight = state_.in_flight;
  out.last_op_kind = static_cast<std::uint8_t>(state_.last_op);
  out.cooldown_remaining_ms = remaining_ms_locked(clock_->now());
  return out;
}

bool IoGate::try_acquire_permit() {
  std::lock_guard guard(permit_mutex_);
  if (permits_available_ == 0) return false;
  --permits_available_;
  return true;
}

void IoGate::acquire_permit() {
  std::unique_lock guard(permit_mutex_);
  // The predicate is tested again after each wake-up, since another thread may have taken the
  // freed permit first.
  permit_cv_.wait(guard, [&] { return permits_available_ > 0; });
  --permits_available_;
}

void IoGate::release_permit() {
  {
    std::lock_guard guard(permit_mutex_);
    ++permits_available_;
  }
  // One permit was freed, so one waiter is woken, after the lock is released so that it can take
  // the mutex at once.
  permit_cv_.notify_one();
}

// Local locations skip the permit and the cool-down but share the retry loop: a transient error
// there is retried too, without changing the back-off state.
Status IoGate::run_gated_open(std::string_view location, const std::function<Status()>& open) {
  const bool remote = io_gate_is_remote_location(location);
  for (int attempt = 1;; ++attempt) {
    bool holding = false;
    if (remote) {
      note_op_kind(IoOpKind::read);
      // Waiting before asking for a permit avoids occupying one during a cool-down that is already
      // known.
      throttle(IoOpKind::read);
      // Tried without blocking first, so that an "admit" wait is announced only when no permit was
      // free at that moment.
      if (!try_acquire_permit()) {
        note_op_start(IoOpKind::read, "admit", 0);
        acquire_permit();
        note_op_end(IoOpKind::read);
      }
      holding = true;
      // Another operation may have failed while this one waited for its permit, so the cool-down
      // is checked again.
      throttle(IoOpKind::read);
    }
    // Gives the permit back when the iteration's scope ends, whether by return, by exception or
    // before the next attempt. For local locations `held` is false and nothing is released.
    struct PermitRelease {
      IoGate* gate;
      bool held;
      ~PermitRelease() {
        if (held) gate->release_permit();
      }
    } release{this, holding};
    Status status = open();
    if (status) {
      on_success(location);
      return status;
    }
    const bool transient = is_transient_store_error(status.error());
    // Recorded even on the last attempt, so that other operations slow down although this one
    // gives up.
    if (transient) on_transient_failure(location, IoOpKind::read);
    if (!transient || attempt >= kOpenAttempts) {
      return fail(std::move(status).error().context(fmt::format("open Lance dataset {}", location)));
    }
    send_notice(fmt::format("retry open {} ({}/{})", gated_table_name(location), attempt, kOpenAttempts));
    log::write(log::LogLevel::warn, kGateLogTarget,
               "transient object-store error opening Lance dataset; retrying under I/O gate",
               {{"uri", location}, {"attempt", attempt}, {"max_attempts", kOpenAttempts},
                {"error", status.error().to_string()}});
    // This pause overlaps the cool-down, which began at the failure: after a first 500 ms
    // back-off, the next attempt's `throttle` has about 400 ms left to wait.
    clock_->sleep_for(std::chrono::milliseconds(100));
  }
}

// The environment is read once, on first use; later changes to the variable have no effect. The
// gate is deliberately left allocated, so code running during static destruction can still use it.
IoGate& io_gate_state() {
  static IoGate* gate = [] {
    const auto env = get_process_env("TESSALY_OBJECT_STORE_CONCURRENCY");
    std::optional<std::string_view> value;
    // A value that is not valid UTF-8 is treated as unset and gives one permit. The view points
    // into `env`, which lives until the gate has been built.
    if (env && is_valid_utf8(*env)) value = *env;
    return new IoGate(io_gate_permits_from_text(value), steady_gate_clock());
  }();
  return *gate;
}

void io_gate_throttle(IoOpKind kind) { io_gate_state().throttle(kind); }
void io_gate_on_transient_failure(std::string_view location, IoOpKind kind) {
  io_gate_state().on_transient_failure(location, kind);
}
void io_gate_on_success(std::string_view location) { io_gate_state().on_success(location); }
void io_gate_note_op_kind(std::uint8_t kind) {
  // Any value other than 1 counts as a read.
  io_gate_state().note_op_kind(kind == 1 ? IoOpKind::write : IoOpKind::read);
}
IoGateObserver io_gate_set_observer(IoGateObserver observer) {
  return io_gate_state().set_observer(std::move(observer));
}
IoGateSnapshot io_gate_snapshot() { return io_gate_state().snapshot(); }

std::string io_gate_status_line(const IoGateSnapshot& s, std::optional<std::string_view> label) {
  // A label made only of white space is treated like no label.
  std::string_view trimmed = label ? trim_unicode_whitespace(*label) : std::string_view();
  const std::string prefix = trimmed.empty() ? std::string("aimd") : fmt::format("aimd {}", trimmed);
  const std::string permits = fmt::format("p={}/{}", s.permits_available, s.permits_total);
  const std::string streak = fmt::format("s={}/{}", s.success_streak, s.success_streak_threshold);
  if (s.cooldown_remaining_ms != 0) {
    return fmt::format("{} cd={}s d={}ms f={} {} w={} {}", prefix, one_decimal_seconds(s.cooldown_remaining_ms),
                       s.backoff_ms, s.failures, streak, s.in_flight, permits);
  }
  // A non-empty label selects the long form even when the gate is idle. The success streak and
  // permits in use do not, so an unlabelled gate can print "ok" with a streak above zero.
  if (!trimmed.empty() || s.backoff_ms != 0 || s.failures != 0 || s.in_flight != 0) {
    return fmt::format("{} d={}ms f={} {} w={} {}", prefix, s.backoff_ms, s.failures, streak, s.in_flight, permits);
  }
  return fmt::format("{} ok {} {}", prefix, streak, permits);
}

}  // namespace corvane::tessaly
