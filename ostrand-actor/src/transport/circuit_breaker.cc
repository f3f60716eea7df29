/*
 * Decides from the recorded outcomes of earlier requests whether a new one may go out. A caller
 * asks allow_request first and reports the outcome through record. Failures in a row open the
 * circuit, and successes in the half-open state close it again. No timer runs: an open circuit
 * turns half-open inside allow_request, once open_timeout has passed.
 */
#include "ostrand-actor/src/transport/circuit_breaker.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "corvane-base/src/log.h"

namespace ostrand {
namespace {
constexpr std::string_view kBreakerTarget = "ostrand_actor::circuit_breaker";
}

// transition_to takes change_mu while holding state_mu, so code that holds change_mu must not ask
// for state_mu, or the two could deadlock.
struct CircuitBreaker::Shared {
  mutable std::shared_mutex state_mu;
  CircuitState state = CircuitState::Closed;
  std::atomic<std::uint32_t> consecutive_failures{0};
  std::atomic<std::uint32_t> consecutive_successes{0};
  std::atomic<std::uint64_t> total_failures{0};
  std::atomic<std::uint64_t> total_successes{0};
  std::shared_mutex failure_mu;
  std::optional<Clock::time_point> last_failure_time;
  std::shared_mutex change_mu;
  Clock::time_point last_state_change;
  std::atomic<Clock::time_point (*)()> now{&Clock::now};
};

std::string_view circuit_state_name(CircuitState s) {
  switch (s) {
    case CircuitState::Closed: return "closed";
    case CircuitState::Open: return "open";
    case CircuitState::HalfOpen: return "half_open";
  }
  return "";
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config)
    : config_(config), s_(std::make_shared<Shared>()) {
  s_->last_state_change = s_->now.load()();
}

void CircuitBreaker::set_clock_for_testing(Clock::time_point (*now)()) { s_->now = now; }

CircuitState CircuitBreaker::state() const {
  std::shared_lock lock(s_->state_mu);
  return s_->state;
}
std::uint64_t CircuitBreaker::total_failures() const { return s_->total_failures; }
std::uint64_t CircuitBreaker::total_successes() const { return s_->total_successes; }

bool CircuitBreaker::allow_request() {
  if (state() == CircuitState::Open) {
    Clock::time_point changed;
    {
      std::shared_lock lock(s_->change_mu);
      changed = s_->last_state_change;
    }
    if (s_->now.load()() - changed >= config_.open_timeout) transition_to(CircuitState::HalfOpen);
  }
  // The state is read again because the step above may have changed it. Half-open admits every
  // caller, not a single probe.
  return state() != CircuitState::Open;
}

void CircuitBreaker::record(bool success) { success ? record_success() : record_failure(); }

void CircuitBreaker::record_failure() {
  s_->total_failures++;
  s_->consecutive_successes = 0;
  std::uint32_t n = ++s_->consecutive_failures;
  {
    std::unique_lock lock(s_->failure_mu);
    s_->last_failure_time = s_->now.load()();
  }
  switch (state()) {
    case CircuitState::Closed:
      // With a failure_threshold of 3, the third failure in a row opens the circuit; a success in
      // between sets the count back to 0.
      if (n >= config_.failure_threshold) transition_to(CircuitState::Open);
      break;
    case CircuitState::HalfOpen: transition_to(CircuitState::Open); break;
    // last_state_change is left alone, so failures while open do not prolong the wait.
    case CircuitState::Open: break;
  }
}

void CircuitBreaker::record_success() {
  s_->total_successes++;
  s_->consecutive_failures = 0;
  std::uint32_t n = ++s_->consecutive_successes;
  switch (state()) {
    case CircuitState::Closed: break;
    case CircuitState::HalfOpen:
      // transition_to cleared the count on entering half-open, so earlier successes do not help to
      // close the circuit.
      if (n >= config_.success_threshold) transition_to(CircuitState::Closed);
      break;
    case CircuitState::Open:
      corvane::log::warn(kBreakerTarget, "Success recorded while circuit is open");
      break;
  }
}

// Callers must not hold state_mu, which is not recursive.
void CircuitBreaker::transition_to(CircuitState next) {
  std::unique_lock lock(s_->state_mu);
  CircuitState old = s_->state;
  // When threads race to the same state, the later one leaves here without restarting the timeout
  // or clearing the counters.
  if (old == next) return;
  s_->state = next;
  {
    std::unique_lock c(s_->change_mu);
    s_->last_state_change = s_->now.load()();
  }
  if (next != CircuitState::Open) s_->consecutive_failures = 0;
  s_->consecutive_successes = 0;
  corvane::log::info(kBreakerTarget, "Circuit breaker state transition: {} -> {}", circuit_state_name(old),
                     circuit_state_name(next));
}

}  // namespace ostrand
