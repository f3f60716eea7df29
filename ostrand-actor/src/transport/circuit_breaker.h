// A per-target circuit breaker: after `failure_threshold` failures in a row
// requests are refused for `open_timeout`, then let through on trial until
// `success_threshold` successes in a row close it again (one failure reopens).
//
// Clones share one state. Every operation is thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrand {

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };
std::string_view circuit_state_name(CircuitState s);  // "closed", "open", "half_open"

struct CircuitBreakerConfig {
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds second_timeout = std::chrono::seconds(60);  // carried, unread
  std::uint32_t failure_threshold = 5;
  std::uint32_t success_threshold = 2;
};

class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CircuitBreaker(CircuitBreakerConfig config);
  static CircuitBreaker with_defaults() { return CircuitBreaker(CircuitBreakerConfig{}); }

  // Moves an open breaker whose timeout has passed to half-open; then
  // whether a request may pass (the state is not open).
  bool allow_request();
  void record(bool success);
  void record_success();
  void record_failure();
  void transition_to(CircuitState next);

  CircuitState state() const;
  std::uint64_t total_failures() const;
  std::uint64_t total_successes() const;
  // Test hook: the clock the breaker reads (defaults to steady_clock::now).
  void set_clock_for_testing(Clock::time_point (*now)());

 private:
  struct Shared;
  CircuitBreakerConfig config_;
  std::shared_ptr<Shared> s_;
};

}  // namespace ostrand
