// The interface through which a node talks to its cluster: membership,
// named actors and actor locations. Implemented by the gossip and head-node
// backends. The actor system holds one behind a read-write lock written once
// at construction; implementations synchronise their own state, so every
// operation may be called from any task.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ostrand-actor/src/cluster/records.h"

namespace ostrand {

class CancellationToken;

class NamingBackend {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  virtual ~NamingBackend() = default;

  virtual Task<Status> join(std::vector<SocketAddr> seeds) = 0;
  virtual Task<Status> leave() = 0;
  virtual Task<std::vector<MemberInfo>> all_members() = 0;
  virtual Task<std::vector<MemberInfo>> alive_members() = 0;
  virtual Task<std::optional<MemberInfo>> get_member(NodeId id) = 0;
  virtual Task<Status> register_named_actor(ActorPath path) = 0;
  virtual Task<Status> register_named_instance(ActorPath path, ActorId id, Metadata metadata) = 0;
  virtual Task<Status> unregister_named_actor(ActorPath path) = 0;
  virtual Task<Status> named_actor_failed(ActorPath path, std::string reason) = 0;
  virtual Task<std::optional<NamedActorInfo>> lookup_named_actor(ActorPath path) = 0;
  virtual Task<std::optional<MemberInfo>> resolve_named_actor(ActorPath path) = 0;
  virtual Task<std::vector<MemberInfo>> named_actor_members(ActorPath path) = 0;
  virtual Task<std::vector<std::pair<MemberInfo, std::optional<NamedActorInstance>>>>
  named_actor_instances(ActorPath path) = 0;
  virtual Task<std::vector<NamedActorInfo>> all_named_actors() = 0;
  virtual Task<Status> register_actor(ActorId id) = 0;
  virtual Task<Status> unregister_actor(ActorId id) = 0;
  virtual Task<std::optional<MemberInfo>> lookup_actor(ActorId id) = 0;
  virtual void start_background_tasks(CancellationToken token) = 0;
  virtual NodeId node_id() const = 0;
  virtual SocketAddr local_addr() const = 0;
  // The concrete backend, for callers that downcast.
  virtual std::any as_any() = 0;
};

}  // namespace ostrand
