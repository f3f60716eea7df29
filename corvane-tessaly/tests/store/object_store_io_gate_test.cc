/*
 * Exercises the gate that limits and delays object-store calls: its backoff, recovery, cool-down
 * waits, permits and status text. GateHarness joins a one-permit gate to a ManualClock, so
 * cool-downs pass without real waiting, and records the events and notices the gate emits.
 * Failures on a remote location raise the delay and start a cool-down, successes lower it,
 * throttle waits it out, and run_gated_open puts all of this around a callback. The notice sink
 * and the process gate are global, so tests that replace a hook there put the earlier one back.
 */
#include <thread>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"

namespace corvane::tessaly {
namespace object_store_io_gate_test {

// Time moves only when the gate sleeps.
class ManualClock final : public GateClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard g(m_);
    return now_;
  }
  // Returns at once and moves the clock by the requested time, so a wait loop in the gate ends
  // after the same number of slices as in real time.
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard g(m_);
    sleeps.push_back(d.count());
    now_ += d;
  }
  // Moves time without adding to sleeps, so a test can let part of a cool-down pass and still see
  // only the waits of the gate.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(m_);
    now_ += d;
  }
  // Requested waits in milliseconds, in call order. Tests read and clear this without taking m_,
  // so no other thread may be using the gate at that point.
  std::vector<std::int64_t> sleeps;

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point now_{};
};

struct GateHarness {
  // Has to stay declared before gate, whose initializer uses it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  IoGate gate{1, clock};
  std::vector<IoGateEvent> events;
  std::vector<std::string> notices;
  StorageNoticeSink previous_sink;
  GateHarness() {
    // Both callbacks capture this, so a harness must not be copied or moved.
    gate.set_observer(std::make_shared<std::function<void(const IoGateEvent&)>>(
        [this](const IoGateEvent& e) { events.push_back(e); }));
    // The sink is shared by the whole process; the destructor puts the returned one back before
    // the captured harness is gone.
    previous_sink = set_storage_notice_sink(std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& n) { notices.push_back(n); }));
  }
  ~GateHarness() { set_storage_notice_sink(previous_sink); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name.value_or("<end>"));
    return out;
  }
};

constexpr std::string_view kRemote = "s3://bucket/ds/runs.lance";

TEST(IoGate, PermitCountFromEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  // Unset, zero, malformed or overflowing text falls back to 1, and a larger number is capped, so
  // 64 gives 2. A leading plus is accepted, a leading blank is not.
  for (const Case& c : std::vector<Case>{{std::nullopt, 1}, {"0", 1}, {"abc", 1}, {" 2", 1}, {"-1", 1}, {"1", 1},
                                         {"2", 2}, {"+2", 2}, {"64", 2}, {"99999999999999999999999", 1}, {"+", 1}}) {
    EXPECT_EQ(io_gate_permits_from_text(c.text), c.want) << c.text.value_or("<unset>");
  }
}

TEST(IoGate, RemoteLocations) {
  // Having a scheme does not make a location remote: file+uring and both memory schemes count as
  // local.
  for (const char* local : {"/data/ds", "file:///x", "file+uring:///x", "memory://m/x", "shared-memory://m/x"}) {
    EXPECT_FALSE(io_gate_is_remote_location(local)) << local;
  }
  for (const char* remote : {"s3://b/x", "gs://b/x", "az://b/x"}) EXPECT_TRUE(io_gate_is_remote_location(remote));
}

TEST(IoGate, BackoffDoublesToThirtySeconds) {
  GateHarness h;
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 8; ++i) {
    h.gate.on_transient_failure(kRemote, IoOpKind::write);
    delays.push_back(h.gate.snapshot().backoff_ms);
  }
  // The delay starts at 500 ms and doubles with each failure; the seventh would be 32000 and is
  // held at 30000.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(h.gate.snapshot().failures, 8u);
  EXPECT_EQ(h.gate.snapshot().last_op_kind, 1);
  EXPECT_EQ(h.notices.front(), "s3 write throttle backoff 500ms");
  EXPECT_EQ(h.events.back().name, "backoff");
  EXPECT_EQ(h.events.back().value, 30000u);
  // Local locations never touch the gate.
  h.gate.on_transient_failure("/local/ds", IoOpKind::read);
  EXPECT_EQ(h.gate.snapshot().failures, 8u);
}

