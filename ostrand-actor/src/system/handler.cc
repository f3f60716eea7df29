/*
 * Turns network requests into actor calls and JSON or metrics text. Messages go through route(),
 * which resolves a path to a local actor, and then ask or tell on the reference it returns. The
 * reporting methods read the local registries and, when a naming backend exists, await it for the
 * cluster's view. The handler holds the system weakly, so each request that needs it locks the
 * pointer first and has an answer ready for a system that is gone.
 */
#include "ostrand-actor/src/system/handler.h"

#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"
#include "ostrand-actor/src/metrics/node_metrics.h"

namespace ostrand {

namespace json = corvane::json;

namespace {
// Writes the 128-bit id as bare decimal digits, a JSON number rather than a string, so readers
// limited to 64-bit or floating-point numbers can lose digits.
json::Value bare_number(u128 v) { return json::Value::number_text(u128_decimal(v)); }
json::Value metadata_object(const Metadata& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.set(k, v);
  return o;
}
json::Value member_json(const MemberInfo& m) {
  json::Object o;
  o.set("node_id", bare_number(m.node_id.value));
  o.set("addr", m.addr.to_string());
  o.set("gossip_addr", m.gossip_addr.to_string());
  o.set("status", std::string(member_status_name(m.status)));
  o.set("incarnation", json::Value(m.incarnation));
  return o;
}
}  // namespace

// Resolves in two steps: a "/named/" path is first mapped to an actor name, then that name is
// looked up among the local senders. "/actors/w1" gives "w1" directly. The returned pair keeps the
// resolved name so callers can put it in their errors.
Result<std::pair<std::string, ActorRef>> NodeRequestHandler::route(const std::string& path) {
  auto sys = system_.lock();
  if (!sys) return fail(ActorErrorKind::ActorStopped, path);
  std::string name;
  if (path.starts_with("/actors/")) {
    name = path.substr(8);
  } else if (path.starts_with("/named/")) {
    std::string named = path.substr(7);
    auto target = sys->registries().paths.get(named);
    // NamedActorNotFound means the path is not registered here; ActorNotFound below means the name
    // has no local sender, which can also happen after a successful path lookup.
    if (!target) return fail(ActorErrorKind::NamedActorNotFound, named);
    name = *target;
  } else {
    return fail(ActorErrorKind::InvalidActorPath, path);
  }
  auto found = sys->sender_by_name(name);
  if (!found) return fail(ActorErrorKind::ActorNotFound, name);
  return std::pair{name, found->second};
}

Task<Result<ActorMessage>> NodeRequestHandler::handle_message(std::string path, ActorMessage message) {
  auto target = route(path);
  if (!target) co_return fail(target.error());
  auto reply = co_await target->second.ask(std::move(message));
  if (!reply) {
    // A closed mailbox or a dropped reply channel means the actor is gone.
    const auto* rt = reply.error().runtime();
    // The match is on exact error text, so rewording either string where it is produced would let
    // the raw error through. The error names the resolved actor, not the request path; other
    // failures are returned unchanged.
    if (rt && rt->kind == ActorErrorKind::Other && (rt->a == "Actor mailbox closed" || rt->a == "Actor dropped"))
      co_return fail(ActorErrorKind::ActorStopped, target->first);
  }
  co_return reply;
}

Task<Result<ActorMessage>> NodeRequestHandler::handle_message_simple(std::string path, std::string type, Bytes payload) {
  // Not a coroutine itself: the arguments are moved into the task of handle_message, which owns
  // them while suspended.
  return handle_message(std::move(path), ActorMessage::single(std::move(type), std::move(payload)));
}

Task<Status> NodeRequestHandler::handle_tell(std::string path, std::string type, Bytes payload) {
  auto target = route(path);
  if (!target) co_return fail(target.error());
  auto st = co_await target->second.tell(ActorMessage::single(std::move(type), std::move(payload)));
  // Unlike an ask, every failed tell is reported as ActorStopped, whatever the cause.
  if (!st) co_return fail(ActorErrorKind::ActorStopped, target->first);
  co_return Status{};
}

Task<Result<Bytes>> NodeRequestHandler::handle_gossip(Bytes) {
  // The body is ignored; this handler answers gossip with an error in all cases.
  co_return fail(ActorErrorKind::ClusterNotInitialized);
}

Task<std::string> NodeRequestHandler::health_check() {
  // The strong pointer lives in the coroutine frame, which keeps the system alive across the
  // awaits below.
  auto sys = system_.lock();
  if (!sys) co_return std::string("{}");
  auto& reg = sys->registries();
  json::Array actors;
  reg.actors.for_each([&](const ActorId& id, const LocalActorHandle& h) {
    std::optional<std::string> name;
    // The registry maps names to ids, so finding an actor's name means scanning it for each actor,
    // and the cost grows with actors times names. The first match wins; an actor with none is
    // shown by its id text.
    reg.names.for_each([&](const std::string& k, const ActorId& v) {
      if (!name && v == id) name = k;
    });
    json::Object o;
    o.set("name", name.value_or(id.to_string()));
    o.set("local_id", bare_number(id.value));
    json::Object stats;
    stats.set("start_count", json::Value(h.stats->start_count.load()));
    stats.set("stop_count", json::Value(h.stats->stop_count.load()));
    stats.set("message_count", json::Value(h.stats->message_count.load()));
    o.set("stats", std::move(stats));
    o.set("metadata", metadata_object(h.metadata));
    if (h.path) o.set("named_path", *h.path);
    actors.push_back(std::move(o));
  });
  json::Array named;
  reg.paths.for_each([&](const std::string& k, const std::string& v) {
    json::Object o;
    o.set("path", k);
    o.set("actor_name", v);
    named.push_back(std::move(o));
  });
  json::Object doc;
  doc.set("node_id", sys->node_id().to_string());
  // The count must be taken before the array is moved into the document on the next line. The
  // cluster counts below depend on the same order.
  doc.set("actors_count", json::Value(static_cast<std::uint64_t>(actors.size())));
  doc.set("actors", std::move(actors));
  doc.set("named_actors", std::move(named));
  // Stays a default-constructed value when there is no naming backend, so the "cluster" key is
  // present either way.
  json::Value cluster;
  if (auto backend = sys->naming_backend()) {
    // Lists alive members only, whereas metrics() and cluster_members() ask for all of them.
    auto members = co_await backend->alive_members();
    json::Array ms;
    for (const auto& m : members) ms.push_back(member_json(m));
    auto infos = co_await backend->all_named_actors();
    json::Array ns;
    for (const auto& i : infos) {
      json::Object o;
      o.set("path", i.path.to_string());
      o.set("instance_count", json::Value(static_cast<std::uint64_t>(i.instance_nodes.size())));
      ns.push_back(std::move(o));
    }
    json::Object c;
    c.set("members_count", json::Value(static_cast<std::uint64_t>(ms.size())));
    c.set("members", std::move(ms));
    c.set("named_actors_count", json::Value(static_cast<std::uint64_t>(ns.size())));
    c.set("named_actors", std::move(ns));
    cluster = std::move(c);
  }
  doc.set("cluster", std::move(cluster));
  co_return json::to_string(doc);
}

Task<std::string> NodeRequestHandler::metrics() {
  auto sys = system_.lock();
  if (!sys) co_return std::string();
  NodeMetricsSnapshot s;
  s.node_id = sys->node_id();
  std::uint64_t total = 0;
  // Sums over the actors registered now, so the total can drop when an actor leaves the registry.
  sys->registries().actors.for_each([&](const ActorId&, const LocalActorHandle& h) { total += h.stats->message_count; });
  s.messages_total = total;
  SystemShared& sh = sys->shared();
  // With actor info enabled, the count and lifetime counters come from the shared state. Otherwise
  // only the registry size is known, and the created and stopped fields keep the snapshot's
  // defaults.
  if (sh.actor_info_enabled) {
    s.actors_count = sh.actor_info.size();
    s.actors_created = sh.actors_created;
    s.actors_stopped = sh.actors_stopped;
  } else {
    s.actors_count = sys->registries().actors.size();
  }
  if (auto backend = sys->naming_backend()) {
    // A status seen for the first time starts at zero, so three members with one status give 3; a
    // status no member has gets no entry.
    for (const auto& m : co_await backend->all_members()) s.members_by_status[std::string(member_status_name(m.status))]++;
  }
  co_return render_node_metrics(s, sh.uptime_secs());
}

Task<std::string> NodeRequestHandler::cluster_members() {
  auto sys = system_.lock();
  if (!sys) co_return std::string("[]");
  json::Array list;
  if (auto backend = sys->naming_backend()) {
    for (const auto& m : co_await backend->all_members()) {
      json::Object o;
      o.set("node_id", m.node_id.to_string());
      o.set("addr", m.addr.to_string());
      o.set("status", std::string(member_status_name(m.status)));
      list.push_back(std::move(o));
    }
  } else {
    // Without a backend the node reports itself as the single member, with no "addr" key.
    json::Object o;
    o.set("node_id", sys->node_id().to_string());
    o.set("status", "Alive");
    list.push_back(std::move(o));
  }
  co_return json::to_string(json::Value(std::move(list)));
}

Task<std::string> NodeRequestHandler::list_actors(bool all) {
  auto sys = system_.lock();
  json::Array list;
  // With no system or no backend the result is an empty array, even if local actors are running.
  auto backend = sys ? sys->naming_backend() : nullptr;
  if (backend) {
    for (const auto& info : co_await backend->all_named_actors()) {
      std::string path = info.path.to_string();
      // The backend knows paths across the cluster; those without an instance on this node are
      // left out.
      if (path == "system/core" || !info.instance_nodes.count(sys->node_id())) continue;
      // "actors/worker" is listed as "worker" of type user. "actors/_timer" becomes "_timer",
      // counts as system and appears only when `all` is set.
      std::string name = path.starts_with("actors/") ? path.substr(7) : path;
      bool system = name.starts_with("_");
      if (system && !all) continue;
      json::Object o;
      o.set("name", name);
      o.set("type", system ? "system" : "user");
      // Instance details are looked up separately from the node set, so an actor can be listed
      // without "actor_id" or metadata.
      if (auto it = info.instances.find(sys->node_id()); it != info.instances.end()) {
        o.set("actor_id", it->second.actor_id.to_string());
        for (const auto& [k, v] : it->second.metadata) o.set(k, v);
      }
      list.push_back(std::move(o));
    }
  }
  co_return json::to_string(json::Value(std::move(list)));
}

Task<std::string> NodeRequestHandler::client_resolve(std::string path) {
  auto sys = system_.lock();
  json::Object o;
  o.set("path", path);
  bool found = false;
  std::string gateway;
  std::uint64_t count = 0;
  if (auto backend = sys ? sys->naming_backend() : nullptr) {
    // A path that does not parse is answered like an unknown one: found false, an empty gateway
    // and a count of 0, not an error.
    if (auto p = ActorPath::parse_user(path)) {
      if (auto info = co_await backend->lookup_named_actor(*p)) {
        found = true;
        gateway = backend->local_addr().to_string();
        count = info->instance_nodes.size();
      }
    }
  } else if (sys) {
    // The local registry maps a path to one actor name, hence a count of 1 at most. The gateway
    // stays empty here.
    found = sys->registries().paths.contains(path);
    count = found ? 1 : 0;
  }
  o.set("found", found);
  o.set("gateway", gateway);
  o.set("instance_count", json::Value(count));
  co_return json::to_string(json::Value(std::move(o)));
}

Task<std::string> NodeRequestHandler::client_members() {
  auto sys = system_.lock();
  json::Array list;
  if (auto backend = sys ? sys->naming_backend() : nullptr) {
    // Only alive members are offered, as plain address strings.
    for (const auto& m : co_await backend->alive_members()) list.push_back(m.addr.to_string());
  }
  json::Object o;
  o.set("gateways", std::move(list));
  co_return json::to_string(json::Value(std::move(o)));
}

}  // namespace ostrand
