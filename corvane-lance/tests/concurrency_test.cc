// Several writer processes on one table, and writers killed mid-commit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <random>
#include <set>

#include "corvane-lance/tests/azurite_store.h"
#include "corvane-lance/tests/test_tables.h"
#include "corvane-objstore/tests/peer_process.h"

namespace corvane::lance {
namespace {

using testing::sample_batch;
using testing::sample_input_schema;
using testing::scan_ids;

// Runs the writer program with `args`; returns its exit status.
pid_t spawn_writer(const std::vector<std::string>& args) {
  // posix_spawn takes mutable, null-terminated argument pointers. They point into `program` and
  // `copy`, so both must stay alive and unmodified until the call returns.
  std::vector<char*> argv;
  std::string program = LANCE_TEST_WRITER;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The result is the child's pid, not its exit status: the caller has to wait for it. A failed
  // spawn gives -1.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Eight writer processes append to one table; every row lands exactly once.
void eight_writers(const std::shared_ptr<objstore::ObjectStore>& store, const std::vector<std::string>& location_args) {
  // ASSERT leaves only this helper, which is why it returns void.
  ASSERT_TRUE(store);
  {
    // Row 0 creates version 1, so the writers have a table to append to.
    arrow::VectorBatchReader seed(sample_input_schema(), {sample_batch(0, 1)});
    auto created = Dataset::write(store, seed, WriteMode::create);
    ASSERT_TRUE(created) << created.error().to_string();
  }
  constexpr int kWriters = 8, kBatches = 6, kRows = 7;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::string> args = location_args;
    // Writer w numbers its rows from 1000 * (w + 1). Each writes 6 * 7 = 42 rows, far fewer than
    // 1000, so the ranges cannot overlap.
    args.push_back(std::to_string(1000 * (w + 1)));
    args.push_back(std::to_string(kBatches));
    args.push_back(std::to_string(kRows));
    pid_t pid = spawn_writer(args);
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Waiting for the children comes before opening the table, so the checks see their finished
  // work.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer exit status " << status;
  }
  auto ds = Dataset::open(store);
  ASSERT_TRUE(ds);
  // One commit per batch on top of the seed: 1 + 8 * 6 = 49. A lost or doubled commit changes this
  // number.
  EXPECT_EQ(ds->version(), 1u + kWriters * kBatches);
  auto ids = scan_ids(*ds);
  // A multiset keeps repeats, so a row appended twice fails the comparison just as a missing one
  // does; a set would hide it.
  std::multiset<std::int64_t> got(ids.begin(), ids.end());
  std::multiset<std::int64_t> want = {0};
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kBatches * kRows; ++i) want.insert(1000 * (w + 1) + i);
  EXPECT_EQ(got, want);
  auto versions = ds->versions();
  ASSERT_TRUE(versions);
  // Version numbers must rise by exactly one, with no gap left by writers that competed for the
  // same number.
  for (std::size_t i = 1; i < versions->size(); ++i) EXPECT_EQ((*versions)[i].version, (*versions)[i - 1].version + 1);
}

TEST(Concurrency, EightWriterProcessesOnLocalDisk) {
  std::string loc = testing::fresh_dir("eight-writers") + "/t.lance";
  auto store = objstore::open_object_store(loc);
  ASSERT_TRUE(store);
  eight_writers(*store, {"local", loc});
}

TEST(Concurrency, EightWriterProcessesOnAzurite) {
  std::string prefix = "writers-" + std::to_string(::getpid()) + "/t.lance/";
  auto store = testing::open_azurite_store_at_prefix(prefix);
  ASSERT_TRUE(store);
  // The children reach the same table through the port of the emulator this process uses, plus the
  // shared prefix.
  eight_writers(store, {"azurite", std::to_string(objstore::testing::azurite_peer().port), prefix});
}

TEST(CrashSafety, KilledWritersNeverLeaveAHalfCommit) {
  std::string loc = testing::fresh_dir("crash") + "/t.lance";
  {
    arrow::VectorBatchReader seed(sample_input_schema(), {sample_batch(0, 5)});
    ASSERT_TRUE(Dataset::write(loc, seed, WriteMode::create));
  }
  // The fixed seed repeats the delays, though where the kill lands still depends on timing. Each
  // round continues on the table the previous kill left.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Appends and deletes until killed.
      auto ds = Dataset::open(loc);
      // _exit skips the exit handlers and buffered output inherited from the test process. The
      // codes 2, 3 and 4 tell which step failed.
      if (!ds) ::_exit(2);
      for (std::int64_t i = 0;; ++i) {
        // Ids start at 100000 * (round + 1), so rounds do not reuse each other's ids and a
        // repeated id means a row was stored twice.
        std::int64_t first = 100000 * (round + 1) + i * 20;
        arrow::VectorBatchReader reader(sample_input_schema(), {sample_batch(first, 20)});
        if (!ds->append(reader)) ::_exit(3);
        if (i % 3 == 2 && !ds->delete_rows("id = " + std::to_string(first + 1))) ::_exit(4);
      }
    }
    ::usleep(2000 + rng() % 40000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The loop has no normal end, so anything but death by signal means an open, append or delete
    // failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with status " << status;
    auto ds = Dataset::open(loc);
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto ids = scan_ids(*ds);
    EXPECT_EQ(ids.size(), *ds->count_rows());
    std::set<std::int64_t> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    // Version 1 has no predecessor. For later ones, the version before the newest must also still
    // read whole.
    if (ds->version() > 1) {
      auto previous = ds->checkout(ds->version() - 1);
      ASSERT_TRUE(previous) << previous.error().to_string();
      EXPECT_EQ(scan_ids(*previous).size(), *previous->count_rows());
    }
  }
}

}  // namespace
}  // namespace corvane::lance
