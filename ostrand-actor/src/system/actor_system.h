// ActorSystem: one node of the actor framework. Owns its runtime (an Asio
// io_context run by a small thread pool), the registries of local actors,
// the watch table, the naming-backend slot, the system actor's shared
// records and the node's HTTP/2 server.
//
// Create with ActorSystem::create; end with shutdown() (from a task) or
// shutdown_blocking() (from a thread outside the runtime), once. Every
// other member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "ostrand-actor/src/cluster/naming_backend.h"
#include "ostrand-actor/src/policies/round_robin.h"
#include "ostrand-actor/src/system/actor.h"
#include "ostrand-actor/src/system/config.h"
#include "ostrand-actor/src/system/sharded_map.h"

namespace ostrand {

namespace detail {
class RunDone;
class Runtime;
}  // namespace detail
class NodeServer;

struct LocalActorHandle {
  ActorId id;
  std::shared_ptr<detail::Mailbox> mailbox;
  std::shared_ptr<detail::RunDone> done;
  CancellationToken cancel;
  std::shared_ptr<ActorStats> stats;
  Metadata metadata;
  std::optional<std::string> path;
  // Set by a stop request: the loop ends with Killed, not SystemShutdown.
  std::shared_ptr<std::atomic<bool>> killed;
};

struct SystemRegistries {
  ShardedMap<ActorId, LocalActorHandle, U128Hash> actors;
  ShardedMap<std::string, ActorId> names;
  ShardedMap<std::string, std::string> paths;
  std::mutex watchers_mu;
  std::unordered_map<ActorId, std::set<ActorId>, U128Hash> watchers;
};

// The records the system actor reads and the spawn and stop paths update.
struct ActorInfoEntry {
  ActorId id;
  std::string actor_class;
  std::chrono::steady_clock::time_point registered;
  Metadata metadata;
};

struct MetricsRecord {
  std::uint64_t timestamp_us = 0;
  std::string node_id;
  std::uint64_t actors_count = 0, messages_total = 0, actors_created = 0, actors_stopped = 0, uptime_secs = 0;
};

// Answers Extension requests of the system actor with a SystemResponse JSON
// document. Called on the system actor's task.
class ExtensionHook {
 public:
  virtual ~ExtensionHook() = default;
  virtual std::string handle_extension(const std::string& handler, const std::string& payload_json) = 0;
};

struct SystemShared {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ShardedMap<std::string, ActorInfoEntry> actor_info;
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> actors_created{0};
  std::atomic<std::uint64_t> actors_stopped{0};
  bool actor_info_enabled = true;
  std::mutex history_mu;
  std::deque<MetricsRecord> history;  // at most kHistoryCapacity
  static constexpr std::size_t kHistoryCapacity = 4096;
  std::shared_ptr<ExtensionHook> extension;
  std::uint64_t uptime_secs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  }
  void push_history(MetricsRecord r);
};

class ActorSystem : public std::enable_shared_from_this<ActorSystem> {
 public:
  using Factory = std::function<std::unique_ptr<Actor>()>;

  // Validates, binds the HTTP/2 listener, opens the shared-memory stores and
  // spawns the system actor at "system/core".
  static Result<std::shared_ptr<ActorSystem>> create(SystemConfig config);
  ~ActorSystem();

  // Spawns an actor from a ready instance; a restart reuses the instance
  // (its on_start runs again).
  Result<ActorRef> spawn(std::unique_ptr<Actor> actor, SpawnOptions options = {});
  // Spawns an actor that gets a fresh instance from `factory` at every life.
  Result<ActorRef> spawn_factory(Factory factory, SpawnOptions options = {});
  // spawn with the path parsed from `name` by ActorPath::parse_user; an
  // unparsable name logs a warning and spawns an unnamed actor.
  Result<ActorRef> spawn_named(std::string_view name, std::unique_ptr<Actor> actor, SpawnOptions options = {});

  // Stops one actor: withdraws it from the registries, ends its run loop
  // (reason Killed), waits at most 5 s, notifies watchers and removes its
  // shared-memory row. ActorNotFound when it is not registered here.
  Task<Status> stop_actor(ActorId id);
  Status stop_actor_blocking(ActorId id);

  // The ordered shutdown of the node; at most 5 s per actor.
  Task<Status> shutdown();
  // shutdown(), waits for actors abandoned by it to finish their message,
  // then stops the runtime's threads. Not from a runtime thread.
  Status shutdown_blocking();

  // Resolution and lookups.
  Result<ActorRef> resolve(ActorId id) const;
  std::optional<ActorRef> local_ref_by_name(std::string_view name) const;
  // names, then actors; falls back to reading the text as a UUID.
  std::optional<std::pair<ActorId, ActorRef>> sender_by_name(std::string_view name) const;

  Task<Status> watch(ActorId watcher, ActorId target);
  Task<Status> unwatch(ActorId watcher, ActorId target);

  NodeId node_id() const { return node_id_; }
  SocketAddr local_addr() const { return local_addr_; }
  std::size_t mailbox_capacity() const { return config_.mailbox_capacity; }
  const SystemConfig& config() const { return config_; }
  SystemRegistries& registries() { return *registries_; }
  SystemShared& shared() { return *shared_; }
  const CancellationToken& cancel_token() const { return cancel_; }
  // The round-robin policy named resolutions use when given none, and the
  // per-node load records behind instance selection.
  SelectionPolicy& default_policy() { return *default_policy_; }
  NodeLoadTable& node_loads() { return node_loads_; }
  // The naming backend, or nullptr (standalone node).
  std::shared_ptr<NamingBackend> naming_backend() const;

  // Runs `task` on the runtime, detached.
  void run_detached(Task<void> task);
  // Runs `task` on the runtime and waits for it. Not from a runtime thread.
  template <class T>
  T block_on(Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    run_detached([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
      p->set_value(co_await std::move(t));
    }(std::move(task), p));
    return f.get();
  }

 private:
  friend struct SpawnAccess;
  ActorSystem() = default;
  Result<ActorRef> spawn_with(std::function<Result<std::unique_ptr<Actor>>(bool first)> source,
                              SpawnOptions options);
  Task<void> stop_one(ActorId id, std::string name, bool request);
  Task<void> notify_watchers(ActorId id, StopReason reason);
  void on_loop_end(const LocalActorHandle& handle, const StopReason& reason);

  SystemConfig config_;
  NodeId node_id_;
  SocketAddr local_addr_;
  CancellationToken cancel_;
  std::unique_ptr<detail::Runtime> runtime_;
  std::shared_ptr<SystemRegistries> registries_ = std::make_shared<SystemRegistries>();
  std::shared_ptr<SystemShared> shared_ = std::make_shared<SystemShared>();
  mutable std::shared_mutex backend_mu_;
  std::shared_ptr<NamingBackend> backend_;
  std::shared_ptr<NodeServer> server_;
  std::shared_ptr<SelectionPolicy> default_policy_ = std::make_shared<RoundRobinPolicy>();
  NodeLoadTable node_loads_;
  std::atomic<bool> shut_down_{false};
  // Run loops not yet ended; shutdown_blocking lets abandoned ones finish.
  std::mutex loops_mu_;
  std::condition_variable loops_cv_;
  std::size_t live_loops_ = 0;
};

}  // namespace ostrand
