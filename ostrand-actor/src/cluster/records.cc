/*
 * Converts cluster records to bytes and back, along with the text forms of addresses, statuses and
 * members. Encoders append fields to an Encoder in a fixed order, and the matching decoder must
 * read them from a Decoder in that same order, since nothing in the bytes names a field. Lists and
 * maps are preceded by a count, enums and variants by an index, optional values by a presence
 * byte. Larger records are built from the smaller ones' encode and decode methods, and OST_TRY
 * passes the first decoding error straight up to the caller, so no partly read record is returned.
 */
#include "ostrand-actor/src/cluster/records.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace ostrand {

// Propagates a decoding failure out of a Result-returning function.
#define OST_TRY(lhs, expr)                       \
  auto lhs##_r = (expr);                         \
  if (!lhs##_r) return fail(lhs##_r.error());    \
  auto lhs = std::move(*lhs##_r)

std::string SocketAddr::to_string() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text plus its terminating null, so inet_ntop has room
  // for any address.
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  // The brackets keep the port's colon apart from the colons inside the address; parse relies on
  // them to recognise IPv6.
  return fmt::format("[{}]:{}", buf, port);
}

std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  const std::string err = "invalid socket address syntax";
  SocketAddr a;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index into text, so "[::1]" with nothing after the bracket is
    // rejected without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(err);
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and the port text starts at
    // index 6.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.v6 = true;
    // inet_pton needs a null-terminated string, which a string_view does not promise; hence the
    // copy into host.
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::unexpected(err);
  } else {
    // Searching from the right means an unbracketed "::1:80" splits into "::1" and "80", and the
    // host is then refused as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(err);
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) return std::unexpected(err);
  }
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow. Leading zeros
  // count towards the five.
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(err);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(err);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // Must run before the narrowing cast: 65536 would otherwise become port 0.
  if (port > 65535) return std::unexpected(err);
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

// Leaves v6 false and the last 12 bytes of ip zero, the same state that parse and decode produce
// for IPv4, so the results compare equal.
SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.ip[0] = a, s.ip[1] = b, s.ip[2] = c, s.ip[3] = d;
  s.port = port;
  return s;
}

void SocketAddr::encode(Encoder& e) const {
  // The tag is 0 for IPv4 and 1 for IPv6; decode uses it to know whether 4 or 16 address bytes
  // follow.
  e.u32(v6 ? 1 : 0);
  for (int i = 0; i < (v6 ? 16 : 4); ++i) e.u8(ip[i]);
  e.u16(port);
}

Result<SocketAddr> SocketAddr::decode(Decoder& d) {
  OST_TRY(kind, d.variant(2, "`V4` or `V6`"));
  SocketAddr a;
  a.v6 = kind == 1;
  // Reads only as many bytes as encode wrote. For IPv4 the other 12 stay zero, which equality and
  // hashing depend on.
  for (int i = 0; i < (a.v6 ? 16 : 4); ++i) {
    OST_TRY(b, d.u8());
    a.ip[i] = b;
  }
  OST_TRY(port, d.u16());
  a.port = port;
  return a;
}

// The table is indexed by the enum's value, so its order must match NodeStatus. There is no bounds
// check: the argument must be one of the five enumerators.
std::string_view node_status_name(NodeStatus s) {
  static constexpr std::string_view n[] = {"Online", "PFail", "Fail", "Handshake", "Tombstone"};
  return n[static_cast<int>(s)];
}
// Depends on the order of MemberStatus in the same way; the returned text also ends up in
// MemberInfo::to_json.
std::string_view member_status_name(MemberStatus s) {
  static constexpr std::string_view n[] = {"Alive", "Suspect", "Dead", "Leaving"};
  return n[static_cast<int>(s)];
}

