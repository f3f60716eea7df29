/*
 * Checks that another process can read the tables an actor system publishes, both at rest and
 * while actors are spawned and stopped. A Python script dumps the tables as JSON before and after
 * a churn of 10,000 actors, and a separate run of it watches them meanwhile. Files drive the
 * hand-over: the test waits for the watcher's ready file before starting the churn, and writes a
 * stop file to end the watch.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane-base/src/json/parse.h"
#include "ostrand-actor/src/system/actor_system.h"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

// The stores are process-wide and open once: point them at a private
// directory before anything runs.
const fs::path kDataDir = [] {
  fs::path d = fs::temp_directory_path() / ("ostrand_shm_" + std::to_string(::getpid()));
  fs::remove_all(d);
  ::setenv("DELVIX_DATA_DIR", d.c_str(), 1);
  return d;
}();

const std::string kReader = CORVANE_SOURCE_DIR "/delvix-memtable/tests/delvix_reader.py";

// Captures standard output only. The exit status is dropped and a failed popen gives an empty
// string, so callers notice a failure by parsing the result.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Idle : public Actor {
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override { co_return m; }
};

TEST(SharedTablesTest, ReaderSeesLiveRowsWhileActorsComeAndGo) {
  auto sys = *ActorSystem::create(SystemConfig{});
  fs::path dir = kDataDir / std::to_string(::getpid());
  std::vector<std::string> keep;
  for (int i = 0; i < 5; ++i) {
    SpawnOptions o;
    // Both class and type are given to show that class wins: the row checked below ends in
    // Keeper|jobs.
    o.metadata = {{"class", "Keeper"}, {"type", "ignored"}, {"module", "jobs"}};
    ASSERT_TRUE(sys->spawn_named("keep/k" + std::to_string(i), std::make_unique<Idle>(), o));
    keep.push_back("keep/k" + std::to_string(i));
  }
  auto core = sys->local_ref_by_name("system/core");
  std::string req = R"({"type":"GetMetrics"})";
  ASSERT_TRUE(core->ask_blocking(ActorMessage::single("", Bytes(req.begin(), req.end()))));

  // A first look from another process.
  auto dump = corvane::json::parse(run("python3 " + kReader + " dump " + dir.string()));
  ASSERT_TRUE(dump);
  const auto* actors = dump->find("ostrand.actors")->find("data");
  EXPECT_EQ(actors->find("keep/k0")->as_string(),
            sys->local_ref_by_name("keep/k0")->id().to_string() + "|" + sys->node_id().to_string() + "|Keeper|jobs");
  // The core actor can be found by name but has no row, and the metrics row below likewise counts
  // 5 actors, not 6.
  EXPECT_FALSE(actors->find("system/core"));
  const auto* members = dump->find("ostrand.members")->find("data");
  EXPECT_EQ(members->find(sys->node_id().to_string())->as_string(), sys->local_addr().to_string() + "|online|0");
  const auto& rows = dump->find("ostrand.metrics")->find("data")->find("rows")->as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].find("actors_count")->get_u64(), 5u);
  EXPECT_EQ(rows[0].find("node_id")->as_string(), sys->node_id().to_string());
  EXPECT_EQ(*dump->find("ostrand.actors")->find("creator_pid")->get_u64(), static_cast<std::uint64_t>(::getpid()));

  // A second process reads continuously while 10,000 actors come and go.
  fs::path stop = kDataDir / "stop";
  std::string out_file = (kDataDir / "watch.json").string();
  std::string keys;
  for (const auto& k : keep) keys += (keys.empty() ? "" : ",") + k;
  std::thread watcher([&] {
    // Blocks until the reader exits, hence the separate thread. Output goes to a file that is read
    // only after the join.
    run("python3 " + kReader + " watch " + dir.string() + " " + stop.string() + " " + keys + " > " + out_file);
  });
  // Stop and join the reader on every way out of this test.
  struct StopReader {
    fs::path stop;
    std::thread& t;
    // Declared after the thread, so this runs before the thread's destructor when an ASSERT
    // returns early; destroying a joinable std::thread would end the process.
    ~StopReader() {
      std::ofstream(stop.string()) << "done";
      if (t.joinable()) t.join();
    }
  } stop_reader{stop, watcher};
  // Start churning only once the reader is up and reading.
  for (int i = 0; i < 3000 && !fs::exists(stop.string() + ".ready"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(stop.string() + ".ready"));
  for (int i = 0; i < 10000; ++i) {
    // Even numbers get a name and odd ones do not, so 5,000 actors of each kind pass through.
    auto r = i % 2 ? sys->spawn(std::make_unique<Idle>()) : sys->spawn_named("tmp/a" + std::to_string(i), std::make_unique<Idle>());
    ASSERT_TRUE(r);
    ASSERT_TRUE(sys->stop_actor_blocking(r->id()));
  }
  // Must come before the join, since the reader runs until told to stop. The destructor later
  // writes the file again but finds nothing to join.
  std::ofstream(stop.string()) << "done";
  watcher.join();
  std::ifstream in(out_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto summary = corvane::json::parse(text);
  ASSERT_TRUE(summary) << text;
  EXPECT_GT(*summary->find("snapshots")->get_u64(), 0u) << text;
  EXPECT_EQ(*summary->find("missing")->get_u64(), 0u) << text;
  EXPECT_TRUE(summary->find("errors")->as_array().empty()) << text;

  // The live rows are still published after all of it.
  auto after = corvane::json::parse(run("python3 " + kReader + " dump " + dir.string()));
  const auto* live = after->find("ostrand.actors")->find("data");
  // Exactly the five kept actors: a churned actor must not leave a row behind.
  EXPECT_EQ(live->as_object().size(), 5u);
  for (const auto& k : keep) EXPECT_TRUE(live->find(k)) << k;
  ASSERT_TRUE(sys->shutdown_blocking());
  fs::remove_all(kDataDir);
}

}  // namespace
}  // namespace ostrand