TEST(IoGate, SuccessStreaksHalveTheDelayThenRecover) {
  GateHarness h;
  h.gate.on_transient_failure(kRemote, IoOpKind::read);
  h.events.clear();
  for (int i = 0; i < 3; ++i) h.gate.on_success(kRemote);
  // Three successes change nothing; the fourth completes a streak and halves 500 to 250.
  EXPECT_EQ(h.gate.snapshot().backoff_ms, 500u);
  EXPECT_EQ(h.names(), (std::vector<std::string>{"ok", "ok", "ok"}));
  h.gate.on_success(kRemote);
  EXPECT_EQ(h.gate.snapshot().backoff_ms, 250u);
  EXPECT_EQ(h.events.back().name, "ok");
  // Two more streaks of four bring the delay to exactly 0 instead of halving it without end, and
  // this is announced as "recover", not "ok".
  for (int i = 0; i < 8; ++i) h.gate.on_success(kRemote);
  EXPECT_EQ(h.gate.snapshot().backoff_ms, 0u);
  EXPECT_EQ(h.gate.snapshot().cooldown_remaining_ms, 0u);
  EXPECT_EQ(h.events.back().name, "recover");
  const auto count = h.events.size();
  h.gate.on_success(kRemote);
  EXPECT_EQ(h.events.size(), count);  // steady state: nothing emitted
}

TEST(IoGate, CooldownIsWaitedInSlicesOfAtMost250ms) {
  GateHarness h;
  h.gate.on_transient_failure(kRemote, IoOpKind::read);  // 500 ms cool-down from t=0
  // The clock has not moved since the first failure, so the cool-down now ends at 1000 ms; the two
  // delays do not add up to 1500.
  h.gate.on_transient_failure(kRemote, IoOpKind::read);  // 1000 ms
  h.clock->advance(std::chrono::milliseconds(400));       // 600 ms left
  h.events.clear();
  h.notices.clear();
  h.gate.throttle(IoOpKind::read);
  // The remaining 600 ms are split into 250, 250 and 100.
  EXPECT_EQ(h.clock->sleeps, (std::vector<std::int64_t>{250, 250, 100}));
  // One start, one state event per slice and one end. Each state carries the time left before its
  // slice, so the first says 600 and the last 100.
  ASSERT_EQ(h.events.size(), 5u);
  EXPECT_EQ(h.events[0].event, IoGateEventKind::start);
  EXPECT_EQ(h.events[0].value, 600u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(h.events[i].event, IoGateEventKind::state);
    EXPECT_EQ(h.events[i].name, "throttle");
  }
  EXPECT_EQ(h.events[1].value, 600u);
  EXPECT_EQ(h.events[3].value, 100u);
  EXPECT_EQ(h.events[4].event, IoGateEventKind::end);
  EXPECT_EQ(h.notices, (std::vector<std::string>{"s3 read throttle wait 0.6s (failures=2, delay=1000ms)"}));
  EXPECT_EQ(h.gate.snapshot().in_flight, 0u);
  // Past the deadline nothing waits.
  h.clock->sleeps.clear();
  h.gate.throttle(IoOpKind::read);
  EXPECT_TRUE(h.clock->sleeps.empty());
}

