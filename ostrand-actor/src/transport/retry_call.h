// The retry loop around one call to another node. Include only from
// transport translation units (it pulls in Asio timers).
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane-base/src/log.h"
#include "ostrand-actor/src/transport/retry.h"

namespace ostrand {

// Runs `attempt` up to max_retries + 1 times, sleeping the policy's delay
// before each repeat, and repeating only failures that should_retry admits.
// Returns the first success or the failure that ended the loop.
template <class T>
boost::asio::awaitable<Result<T>> retry_call(const RetryConfig& config, bool idempotent,
                                             std::function<boost::asio::awaitable<Result<T>>()> attempt) {
  constexpr std::string_view kTarget = "ostrand_actor::transport::http2::retry";
  std::optional<OstrandError> last;
  for (std::uint32_t n = 0; n <= config.max_retries; ++n) {
    if (n > 0) {
      auto delay = retry_delay_for_attempt(config, n);
      corvane::log::debug(kTarget, {{"attempt", n}, {"delay_ms", static_cast<std::int64_t>(delay.count())}},
                          "Retrying after delay");
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    Result<T> r = co_await attempt();
    if (r) co_return r;
    RetryErrorKind kind = retry_classify_error(r.error());
    if (n < config.max_retries && should_retry(kind, config.respect_idempotency, idempotent)) {
      corvane::log::warn(kTarget,
                         {{"attempt", n + 1}, {"max", config.max_retries}, {"error", r.error().to_string()},
                          {"error_type", retry_error_kind_name(kind)}},
                         "Request failed, will retry");
      last = r.error();
      continue;
    }
    co_return r;
  }
  co_return fail(last ? *last : other_error("Max retries exceeded"));
}

}  // namespace ostrand
