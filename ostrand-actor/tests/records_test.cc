/*
 * Fixes the binary form of the cluster records, which nodes must agree on to understand each
 * other. Some tests compare exact bytes or sizes, others send a record through encode and decode,
 * and others damage the input and expect a particular error. Integers are little-endian, variant
 * indexes take 4 bytes, and lengths and counts take 8.
 */
#include <gtest/gtest.h>

#include "ostrand-actor/src/cluster/records.h"

namespace ostrand {
namespace {

// An id is 16 bytes with the lowest byte first, so a small id shows in b[0] alone.
Bytes id_bytes(std::uint8_t first) {
  Bytes b(16, 0);
  b[0] = first;
  return b;
}

TEST(RecordsTest, GoldenBytes) {
  EXPECT_EQ(encode(HeartbeatRequest{NodeId{1}}), id_bytes(1));
  RegisterNodeRequest r{NodeId{1}, SocketAddr::v4(10, 0, 0, 5, 7000)};
  Bytes expect = id_bytes(1);
  // After the id come the address variant 0 for IPv4, the four octets, and port 7000, which is
  // 0x1B58 and so is written 58 1B.
  for (int b : {0, 0, 0, 0, 0x0A, 0, 0, 5, 0x58, 0x1B}) expect.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(encode(r), expect);
  EXPECT_EQ(encode(SyncResponse{}), Bytes(24, 0));
  GossipMessage reg{GossipMessage::ActorRegistered{ActorLocation{ActorId{1}, NodeId{2}, 0}}};
  // 4 for the variant, 16 for each of the two ids and 8 for the last number make 44.
  EXPECT_EQ(encode(reg).size(), 44u);
  EXPECT_EQ(encode(GossipMessage{GossipMessage::ActorUnregistered{ActorId{1}}}).size(), 20u);
  GossipMessage meet{GossipMessage::Meet{NodeId{1}, SocketAddr::v4(1, 2, 3, 4, 5), 9}};
  EXPECT_EQ(encode(meet).size(), 38u);
  GossipMessage ping{GossipMessage::Ping{}};
  Bytes p = encode(ping);
  EXPECT_EQ(p.size(), 4 + 16 + 8 + 8 + 8 + 1u);
  EXPECT_EQ(p.back(), 0);
  Encoder e;
  FailureInfo{}.encode(e);
  EXPECT_EQ(e.bytes().size(), 44u);
  Encoder c;
  ClusterNode{}.encode(c);
  // 16 for the id, 10 for an IPv4 address, 4 for the status and two 8-byte numbers make 46.
  EXPECT_EQ(c.bytes().size(), 46u);
  Encoder m;
  MemberInfo mi;
  mi.status = MemberStatus::Leaving;
  mi.encode(m);
  EXPECT_EQ(m.bytes()[16 + 10 + 10], 3);
}

TEST(RecordsTest, Ipv6RoundTrip) {
  RegisterNodeRequest r{NodeId{7}, *SocketAddr::parse("[::1]:9000")};
  Bytes b = encode(r);
  // An IPv6 address takes 4 + 16 + 2 bytes, which with the 16-byte id gives 38.
  EXPECT_EQ(b.size(), 38u);
  auto back = decode_register_node(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr.to_string(), "[::1]:9000");
  EXPECT_EQ(back->node_id, NodeId{7});
}

TEST(RecordsTest, DecodeFailures) {
  // Valid indexes run from 0 to 7, so 8 is the first one out of range.
  Bytes bad_variant = {8, 0, 0, 0};
  auto g = decode_gossip(bad_variant);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().to_string().find("variant index 0 <= i < 8"), std::string::npos);
  // A NodeStatus index 5 inside a FailureInfo.
  Encoder e;
  // Built by hand because the typed encoder has no status 5: variant 1, sender id, epoch, no
  // nodes, one failure, then that failure's node id and status.
  e.u32(1);
  NodeId{}.encode(e);
  e.u64(0);
  e.u64(0);
  e.u64(1);
  NodeId{}.encode(e);
  e.u32(5);
  auto f = decode_gossip(e.bytes());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().to_string().find("variant index 0 <= i < 5"), std::string::npos);
  // Optional actor id with tag 2.
  RegisterNamedActorRequest req{*ActorPath::parse("a/b"), NodeId{1}, std::nullopt, {}};
  Bytes b = encode(req);
  // The path is a count of 8 bytes and two segments of 8 + 1 each; with the 16-byte node id the
  // tag lies at offset 42.
  std::size_t tag_pos = 8 + 2 * (8 + 1) + 16;
  EXPECT_EQ(b[tag_pos], 0);
  b[tag_pos] = 2;
  EXPECT_FALSE(decode_register_named_actor(b));
  // A text whose length exceeds the input fails with end of input.
  Encoder t;
  t.u64(1);
  // Claims a segment of 2^60 bytes with none following, so the length must be checked against the
  // input.
  t.u64(1ull << 60);
  auto path = decode_unregister_named_actor(t.bytes());
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().to_string().find("unexpected end of file"), std::string::npos);
  // Extra bytes after a record are ignored.
  Bytes hb = encode(HeartbeatRequest{NodeId{3}});
  hb.push_back(0xAA);
  EXPECT_EQ(decode_heartbeat(hb)->node_id, NodeId{3});
}

TEST(RecordsTest, GossipRoundTrip) {
  NamedActorInfo info;
  info.path = *ActorPath::parse("svc/a");
  info.instance_nodes = {NodeId{1}, NodeId{2}};
  info.instances[NodeId{1}] = NamedActorInstance{NodeId{1}, ActorId{9}, {{"k", "v"}}};
  info.version = 4;
  GossipMessage::Pong pong;
  pong.from = NodeId{5};
  pong.epoch = 3;
  pong.nodes = {ClusterNode{NodeId{1}, SocketAddr::v4(127, 0, 0, 1, 1), NodeStatus::PFail, 2, 100}};
  pong.failures = {FailureInfo{NodeId{1}, NodeStatus::Fail, 3, NodeId{2}}};
  pong.named_actors = std::vector<NamedActorInfo>{info};
  Bytes b = encode(GossipMessage{pong});
  auto back = decode_gossip(b);
  ASSERT_TRUE(back);
  auto& p = std::get<GossipMessage::Pong>(back->v);
  EXPECT_EQ(p.nodes, pong.nodes);
  EXPECT_EQ(p.failures, pong.failures);
  EXPECT_EQ(*p.named_actors, *pong.named_actors);
}

TEST(RecordsTest, MemberJson) {
  MemberInfo m{NodeId{17}, SocketAddr::v4(10, 0, 0, 7, 9001), SocketAddr::v4(10, 0, 0, 7, 9001), MemberStatus::Dead, 2};
  EXPECT_EQ(m.to_json(),
            R"({"node_id":17,"addr":"10.0.0.7:9001","gossip_addr":"10.0.0.7:9001","status":"Dead","incarnation":2})");
}

}  // namespace
}  // namespace ostrand
