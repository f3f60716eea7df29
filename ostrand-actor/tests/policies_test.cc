/*
 * Exercises the round robin choice over cluster members and over worker pairs. One counter in the
 * policy drives the picks, and choose_instance also records load in a table keyed by address, so
 * the tests watch both the chosen ids and these side effects.
 */
#include <gtest/gtest.h>

#include "ostrand-actor/src/policies/round_robin.h"

namespace ostrand {
namespace {

MemberInfo member(std::uint8_t last, MemberStatus status = MemberStatus::Alive) {
  // The last octet doubles as the node id, so a pick can be read back as one small number.
  SocketAddr a = SocketAddr::v4(10, 0, 0, last, 9001);
  return MemberInfo{NodeId{last}, a, a, status, 0};
}

std::vector<std::uint8_t> picks(NodeLoadTable& loads, RoundRobinPolicy& p, const std::vector<MemberInfo>& c, int n) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(choose_instance(loads, c, p).node_id.value));
  return out;
}

TEST(RoundRobinTest, ChoicesInTurn) {
  NodeLoadTable loads;
  RoundRobinPolicy p;
  EXPECT_EQ(picks(loads, p, {member(1), member(2), member(3)}, 4), (std::vector<std::uint8_t>{1, 2, 3, 1}));
  RoundRobinPolicy q;
  // The dead member is dropped before the index is taken: with 2 and 3 left, counter values 0 to 3
  // give 2, 3, 2, 3.
  EXPECT_EQ(picks(loads, q, {member(1, MemberStatus::Dead), member(2), member(3)}, 4),
            (std::vector<std::uint8_t>{2, 3, 2, 3}));
}

TEST(RoundRobinTest, NoAliveCandidateUsesTheFirst) {
  NodeLoadTable loads;
  RoundRobinPolicy p;
  auto c = std::vector<MemberInfo>{member(1, MemberStatus::Suspect), member(2, MemberStatus::Leaving)};
  // With nobody alive the first candidate is used without touching the counter, though its load
  // still grows with each pick.
  EXPECT_EQ(picks(loads, p, c, 2), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(p.counter(), 0u);
  EXPECT_EQ((*loads.get(member(1).addr))->load.load(), 2u);
  EXPECT_EQ((*loads.get(member(2).addr))->load.load(), 0u);
  EXPECT_EQ((*loads.get(member(2).addr))->processed.load(), 0u);
}

TEST(RoundRobinTest, OneCounterForAllPathsAndReset) {
  NodeLoadTable loads;
  RoundRobinPolicy p;
  std::vector<MemberInfo> pc = {member(1), member(2)}, qc = {member(3), member(4)};
  EXPECT_EQ(choose_instance(loads, pc, p).node_id, NodeId{1});
  // The counter is now 1, whichever list is passed, and 1 modulo 2 selects the second entry.
  EXPECT_EQ(choose_instance(loads, qc, p).node_id, NodeId{4});
  EXPECT_EQ(choose_instance(loads, pc, p).node_id, NodeId{1});
  p.reset();
  EXPECT_EQ(choose_instance(loads, qc, p).node_id, NodeId{3});
  EXPECT_EQ(p.policy_name(), "round_robin");
}

TEST(RoundRobinTest, PairChoice) {
  RoundRobinPolicy p;
  auto tracker = std::make_shared<NodeLoadTracker>();
  Workers dead, alive;
  dead.push_back(std::make_unique<MemberWorker>("a", false, tracker));
  alive.push_back(std::make_unique<MemberWorker>("b", true, tracker));
  EXPECT_FALSE(p.select_pair(dead, alive, std::nullopt));
  EXPECT_EQ(p.counter(), 0u);
  EXPECT_EQ(p.select_pair(alive, alive, std::nullopt), (std::optional<std::pair<std::size_t, std::size_t>>({0, 0})));
  EXPECT_EQ(p.counter(), 2u);
  // The first side picks and moves the counter from 2 to 3 before the second side turns out to
  // have no live worker.
  EXPECT_FALSE(p.select_pair(alive, dead, std::nullopt));
  EXPECT_EQ(p.counter(), 3u);
}

}  // namespace
}  // namespace ostrand
