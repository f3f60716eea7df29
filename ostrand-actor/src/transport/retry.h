// The retry policy of calls to other nodes: failure classes by message text,
// which classes are repeated, and the jittered exponential delay.
// Pure functions; thread safe. The loop itself is retry_call.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "ostrand-actor/src/actor/error.h"

namespace ostrand {

struct RetryConfig {
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(10);
  double multiplier = 2.0;
  std::uint32_t max_retries = 3;
  bool jitter = true;
  bool respect_idempotency = true;
};

enum class RetryErrorKind : std::uint8_t { Connection, Timeout, ServerOverloaded, ServerError, ClientError, Unknown };
std::string_view retry_error_kind_name(RetryErrorKind k);

// Classifies by substrings of the lower-cased text, first match wins:
// "backing off"; connection words; timeout words; 503; 5xx; 4xx; else Unknown.
RetryErrorKind classify_error_text(std::string_view text);
RetryErrorKind retry_classify_error(const OstrandError& e);
bool should_retry(RetryErrorKind kind, bool respect_idempotency, bool idempotent);
// 0 for attempt 0; else min(initial * multiplier^(attempt-1), max) in whole
// milliseconds, times 0.5 + (sub-second ns mod 1000) / 1000 when jitter is on.
std::chrono::milliseconds retry_delay_for_attempt(const RetryConfig& config, std::uint32_t attempt);

}  // namespace ostrand
