// The one translation unit that compiles Boost.Beast.
#include "corvane-tessaly-cli/src/server/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace corvane::tessaly_cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Shared by the accept thread, the connection threads and the caller of stop(). Sockets need an
// io_context, but every operation here blocks its own thread, so the context is never run. The
// accept loop adds a connection and its thread, serve() marks it done, and a later accept or
// stop() joins and removes it.
struct HttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::size_t body_limit = 0;
  HttpHandler handler;
  std::thread accept_thread;
  // Guards the connections list, which both accept_loop() and stop() walk.
  std::mutex mutex;
  struct Connection {
    tcp::socket socket;
    std::thread thread;
    // True from the moment a request has been read until its answer is written; stop() uses it to
    // tell idle connections from working ones.
    std::atomic<bool> busy{false};
    // Set as the last step of serve(), so joining a done connection's thread does not wait on any
    // client.
    std::atomic<bool> done{false};
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  };
  std::list<std::unique_ptr<Connection>> connections;
  // Read by every thread, hence atomic; `stopped` is touched only by stop().
  std::atomic<bool> stopping{false};
  bool stopped = false;

  void serve(Connection& connection) {
    // Lives across requests because a read may take in bytes of the next pipelined request, which
    // the next parser must then see.
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stopping.load()) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(body_limit);
      parser.header_limit(64 * 1024);
      bhttp::read(connection.socket, buffer, parser, ec);
      // The rest of the oversized body is still unread, so the start of a next request cannot be
      // found and the connection has to end.
      if (ec == bhttp::error::body_limit) {
        connection.busy = true;
        bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::connection, "close");
        res.body() = "length limit exceeded";
        res.prepare_payload();
        bhttp::write(connection.socket, res, ec);
        // Let the client read the answer before the close resets the
        // connection: stop sending, then discard what it still sends.
        connection.socket.shutdown(tcp::socket::shutdown_send, ec);
        // A recv that sees no data for two seconds fails and ends the discard loop, so a silent
        // client cannot hold the thread.
        timeval timeout{2, 0};
        ::setsockopt(connection.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char sink[65536];
        while (::recv(connection.socket.native_handle(), sink, sizeof sink, 0) > 0) {
        }
        break;
      }
      // Also the ordinary way out: a client that closes between requests, or stop() shutting down
      // the read side, makes the read fail.
      if (ec) break;
      connection.busy = true;
      auto& req = parser.get();
      HttpRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = std::move(req.body());
      HttpResponse answer;
      // An exception leaving the thread function would end the process, so a std::exception
      // becomes a 500 answer instead.
      try {
        answer = handler(request);
      } catch (const std::exception& e) {
        answer = HttpResponse{500, "text/plain; charset=utf-8", fmt::format("internal error: {}", e.what())};
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), req.version()};
      if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
      // Checked again after the handler: a request that was running when stop() began gets its
      // answer marked as the last one on the connection.
      bool keep = req.keep_alive() && !stopping.load();
      res.keep_alive(keep);
      res.body() = std::move(answer.body);
      // Derives Content-Length from the body, so it must follow the body assignment.
      res.prepare_payload();
      bhttp::write(connection.socket, res, ec);
      connection.busy = false;
      if (ec || !keep) break;
    }
    connection.socket.shutdown(tcp::socket::shutdown_both, ec);
    connection.socket.close(ec);
    connection.done = true;
  }

  void accept_loop() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Tested before ec, because the shutdown in stop() makes accept return an error; other
      // accept errors just lead to a retry.
      if (stopping.load()) break;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mutex);
      // Reap finished connections so long runs do not accumulate threads.
      for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      auto connection = std::make_unique<Connection>(std::move(socket));
      // The connection's address stays the same when the unique_ptr moves into the list, and it is
      // erased only after its thread is joined, so the pointer outlives its use.
      Connection* raw = connection.get();
      connection->thread = std::thread([this, raw] { serve(*raw); });
      connections.push_back(std::move(connection));
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const std::string& host, std::uint16_t port,
                                                     std::size_t body_limit) {
  auto state = std::make_unique<State>();
  state->body_limit = body_limit;
  beast::error_code ec;
  // Accepts only a numeric address; no name lookup takes place.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(ErrorKind::invalid_request, fmt::format("invalid listen address {}: {}", host, ec.message()));
  tcp::endpoint endpoint(address, port);
  state->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec holds the first failure. Address
  // reuse lets a restarted server bind while old connections are still in TIME_WAIT.
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::unavailable, ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::string HttpServer::local_address() const {
  beast::error_code ec;
  auto endpoint = state_->acceptor.local_endpoint(ec);
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void HttpServer::start(HttpHandler handler) {
  // Set before the accept thread exists, so connection threads can read it without a lock.
  state_->handler = std::move(handler);
  state_->accept_thread = std::thread([this] { state_->accept_loop(); });
}

void HttpServer::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  // Must precede the shutdown, or the woken accept loop would see no stop request and go on
  // accepting.
  state_->stopping = true;
  beast::error_code ec;
  // Wakes the blocking accept.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Once this join returns, no new connection can be added, and the acceptor can be closed with no
  // thread using it.
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  state_->acceptor.close(ec);
  // Can be held while joining, since serve() never takes this mutex.
  std::lock_guard lock(state_->mutex);
  for (auto& connection : state_->connections) {
    // Idle connections wake from their read; a request in progress is
    // still answered (the write side stays open).
    if (!connection->busy.load()) ::shutdown(connection->socket.native_handle(), SHUT_RD);
  }
  // A separate pass, so that all idle connections are woken before the first join waits.
  for (auto& connection : state_->connections) {
    if (connection->thread.joinable()) {
      // A connection that turned busy after the check above ends after its
      // answer, since stopping is set.
      connection->thread.join();
    }
  }
  state_->connections.clear();
}

}  // namespace corvane::tessaly_cli
