// NodeRequestHandler: how the actor system answers the network. Delivers
// actor messages to local actors and builds the node's JSON documents.
// Thread safe; holds references to the actor system's shared state.
#pragma once

#include <memory>
#include <string>

#include "ostrand-actor/src/system/actor_system.h"

namespace ostrand {

class NodeRequestHandler {
 public:
  explicit NodeRequestHandler(std::weak_ptr<ActorSystem> system) : system_(std::move(system)) {}

  Task<Result<ActorMessage>> handle_message(std::string path, ActorMessage message);
  Task<Result<ActorMessage>> handle_message_simple(std::string path, std::string type, Bytes payload);
  Task<Status> handle_tell(std::string path, std::string type, Bytes payload);
  Task<Result<Bytes>> handle_gossip(Bytes body);
  Task<std::string> health_check();
  Task<std::string> metrics();
  Task<std::string> cluster_members();
  Task<std::string> list_actors(bool all);
  Task<std::string> client_resolve(std::string path);
  Task<std::string> client_members();
  // Head-node API: this handler has none.
  bool supports_head_api() const { return false; }

 private:
  // "/actors/{name}" or "/named/{path}" to a local mailbox.
  Result<std::pair<std::string, ActorRef>> route(const std::string& path);
  std::weak_ptr<ActorSystem> system_;
};

}  // namespace ostrand
