// Cluster records exchanged by gossip and with a head node, and their compact
// binary encoding (positional: no names, lengths or versions).
//
// encode() never fails; decode() rejects the whole record on any failure.
// Records are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ostrand-actor/src/actor/ids.h"

namespace ostrand {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  // Decides how many bytes of ip are meaningful: 4 when false, 16 when true.
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // first 4 bytes for IPv4
  // Held as a plain number, not in network byte order, so it can be printed and compared directly.
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  // The parser's error text is "invalid socket address syntax".
  static std::expected<SocketAddr, std::string> parse(std::string_view text);
  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  void encode(Encoder& e) const;
  static Result<SocketAddr> decode(Decoder& d);
  // Compares v6, then all 16 bytes of ip, then port, so IPv4 addresses sort before IPv6 ones.
  // Unused IPv4 bytes take part and must stay zero. The defaulted operator also supplies the ==
  // that the records below need.
  auto operator<=>(const SocketAddr&) const = default;
};

// The numeric values are written to the wire and index the name table, so reordering changes both.
// A new value also requires a larger bound in decode_node_status.
enum class NodeStatus : std::uint8_t { Online, PFail, Fail, Handshake, Tombstone };
// Positions matter here as in NodeStatus. choose_instance treats Alive alone as healthy; the other
// three make a candidate ineligible.
enum class MemberStatus : std::uint8_t { Alive, Suspect, Dead, Leaving };
// The view points at static text, so it stays valid after the call and needs no copy.
std::string_view node_status_name(NodeStatus s);
std::string_view member_status_name(MemberStatus s);

// An aggregate that decode fills by position; a new or moved field must be matched in encode, in
// decode and in its final initialiser list.
struct MemberInfo {
  NodeId node_id;
  // This address, not gossip_addr, is the key under which choose_instance looks up a node's load.
  SocketAddr addr;
  SocketAddr gossip_addr;
  MemberStatus status = MemberStatus::Alive;
  std::uint64_t incarnation = 0;
  void encode(Encoder& e) const;
  static Result<MemberInfo> decode(Decoder& d);
  // {"node_id":<number>,"addr":"..","gossip_addr":"..","status":"Alive","incarnation":0}
  std::string to_json() const;
  bool operator==(const MemberInfo&) const = default;
};

// Travels in the nodes list of a PingBody. It uses NodeStatus, whereas MemberInfo uses
// MemberStatus, and the two enums number their states differently.
struct ClusterNode {
  NodeId node_id;
  SocketAddr addr;
  NodeStatus status = NodeStatus::Online;
  std::uint64_t epoch = 0;
  std::uint64_t last_seen = 0;
  void encode(Encoder& e) const;
  static Result<ClusterNode> decode(Decoder& d);
  bool operator==(const ClusterNode&) const = default;
};

// Holds a status for node_id together with the node that reported it; PingBody carries a list of
// these.
struct FailureInfo {
  NodeId node_id;
  NodeStatus status = NodeStatus::Online;
  std::uint64_t epoch = 0;
  NodeId reporter;
  void encode(Encoder& e) const;
  static Result<FailureInfo> decode(Decoder& d);
  bool operator==(const FailureInfo&) const = default;
};

// Small fixed set of fields with no optional parts; it is the whole content of an ActorRegistered
// message.
struct ActorLocation {
  ActorId actor_id;
  NodeId node_id;
  std::uint64_t version = 0;
  void encode(Encoder& e) const;
  static Result<ActorLocation> decode(Decoder& d);
  bool operator==(const ActorLocation&) const = default;
};

using Metadata = std::map<std::string, std::string>;

// One hosting node's entry for a named actor, stored in NamedActorInfo::instances.
struct NamedActorInstance {
  NodeId node_id;
  ActorId actor_id;
  Metadata metadata;
  void encode(Encoder& e) const;
  static Result<NamedActorInstance> decode(Decoder& d);
  bool operator==(const NamedActorInstance&) const = default;
};

struct NamedActorInfo {
  ActorPath path;
  // Ordered containers are used here and for instance_nodes, so iteration and therefore the
  // encoded bytes do not depend on insertion order.
  std::map<NodeId, NamedActorInstance> instances;
  // Encoded and decoded independently of instances; neither step derives one from the other, so
  // code that changes one must consider the other.
  std::set<NodeId> instance_nodes;
  std::uint64_t version = 0;
  void encode(Encoder& e) const;
  static Result<NamedActorInfo> decode(Decoder& d);
  bool operator==(const NamedActorInfo&) const = default;
};

