// Crash safety and contention of Storyline publishes with real processes:
// writer processes are killed with SIGKILL at random points (fixed seeds),
// or eight of them publish to one root at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

// Starts a separate helper program that writes to a Storyline root, then checks from the test
// process what that root has committed. A helper is spawned with its stdout on a pipe, killed or
// left to finish, reaped with waitpid, and its printed lines are read to learn what it reported.
// The crash tests carry a set of expected document ids from round to round, so a loss in one round
// also shows in later ones. The contention tests let all writers finish and then check document
// count, ordinals and the lease.
extern char** environ;

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

std::string helper_path() { return std::string(CORVANE_BINARY_DIR) + "/corvane-tessaly/storyline_publish_helper"; }

// A pid of -1 means the start failed. Otherwise the caller must reap pid with waitpid and pass out
// to drain, which closes it.
struct Helper {
  pid_t pid = -1;
  int out = -1;
};

Helper spawn_helper(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of helpers spawned later; an inherited write end would
  // hold off end of file in drain. The dup2 below gives the child a stdout without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> argv_text = {helper_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not change or go away before posix_spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Helper helper;
  if (posix_spawn(&helper.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) helper.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  helper.out = fds[0];
  return helper;
}

// Everything the helper printed until it ended.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  // A read of 0 means every write end is closed. An interrupted read is retried; any other error
  // ends the loop with the text read so far.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return text;
}

// Runs `rounds` writers, each killed after a random delay; after every kill
// the committed snapshot must verify and hold exactly the documents of the
// batches the writer reported, and the next writer must publish.
void crash_rounds(const std::string& root, int rounds, int min_ms, int max_ms, bool prove_stale) {
  // The fixed seed repeats the sequence of delays, not the exact point in the helper's work where
  // the kill lands.
  std::mt19937 random(20261217);
  std::set<std::string> expected;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string prefix = fmt::format("r{}", round);
    Helper helper = spawn_helper({"crash", root, prefix});
    ASSERT_GT(helper.pid, 0) << "cannot start " << helper_path();
    std::uniform_int_distribution<int> delay(min_ms, max_ms);
    // A helper that ends before the delay is over stays a zombie until waitpid, so its pid cannot
    // be reused and the kill hits no other process.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(helper.pid, SIGKILL);
    int status = 0;
    ::waitpid(helper.pid, &status, 0);
    // Text written before the kill stays in the pipe after the process is gone, so it can be read
    // after reaping.
    std::istringstream lines(drain(helper.out));
    std::string word;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream parts(line);
      int k = 0;
      // One reported batch stands for three ids: "ok 4" in round 2 adds r2-4-0, r2-4-1 and r2-4-2.
      if (parts >> word >> k && word == "ok") {
        for (int j = 0; j < 3; ++j) expected.insert(fmt::format("{}-{}-{}", prefix, k, j));
      }
    }
    // The next writer: on local disk the dead writer's lease is proven stale
    // (no wait at all); elsewhere it is waited out within the TTL (the
    // writer's clock is set past it).
    ManualClock clock;
    clock.now = unix_now_millis() + (prove_stale ? 0 : kStorylineLeaseTtlMs + 1000);
    auto store = open_storyline_store(root, clock.writer_clock());
    ASSERT_TRUE(store);
    auto back = read_committed(*store);
    ASSERT_TRUE(back) << back.error().to_string();
    std::set<std::string> committed;
    for (const auto& [id, doc] : back->documents) {
      committed.insert(id);
      if (id.starts_with("next-")) {
        EXPECT_EQ(doc, make_document(id, 1)) << id;
        continue;
      }
      // The id encodes the document's shape. For "r2-14-1", stoi stops at the second dash and
      // gives k = 14, j is 1, and the turn argument is (14 + 1) % 5 + 1 = 1.
      const int k = std::stoi(id.substr(id.find('-') + 1));
      const int j = std::stoi(id.substr(id.rfind('-') + 1));
      EXPECT_EQ(doc, make_document(id, (k + j) % 5 + 1)) << id;
    }
    // Every reported batch is there; a batch whose commit landed just before
    // the kill (unreported) may be there too, but only whole.
    for (const std::string& id : expected) {
      EXPECT_TRUE(committed.contains(id)) << id;
    }
    std::map<std::string, int> per_batch;
    // Cutting at the last dash turns "r2-14-1" into the batch "r2-14", and "next-3" into "next",
    // which the count of three below leaves out.
    for (const std::string& id : committed) per_batch[id.substr(0, id.rfind('-'))]++;
    for (const auto& [batch, n] : per_batch) {
      if (!batch.starts_with("next")) {
        EXPECT_EQ(n, 3) << batch;
      }
    }
    auto next = publish(*store, {make_document(fmt::format("next-{}", round), 1)}, StorylinePublishMode::Append);
    ASSERT_TRUE(next) << next.error().to_string();
    // An empty sleep list shows that the publish took over from the dead writer without waiting on
    // its clock.
    if (prove_stale) {
      EXPECT_TRUE(clock.sleeps.empty());
    }
    // Starting from what was read back, not from what was reported, makes a batch that landed
    // unreported required in all later rounds too.
    expected = committed;
    expected.insert(fmt::format("next-{}", round));
  }
}