namespace {
// The bound 5 is the number of NodeStatus enumerators. It keeps the cast within the enum and has
// to grow together with the enum and its name table.
Result<NodeStatus> decode_node_status(Decoder& d) {
  OST_TRY(v, d.variant(5, "variant index 0 <= i < 5"));
  return static_cast<NodeStatus>(v);
}
// The bound 4 matches MemberStatus, which is one shorter than NodeStatus; the two decoders are not
// interchangeable.
Result<MemberStatus> decode_member_status(Decoder& d) {
  OST_TRY(v, d.variant(4, "variant index 0 <= i < 4"));
  return static_cast<MemberStatus>(v);
}
// The map iterates in key order, so equal metadata gives equal bytes whatever the insertion order.
void encode_metadata(Encoder& e, const Metadata& m) {
  e.u64(m.size());
  for (const auto& [k, v] : m) {
    e.text(k);
    e.text(v);
  }
}
Result<Metadata> decode_metadata(Decoder& d) {
  OST_TRY(n, d.count());
  Metadata m;
  for (std::uint64_t i = 0; i < n; ++i) {
    OST_TRY(k, d.text());
    OST_TRY(v, d.text());
    // If a key occurs twice in the input, the later value replaces the earlier one, so the map can
    // hold fewer than n entries.
    m[std::move(k)] = std::move(v);
  }
  return m;
}
// Works for any T with an encode(Encoder&) member. An empty vector is written as a zero count and
// nothing more.
template <class T>
void encode_list(Encoder& e, const std::vector<T>& v) {
  e.u64(v.size());
  for (const auto& x : v) x.encode(e);
}
// Counterpart of encode_list; T needs a static decode(Decoder&). The first element that fails
// discards the elements already read.
template <class T>
Result<std::vector<T>> decode_list(Decoder& d) {
  OST_TRY(n, d.count());
  std::vector<T> v;
  // The count comes from the input, so the reservation goes through reserve_for with the element
  // size instead of using n directly. If less is reserved, push_back still grows the vector.
  v.reserve(Decoder::reserve_for(n, sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) {
    OST_TRY(x, T::decode(d));
    v.push_back(std::move(x));
  }
  return v;
}
// Writes a byte of 1 followed by the id, or a lone 0 when there is no id.
void encode_opt_id(Encoder& e, const std::optional<ActorId>& id) {
  e.u8(id ? 1 : 0);
  if (id) id->encode(e);
}
Result<std::optional<ActorId>> decode_opt_id(Decoder& d) {
  OST_TRY(present, d.option_tag());
  // A missing id is a successful decode holding an empty optional, which callers must keep apart
  // from a failed Result.
  if (!present) return std::optional<ActorId>();
  OST_TRY(id, ActorId::decode(d));
  return std::optional<ActorId>(id);
}
}  // namespace

void MemberInfo::encode(Encoder& e) const {
  node_id.encode(e);
  addr.encode(e);
  gossip_addr.encode(e);
  // The enum is stored in one byte but written as a u32, because decode reads it with variant(),
  // as it does the tag of SocketAddr.
  e.u32(static_cast<std::uint32_t>(status));
  e.u64(incarnation);
}
Result<MemberInfo> MemberInfo::decode(Decoder& d) {
  MemberInfo m;
  OST_TRY(id, NodeId::decode(d));
  OST_TRY(addr, SocketAddr::decode(d));
  OST_TRY(gaddr, SocketAddr::decode(d));
  OST_TRY(status, decode_member_status(d));
  OST_TRY(inc, d.u64());
  // Aggregate initialisation follows declaration order. The two addresses share a type, so
  // swapping them here or in encode would still compile.
  return MemberInfo{id, addr, gaddr, status, inc};
}
// Doubled braces are fmt's escape for literal ones. The quoted values need no JSON escaping, since
// they are numeric addresses and fixed status names. The node id is written as a bare number.
std::string MemberInfo::to_json() const {
  return fmt::format(R"({{"node_id":{},"addr":"{}","gossip_addr":"{}","status":"{}","incarnation":{}}})",
                     node_id.decimal(), addr.to_string(), gossip_addr.to_string(),
                     member_status_name(status), incarnation);
}

void ClusterNode::encode(Encoder& e) const {
  node_id.encode(e);
  addr.encode(e);
  e.u32(static_cast<std::uint32_t>(status));
  e.u64(epoch);
  e.u64(last_seen);
}
// The epoch and last_seen reads have the same type, so only their order, matching encode, keeps
// them from being exchanged.
Result<ClusterNode> ClusterNode::decode(Decoder& d) {
  OST_TRY(id, NodeId::decode(d));
  OST_TRY(addr, SocketAddr::decode(d));
  OST_TRY(status, decode_node_status(d));
  OST_TRY(epoch, d.u64());
  OST_TRY(seen, d.u64());
  return ClusterNode{id, addr, status, epoch, seen};
}

// The subject's id goes first and the reporter's last; both are NodeIds, so the position alone
// tells them apart.
void FailureInfo::encode(Encoder& e) const {
  node_id.encode(e);
  e.u32(static_cast<std::uint32_t>(status));
  e.u64(epoch);
  reporter.encode(e);
}
Result<FailureInfo> FailureInfo::decode(Decoder& d) {
  OST_TRY(id, NodeId::decode(d));
  OST_TRY(status, decode_node_status(d));
  OST_TRY(epoch, d.u64());
  OST_TRY(rep, NodeId::decode(d));
  return FailureInfo{id, status, epoch, rep};
}

void ActorLocation::encode(Encoder& e) const {
  actor_id.encode(e);
  node_id.encode(e);
  e.u64(version);
}
// Takes the actor id before the node id, the reverse of NamedActorInstance below.
Result<ActorLocation> ActorLocation::decode(Decoder& d) {
  OST_TRY(a, ActorId::decode(d));
  OST_TRY(n, NodeId::decode(d));
  OST_TRY(v, d.u64());
  return ActorLocation{a, n, v};
}

void NamedActorInstance::encode(Encoder& e) const {
  node_id.encode(e);
  actor_id.encode(e);
  encode_metadata(e, metadata);
}
Result<NamedActorInstance> NamedActorInstance::decode(Decoder& d) {
  OST_TRY(n, NodeId::decode(d));
  OST_TRY(a, ActorId::decode(d));
  OST_TRY(m, decode_metadata(d));
  return NamedActorInstance{n, a, std::move(m)};
}

// Writes instances and instance_nodes as two separate counted sequences. Each map key precedes its
// instance even though the instance carries a node_id too, and decode reads both.
void NamedActorInfo::encode(Encoder& e) const {
  path.encode(e);
  e.u64(instances.size());
  for (const auto& [node, inst] : instances) {
    node.encode(e);
    inst.encode(e);
  }
  e.u64(instance_nodes.size());
  for (const auto& n : instance_nodes) n.encode(e);
  e.u64(version);
}
Result<NamedActorInfo> NamedActorInfo::decode(Decoder& d) {
  NamedActorInfo info;
  OST_TRY(path, ActorPath::decode(d));
  info.path = std::move(path);
  OST_TRY(n, d.count());
  for (std::uint64_t i = 0; i < n; ++i) {
    OST_TRY(node, NodeId::decode(d));
    OST_TRY(inst, NamedActorInstance::decode(d));
    // Entries are keyed by the id written ahead of the instance; a repeated key keeps the last
    // instance read.
    info.instances[node] = std::move(inst);
  }
  OST_TRY(m, d.count());
  for (std::uint64_t i = 0; i < m; ++i) {
    OST_TRY(node, NodeId::decode(d));
    // Repeated ids collapse in the set, so its size can be smaller than m.
    info.instance_nodes.insert(node);
  }
  OST_TRY(v, d.u64());
  info.version = v;
  return info;
}

Bytes encode(const MemberInfo& r) { Encoder e; r.encode(e); return e.take(); }
Bytes encode(const RegisterNodeRequest& r) { Encoder e(38); r.node_id.encode(e); r.addr.encode(e); return e.take(); }
Bytes encode(const HeartbeatRequest& r) { Encoder e(16); r.node_id.encode(e); return e.take(); }
// The field order here is a contract with decode_register_named_actor; NamedActorRegistered
// messages use the same order after their index.
Bytes encode(const RegisterNamedActorRequest& r) {
  Encoder e;
  r.path.encode(e);
  r.node_id.encode(e);
  encode_opt_id(e, r.actor_id);
  encode_metadata(e, r.metadata);
  return e.take();
}
Bytes encode(const UnregisterNamedActorRequest& r) { Encoder e; r.path.encode(e); r.node_id.encode(e); return e.take(); }
Bytes encode(const RegisterActorRequest& r) { Encoder e(32); r.actor_id.encode(e); r.node_id.encode(e); return e.take(); }
Bytes encode(const UnregisterActorRequest& r) { Encoder e(32); r.actor_id.encode(e); r.node_id.encode(e); return e.take(); }
Bytes encode(const SyncResponse& r) {
  Encoder e;
  encode_list(e, r.members);
  encode_list(e, r.named_actors);
  e.u64(r.actors.size());
  // The pairs are written by hand because std::pair has no encode member for encode_list to call.
  for (const auto& [a, n] : r.actors) {
    a.encode(e);
    n.encode(e);
  }
  return e.take();
}
Bytes encode(const std::vector<MemberInfo>& r) { Encoder e; encode_list(e, r); return e.take(); }
Bytes encode(const std::vector<NamedActorInfo>& r) { Encoder e; encode_list(e, r); return e.take(); }

namespace {
// Ping and Pong both derive from PingBody, so this one body serves both; the message index written
// beforehand tells them apart.
void encode_ping(Encoder& e, const GossipMessage::PingBody& p) {
  p.from.encode(e);
  e.u64(p.epoch);
  encode_list(e, p.nodes);
  encode_list(e, p.failures);
  // The flag separates no list (0) from a list that is present but empty (1, then a zero count).
  e.u8(p.named_actors ? 1 : 0);
  if (p.named_actors) encode_list(e, *p.named_actors);
}
Result<GossipMessage::PingBody> decode_ping(Decoder& d) {
  GossipMessage::PingBody p;
  OST_TRY(from, NodeId::decode(d));
  OST_TRY(epoch, d.u64());
  OST_TRY(nodes, decode_list<ClusterNode>(d));
  OST_TRY(failures, decode_list<FailureInfo>(d));
  OST_TRY(present, d.option_tag());
  p.from = from;
  p.epoch = epoch;
  p.nodes = std::move(nodes);
  p.failures = std::move(failures);
  // The named actor list may only be read when the flag was set; otherwise the optional stays
  // empty.
  if (present) {
    OST_TRY(named, decode_list<NamedActorInfo>(d));
    p.named_actors = std::move(named);
  }
  return p;
}
}  // namespace

Bytes encode(const GossipMessage& m) {
  Encoder e;
  // The variant index is the message's tag, so the order of alternatives in GossipMessage::v is
  // part of the format. ActorRegistered is the fourth alternative, is written as 3, and is read
  // back by case 3 of decode_gossip.
  e.u32(static_cast<std::uint32_t>(m.v.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, GossipMessage::Meet>) {
          x.node_id.encode(e); x.addr.encode(e); e.u64(x.epoch);
        } else if constexpr (std::is_same_v<T, GossipMessage::Ping> || std::is_same_v<T, GossipMessage::Pong>) {
          encode_ping(e, x);
        } else if constexpr (std::is_same_v<T, GossipMessage::ActorRegistered>) {
          x.location.encode(e);
        } else if constexpr (std::is_same_v<T, GossipMessage::ActorUnregistered>) {
          x.actor_id.encode(e);
        } else if constexpr (std::is_same_v<T, GossipMessage::NamedActorRegistered>) {
          x.path.encode(e); x.node_id.encode(e); encode_opt_id(e, x.actor_id); encode_metadata(e, x.metadata);
        } else if constexpr (std::is_same_v<T, GossipMessage::NamedActorUnregistered>) {
          x.path.encode(e); x.node_id.encode(e);
        } else {
          // This branch takes whatever was not matched above, at present only NamedActorFailed. A
          // new alternative needs its own branch before it.
          x.path.encode(e); x.node_id.encode(e); e.text(x.reason);
        }
      },
      m.v);
  return e.take();
}

