// The node's HTTP/2 server: h2c with prior knowledge on a TCP listener,
// each request dispatched to the NodeRequestHandler by method and path.
// Internal to the actor system; started by ActorSystem::create.
#pragma once

#include <memory>

#include "ostrand-actor/src/system/config.h"

namespace boost::asio {
class io_context;
}

namespace ostrand {

class NodeRequestHandler;
class CancellationToken;

class NodeServer {
 public:
  virtual ~NodeServer() = default;
  virtual SocketAddr local_addr() const = 0;
  // Closes the listener and every connection.
  virtual void stop() = 0;

  // Binds `addr` and starts the accept loop on `io`. Fails with Other
  // carrying the operating system's error text when binding fails.
  static Result<std::shared_ptr<NodeServer>> start(boost::asio::io_context& io, const SocketAddr& addr,
                                                   const TransportSettings& settings,
                                                   std::shared_ptr<NodeRequestHandler> handler,
                                                   const CancellationToken& token);
};

}  // namespace ostrand