struct RegisterNodeRequest { NodeId node_id; SocketAddr addr; };
struct HeartbeatRequest { NodeId node_id; };
// actor_id may be absent, which differs from RegisterActorRequest, where it is required.
struct RegisterNamedActorRequest { ActorPath path; NodeId node_id; std::optional<ActorId> actor_id; Metadata metadata; };
struct UnregisterNamedActorRequest { ActorPath path; NodeId node_id; };
struct RegisterActorRequest { ActorId actor_id; NodeId node_id; };
struct UnregisterActorRequest { ActorId actor_id; NodeId node_id; };
// Three independent sections, each written with its own count, so any of them may be empty.
struct SyncResponse {
  std::vector<MemberInfo> members;
  std::vector<NamedActorInfo> named_actors;
  // A vector and not a map: the same ActorId can appear more than once, and the order is
  // preserved.
  std::vector<std::pair<ActorId, NodeId>> actors;
};

// Holds exactly one kind of message at a time in v; the kind is known from the active alternative,
// not from a separate field.
struct GossipMessage {
  struct Meet { NodeId node_id; SocketAddr addr; std::uint64_t epoch = 0; };
  struct PingBody {
    NodeId from;
    std::uint64_t epoch = 0;
    std::vector<ClusterNode> nodes;
    std::vector<FailureInfo> failures;
    // An empty optional and an empty vector are different values and survive encoding as such.
    std::optional<std::vector<NamedActorInfo>> named_actors;
  };
  // Ping and Pong add nothing to PingBody, but as distinct types they let the variant and
  // std::visit tell them apart.
  struct Ping : PingBody {};
  struct Pong : PingBody {};
  struct ActorRegistered { ActorLocation location; };
  struct ActorUnregistered { ActorId actor_id; };
  struct NamedActorRegistered { ActorPath path; NodeId node_id; std::optional<ActorId> actor_id; Metadata metadata; };
  struct NamedActorUnregistered { ActorPath path; NodeId node_id; };
  struct NamedActorFailed { ActorPath path; NodeId node_id; std::string reason; };
  // The position of each alternative is its number on the wire. Inserting or reordering renumbers
  // the ones after it and breaks the switch in decode_gossip.
  std::variant<Meet, Ping, Pong, ActorRegistered, ActorUnregistered, NamedActorRegistered,
               NamedActorUnregistered, NamedActorFailed>
      v;
};

// One encode/decode pair per record kind.
Bytes encode(const MemberInfo& r);
Bytes encode(const RegisterNodeRequest& r);
Bytes encode(const HeartbeatRequest& r);
Bytes encode(const RegisterNamedActorRequest& r);
Bytes encode(const UnregisterNamedActorRequest& r);
Bytes encode(const RegisterActorRequest& r);
Bytes encode(const UnregisterActorRequest& r);
Bytes encode(const SyncResponse& r);
Bytes encode(const std::vector<MemberInfo>& r);
Bytes encode(const std::vector<NamedActorInfo>& r);
Bytes encode(const GossipMessage& r);

// Decoders need separate names because C++ cannot overload on return type alone, while the encode
// functions differ by argument. Each takes a view of the bytes, which must stay alive during the
// call.
Result<RegisterNodeRequest> decode_register_node(std::span<const std::uint8_t> b);
Result<HeartbeatRequest> decode_heartbeat(std::span<const std::uint8_t> b);
Result<RegisterNamedActorRequest> decode_register_named_actor(std::span<const std::uint8_t> b);
Result<UnregisterNamedActorRequest> decode_unregister_named_actor(std::span<const std::uint8_t> b);
Result<RegisterActorRequest> decode_register_actor(std::span<const std::uint8_t> b);
Result<UnregisterActorRequest> decode_unregister_actor(std::span<const std::uint8_t> b);
Result<SyncResponse> decode_sync_response(std::span<const std::uint8_t> b);
Result<std::vector<MemberInfo>> decode_member_list(std::span<const std::uint8_t> b);
Result<std::vector<NamedActorInfo>> decode_named_actor_list(std::span<const std::uint8_t> b);
Result<GossipMessage> decode_gossip(std::span<const std::uint8_t> b);

}  // namespace ostrand
