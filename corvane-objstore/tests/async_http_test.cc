/*
 * Exercises the asynchronous HTTP client against loopback peers, through callbacks and through
 * coroutines. Each test queues its work on an io_context first and then calls run(), which returns
 * once no work is left, so results are checked only after it. Handlers and coroutines write to
 * locals by reference; those locals have to stay alive until run() is back.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "corvane-objstore/src/http/async_http_awaitable.h"
#include "corvane-objstore/src/http/async_http_client.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/tests/peer_process.h"

namespace corvane::objstore::testing {
namespace {

// The fake GCS server answers its stats route without authentication: a
// convenient loopback peer for plain HTTP exchanges.
std::string stats_url() { return "http://127.0.0.1:" + std::to_string(fake_gcs_peer().port) + "/__stats"; }

TEST(AsyncHttp, ManyConcurrentExchangesOnOneThread) {
  ASSERT_TRUE(fake_gcs_peer().ok()) << fake_gcs_peer().error;
  boost::asio::io_context io;
  auto client = http::make_async_http_client(io);
  constexpr int kRequests = 40;
  int ok = 0, done = 0;
  for (int i = 0; i < kRequests; ++i) {
    // The request is gone before io.run() starts the loop, so the client may not depend on it
    // after async_send returns.
    http::HttpRequest request;
    request.url = stats_url();
    client->async_send(request, [&](Result<http::HttpResponse> r) {
      ++done;
      // Failures still count in `done`, which separates a lost callback from an exchange that went
      // wrong.
      if (r && r->status == 200 && r->body.find("uploads") != std::string::npos) ++ok;
    });
  }
  io.run();  // one thread drives every transfer
  EXPECT_EQ(done, kRequests);
  EXPECT_EQ(ok, kRequests);
}

TEST(AsyncHttp, CoroutinesAwaitExchanges) {
  ASSERT_TRUE(fake_gcs_peer().ok()) << fake_gcs_peer().error;
  boost::asio::io_context io;
  auto client = http::make_async_http_client(io);
  std::vector<int> statuses;
  // The coroutine reaches its captures through this closure object, so the lambda must stay a
  // named local that outlives io.run(); a temporary would leave the frame with dangling captures.
  auto fetch_three = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      http::HttpRequest request;
      request.url = stats_url();
      Result<http::HttpResponse> r = co_await http::async_send(*client, request, boost::asio::use_awaitable);
      // A transport error is recorded as -1, so it shows up in the comparison instead of
      // shortening the list.
      statuses.push_back(r ? r->status : -1);
    }
  };
  boost::asio::co_spawn(io, fetch_three(), boost::asio::detached);
  io.run();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
}

TEST(AsyncHttp, TimeoutsAndRefusedConnectionsAreTemporaryErrors) {
  ASSERT_TRUE(fault_s3_peer().ok()) << fault_s3_peer().error;
  // Make the fault server hold the next GET without answering.
  http::HttpRequest script;
  script.method = "POST";
  script.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/__faults";
  const std::string rules = R"([{"method":"GET","key":"async-hang","action":"hang","count":1}])";
  script.body = rules;
  // The rule has to be in place before the slow request goes out, hence the blocking client here.
  ASSERT_TRUE(shared_store_http_client()->send(script));

  boost::asio::io_context io;
  auto client = http::make_async_http_client(io);
  // The outer optional tells "callback never ran" from "callback ran with an error", which is why
  // the checks below test both levels.
  std::optional<Result<http::HttpResponse>> hung, refused;
  http::HttpRequest slow;
  slow.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/bucket/async-hang";
  slow.headers = {{"authorization", "x"}};
  slow.timeout = std::chrono::milliseconds(300);
  client->async_send(slow, [&](Result<http::HttpResponse> r) { hung = std::move(r); });
  http::HttpRequest nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x?sig=SECRET";
  client->async_send(nowhere, [&](Result<http::HttpResponse> r) { refused = std::move(r); });
  io.run();
  ASSERT_TRUE(hung && !*hung);
  EXPECT_EQ(hung->error().detail(), Detail::timed_out);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), ErrorKind::unavailable);
  // The query of a URL may carry a signature, so error texts must not repeat it.
  EXPECT_EQ(refused->error().to_string().find("SECRET"), std::string::npos) << refused->error().to_string();
}

}  // namespace
}  // namespace corvane::objstore::testing
