// SystemMessage (requests to "system/core") and SystemResponse (its
// replies) with their JSON forms. Plain values.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "corvane-base/src/json/value.h"
#include "ostrand-actor/src/actor/ids.h"
#include "ostrand-actor/src/cluster/records.h"

namespace ostrand {

struct SystemMessage {
  struct CreateActor { std::string actor_type; std::string name; corvane::json::Value params; bool is_public = true; };
  struct StopActor { std::string name; };
  struct ListActors {};
  struct GetActor { std::string name; };
  struct GetMetrics {};
  struct GetNodeInfo {};
  struct HealthCheck {};
  struct Ping {};
  struct Extension { std::string handler; corvane::json::Value payload; };
  std::variant<CreateActor, StopActor, ListActors, GetActor, GetMetrics, GetNodeInfo, HealthCheck, Ping, Extension> v;

  // One JSON document (object or positional array form), nesting at most
  // 128, only white space after it. The error text names the rule broken.
  static std::expected<SystemMessage, std::string> decode_json(std::string_view text);
};

struct ActorInfoRecord {
  std::string name;
  ActorId actor_id;
  std::string actor_type;
  std::uint64_t uptime_secs = 0;
  Metadata metadata;
};

struct SystemResponse {
  struct Ok {};
  struct Error { std::string message; };
  struct ActorCreated { ActorId actor_id; std::string name; NodeId node_id; std::vector<std::string> methods; };
  struct ActorList { std::vector<ActorInfoRecord> actors; };
  struct ActorInfo { ActorInfoRecord info; };
  struct Metrics { std::uint64_t actors_count = 0, messages_total = 0, actors_created = 0, actors_stopped = 0, uptime_secs = 0; };
  struct NodeInfo { NodeId node_id; std::string addr; std::uint64_t uptime_secs = 0; };
  struct Health { std::string status; std::uint64_t actors_count = 0; std::uint64_t uptime_secs = 0; };
  struct Pong { NodeId node_id; std::uint64_t timestamp = 0; };
  std::variant<Ok, Error, ActorCreated, ActorList, ActorInfo, Metrics, NodeInfo, Health, Pong> v;

  // Compact JSON, "type" first, then the variant's keys in declared order.
  std::string to_json() const;
};

// An ActorInfo record alone (no "type").
std::string actor_info_json(const ActorInfoRecord& r);

}  // namespace ostrand
