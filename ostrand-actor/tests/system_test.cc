/*
 * Exercises a running actor system from outside: messaging, name lookup, mailbox limits,
 * supervision, watching and shutdown. Small actors with scripted behaviour are spawned, and the
 * test thread drives them through blocking calls. Since actors run on the system's own threads,
 * results come back through replies, atomics or a locked list, and tests poll with a limit where
 * there is no reply to wait for. Most suites share a fixture that requires a successful shutdown
 * after each test; the shutdown and construction tests manage their systems themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrand-actor/src/system/actor_system.h"

namespace ostrand {

// A typed message for the tests (named namespace: coroutine frames use it).
namespace system_test {
// The encode and decode pair is what pack, unpack and ask_typed are used with below. The two must
// stay in step: one u64 written, one u64 read.
struct Num {
  std::uint64_t v = 0;
  void encode(Encoder& e) const { e.u64(v); }
  static Result<Num> decode(Decoder& d) {
    auto v = d.u64();
    if (!v) return fail(v.error());
    return Num{*v};
  }
};
}  // namespace system_test

namespace {
using system_test::Num;

using namespace std::chrono_literals;

ActorMessage text_message(std::string type, std::string text) {
  return ActorMessage::single(std::move(type), Bytes(text.begin(), text.end()));
}
std::string text_of(const ActorMessage& m) { return std::string(m.payload_text()); }

// Suspends the coroutine on a timer instead of blocking the thread, so the executor can run other
// work during the wait.
Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Replies with the payload, after an optional delay given as the type.
class Echo : public Actor {
 public:
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override {
    // The delay follows the six characters of the prefix: "sleep:20" waits 20 ms. What follows
    // must be a number, because stoi throws on other text.
    if (m.type.starts_with("sleep:")) co_await sleep_for(std::chrono::milliseconds(std::stoi(m.type.substr(6))));
    if (m.type == "fail") co_return fail(ActorCodeError{ActorCodeError::Business{7, "no", std::nullopt}});
    co_return ActorMessage::single("echo", m.payload);
  }
};

// Sleeps on every message, after saying it has one in hand: a test then
// knows the actor is busy, not just that the message was sent.
class Sleeper : public Actor {
 public:
  Sleeper(std::chrono::milliseconds nap, std::shared_ptr<std::atomic<bool>> started)
      : nap_(nap), started_(std::move(started)) {}
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override {
    // Set before the nap, so a test that sees true knows the whole nap still lies ahead or has
    // just begun.
    started_->store(true);
    co_await sleep_for(nap_);
    co_return ActorMessage::single("echo", m.payload);
  }

 private:
  std::chrono::milliseconds nap_;
  std::shared_ptr<std::atomic<bool>> started_;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    auto s = ActorSystem::create(SystemConfig{});
    ASSERT_TRUE(s) << s.error().to_string();
    sys = *s;
  }
  void TearDown() override {
    // Empty when SetUp failed its assertion, since gtest still calls TearDown then.
    if (sys) {
      EXPECT_TRUE(sys->shutdown_blocking());
    }
  }
  std::shared_ptr<ActorSystem> sys;
};

using SystemTest = Fixture;

TEST_F(SystemTest, AskAndTellNamedAndUnnamed) {
  auto named = sys->spawn_named("svc/echo", std::make_unique<Echo>());
  ASSERT_TRUE(named);
  auto reply = named->ask_blocking(text_message("t", "hi"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), "hi");
  EXPECT_TRUE(named->tell_blocking(text_message("t", "x")));
  auto err = named->ask_blocking(text_message("fail", ""));
  ASSERT_FALSE(err);
  // The error returned by receive reaches the caller with its code and text intact.
  EXPECT_EQ(err.error().to_string(), "Actor error: Business error [7]: no");
  // The actor keeps running after a failed receive.
  EXPECT_TRUE(named->ask_blocking(text_message("t", "again")));

  auto unnamed = sys->spawn(std::make_unique<Echo>());
  ASSERT_TRUE(unnamed);
  std::string hex = unnamed->id().to_string();
  EXPECT_TRUE(sys->sender_by_name(hex));
  // Cuts the 32 hex digits into the 8-4-4-4-12 groups of a UUID. The lookup by name must accept an
  // id written plain, hyphenated, in braces or with the urn:uuid prefix.
  std::string hyphenated = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
  EXPECT_TRUE(sys->sender_by_name(hyphenated));
  EXPECT_TRUE(sys->sender_by_name("{" + hyphenated + "}"));
  EXPECT_TRUE(sys->sender_by_name("urn:uuid:" + hyphenated));
  EXPECT_FALSE(sys->sender_by_name("not-an-id"));
  EXPECT_FALSE(sys->local_ref_by_name(hyphenated));  // no id fallback here
  EXPECT_TRUE(sys->registries().names.contains("system/core"));
}

TEST_F(SystemTest, DuplicateNameKeepsTheFirst) {
  auto a = sys->spawn_named("svc/one", std::make_unique<Echo>());
  ASSERT_TRUE(a);
  auto b = sys->spawn_named("svc/one", std::make_unique<Echo>());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "Runtime error: Actor already exists: svc/one");
  // The refused spawn must not have touched the registration: the name still leads to the first
  // actor, which still answers.
  EXPECT_EQ(sys->local_ref_by_name("svc/one")->id(), a->id());
  EXPECT_TRUE(a->ask_blocking(text_message("t", "x")));
  // A reserved name is refused and spawns an unnamed actor.
  auto r = sys->spawn_named("system/other", std::make_unique<Echo>());
  ASSERT_TRUE(r);
  EXPECT_FALSE(sys->registries().paths.contains("system/other"));
}

TEST_F(SystemTest, TypedAskAndStreams) {
  class Doubler : public Actor {
   public:
    Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override {
      if (m.is_stream()) {
        // Collects the incoming stream to its end before replying, so the reply stream replays
        // finished items rather than passing them on as they arrive.
        std::vector<Result<ActorMessage>> out;
        while (auto item = co_await m.stream->next()) out.push_back(std::move(*item));
        co_return ActorMessage::make_stream("items", stream_of(std::move(out)));
      }
      auto n = unpack<Num>(m);
      // Hands the unpacking error back as the actor's own result, which is how the Serialization
      // kind checked below reaches the caller.
      if (!n) co_return fail(n.error());
      co_return pack(Num{n->v * 2});
    }
  };
  auto ref = sys->spawn(std::make_unique<Doubler>());
  ASSERT_TRUE(ref);
  // ask_typed is a coroutine, so the test thread needs block_on to wait for it. The request 21
  // comes back doubled as 42.
  auto r = sys->block_on(ref->ask_typed<Num>(Num{21}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, 42u);
  auto m = pack(Num{1});
  EXPECT_EQ(m->type.find("Num") != std::string::npos, true);
  auto bad = ref->ask_blocking(ActorMessage::single("x", Bytes{1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ActorErrorKind::Serialization);
  auto stream = ref->ask_blocking(ActorMessage::make_stream("d", stream_of({ActorMessage::single("a", Bytes{1})})));
  ASSERT_TRUE(stream && stream->is_stream());
  auto unpacked = unpack<Num>(*stream);
  EXPECT_EQ(unpacked.error().to_string(), "Runtime error: Cannot parse stream message");
  class Streamer : public Actor {
    Task<Result<ActorMessage>> receive(ActorMessage, ActorContext&) override {
      co_return ActorMessage::make_stream("s", stream_of({}));
    }
  };
  auto s = sys->spawn(std::make_unique<Streamer>());
  // Here the request is fine and the reply is a stream. The message differs from the one that
  // unpack gives for a stream above.
  auto typed = sys->block_on(s->ask_typed<Num>(Num{1}));
  EXPECT_EQ(typed.error().to_string(), "Runtime error: Cannot unpack stream message");
}

TEST_F(SystemTest, FullMailboxWaitsForSpace) {
  SpawnOptions o;
  // Room for a single queued message while eight threads ask at once, each request taking 20 ms.
  // Senders must wait for space, so all eight asks succeed and none is refused.
  o.mailbox_capacity = 1;
  auto ref = sys->spawn(std::make_unique<Echo>(), o);
  ASSERT_TRUE(ref);
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      if (ref->ask_blocking(text_message("sleep:20", "x"))) ok++;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto h = sys->registries().actors.get(ref->id());
  // Counts handled messages, so 8 means that nothing was lost or delivered twice while senders
  // waited.
  EXPECT_EQ(h->stats->message_count.load(), 8u);
}

class StopsAfterOne : public Actor {
 public:
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext& ctx) override {
    // Takes effect after the current message: the reply below is still delivered, and later
    // messages are not handled.
    ctx.stop_self();
    co_return ActorMessage::single("ok", m.payload);
  }
};

TEST_F(SystemTest, EndedActorRefusesMessages) {
  auto ref = sys->spawn(std::make_unique<StopsAfterOne>());
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->ask_blocking(text_message("t", "1")));
  // An actor that ends by itself keeps its registry entry, and the polling below depends on that.
  // Stopping through stop_actor_blocking removes the entry, as the watch test checks.
  auto h = sys->registries().actors.get(ref->id());
  ASSERT_TRUE(h);
  while (!sys->registries().actors.get(ref->id())->stats->stop_count.load()) std::this_thread::sleep_for(1ms);
  // Leaves time for the mailbox to close after stop_count has changed.
  std::this_thread::sleep_for(20ms);
  auto again = ref->ask_blocking(text_message("t", "2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Runtime error: Actor mailbox closed");
  // Ask and tell report the same condition differently: ask gives a runtime error with text, tell
  // gives the ActorStopped kind.
  auto tell = ref->tell_blocking(text_message("t", "3"));
  ASSERT_FALSE(tell);
  EXPECT_EQ(tell.error().kind(), ActorErrorKind::ActorStopped);
}

TEST_F(SystemTest, AskToActorEndingWithQueuedMessageIsDropped) {
  auto ref = sys->spawn(std::make_unique<StopsAfterOne>());
  std::thread first([&] { (void)ref->ask_blocking(text_message("t", "1")); });
  // Filled with errors because a Result needs a value. Each thread writes only its own slot and
  // the slots are read after the joins, so no lock is needed.
  std::vector<Result<ActorMessage>> results(4, fail(other_error("")));
  std::vector<std::thread> more;
  for (int i = 0; i < 4; ++i) more.emplace_back([&, i] { results[i] = ref->ask_blocking(text_message("t", "n")); });
  first.join();
  for (auto& t : more) t.join();
  int dropped = 0;
  for (auto& r : results) {
    if (!r) {
      std::string t = r.error().to_string();
      // A message caught in the queue when the actor ends is dropped; one sent after that finds
      // the mailbox closed. Timing decides which, so both are accepted.
      EXPECT_TRUE(t == "Runtime error: Actor dropped" || t == "Runtime error: Actor mailbox closed") << t;
      ++dropped;
    }
  }
  // Five asks compete and only one is handled. If the first thread wins, all four here fail; if
  // one of these wins, three do.
  EXPECT_GE(dropped, 3);
}

// Fails on start a given number of times, counting its lives.
struct Lives {
  // Shared by the test and the actor, and kept outside the actor so that the count survives when a
  // factory builds a new one. It is atomic because starts happen on the system's threads.
  std::atomic<int> starts{0};
  int fail_first = 1000;
};
class FailingStart : public Actor {
 public:
  explicit FailingStart(std::shared_ptr<Lives> l) : lives_(std::move(l)) {}
  Task<Status> on_start(ActorContext&) override {
    // Numbers the lives from 1. With fail_first at 2, lives 1 and 2 fail and life 3 starts; the
    // default of 1000 outlasts the restart limits used here.
    int n = ++lives_->starts;
    if (n <= lives_->fail_first) co_return fail(other_error("start failed"));
    co_return Status{};
  }
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override { co_return m; }
  std::shared_ptr<Lives> lives_;
};

// Short delays without jitter keep the restart tests quick and their timing regular.
SupervisionSpec quick(RestartPolicy p, std::uint32_t max) {
  SupervisionSpec s;
  s.policy = p;
  s.max_restarts = max;
  s.backoff.initial = 1ms;
  s.backoff.jitter = 0;
  return s;
}

// Probes the actor until its mailbox is closed, the sign that supervision has given up; a dropped
// probe just leads to another try. The id must still be registered on entry. Reaching the limit of
// 2,000 tries returns silently, so callers must check the outcome themselves.
void wait_until_done(ActorSystem& sys, ActorId id) {
  auto h = sys.registries().actors.get(id);
  for (int i = 0; i < 2000 && h->mailbox && h->stats; ++i) {
    auto r = ActorRef(id, h->mailbox).ask_blocking(ActorMessage::single("probe", {}));
    if (!r && r.error().to_string() == "Runtime error: Actor mailbox closed") return;
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(SystemTest, SupervisionPolicies) {
  // For a policy that restarts, an actor that keeps failing has max + 1 starts: the first one and
  // then each allowed restart. The ends flag picks how the test waits before it reads the count.
  struct Case {
    RestartPolicy policy;
    std::uint32_t max;
    int fail_first;
    int expect_starts;
    bool ends;
  };
  std::vector<Case> cases = {
      {RestartPolicy::Never, 5, 1, 1, true},
      {RestartPolicy::OnFailure, 3, 100, 4, true},  // three restarts, the fourth failure ends it
      {RestartPolicy::OnFailure, 3, 2, 3, false},   // recovers on the third life
      {RestartPolicy::Always, 2, 100, 3, true},
  };
  for (const auto& c : cases) {
    auto lives = std::make_shared<Lives>();
    lives->fail_first = c.fail_first;
    SpawnOptions o;
    o.supervision = quick(c.policy, c.max);
    // The factory makes a new actor for every life, and the captured pointer ties them all to one
    // counter.
    auto ref = sys->spawn_factory([lives] { return std::make_unique<FailingStart>(lives); }, o);
    ASSERT_TRUE(ref);
    if (c.ends) {
      wait_until_done(*sys, ref->id());
    } else {
      // Sent while starts may still be failing. The message waits in the mailbox until a life
      // starts properly, so a reply also means the count has settled.
      auto r = ref->ask_blocking(ActorMessage::single("x", {}));
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(lives->starts.load(), c.expect_starts) << static_cast<int>(c.policy) << " " << c.max;
  }
}

TEST_F(SystemTest, InstanceSpawnRestartsTheSameInstance) {
  auto lives = std::make_shared<Lives>();
  lives->fail_first = 2;
  SpawnOptions o;
  o.supervision = quick(RestartPolicy::OnFailure, 5);
  // No factory here: one object is handed over, so its on_start runs again for each restart, twice
  // failing and once succeeding.
  auto ref = sys->spawn(std::make_unique<FailingStart>(lives), o);
  ASSERT_TRUE(ref);
  EXPECT_TRUE(ref->ask_blocking(ActorMessage::single("x", {})));
  EXPECT_EQ(lives->starts.load(), 3);
}

TEST_F(SystemTest, RestartWindowCountsOnlyRecentRestarts) {
  auto lives = std::make_shared<Lives>();
  SpawnOptions o;
  o.supervision = quick(RestartPolicy::OnFailure, 2);
  o.supervision.window = 60s;
  auto ref = sys->spawn_factory([lives] { return std::make_unique<FailingStart>(lives); }, o);
  wait_until_done(*sys, ref->id());
  // The first start and two restarts make three; the next restart would be over the limit of 2 in
  // the window.
  EXPECT_EQ(lives->starts.load(), 3);  // the third failure within 60 s ends it
  // With a window shorter than the back-off, every failure is alone in it.
  auto lives2 = std::make_shared<Lives>();
  lives2->fail_first = 6;
  SpawnOptions o2;
  o2.supervision = quick(RestartPolicy::OnFailure, 1);
  o2.supervision.window = 1ms;
  o2.supervision.backoff.initial = 5ms;
  // A constant delay of 5 ms always exceeds the 1 ms window, so a limit of one restart is never
  // used up. Six failures pass and the seventh start succeeds.
  o2.supervision.backoff.multiplier = 1.0;
  auto ref2 = sys->spawn_factory([lives2] { return std::make_unique<FailingStart>(lives2); }, o2);
  EXPECT_TRUE(ref2->ask_blocking(ActorMessage::single("x", {})));
  EXPECT_EQ(lives2->starts.load(), 7);
}

TEST(BackoffTest, Delays) {
  BackoffStrategy b;
  b.jitter = 0;
  EXPECT_EQ(b.delay(1, 0), std::chrono::nanoseconds(100ms));
  EXPECT_EQ(b.delay(3, 0), std::chrono::nanoseconds(400ms));
  // Delays double from 100 ms, so attempt 3 gives 400 ms. At attempt 5000 the factor is beyond a
  // double's range and the 30 s cap must still hold.
  EXPECT_EQ(b.delay(5000, 0), std::chrono::nanoseconds(30s));
  b.jitter = 0.2;
  // The second argument picks the point in the jitter range: 100 ms * (1 - 0.2) = 80 ms.
  EXPECT_EQ(b.delay(1, -1.0), std::chrono::nanoseconds(80ms));
  EXPECT_EQ(format_duration(60s), "60s");
  EXPECT_EQ(format_duration(250ms), "250ms");
}

// Records every termination notice it receives.
class Watcher : public Actor {
 public:
  explicit Watcher(std::shared_ptr<std::vector<Terminated>> seen) : seen_(std::move(seen)) {}
  // Tells three kinds of message apart by type: termination notices are recorded, "watch"
  // registers a target, and anything else is taken as an unwatch. The last two need a decimal
  // actor id as payload.
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext& ctx) override {
    if (m.type == type_name<Terminated>()) {
      auto t = unpack<Terminated>(m);
      if (t) {
        // The test thread reads the list size while notices may still arrive, so writer and
        // seen_count take the same lock. It is static so that seen_count can reach it without an
        // actor.
        std::lock_guard lock(mu);
        seen_->push_back(*t);
      }
      co_return ActorMessage::single("ok", {});
    }
    ActorId target{*parse_u128_decimal(std::string(m.payload_text()))};
    if (m.type == "watch") {
      auto st = co_await ctx.watch(target);
      if (!st) co_return fail(st.error());
    } else {
      (void)co_await ctx.unwatch(target);
    }
    co_return ActorMessage::single("ok", {});
  }
  static inline std::mutex mu;
  std::shared_ptr<std::vector<Terminated>> seen_;
};

std::size_t seen_count(const std::shared_ptr<std::vector<Terminated>>& s) {
  std::lock_guard lock(Watcher::mu);
  return s->size();
}

TEST_F(SystemTest, WatchesNotifyOnEveryKindOfStop) {
  auto seen = std::make_shared<std::vector<Terminated>>();
  auto watcher = sys->spawn(std::make_unique<Watcher>(seen));
  auto watch = [&](ActorId id, const char* op = "watch") {
    return watcher->ask_blocking(text_message(op, u128_decimal(id.value)));
  };
  // Its own end.
  auto self_ending = sys->spawn(std::make_unique<StopsAfterOne>());
  ASSERT_TRUE(watch(self_ending->id()));
  ASSERT_TRUE(watch(self_ending->id()));  // twice: still one notice
  (void)self_ending->ask_blocking(text_message("t", ""));
  for (int i = 0; i < 500 && seen_count(seen) < 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(seen_count(seen), 1u);
  EXPECT_EQ((*seen)[0].actor_id, self_ending->id());
  EXPECT_EQ((*seen)[0].reason, StopReason::normal());
  // A failure without restart.
  auto lives = std::make_shared<Lives>();
  SpawnOptions late;
  late.supervision = quick(RestartPolicy::OnFailure, 1);
  // The watch has to be registered before the final failure. The first start fails at once, and
  // the 200 ms before the only restart give the test time to ask. The failure that leads to a
  // restart sends no notice.
  late.supervision.backoff.initial = 200ms;
  auto failing = sys->spawn_factory([lives] { return std::make_unique<FailingStart>(lives); }, late);
  ASSERT_TRUE(watch(failing->id()));
  for (int i = 0; i < 1000 && seen_count(seen) < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(seen_count(seen), 2u);
  EXPECT_EQ((*seen)[1].reason, StopReason::failed("Runtime error: start failed"));
  // A stop request.
  auto victim = sys->spawn(std::make_unique<Echo>());
  ASSERT_TRUE(watch(victim->id()));
  ASSERT_TRUE(sys->stop_actor_blocking(victim->id()));
  for (int i = 0; i < 500 && seen_count(seen) < 3; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(seen_count(seen), 3u);
  EXPECT_EQ((*seen)[2].reason, StopReason::killed());
  EXPECT_FALSE(victim->ask_blocking(text_message("t", "")));
  EXPECT_FALSE(sys->registries().actors.contains(victim->id()));
  // Watch then unwatch: no notice.
  auto quiet = sys->spawn(std::make_unique<Echo>());
  ASSERT_TRUE(watch(quiet->id()));
  ASSERT_TRUE(watch(quiet->id(), "unwatch"));
  ASSERT_TRUE(sys->stop_actor_blocking(quiet->id()));
  // An absent notice cannot be polled for, so the test allows some time for a wrong one to show
  // up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(seen_count(seen), 3u);
  // Unknown targets cannot be watched.
  auto bad = watch(ActorId{12345});
  // An id that is not registered here is reported as a remote actor, not as an unknown one.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Runtime error: Cannot watch remote actor: " + ActorId{12345}.to_string() +
                " (watching remote actors not yet supported)");
  // Shutdown notifies a watcher still registered.
  auto target = sys->spawn(std::make_unique<Echo>());
  // Nothing is stopped by hand after this, so the fixture's shutdown runs with the watch still in
  // place and must succeed.
  ASSERT_TRUE(watch(target->id()));
}

TEST(ShutdownTest, NoticesAndSlowActors) {
  auto sys = *ActorSystem::create(SystemConfig{});
  auto seen = std::make_shared<std::vector<Terminated>>();
  // The watcher's own loop ends at shutdown too; its mailbox keeps what was
  // queued before, so spawn the target first to have it stopped earlier.
  auto target = sys->spawn(std::make_unique<Echo>());
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The nap is 1.5 s longer than the 5 s that shutdown waits, so shutdown has to give up on this
  // actor.
  auto slow = sys->spawn(std::make_unique<Sleeper>(6500ms, started));
  std::thread busy([&] { (void)slow->ask_blocking(text_message("nap", "")); });
  // Shut down only once the slow actor is inside its message: on a loaded
  // machine the ask may take a while to arrive.
  for (auto waited = 0ms; !started->load() && waited < 10s; waited += 1ms) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(started->load());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sys->block_on(sys->shutdown()));
  auto took = std::chrono::steady_clock::now() - start;
  // The limit lies just under the nap of 6.5 s, so a shutdown that waited for the actor to finish
  // would normally exceed it. The lower bound shows that the full grace period was given.
  EXPECT_LT(took, 6400ms);  // the slow actor was abandoned after 5 s
  EXPECT_GE(took, 5000ms);
  // The runtime stops once the abandoned message is done.
  EXPECT_TRUE(sys->shutdown_blocking());
  EXPECT_EQ(sys->registries().actors.size(), 0u);
  EXPECT_FALSE(sys->sender_by_name(target->id().to_string()));
  // The checks since the thread started are EXPECTs, which do not return early, so this join is
  // reached even when one fails.
  busy.join();
}

TEST(ConstructionTest, BindFailureAndInvalidConfig) {
  SystemConfig bad;
  // Refused as the system-wide setting, although a single actor may be spawned with a mailbox of
  // 1, as FullMailboxWaitsForSpace does.
  bad.mailbox_capacity = 1;
  EXPECT_FALSE(ActorSystem::create(bad));
  auto first = *ActorSystem::create(SystemConfig{});
  SystemConfig same;
  // The first system is still running and holds this address, so binding to it again must fail.
  // Shutting the first one down earlier would defeat the check.
  same.bind_addr = first->local_addr();
  auto second = ActorSystem::create(same);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ActorErrorKind::Other);
  EXPECT_TRUE(first->shutdown_blocking());
}

}  // namespace
}  // namespace ostrand
