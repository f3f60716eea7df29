// Response-body limits and failing body consumers, against an in-process
// loopback server that answers every connection with one canned response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-objstore/src/http/http_client.h"

namespace corvane::objstore::testing {
namespace {

// Answers each connection on 127.0.0.1 with `response` (after reading the
// request head) and closes it, until destroyed.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~CannedHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(std::string_view path = "/object") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const char* data = response_.data();
      std::size_t left = response_.size();
      while (left > 0) {
        const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct BodyLimitCase {
  const char* name;
  std::string response;
  std::size_t cap;  // 0: the client's default
  bool accepted;
};

TEST(HttpLimits, CollectedBodiesStayWithinTheCap) {
  const std::string hundred(100, 'x');
  const BodyLimitCase cases[] = {
      // A 4 GiB announcement with a few bytes behind it is refused at the header.
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nabc", 0, false},
      {"length over cap", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + hundred, 99, false},
      {"length at cap", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + hundred, 100, true},
      // No length: the bytes themselves are counted as they arrive.
      {"unannounced body over cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + hundred, 10, false},
      {"error body over cap", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n" + hundred, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttpServer server(c.response);
    http::HttpClientOptions options;
    if (c.cap != 0) options.max_response_body_bytes = c.cap;
    const std::size_t cap = options.max_response_body_bytes;
    http::HttpRequest request;
    request.url = server.url("/object?sig=secret");
    auto response = http::make_http_client(options)->send(request);
    if (c.accepted) {
      ASSERT_TRUE(response) << response.error().to_string();
      EXPECT_EQ(response->body, hundred);
      continue;
    }
    ASSERT_FALSE(response);
    const std::string text = response.error().to_string();
    EXPECT_NE(text.find("host 127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("limit of " + std::to_string(cap) + " bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_FALSE(response.error().kind() == ErrorKind::unavailable);  // retrying would not help
  }
}

// HEAD answers announce the object's size without sending it; a stat of a
// large object must not trip the body cap.
TEST(HttpLimits, HeadAnswersMayAnnounceAnySize) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n");
  http::HttpRequest request;
  request.method = "HEAD";
  request.url = server.url();
  auto response = http::make_http_client()->send(request);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->header("content-length"), "8589934592");
}

// Streamed bodies go to the consumer and are not capped by the client.
TEST(HttpLimits, StreamedBodiesAreNotCollectedOrCapped) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'y'));
  http::HttpClientOptions options;
  options.max_response_body_bytes = 10;
  std::string streamed;
  http::HttpRequest request;
  request.url = server.url();
  request.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto response = http::make_http_client(options)->send(request);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(streamed.size(), 100u);
  EXPECT_TRUE(response->body.empty());
}

// An exception from the body consumer must not unwind through libcurl: it
// ends the exchange with an error, and the client stays usable.
TEST(HttpLimits, ThrowingBodyConsumerBecomesAnError) {
  CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  auto client = http::make_http_client();
  http::HttpRequest request;
  request.url = server.url();
  request.body_sink = [](std::string_view) -> bool { throw std::runtime_error("consumer broke"); };
  auto response = client->send(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().to_string().find("response body handler failed: consumer broke"), std::string::npos)
      << response.error().to_string();

  request.body_sink = nullptr;
  auto again = client->send(request);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->body, "hello");
}

}  // namespace
}  // namespace corvane::objstore::testing
