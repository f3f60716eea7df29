/*
 * Covers the rules that decide whether and when a node acts: configuration checks, retry
 * classification and delays, the circuit breaker, and the rendering of metrics and trace headers.
 * Most tests call plain functions on tables of inputs. The breaker runs on a hand-moved clock, so
 * its timeouts need no waiting. The last part drives the retry_call coroutine on a private
 * io_context with a scripted list of failures and counts the attempts.
 */
#include <gtest/gtest.h>

#include "ostrand-actor/src/metrics/node_metrics.h"
#include "ostrand-actor/src/system/config.h"
#include "ostrand-actor/src/tracing/trace_context.h"
#include "ostrand-actor/src/transport/circuit_breaker.h"
#include "ostrand-actor/src/transport/retry.h"

namespace ostrand {
namespace {

TEST(ConfigTest, ValidationTexts) {
  struct Case {
    std::size_t capacity;
    bool head_conflict;
    std::string error;  // empty: valid
  };
  // Both capacity limits are inclusive, hence the pairs 15 and 16, 1000000 and 1000001. Validation
  // does not stop at the first problem: the last row breaks two rules and expects both in one
  // error, capacity first.
  std::vector<Case> cases = {
      {15, false, "Runtime error: Configuration validation failed:\n  - Mailbox capacity 15 is too small (minimum: 16)"},
      {16, false, ""},
      {1000000, false, ""},
      {1000001, false, "Runtime error: Configuration validation failed:\n  - Mailbox capacity 1000001 is too large (maximum: 1000000)"},
      {256, true, "Runtime error: Configuration validation failed:\n  - Cannot set both head_node mode and head_addr (conflicting options)"},
      {8, true,
       "Runtime error: Configuration validation failed:\n  - Mailbox capacity 8 is too small (minimum: 16)\n  - Cannot set "
       "both head_node mode and head_addr (conflicting options)"},
  };
  for (const auto& c : cases) {
    SystemConfig cfg;
    cfg.mailbox_capacity = c.capacity;
    if (c.head_conflict) {
      cfg.is_head_node = true;
      cfg.head_addr = SocketAddr::v4(127, 0, 0, 1, 1);
    }
    auto v = cfg.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.capacity;
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(), c.error);
    }
  }
}

TEST(ConfigTest, AddressChecks) {
  auto list = check_address_list("seed address", {"127.0.0.1:1", "nope"});
  ASSERT_FALSE(list);
  // The index in the text counts from zero, so the second entry is reported as 1.
  EXPECT_EQ(list.error().to_string(), "Runtime error: Invalid seed address at index 1: invalid socket address syntax");
  EXPECT_TRUE(check_address_list("seed address", {})->empty());
  EXPECT_EQ(check_address("bind address", "x").error().to_string(),
            "Runtime error: Invalid bind address: invalid socket address syntax");
  // The outer result is a success and the optional inside it is empty: an address that was not
  // given is no error.
  EXPECT_FALSE(check_optional_address("head node address", std::nullopt)->has_value());
}

