/*
 * Sorts a failed call's error text into a kind, decides whether that kind may be repeated and
 * works out how long to wait first; the functions share no state.
 */
#include "ostrand-actor/src/transport/retry.h"

#include <cmath>
#include <limits>
#include <string>

namespace ostrand {

std::string_view retry_error_kind_name(RetryErrorKind k) {
  // Indexed by the enum's value, so the order must match RetryErrorKind.
  static constexpr std::string_view n[] = {"Connection", "Timeout", "ServerOverloaded", "ServerError", "ClientError", "Unknown"};
  return n[static_cast<int>(k)];
}

RetryErrorKind classify_error_text(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (t.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // The order of the tests decides mixed texts: "504 gateway timeout" is a Timeout, because that
  // test comes before the one for 504, and "connection timed out" is a Connection.
  if (has({"backing off"})) return RetryErrorKind::Unknown;
  if (has({"connection", "connect", "refused", "reset"})) return RetryErrorKind::Connection;
  if (has({"timeout", "timed out"})) return RetryErrorKind::Timeout;
  if (has({"503", "service unavailable"})) return RetryErrorKind::ServerOverloaded;
  if (has({"500", "502", "504", "internal server error", "bad gateway", "gateway timeout"}))
    return RetryErrorKind::ServerError;
  if (has({"400", "401", "403", "404", "bad request", "unauthorized", "forbidden", "not found"}))
    return RetryErrorKind::ClientError;
  return RetryErrorKind::Unknown;
}

RetryErrorKind retry_classify_error(const OstrandError& e) { return classify_error_text(e.to_string()); }

bool should_retry(RetryErrorKind kind, bool respect_idempotency, bool idempotent) {
  switch (kind) {
    case RetryErrorKind::Connection:
    case RetryErrorKind::ServerOverloaded: return true;
    case RetryErrorKind::Timeout:
    // The request may already have taken effect, so it is repeated only if it is idempotent or
    // that check is off.
    case RetryErrorKind::ServerError: return !respect_idempotency || idempotent;
    default: return false;
  }
}

std::chrono::milliseconds retry_delay_for_attempt(const RetryConfig& c, std::uint32_t attempt) {
  if (attempt == 0) return std::chrono::milliseconds(0);
  auto whole_ms = [](std::chrono::nanoseconds d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // With the defaults, attempt 1 waits 100 ms and attempt 3 waits 400; attempt 8 would give 12800
  // and is cut to 10000.
  double delay = whole_ms(c.initial_delay) * std::pow(c.multiplier, static_cast<int>(attempt - 1));
  double cap = whole_ms(c.max_delay);
  if (std::isnan(delay)) delay = cap;
  else if (!std::isnan(cap)) delay = std::min(delay, cap);
  if (c.jitter) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    double factor = 0.5;
    if (since.count() >= 0) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
      // Ranges from 0.5 to 1.499. It applies after the cap, so a capped 10000 ms can become 14990.
      factor = 0.5 + static_cast<double>(ns % 1000) / 1000.0;
    }
    delay *= factor;
  }
  if (std::isnan(delay) || delay <= 0) return std::chrono::milliseconds(0);
  // Converting a double beyond the int64 range is undefined, so huge delays are clamped first.
  if (delay >= 9.2e18) return std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

}  // namespace ostrand
