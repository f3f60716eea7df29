// `tessaly sync` through the built program: option checks in their order,
// targets inside the source, one batch, the resident loop reacting to a
// touched and a deleted file, and the retry schedule of failing batches.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane-tessaly-cli/src/exchange/sync/sync_loop.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"

namespace corvane::tessaly_cli {
namespace sync_cli_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::samples_path;
using exchange_test::Scratch;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// Drives the built sync command over copies of the sample files and reads its progress from
// standard error. Runs with --once end by themselves and are judged by exit status and text.
// Resident runs are spawned with their output sent to files, which wait_for_text polls until a
// batch line appears; the test then changes the source, waits for the next line and finally stops
// the child with SIGTERM. The last two tests call the retry delay and the snapshot comparison
// directly, with no process.
void copy_samples(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& sample : fs::directory_iterator(samples_path())) fs::copy(sample.path(), to / sample.path().filename());
}

// Waits up to `seconds` for `needle` to appear `times` times in the file.
bool wait_for_text(const fs::path& file, const std::string& needle, int times, int seconds) {
  // A steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is read from its start on each pass, so `times` counts all matches so far and not
    // just those since the last call.
    const std::string text = read_file_text(file);
    int found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    if (found >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(SyncCli, OptionChecksRunInTheirOrder) {
  Scratch dir;
  copy_samples(dir / "src");
  const std::string src = (dir / "src").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--from", src}, "sync requires --mirror and/or --to"},
      {{"--from", src, "--to", "t", "--column", "id=$.id"}, "--column is only valid with --mirror"},
      {{"--from", src, "--mirror", "m", "--suggested-format", "atif"}, "--suggested-format is only valid with --to"},
      {{"--from", src, "--to", "t", "--input-format", "atif", "--suggested-format", "codex"},
       "--suggested-format is only valid with --input-format auto"},
      {{"--from", src, "--to", "t", "--suggested-format", "auto"}, "--suggested-format cannot be auto"},
      {{"--from", src, "--to", "t", "--suggested-format", "compact-jsonl"}, "--suggested-format cannot be compact-jsonl"},
      {{"--from", src, "--to", "t", "--input-format", "compact-jsonl"},
       "sync --input-format compact-jsonl cannot use --to; pass --mirror only"},
      {{"--from", src, "--to", "same", "--mirror", "same"}, "sync --mirror and --to must be different"},
      {{"--from", src, "--to", (dir / "src/inner").string()}, "sync --to target must be outside the source directory"},
      {{"--from", src, "--mirror", (dir / "src/inner").string()},
       "sync mirror target must be outside the source directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With --once, a case that got past the option checks would end after one batch instead of
    // leaving the test waiting on a resident loop.
    args.push_back("--once");
    auto run = run_in(dir.path(), args);
    EXPECT_EQ(run.exit_status, 1) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find("error[internal]: " + c.message), std::string::npos) << run.err;
  }
  // A sibling whose name only starts like the source is outside it.
  auto sibling = run_in(dir.path(), {"sync", "--from", src, "--to", src + "2", "--once"});
  EXPECT_EQ(sibling.exit_status, 0) << sibling.err;
}

TEST(SyncCli, OnceImportsTheWholeSourceAndReplacesTheTarget) {
  Scratch dir;
  copy_samples(dir / "src");
  // The target "t" is relative and resolves against the working directory, as the absolute path in
  // the next check shows.
  auto first = run_in(dir.path(), {"sync", "--from", (dir / "src").string(), "--to", "t", "--once"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find("sync from=" + (dir / "src").string() + " to=" + (dir / "t").string()), std::string::npos);
  // The batch number counts files: 4 here, against 1 when the resident test touches a single file.
  EXPECT_NE(first.err.find("sync batch=4 status=ok"), std::string::npos) << first.err;
  fs::remove(dir / "src/fix-flaky-test.atif.json");
  auto second = run_in(dir.path(), {"sync", "--from", (dir / "src").string(), "--to", "t", "--once"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  // This number counts trajectories, not files, so it can still be 4 with one source file gone.
  EXPECT_NE(second.err.find("trajectories=4"), std::string::npos) << second.err;
  // Replacing the existing target must leave no entry with this prefix beside it.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaly-replace-")) << entry.path();
  }
  fs::create_directories(dir / "empty");
  auto empty = run_in(dir.path(), {"sync", "--from", (dir / "empty").string(), "--to", "e", "--once"});
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_NE(empty.err.find("sync source contains no supported JSON files"), std::string::npos) << empty.err;
  auto file = run_in(dir.path(), {"sync", "--from", (samples_path() / "session_steps.json").string(), "--to", "f",
                                  "--once"});
  EXPECT_NE(file.err.find("sync source must be a directory"), std::string::npos) << file.err;
}

TEST(SyncCli, ResidentLoopFollowsChanges) {
  Scratch dir;
  copy_samples(dir / "src");
  const fs::path err = dir / "sync.err";
  const pid_t pid = exchange_test::spawn_tessaly(dir.path(), {"sync", "--from", (dir / "src").string(), "--to", "t",
                                                              "--interval", "1s"},
                                                 dir / "sync.out", err);
  // The first batch has to finish before the source is touched, or the change could become part of
  // it. EXPECT is used because a failed ASSERT would return before the kill below and leave the
  // child running.
  EXPECT_TRUE(wait_for_text(err, "sync batch=4 status=ok", 1, 90)) << read_file_text(err);
  // Same size, new modification time.
  const auto later = fs::last_write_time(dir / "src/session_steps.json") + std::chrono::seconds(5);
  fs::last_write_time(dir / "src/session_steps.json", later);
  EXPECT_TRUE(wait_for_text(err, "sync batch=1 status=ok", 1, 90)) << read_file_text(err);
  fs::remove(dir / "src/codex-rollout-2026-03-02-shop-api.jsonl");
  // The line written for the touched file is still in the output, so the deletion shows up as the
  // second match.
  EXPECT_TRUE(wait_for_text(err, "sync batch=1 status=ok", 2, 90)) << read_file_text(err);
  ::kill(pid, SIGTERM);
  // Waits for the child, so that it is no longer at work in the directory when the test ends.
  exchange_test::wait_exit(pid);
}

TEST(SyncCli, FailingBatchesAreRetriedWithGrowingDelays) {
  Scratch dir;
  // Valid JSON that holds no trajectory, so the batch fails when it is imported and not for want
  // of a source file.
  write_file_text(dir / "src/odd.json", "{\"unrelated\": true}");
  const fs::path err = dir / "sync.err";
  const pid_t pid = exchange_test::spawn_tessaly(dir.path(), {"sync", "--from", (dir / "src").string(), "--to", "t",
                                                              "--interval", "1s"},
                                                 dir / "sync.out", err);
  // The 2000 ms delay belongs to the second failure, so once it appears the text read next also
  // holds the first one with 1000 ms.
  EXPECT_TRUE(wait_for_text(err, "retry_ms=2000", 1, 30)) << read_file_text(err);
  const std::string text = read_file_text(err);
  EXPECT_NE(text.find("sync batch=1 status=error retry_ms=1000 error=sync source into Storyline Lance: "),
            std::string::npos)
      << text;
  // The batch succeeds once the source holds a trajectory; the delay starts again.
  write_file_text(dir / "src/good.json", exchange_test::read_file_text(samples_path() / "session_steps.json"));
  // odd.json stays in the source: one usable file beside it is enough for the batch to succeed.
  EXPECT_TRUE(wait_for_text(err, "status=ok", 1, 30)) << read_file_text(err);
  ::kill(pid, SIGTERM);
  exchange_test::wait_exit(pid);
}

TEST(SyncRetryDelay, DoublesUpToSixtySeconds) {
  std::vector<long> delays;
  for (std::uint64_t failures = 0; failures < 9; ++failures) {
    delays.push_back(static_cast<long>(sync_retry_delay(std::chrono::seconds(1), failures).count()));
  }
  // The delay is the interval doubled once per earlier failure: 5 failures give 1000 * 32 = 32000
  // ms, while 6 would give 64000 and are held at 60000.
  EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  // An interval of zero counts as one second, so that failing batches do not retry without a
  // pause.
  EXPECT_EQ(sync_retry_delay(std::chrono::seconds(0), 0).count(), 1000);
  // Doubling starts from the given interval: 2 s after one failure gives 4000 ms.
  EXPECT_EQ(sync_retry_delay(std::chrono::seconds(2), 1).count(), 4000);
}

TEST(SyncChangedPaths, NewModifiedAndRemovedPaths) {
  SyncSnapshot before{{"a.json", {1, 10, 0}}, {"b.json", {2, 10, 0}}, {"c.json", {3, 10, 0}}};
  SyncSnapshot after{{"a.json", {1, 10, 0}}, {"b.json", {2, 11, 0}}, {"d.json", {4, 10, 0}}};
  // a.json is equal in both and drops out. b.json differs in one number, c.json is gone and d.json
  // is new; the result is one list in path order, not grouped by kind of change.
  EXPECT_EQ(sync_changed_paths(before, after), (std::vector<std::string>{"b.json", "c.json", "d.json"}));
  // Against an empty snapshot each path counts as new.
  EXPECT_EQ(sync_changed_paths({}, before).size(), 3u);
}

}  // namespace sync_cli_tests
}  // namespace corvane::tessaly_cli