TEST(RetryTest, Classification) {
  struct Case {
    std::string text;
    RetryErrorKind kind;
  };
  // The kind is read from the error text without regard to case, and the order of the checks
  // matters. "Connection timeout" holds words of two kinds and must count as Connection; "504
  // Gateway Timeout" must be Timeout and not a server error. The word "Connection" alone is not
  // enough, as the backing-off row shows.
  std::vector<Case> cases = {
      {"Connection to 1.2.3.4:5 is backing off due to recent errors", RetryErrorKind::Unknown},
      {"Connection timeout", RetryErrorKind::Connection},
      {"Request timeout after 30000ms", RetryErrorKind::Timeout},
      {"status 504 Gateway Timeout", RetryErrorKind::Timeout},
      {"SERVICE UNAVAILABLE", RetryErrorKind::ServerOverloaded},
      {"status 502 Bad Gateway", RetryErrorKind::ServerError},
      {"Actor not found: x", RetryErrorKind::ClientError},
      {"bad request", RetryErrorKind::ClientError},
      {"something else", RetryErrorKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.kind) << c.text;
  // The arguments after the kind are respect_idempotency and idempotent. An overloaded server may
  // be retried even for a call that is not idempotent, but a timeout may not while idempotency is
  // respected, since the call may already have taken effect. Client and unknown errors are refused
  // whatever the flags.
  EXPECT_TRUE(should_retry(RetryErrorKind::ServerOverloaded, true, false));
  EXPECT_FALSE(should_retry(RetryErrorKind::Timeout, true, false));
  EXPECT_TRUE(should_retry(RetryErrorKind::Timeout, true, true));
  EXPECT_TRUE(should_retry(RetryErrorKind::ServerError, false, false));
  EXPECT_FALSE(should_retry(RetryErrorKind::ClientError, false, true));
  EXPECT_FALSE(should_retry(RetryErrorKind::Unknown, false, true));
}

TEST(RetryTest, Delays) {
  RetryConfig c;
  c.jitter = false;
  EXPECT_EQ(retry_delay_for_attempt(c, 0).count(), 0);
  // The delay starts at 100 ms and doubles with each attempt: 100, 200, 400. The eighth would be
  // 100 * 2^7 = 12800 ms, which the cap brings down to 10000.
  EXPECT_EQ(retry_delay_for_attempt(c, 1).count(), 100);
  EXPECT_EQ(retry_delay_for_attempt(c, 3).count(), 400);
  EXPECT_EQ(retry_delay_for_attempt(c, 8).count(), 10000);  // 12.8 s capped
  c.jitter = true;
  for (int i = 0; i < 50; ++i) {
    // Jitter is applied after the cap, so a delay may exceed 10000 ms. The draw is random, so the
    // loop checks a range from half the capped delay to just under one and a half times it.
    auto d = retry_delay_for_attempt(c, 8).count();
    EXPECT_GE(d, 5000);
    EXPECT_LE(d, 14990);
  }
}

// The breaker is handed a plain function as its clock, which cannot carry state, so the time lives
// in this variable. A test must set it before use.
CircuitBreaker::Clock::time_point fake_now_value;
CircuitBreaker::Clock::time_point fake_now() { return fake_now_value; }

TEST(CircuitBreakerTest, Transitions) {
  fake_now_value = CircuitBreaker::Clock::time_point(std::chrono::seconds(1000));
  CircuitBreaker b = CircuitBreaker::with_defaults();
  b.set_clock_for_testing(&fake_now);
  // Four failures in a row leave the breaker closed; the fifth opens it.
  for (int i = 0; i < 4; ++i) b.record(false);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  b.record(false);
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_FALSE(b.allow_request());
  fake_now_value += std::chrono::seconds(29);
  EXPECT_FALSE(b.allow_request());
  b.record(true);  // success while open: logged, ignored
  EXPECT_EQ(b.state(), CircuitState::Open);
  // This completes the 30 seconds since opening. The state does not change by itself: the
  // allow_request call below moves it to half-open, and two successes are then needed to close it.
  fake_now_value += std::chrono::seconds(1);
  EXPECT_TRUE(b.allow_request());
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  b.record(true);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  b.record(true);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  // A success resets the failure run.
  for (bool ok : {false, false, true, false, false, false, false}) b.record(ok);
  // The success in third place cleared the two failures before it, so the run stands at four, one
  // short of opening.
  EXPECT_EQ(b.state(), CircuitState::Closed);
  b.record(false);
  EXPECT_EQ(b.state(), CircuitState::Open);
  fake_now_value += std::chrono::seconds(30);
  EXPECT_TRUE(b.allow_request());
  b.record(false);  // half-open failure reopens, timing from now
  EXPECT_EQ(b.state(), CircuitState::Open);
  // Only 29 seconds have passed since the half-open failure, so the wait has started afresh.
  fake_now_value += std::chrono::seconds(29);
  EXPECT_FALSE(b.allow_request());
}

TEST(MetricsTest, RenderedText) {
  NodeMetricsSnapshot s;
  s.node_id = NodeId{17};
  s.actors_count = 3;
  std::string text = render_node_metrics(s, 5);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The split counts on a newline after each line, the last included: nl + 1 is then the start of
  // the next line or the end of the text, which stops the loop.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[2], "ostrand_actors_total{node_id=\"17\"} 3");
  EXPECT_EQ(lines[5], "ostrand_uptime_seconds{node_id=\"17\"} 5");
  // With no member counts the cluster metric still prints its TYPE line, as the last of the 17,
  // but no sample below it.
  EXPECT_EQ(lines[16], "# TYPE ostrand_cluster_members gauge");
  s.members_by_status = {{"Alive", 2}, {"Suspect", 1}};
  text = render_node_metrics(s, 5);
  EXPECT_NE(text.find("ostrand_cluster_members{node_id=\"17\",status=\"Alive\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("ostrand_cluster_members{node_id=\"17\",status=\"Suspect\"} 1\n"), std::string::npos);
}

TEST(TraceTest, Traceparent) {
  TraceContext c;
  c.trace_id = 1;
  c.span_id = 2;
  c.flags = 1;
  EXPECT_EQ(*traceparent_of(c), "00-00000000000000000000000000000001-0000000000000002-01");
  EXPECT_FALSE(parse_traceparent("00-abc-def-01"));
  EXPECT_FALSE(parse_traceparent("00-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01-x"));
  auto v = parse_traceparent("ff-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->flags, 1);
  // Parsing checks the shape of the header, not that the digits are hex; the letter z is caught
  // only when the parent context is built.
  auto z = parse_traceparent("00-" + std::string(32, 'z') + "-" + std::string(16, 'b') + "-01");
  ASSERT_TRUE(z);
  EXPECT_FALSE(remote_parent_context(*z).valid());
  auto withstate = parse_trace_context("00-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01", " k=v ");
  EXPECT_EQ(withstate->trace_state, std::optional<std::string>("k=v"));
  // A malformed trace state is dropped by itself, and the parent from the first header is kept.
  EXPECT_FALSE(parse_trace_context("00-" + std::string(32, 'a') + "-" + std::string(16, 'b') + "-01", "=bad")->trace_state);
  // With no current trace, no headers; a receive span continues a parsed parent.
  EXPECT_FALSE(current_traceparent_header());
  {
    ReceiveSpan span("a/b", "T", "00-" + std::string(31, '0') + "1-" + std::string(15, '0') + "2-01", std::nullopt);
    auto header = current_traceparent_header();
    ASSERT_TRUE(header);
    // The first 36 characters are the version, the trace id and their hyphens. The span id after
    // them is left out of the comparison.
    EXPECT_EQ(header->substr(0, 36), "00-" + std::string(31, '0') + "1-");
  }
  // The block above ended the span, and with it the current trace.
  EXPECT_FALSE(current_traceparent_header());
}

}  // namespace
}  // namespace ostrand

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostrand-actor/src/transport/retry_call.h"

namespace ostrand {
namespace {

// Plays the given failures in order and then succeeds with 7. The attempt captures its
// surroundings by reference, which holds because io.run() returns only once the coroutine has
// finished. It must also come before fut.get(), which would otherwise wait for work that no thread
// is running.
Result<int> run_retry(const RetryConfig& cfg, bool idempotent, std::vector<std::string> failures, int* attempts) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      retry_call<int>(cfg, idempotent,
                      [&, n = std::size_t{0}]() mutable -> boost::asio::awaitable<Result<int>> {
                        ++*attempts;
                        if (n < failures.size()) co_return fail(other_error(failures[n++]));
                        co_return 7;
                      }),
      boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(RetryCallTest, RepeatsOnlyWhatMayHelp) {
  RetryConfig cfg;
  cfg.initial_delay = std::chrono::milliseconds(1);
  int attempts = 0;
  auto r = run_retry(cfg, true, std::vector<std::string>(10, "Connection refused"), &attempts);
  // The list of ten failures outlasts the loop: three retries after the first call make four
  // attempts, and the last failure is returned as it was.
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(r.error().to_string(), "Runtime error: Connection refused");
  attempts = 0;
  EXPECT_EQ(*run_retry(cfg, true, {"Request timeout after 5ms"}, &attempts), 7);
  EXPECT_EQ(attempts, 2);
  attempts = 0;
  EXPECT_FALSE(run_retry(cfg, false, {"Request timeout after 5ms"}, &attempts));
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  EXPECT_FALSE(run_retry(cfg, true, {"bad request"}, &attempts));
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  // A 503 counts as overload, so it is retried although the call is not idempotent.
  EXPECT_EQ(*run_retry(cfg, false, {"status 503 Service Unavailable"}, &attempts), 7);
  // With no retries allowed the loop body still runs once.
  cfg.max_retries = 0;
  attempts = 0;
  EXPECT_FALSE(run_retry(cfg, true, {"Connection refused"}, &attempts));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace ostrand