TEST(IoGate, GatedOpenRetriesTransientFailuresEightTimes) {
  GateHarness h;
  int calls = 0;
  Status st = h.gate.run_gated_open("s3://b/ds/steps.lance/", [&]() -> Status {
    ++calls;
    // The text alone makes this failure transient and so retried; the test below returns "dataset
    // not found" and gets a single call.
    return fail("503 Service Unavailable");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(st.error().message(), "open Lance dataset s3://b/ds/steps.lance/");
  EXPECT_EQ(st.error().root_message(), "503 Service Unavailable");
  std::vector<std::string> retries;
  // The backoff notices of the same failures arrive in this list too, so the retry lines have to
  // be picked out.
  for (const auto& n : h.notices) {
    if (n.starts_with("retry open")) retries.push_back(n);
  }
  // Eight attempts have seven gaps between them; the last failure is returned without announcing
  // another retry.
  ASSERT_EQ(retries.size(), 7u);
  EXPECT_EQ(retries.front(), "retry open steps (1/8)");
  EXPECT_EQ(retries.back(), "retry open steps (7/8)");
  EXPECT_EQ(h.gate.snapshot().failures, 8u);
  EXPECT_EQ(h.gate.snapshot().permits_available, 1u);  // the permit came back
  // The waits: 100 ms pauses and the growing cool-downs, never real sleeps.
  std::int64_t total = 0;
  for (auto s : h.clock->sleeps) total += s;
  // The seven cool-downs between attempts add up to 61500 ms. This is a lower bound because the
  // pauses come on top.
  EXPECT_GE(total, 500 + 1000 + 2000 + 4000 + 8000 + 16000 + 30000);
}

TEST(IoGate, NonTransientOpenFailureReturnsAtOnceWithoutGateUpdates) {
  GateHarness h;
  int calls = 0;
  Status st = h.gate.run_gated_open(kRemote, [&]() -> Status {
    ++calls;
    return fail("dataset not found");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h.gate.snapshot().failures, 0u);
  EXPECT_TRUE(h.notices.empty());
  // A success after a failure counts toward recovery.
  h.gate.on_transient_failure(kRemote, IoOpKind::read);
  // One second is past the 500 ms cool-down of that single failure, so the open below finds
  // nothing left to wait for.
  h.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(h.gate.run_gated_open(kRemote, [] { return Status(); }));
  EXPECT_EQ(h.gate.snapshot().success_streak, 1u);
}

TEST(IoGate, SecondOpenerWaitsForThePermitWithAnAdmitEvent) {
  GateHarness h;
  // The flags form a handshake: inside shows that the first opener holds the only permit, and
  // release keeps it there until the waiting state has been checked.
  std::atomic<bool> inside{false}, release{false};
  std::thread first([&] {
    (void)h.gate.run_gated_open(kRemote, [&]() -> Status {
      inside = true;
      while (!release) std::this_thread::yield();
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  EXPECT_EQ(h.gate.snapshot().permits_available, 0u);
  std::thread second([&] { (void)h.gate.run_gated_open(kRemote, [] { return Status(); }); });
  while (h.gate.snapshot().in_flight == 0) std::this_thread::yield();
  // w=1 is the second opener waiting and p=0/1 the permit held by the first. Reading this before
  // release is set keeps the state from changing underneath.
  EXPECT_EQ(io_gate_status_line(h.gate.snapshot(), std::nullopt), "aimd d=0ms f=0 s=0/4 w=1 p=0/1");
  release = true;
  // Both threads must be joined before events is read below, since their calls append to it.
  first.join();
  second.join();
  bool admitted = false;
  for (const auto& e : h.events) admitted |= e.event == IoGateEventKind::start && e.name == "admit";
  EXPECT_TRUE(admitted);
  EXPECT_EQ(h.gate.snapshot().permits_available, 1u);
}

TEST(IoGate, StatusLines) {
  IoGateSnapshot quiet;
  quiet.permits_available = quiet.permits_total = 1;
  EXPECT_EQ(io_gate_status_line(quiet, std::nullopt), "aimd ok s=0/4 p=1/1");
  quiet.permits_available = quiet.permits_total = 2;
  // A blank label counts as none and keeps the short form, while " import " is trimmed and forces
  // the long form even on a quiet gate.
  EXPECT_EQ(io_gate_status_line(quiet, "  "), "aimd ok s=0/4 p=2/2");
  EXPECT_EQ(io_gate_status_line(quiet, " import "), "aimd import d=0ms f=0 s=0/4 w=0 p=2/2");
  IoGateSnapshot cooling;
  cooling.cooldown_remaining_ms = 1500;
  cooling.backoff_ms = 2000;
  cooling.failures = 3;
  cooling.in_flight = 1;
  // permits_available keeps its default, which the expected line shows as 0 of 2.
  cooling.permits_total = 2;
  EXPECT_EQ(io_gate_status_line(cooling, std::nullopt), "aimd cd=1.5s d=2000ms f=3 s=0/4 w=1 p=0/2");
}

TEST(IoGate, TransientErrorMarkersAndTableNames) {
  // The marker sits in the context added around the error, so the check has to look beyond the
  // root message.
  EXPECT_TRUE(is_transient_store_error(Error("x").context("HTTP 429 from store")));
  EXPECT_TRUE(is_transient_store_error(Error("Connection Reset by peer")));
  EXPECT_FALSE(is_transient_store_error(Error("object not found")));
  EXPECT_EQ(gated_table_name("s3://b/ds/runs.lance/"), "runs");
  // The name ends at .lance, so a suffix after it, such as .tmp, is dropped along with it.
  EXPECT_EQ(gated_table_name("s3://b/ds/objects.lance.tmp"), "objects");
}

TEST(IoGate, ProcessGateObserverSwap) {
  auto first = std::make_shared<std::function<void(const IoGateEvent&)>>([](const IoGateEvent&) {});
  auto previous = io_gate_set_observer(first);
  // Setting an observer returns the one it replaces, so this line both restores the earlier
  // observer and proves that first was installed.
  EXPECT_EQ(io_gate_set_observer(previous), first);
  io_gate_note_op_kind(1);
  EXPECT_EQ(io_gate_snapshot().last_op_kind, 1);
  // The process gate outlives this test, so the kind is set back to 0 and the 1 does not linger
  // for later tests.
  io_gate_note_op_kind(0);
}

}  // namespace object_store_io_gate_test
}  // namespace corvane::tessaly