TEST(StorylineCrash, KilledLocalWritersNeverTearAGeneration) {
  TempDir dir;
  crash_rounds((dir.path() / "root").string(), 24, 30, 400, true);
}

TEST(StorylineCrash, KilledAzuriteWritersNeverTearAGeneration) {
  auto root = azurite_root();
  ASSERT_TRUE(root) << root.error().to_string();
  crash_rounds(*root, 24, 100, 1200, false);
}

// All writers are started before the first is waited for, so that their publishes overlap.
void contention(const std::string& root) {
  constexpr int kWriters = 8;
  constexpr int kBatches = 3;
  std::vector<Helper> helpers;
  for (int w = 0; w < kWriters; ++w) {
    helpers.push_back(spawn_helper({"contend", root, fmt::format("w{}", w), std::to_string(kBatches)}));
    ASSERT_GT(helpers.back().pid, 0);
  }
  for (Helper& helper : helpers) {
    // Read to end of file before waiting: a helper blocked on a full pipe would never exit.
    drain(helper.out);
    int status = 0;
    ::waitpid(helper.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  auto store = open_storyline_store(root);
  ASSERT_TRUE(store);
  auto back = read_committed(*store);
  ASSERT_TRUE(back) << back.error().to_string();
  // Each batch adds two documents, so 8 writers with 3 batches give 48.
  EXPECT_EQ(back->documents.size(), static_cast<std::size_t>(kWriters * kBatches * 2));
  std::set<std::int64_t> ordinals;
  for (const auto& [id, ordinal] : back->ordinals) ordinals.insert(ordinal);
  EXPECT_EQ(ordinals.size(), back->ordinals.size());  // unique
  // Guards the dereferences below. Unique values with minimum 0 and maximum n - 1 leave no gap: 48
  // documents must use 0 to 47.
  ASSERT_FALSE(ordinals.empty());
  EXPECT_EQ(*ordinals.begin(), 0);
  EXPECT_EQ(*ordinals.rbegin(), static_cast<std::int64_t>(ordinals.size()) - 1);  // contiguous
  EXPECT_FALSE(read_storyline_current(*store)->control.lease);
}

// The maintenance after an import (compaction, commit, vacuum of every
// version replaced before it started, generation removal) killed at random
// points (fixed seed): the committed snapshot reads every document, the
// snapshot it was replacing still reads for a reader that pinned it, and
// the next publish and maintenance succeed.
TEST(StorylineCrash, KilledMaintenanceKeepsCommittedAndReplacedSnapshotsReadable) {
  TempDir dir;
  const std::string root = (dir.path() / "root").string();
  std::mt19937 random(21);
  // The range starts at 0, so a kill may come before the helper has done any work.
  std::uniform_int_distribution<int> delay(0, 1500);
  std::set<std::string> expected;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ManualClock clock;
    clock.now = unix_now_millis();
    auto store = open_storyline_store(root, clock.writer_clock());
    ASSERT_TRUE(store);
    const std::string small = fmt::format("m{}-small", round);
    const std::string large = fmt::format("m{}-large", round);
    ASSERT_TRUE(publish(*store, {make_document(small, 2)}, StorylinePublishMode::Append));
    ASSERT_TRUE(publish(*store, {make_document(large, 1, 200'000)}, StorylinePublishMode::Append));
    expected.insert(small);
    expected.insert(large);
    // Taken before the helper starts, so this is the snapshot its maintenance sets out to replace.
    const auto replaced = storyline_paths_for_pointer(store->root_uri, *read_storyline_current(*store)->control.committed);
    const std::vector<std::pair<std::string, std::uint64_t>> pins = {{replaced.runs_uri, replaced.runs_version},
                                                                     {replaced.steps_uri, replaced.steps_version},
                                                                     {replaced.objects_uri, replaced.objects_version}};
    std::vector<std::uint64_t> rows;
    // Row counts from before the maintenance, in the order of pins, to compare with the scans
    // after the kill.
    for (const auto& [location, version] : pins) rows.push_back(*lance::Dataset::open(location, version)->count_rows());

    Helper helper = spawn_helper({"maintain", root});
    ASSERT_GT(helper.pid, 0) << "cannot start " << helper_path();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(helper.pid, SIGKILL);
    int status = 0;
    ::waitpid(helper.pid, &status, 0);
    const std::string printed = drain(helper.out);
    // Being killed is expected, but a helper that printed an error failed by itself.
    EXPECT_EQ(printed.find("err"), std::string::npos) << printed;

    for (std::size_t i = 0; i < pins.size(); ++i) {
      auto table = lance::Dataset::open(pins[i].first, pins[i].second);
      ASSERT_TRUE(table) << pins[i].first << ": " << table.error().to_string();
      // A full scan has to read the stored rows, so a data file removed too early shows up even if
      // the version still opens.
      auto scanned = table->scan_all();
      ASSERT_TRUE(scanned) << pins[i].first << ": " << scanned.error().to_string();
      std::uint64_t n = 0;
      for (const auto& batch : *scanned) n += static_cast<std::uint64_t>(batch.num_rows());
      EXPECT_EQ(n, rows[i]) << pins[i].first;
    }
    auto back = read_committed(*store);
    ASSERT_TRUE(back) << back.error().to_string();
    std::set<std::string> committed;
    for (const auto& [id, doc] : back->documents) {
      committed.insert(id);
      EXPECT_EQ(doc, id.ends_with("-large") ? make_document(id, 1, 200'000) : make_document(id, 2)) << id;
    }
    // Exact equality holds here because this process saw both publishes succeed; the killed helper
    // only maintains and may neither add nor lose a document.
    EXPECT_EQ(committed, expected);
  }
  auto store = open_storyline_store(root);
  ASSERT_TRUE(store);
  // One maintenance run to its end, on whatever the last killed one left behind; all 24 documents
  // of the 12 rounds must remain.
  auto finished = publish_storyline_maintenance(*store);
  ASSERT_TRUE(finished) << finished.error().to_string();
  auto back = read_committed(*store);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->documents.size(), expected.size());
}

TEST(StorylineContention, EightLocalWritersAppendToOneRoot) {
  TempDir dir;
  contention((dir.path() / "root").string());
}

TEST(StorylineContention, EightAzuriteWritersAppendToOneRoot) {
  auto root = azurite_root();
  ASSERT_TRUE(root) << root.error().to_string();
  contention(*root);
}

}  // namespace
}  // namespace corvane::tessaly