// The bytes do not say which request they hold, so the caller must already know which decode
// function applies. The same is true of the other decoders here except decode_gossip, whose input
// starts with an index.
Result<RegisterNodeRequest> decode_register_node(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(id, NodeId::decode(d));
  OST_TRY(addr, SocketAddr::decode(d));
  return RegisterNodeRequest{id, addr};
}
Result<HeartbeatRequest> decode_heartbeat(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(id, NodeId::decode(d));
  return HeartbeatRequest{id};
}
Result<RegisterNamedActorRequest> decode_register_named_actor(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(path, ActorPath::decode(d));
  OST_TRY(node, NodeId::decode(d));
  OST_TRY(id, decode_opt_id(d));
  OST_TRY(meta, decode_metadata(d));
  return RegisterNamedActorRequest{std::move(path), node, id, std::move(meta)};
}
Result<UnregisterNamedActorRequest> decode_unregister_named_actor(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(path, ActorPath::decode(d));
  OST_TRY(node, NodeId::decode(d));
  return UnregisterNamedActorRequest{std::move(path), node};
}
Result<RegisterActorRequest> decode_register_actor(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(a, ActorId::decode(d));
  OST_TRY(n, NodeId::decode(d));
  return RegisterActorRequest{a, n};
}
// The layout equals that of RegisterActorRequest, so bytes of one would decode as the other; only
// the caller's choice of function separates them.
Result<UnregisterActorRequest> decode_unregister_actor(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(a, ActorId::decode(d));
  OST_TRY(n, NodeId::decode(d));
  return UnregisterActorRequest{a, n};
}
// Reads members, then named actors, then the counted actor pairs. Order and duplicates among the
// pairs are kept, as they go into a vector.
Result<SyncResponse> decode_sync_response(std::span<const std::uint8_t> b) {
  Decoder d(b);
  SyncResponse r;
  OST_TRY(members, decode_list<MemberInfo>(d));
  OST_TRY(named, decode_list<NamedActorInfo>(d));
  OST_TRY(n, d.count());
  r.members = std::move(members);
  r.named_actors = std::move(named);
  for (std::uint64_t i = 0; i < n; ++i) {
    OST_TRY(a, ActorId::decode(d));
    OST_TRY(node, NodeId::decode(d));
    r.actors.emplace_back(a, node);
  }
  return r;
}
// The list is the whole payload: a count followed by the members, with no record around it.
Result<std::vector<MemberInfo>> decode_member_list(std::span<const std::uint8_t> b) {
  Decoder d(b);
  return decode_list<MemberInfo>(d);
}
Result<std::vector<NamedActorInfo>> decode_named_actor_list(std::span<const std::uint8_t> b) {
  Decoder d(b);
  return decode_list<NamedActorInfo>(d);
}

