// A small HTTP/1.1 server over TCP: one accept thread and one thread per
// connection (handlers may block while they wait for durable appends),
// keep-alive, a request body limit answered with 413. The networking
// library stays inside http_server.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/server/http_types.h"

namespace corvane::tessaly_cli {

class HttpServer {
 public:
  // Binds `host`:`port` (port 0: an ephemeral port) and listens; serves
  // nothing until start().
  static Result<std::unique_ptr<HttpServer>> bind(const std::string& host, std::uint16_t port,
                                                  std::size_t body_limit);
  ~HttpServer();

  // "host:port" of the bound socket.
  std::string local_address() const;
  // Starts accepting; `handler` answers every request.
  void start(HttpHandler handler);
  // Stops accepting, ends idle keep-alive connections, waits for requests
  // in progress to be answered, and joins every thread. Idempotent.
  void stop();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::tessaly_cli
