/*
 * Checks the JSON protocol of the actor that answers under system/core. Two table tests work
 * without a running system: one decodes requests, the other compares encoded responses byte for
 * byte. The fixture then starts a new system for each test, and its ask helper sends raw JSON and
 * returns the reply text. The long request test is a single sequence in which counters, history
 * and the spawned worker carry over, so its steps cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "ostrand-actor/src/system/actor_system.h"
#include "ostrand-actor/src/system_actor/messages.h"

namespace ostrand {
namespace {

TEST(SystemMessageTest, DecodeTable) {
  // A variant of 0 or more is the index into the message's std::variant, so the table also pins
  // the order of the alternatives: CreateActor is 0, ListActors 2, Ping 7 and Extension 8.
  struct Case {
    std::string json;
    int variant;        // -1: error
    std::string error;  // substring of the error
  };
  // The tag may stand anywhere in an object, while the array form takes the tag first and then the
  // fields by position. Unknown keys are ignored, repeated ones are errors. A null payload counts
  // as present, an absent one does not. Trailing spaces are accepted, trailing text is not.
  std::vector<Case> cases = {
      {R"({"type":"ListActors","x":1})", 2, ""},
      {R"({"x":1,"type":"ListActors"})", 2, ""},
      {R"({"type":"CreateActor","name":"n","actor_type":"t"})", 0, ""},
      {R"(["CreateActor","t","n"])", 0, ""},
      {R"({"type":"Extension","handler":"h"})", -1, "missing field `payload`"},
      {R"({"type":"Extension","handler":"h","payload":null})", 8, ""},
      {R"({"type":"ping"})", -1,
       "unknown variant `ping`, expected one of `CreateActor`, `StopActor`, `ListActors`, `GetActor`, `GetMetrics`, "
       "`GetNodeInfo`, `HealthCheck`, `Ping`, `Extension`"},
      {R"({"type":"Nope"})", -1, "unknown variant `Nope`"},
      {R"({"name":"x"})", -1, "missing field `type`"},
      {R"({"type":"StopActor"})", -1, "missing field `name`"},
      {R"({"type":"StopActor","name":"a","name":"b"})", -1, "duplicate field `name`"},
      {R"({"type":"Ping","type":"Ping"})", -1, "duplicate field `type`"},
      {R"({"type":"Ping"}x)", -1, ""},
      {R"({"type":"Ping"}  )", 7, ""},
      {R"([])", -1, "missing field `type`"},
      {R"(["Ping",1])", -1, "invalid length"},
      {R"(["StopActor"])", -1, "struct variant SystemMessage::StopActor with 1 element"},
      {R"(5)", -1, "internally tagged enum SystemMessage"},
      {R"({"type":"CreateActor","name":"n","actor_type":"t","public":"yes"})", -1, "public"},
  };
  for (const auto& c : cases) {
    auto m = SystemMessage::decode_json(c.json);
    if (c.variant >= 0) {
      ASSERT_TRUE(m) << c.json << ": " << m.error();
      EXPECT_EQ(static_cast<int>(m->v.index()), c.variant) << c.json;
    } else {
      ASSERT_FALSE(m) << c.json;
      // An empty expected string is found at position 0 of whatever message comes back, so such a
      // case checks only that decoding fails.
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.json << " -> " << m.error();
    }
  }
  auto create = SystemMessage::decode_json(R"({"type":"CreateActor","name":"n","actor_type":"t"})");
  auto& ca = std::get<SystemMessage::CreateActor>(create->v);
  // The request above leaves out both optional fields, so these are their defaults.
  EXPECT_TRUE(ca.params.is_null());
  EXPECT_TRUE(ca.is_public);
  // The exponent is far beyond what a double can hold. The number has to keep its source text to
  // come through unchanged.
  auto big = SystemMessage::decode_json(R"({"type":"CreateActor","name":"n","actor_type":"t","params":1e999999})");
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<SystemMessage::CreateActor>(big->v).params.as_number().text, "1e999999");
}

TEST(SystemResponseTest, EncodedBytes) {
  // All 128 bits set gives the largest id, 2^128 - 1, whose 39 digits would be lost in a 64-bit
  // integer or a double.
  u128 max = ~u128{0};
  std::string digits = "340282366920938463463374607431768211455";
  struct Case {
    SystemResponse r;
    std::string json;
  };
  // Ids are quoted strings in Pong, NodeInfo and ActorCreated but a bare number in ActorInfo. The
  // expected text also pins key order and the absence of spaces, so a reordered field breaks a
  // case.
  std::vector<Case> cases = {
      {{SystemResponse::Ok{}}, R"({"type":"Ok"})"},
      {{SystemResponse::Error{"a \"b\"\n"}}, R"({"type":"Error","message":"a \"b\"\n"})"},
      {{SystemResponse::Pong{NodeId{max}, 5}}, R"({"type":"Pong","node_id":")" + digits + R"(","timestamp":5})"},
      {{SystemResponse::ActorInfo{ActorInfoRecord{"n", ActorId{max}, "Actor", 3, {}}}},
       R"({"type":"ActorInfo","name":"n","actor_id":)" + digits + R"(,"actor_type":"Actor","uptime_secs":3,"metadata":{}})"},
      {{SystemResponse::ActorList{}}, R"({"type":"ActorList","actors":[]})"},
      {{SystemResponse::Health{"healthy", 0, 1}}, R"({"type":"Health","status":"healthy","actors_count":0,"uptime_secs":1})"},
      {{SystemResponse::Metrics{1, 2, 3, 4, 5}},
       R"({"type":"Metrics","actors_count":1,"messages_total":2,"actors_created":3,"actors_stopped":4,"uptime_secs":5})"},
      {{SystemResponse::NodeInfo{NodeId{1}, "10.0.0.7:9001", 2}}, R"({"type":"NodeInfo","node_id":"1","addr":"10.0.0.7:9001","uptime_secs":2})"},
      {{SystemResponse::ActorCreated{ActorId{2}, "x", NodeId{3}, {"m"}}},
       R"({"type":"ActorCreated","actor_id":"2","name":"x","node_id":"3","methods":["m"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.to_json(), c.json);
}

class QuietActor : public Actor {
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override { co_return m; }
};

struct SystemActorTest : ::testing::Test {
  void SetUp() override { sys = *ActorSystem::create(SystemConfig{}); }
  void TearDown() override { (void)sys->shutdown_blocking(); }
  // The request goes out with an empty message type and the JSON as payload. Refusals also arrive
  // as a normal SystemResponse, so the ask itself is expected to succeed even for bad input.
  std::string ask(const std::string& json) {
    auto core = sys->local_ref_by_name("system/core");
    auto r = core->ask_blocking(ActorMessage::single("", Bytes(json.begin(), json.end())));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->type, "SystemResponse");
    return std::string(r->payload_text());
  }
  std::shared_ptr<ActorSystem> sys;
};

TEST_F(SystemActorTest, NineRequests) {
  std::string up = std::to_string(sys->shared().uptime_secs());
  // Zero actors although system/core is running: it does not count itself.
  EXPECT_EQ(ask(R"({"type":"HealthCheck"})"), R"({"type":"Health","status":"healthy","actors_count":0,"uptime_secs":)" + up + "}");
  SpawnOptions o;
  // With no class entry, type supplies actor_type. The entry also stays in the metadata shown by
  // ListActors.
  o.metadata = {{"type", "Worker"}};
  auto w = sys->spawn_named("jobs/w1", std::make_unique<QuietActor>(), o);
  ASSERT_TRUE(w);
  std::string list = ask(R"({"type":"ListActors"})");
  EXPECT_EQ(list, R"({"type":"ActorList","actors":[{"name":"jobs/w1","actor_id":)" + w->id().decimal() +
                      R"(,"actor_type":"Worker","uptime_secs":0,"metadata":{"type":"Worker"}}]})");
  EXPECT_EQ(ask(R"({"type":"GetActor","name":"nope"})"), R"({"type":"Error","message":"Actor not found: nope"})");
  EXPECT_NE(ask(R"({"type":"GetActor","name":"jobs/w1"})").find(R"("type":"ActorInfo","name":"jobs/w1")"), std::string::npos);
  EXPECT_EQ(ask(R"({"type":"GetNodeInfo"})"),
            R"({"type":"NodeInfo","node_id":")" + sys->node_id().decimal() + R"(","addr":")" + sys->local_addr().to_string() +
                R"(","uptime_secs":)" + up + "}");
  std::string pong = ask(R"({"type":"Ping"})");
  // The timestamp varies, so only the text before it is compared: 26 characters before the id and
  // 14 after it make the 40, plus the id's own digits.
  EXPECT_EQ(pong.substr(0, 40 + sys->node_id().decimal().size()),
            R"({"type":"Pong","node_id":")" + sys->node_id().decimal() + R"(","timestamp":)");
  std::string create = ask(R"({"type":"CreateActor","actor_type":"t","name":"n"})");
  auto doc = corvane::json::parse(create);
  EXPECT_EQ(doc->find("message")->as_string().size(), 66u);
  EXPECT_EQ(ask(R"({"type":"Extension","handler":"py","payload":{}})"),
            R"({"type":"Error","message":"Extension 'py' not supported. Use Python extension for actor creation."})");
  // Input that is not JSON is still answered, with an error that speaks of the binary encoding.
  EXPECT_EQ(ask("not json"),
            R"({"type":"Error","message":"Invalid message format: Runtime error: Serialization error: the compact binary encoding cannot decode a self-describing record"})");
  // Metrics, twice: two history records.
  std::string metrics = ask(R"({"type":"GetMetrics"})");
  EXPECT_NE(metrics.find(R"("actors_count":1,)"), std::string::npos);
  EXPECT_NE(metrics.find(R"("actors_created":1,"actors_stopped":0)"), std::string::npos);
  ask(R"({"type":"GetMetrics"})");
  EXPECT_EQ(sys->shared().history.size(), 2u);
  // StopActor stops the actor itself.
  EXPECT_EQ(ask(R"({"type":"StopActor","name":"jobs/w1"})"), R"({"type":"Ok"})");
  // The reference was taken before the stop. It must fail now, and the path entry must be gone as
  // well.
  EXPECT_FALSE(w->ask_blocking(ActorMessage::single("x", {})));
  EXPECT_FALSE(sys->registries().paths.contains("jobs/w1"));
  EXPECT_EQ(ask(R"({"type":"ListActors"})"), R"({"type":"ActorList","actors":[]})");
  EXPECT_NE(ask(R"({"type":"GetMetrics"})").find(R"("actors_stopped":1)"), std::string::npos);
  // A second stop finds no such name, so it reports an error instead of Ok.
  EXPECT_EQ(ask(R"({"type":"StopActor","name":"jobs/w1"})"), R"({"type":"Error","message":"Actor not found: jobs/w1"})");
  // A stream message is not decoded.
  auto core = sys->local_ref_by_name("system/core");
  // The refusal is itself an ordinary single message that carries an Error response.
  auto s = core->ask_blocking(ActorMessage::make_stream("x", stream_of({})));
  EXPECT_EQ(std::string(s->payload_text()), R"({"type":"Error","message":"Stream messages not supported by SystemActor"})");
}

TEST_F(SystemActorTest, HistoryIsBounded) {
  for (int i = 0; i < 4100; ++i) {
    MetricsRecord r;
    r.actors_count = static_cast<std::uint64_t>(i);
    sys->shared().push_history(r);
  }
  // Of 4,100 records the newest 4,096 stay. Records 0 to 3 are dropped from the front, so the
  // oldest one left has count 4.
  EXPECT_EQ(sys->shared().history.size(), 4096u);
  EXPECT_EQ(sys->shared().history.front().actors_count, 4u);
}

}  // namespace
}  // namespace ostrand