// Reads the index first, then the fields of that alternative in the order used by encode(const
// GossipMessage&). Both functions and the variant must change together.
Result<GossipMessage> decode_gossip(std::span<const std::uint8_t> b) {
  Decoder d(b);
  OST_TRY(idx, d.variant(8, "variant index 0 <= i < 8"));
  // An empty Meet merely gives m a value to start from; each case below replaces it before the
  // return.
  GossipMessage m{GossipMessage::Meet{}};
  switch (idx) {
    // The braces around each case are required: OST_TRY declares initialised variables, and a jump
    // to a later label may not cross them.
    case 0: {
      OST_TRY(id, NodeId::decode(d));
      OST_TRY(addr, SocketAddr::decode(d));
      OST_TRY(epoch, d.u64());
      m.v = GossipMessage::Meet{id, addr, epoch};
      break;
    }
    // Both kinds share one layout, so the body is decoded once and idx picks the wrapper.
    case 1: case 2: {
      OST_TRY(p, decode_ping(d));
      if (idx == 1) m.v = GossipMessage::Ping{std::move(p)};
      else m.v = GossipMessage::Pong{std::move(p)};
      break;
    }
    case 3: {
      OST_TRY(loc, ActorLocation::decode(d));
      m.v = GossipMessage::ActorRegistered{loc};
      break;
    }
    case 4: {
      OST_TRY(a, ActorId::decode(d));
      m.v = GossipMessage::ActorUnregistered{a};
      break;
    }
    case 5: {
      OST_TRY(path, ActorPath::decode(d));
      OST_TRY(node, NodeId::decode(d));
      OST_TRY(id, decode_opt_id(d));
      OST_TRY(meta, decode_metadata(d));
      m.v = GossipMessage::NamedActorRegistered{std::move(path), node, id, std::move(meta)};
      break;
    }
    case 6: {
      OST_TRY(path, ActorPath::decode(d));
      OST_TRY(node, NodeId::decode(d));
      m.v = GossipMessage::NamedActorUnregistered{std::move(path), node};
      break;
    }
    // With the bound of 8 above, only index 7 is left for this branch.
    default: {
      OST_TRY(path, ActorPath::decode(d));
      OST_TRY(node, NodeId::decode(d));
      OST_TRY(reason, d.text());
      m.v = GossipMessage::NamedActorFailed{std::move(path), node, std::move(reason)};
      break;
    }
  }
  return m;
}

}  // namespace ostrand
