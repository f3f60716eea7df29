// Local actor messaging: ask round trips and tell throughput with 1 and 8
// sender threads, for our runtime and for CAF doing the same request and
// response in the same run. Prints CAF/ours ratios at the end.
// Run in a Release build: ./bench/actor_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <caf/all.hpp>

#include "ostrand-actor/src/system/actor_system.h"

namespace {

using namespace ostrand;

// ---- ours ----

class Counter final : public Actor {
 public:
  // The counter is borrowed, not owned: whoever spawns this actor must keep it alive for as long
  // as messages can still arrive.
  explicit Counter(std::atomic<std::uint64_t>* seen) : seen_(seen) {}
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override {
    // Relaxed order is enough because readers use only the number itself; no other data is
    // published through it.
    seen_->fetch_add(1, std::memory_order_relaxed);
    // The request goes back as its own reply, matching the CAF handler that returns its argument.
    co_return std::move(m);
  }

 private:
  std::atomic<std::uint64_t>* seen_;
};

struct Ours {
  std::shared_ptr<ActorSystem> sys;
  ActorRef ref;
  std::atomic<std::uint64_t> seen{0};
  Ours() {
    SystemConfig cfg;
    cfg.mailbox_capacity = 4096;
    sys = *ActorSystem::create(cfg);
    ref = *sys->spawn(std::make_unique<Counter>(&seen));
  }
  // This body runs before the members are destroyed, so the system is shut down while the counter
  // that the actor points to still exists.
  ~Ours() { (void)sys->shutdown_blocking(); }
};
// The first caller builds the system and threads arriving together wait for it. The object is
// never deleted, so no teardown runs at exit, and seen keeps growing from one benchmark to the
// next.
Ours& ours() {
  static Ours* o = new Ours();
  return *o;
}

ActorMessage int_message(std::uint64_t v) {
  Encoder e;
  e.u64(v);
  return ActorMessage::single("i", e.take());
}

// Each thread waits for its reply before sending again, so 8 threads have at most 8 requests in
// flight. Encoding the message is part of the measured time.
void BM_Ostrand_Ask(benchmark::State& state) {
  Ours& o = ours();
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto r = o.ref.ask_blocking(int_message(i++));
    benchmark::DoNotOptimize(r);
  }
  // This sets the items_per_second counter that RatioReporter collects; without it main would have
  // no rate to compare.
  state.SetItemsProcessed(state.iterations());
}

void BM_Ostrand_Tell(benchmark::State& state) {
  Ours& o = ours();
  std::uint64_t sent = 0;
  // The counter still holds earlier runs, so progress is measured from here. With one thread, 500
  // already seen and 100 sent, the wait ends at 600.
  std::uint64_t start = o.seen.load();
  for (auto _ : state) {
    (void)o.ref.tell_blocking(int_message(sent++));
  }
  // Count only what the actor has handled.
  if (state.thread_index() == 0) {
    while (o.seen.load() - start < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- CAF ----

struct Caf {
  // The actor system keeps referring to its config, so cfg must be declared before sys: it is then
  // built first and destroyed last.
  caf::actor_system_config cfg;
  std::unique_ptr<caf::actor_system> sys;
  caf::actor server;
  std::atomic<std::uint64_t> seen{0};
  Caf() {
    sys = std::make_unique<caf::actor_system>(cfg);
    auto* counter = &seen;
    server = sys->spawn([counter]() -> caf::behavior {
      return {[counter](std::uint64_t x) {
        counter->fetch_add(1, std::memory_order_relaxed);
        return x;
      }};
    });
  }
};
Caf& caf_peer() {
  static Caf* c = new Caf();
  return *c;
}

void BM_Caf_Ask(benchmark::State& state) {
  Caf& c = caf_peer();
  // A benchmark thread is not an actor, so it needs this to receive responses; each thread makes
  // its own.
  caf::scoped_actor self{*c.sys};
  std::uint64_t i = 0;
  for (auto _ : state) {
    std::uint64_t got = 0;
    self->request(c.server, caf::infinite, i++).receive([&](std::uint64_t r) { got = r; }, [](caf::error&) {});
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Caf_Tell(benchmark::State& state) {
  Caf& c = caf_peer();
  std::uint64_t sent = 0;
  std::uint64_t start = c.seen.load();
  // An anonymous message has no sender, so the value the handler returns goes nowhere and only the
  // one-way path is exercised.
  for (auto _ : state) caf::anon_send(c.server, sent++);
  if (state.thread_index() == 0) {
    while (c.seen.load() - start < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations());
}

// Rates use wall time because the handling happens on other threads, which the sender's CPU time
// would miss. UseRealTime and Threads also shape the run names that main looks up.
BENCHMARK(BM_Ostrand_Ask)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Caf_Ask)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Ostrand_Tell)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Caf_Tell)->Threads(1)->Threads(8)->UseRealTime();

// Keeps each run's rate to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      // Runs without a rate are left out, and a name reported twice keeps its last value.
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / CAF (higher is better for us; target for ask >= 0.5):\n");
  for (const char* kind : {"Ask", "Tell"}) {
    for (const char* threads : {"1", "8"}) {
      // The lookup key must equal the library's full run name, such as
      // BM_Ostrand_Ask/real_time/threads:8. Renaming a benchmark or changing its registration
      // drops its ratio line without an error.
      std::string suffix = std::string("/real_time/threads:") + threads;
      std::string a = std::string("BM_Ostrand_") + kind + suffix, b = std::string("BM_Caf_") + kind + suffix;
      // A command-line filter can leave out either side, so a ratio is printed only when both ran.
      // For example, 600000/s against 1000000/s gives 0.60.
      if (reporter.rates.count(a) && reporter.rates.count(b)) {
        std::printf("  %-4s %s thread(s): ours %.0f/s, CAF %.0f/s, ratio %.2f\n", kind, threads, reporter.rates[a],
                    reporter.rates[b], reporter.rates[a] / reporter.rates[b]);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
