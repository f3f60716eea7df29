/*
 * Tests writing a file through a staging file that is then published under its final name. Each
 * test works in its own temporary directory and, after a success or a failure, looks for leftovers
 * beside the target. Failures are forced by a process-wide hook that makes one chosen step report
 * an I/O error. Further tests cover streamed and piecewise content, cleanup after dead writers,
 * and racing writers.
 */
#include "corvane-base/src/fs/durable_write.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace corvane {
namespace durable_write_test {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with all its content at scope end. Declare it
// before a FaultScope, so that the hook is gone again before the directory is.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "durable-write-XXXXXX").native();
    // mkdtemp fills in the X's within `pattern` and returns a pointer into it; the assignment
    // copies the text before the local string dies.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry of `dir` except `keep`.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

// The hook is a plain function and cannot capture anything, so the step to fail is kept here. It
// is atomic because a hook may run on whichever thread does the writing.
std::atomic<DurableWriteStep> g_failing_step{DurableWriteStep::write};
// Returns an errno value to make the step fail with, or 0 to let it go ahead.
int fail_selected_step(DurableWriteStep step, const fs::path&) { return step == g_failing_step.load() ? EIO : 0; }

// Installs the failing hook for one scope and puts the previous one back, even when an ASSERT
// returns early. The setting is global, so it affects each durable write made meanwhile.
class FaultScope {
 public:
  explicit FaultScope(DurableWriteStep step) {
    // Set before the hook goes in, so the hook cannot act on the step of an earlier scope.
    g_failing_step = step;
    previous_ = set_durable_write_fault_hook(&fail_selected_step);
  }
  ~FaultScope() { set_durable_write_fault_hook(previous_); }

 private:
  DurableWriteFaultHook previous_;
};

TEST(DurableWrite, PublishModes) {
  ScratchDir dir;
  const fs::path target = dir.path() / "a.txt";
  ASSERT_TRUE(write_file_durably(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  ASSERT_TRUE(write_file_durably(target, "two"));
  EXPECT_EQ(read_file(target), "two");

  // A refused write must leave both the old content and its own staging file in order: "two"
  // stays, and the later directory check finds nothing extra.
  auto refused = write_file_durably(target, "three", {.mode = PublishMode::no_replace});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), Detail::already_exists);
  EXPECT_EQ(read_file(target), "two");

  ASSERT_TRUE(write_file_durably(target, "four", {.mode = PublishMode::exchange}));
  EXPECT_EQ(read_file(target), "four");
  // An exchange moves the old content to the other name, so an empty list also shows that this
  // file was removed afterwards.
  EXPECT_TRUE(others(dir.path(), "a.txt").empty());

  // Exchange needs an existing target to swap with; for an absent one it reports not_found and
  // creates nothing.
  auto nothing_to_swap = write_file_durably(dir.path() / "absent", "x", {.mode = PublishMode::exchange});
  ASSERT_FALSE(nothing_to_swap);
  EXPECT_EQ(nothing_to_swap.error().detail(), Detail::not_found);
  EXPECT_TRUE(others(dir.path(), "a.txt").empty());
}

TEST(DurableWrite, StatIsOfThePublishedFileAndPermissionsApply) {
  ScratchDir dir;
  const fs::path target = dir.path() / "secret";
  auto st = write_file_durably(target, "12345", {.permissions = 0600});
  ASSERT_TRUE(st);
  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  // Equal inode numbers prove that the returned stat describes the file now at the target, not one
  // that was replaced.
  EXPECT_EQ(st->st_ino, now.st_ino);
  EXPECT_EQ(st->st_size, 5);
  // The mask 0077 selects the group and other bits; for 0600 all of them must be clear.
  EXPECT_EQ(now.st_mode & 0077, 0u);
}

TEST(DurableWrite, MissingParentFailsUnlessAskedToCreateIt) {
  ScratchDir dir;
  // Two directory levels are missing, so creating just the direct parent would not be enough.
  const fs::path target = dir.path() / "x" / "y" / "z.bin";
  auto missing = write_file_durably(target, "data");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), Detail::not_found);
  ASSERT_TRUE(write_file_durably(target, "data", {.create_parent_directories = true}));
  EXPECT_EQ(read_file(target), "data");
}

// Each failing step leaves the old content and no staging file behind; a
// failed directory sync is reported although the rename happened.
TEST(DurableWrite, InjectedFaultsLeaveOldContentAndNoStagingFile) {
  struct Case {
    DurableWriteStep step;
    std::string context;
    std::string content_after;
  };
  const std::vector<Case> cases = {
      {DurableWriteStep::create_staging, "create staging file in", "old"},
      {DurableWriteStep::write, "write staging file", "old"},
      {DurableWriteStep::sync_file, "sync staging file", "old"},
      {DurableWriteStep::rename, "publish", "old"},
      {DurableWriteStep::sync_directory, "sync directory", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    ScratchDir dir;
    const fs::path target = dir.path() / "file";
    ASSERT_TRUE(write_file_durably(target, "old"));
    // Comes after the first write, which must succeed to put "old" in place.
    FaultScope fault(c.step);
    auto written = write_file_durably(target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().detail(), Detail::io);
    // The context tells the steps apart: they all fail with the same EIO, so the detail alone
    // would not show which one was hit.
    EXPECT_NE(written.error().to_string().find(c.context), std::string::npos) << written.error().to_string();
    EXPECT_EQ(read_file(target), c.content_after);
    EXPECT_TRUE(others(dir.path(), "file").empty());
  }
}

// Pieces land in order; a fill that gives up after writing some leaves the
// old content, no staging file, and its own error unchanged.
TEST(DurableWrite, StreamedFillWritesPiecesOrGivesUpCleanly) {
  ScratchDir dir;
  const fs::path target = dir.path() / "file";
  ASSERT_TRUE(write_file_durably(target, "old"));
  auto pieces = [](const std::function<Status(std::string_view)>& write) -> Status {
    // The empty piece must neither end the stream nor add anything: the result is "abcdef".
    for (std::string_view piece : {"a", "", "bc", "def"}) CORVANE_TRY(write(piece));
    return {};
  };
  ASSERT_TRUE(write_file_durably_streamed(target, pieces));
  EXPECT_EQ(read_file(target), "abcdef");

  using Write = std::function<Status(std::string_view)>;
  auto refused = write_file_durably_streamed(target, [](const Write& write) -> Status {
    // A full MiB goes out before the fill gives up, so there is staged data to discard.
    CORVANE_TRY(write(std::string(1 << 20, 'x')));
    return fail(Error(ErrorKind::resource_exhausted, "too big"));
  });
  ASSERT_FALSE(refused);
  // Comparing the whole text shows that the writer adds no context of its own to the fill's error.
  EXPECT_EQ(refused.error().to_string(), Error(ErrorKind::resource_exhausted, "too big").to_string());
  EXPECT_EQ(refused.error().kind(), ErrorKind::resource_exhausted);
  EXPECT_EQ(read_file(target), "abcdef");
  EXPECT_TRUE(others(dir.path(), "file").empty());

  // A new file that is given up never appears.
  auto absent = write_file_durably_streamed(
      dir.path() / "new",
      [](const Write& write) -> Status {
        CORVANE_TRY(write("partial"));
        return fail("stop");
      },
      {.mode = PublishMode::no_replace});
  ASSERT_FALSE(absent);
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_TRUE(others(dir.path(), "file").empty());
}

// A file given as pieces holds their concatenation, whatever their number
// (more than one vectored write takes) and sizes (empty ones included, and
// one that spans several steps of the early write-back); a failed write
// leaves the old content and no staging file.
TEST(DurableWrite, PiecesAreWrittenInOrder) {
  ScratchDir dir;
  const fs::path target = dir.path() / "file";
  std::vector<std::string> owned;
  // Each seventh piece is empty and the rest have i % 97 characters: piece 8 is eight times 'i'.
  // At 3000 pieces the list exceeds the 1024 buffers that Linux accepts in one writev.
  for (int i = 0; i < 3000; ++i) owned.push_back(i % 7 == 0 ? std::string() : std::string(i % 97, char('a' + i % 26)));
  owned.push_back(std::string(9 << 20, 'z'));
  owned.push_back("end");
  // The views point into `owned`, so they are made only after its last push_back; growing the
  // vector later would move short strings and leave the views dangling.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"", ""},
      {"only"},
      std::vector<std::string_view>(owned.begin(), owned.end()),
  };
  for (const auto& pieces : cases) {
    std::string expected;
    for (std::string_view piece : pieces) expected.append(piece);
    auto written = write_file_durably(target, std::span<const std::string_view>(pieces));
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->st_size, static_cast<off_t>(expected.size()));
    EXPECT_EQ(read_file(target), expected);
  }
  ASSERT_TRUE(write_file_durably(target, "old"));
  // Set up only now, so that the writes above and the "old" content go through.
  FaultScope fault(DurableWriteStep::write);
  const std::vector<std::string_view> pieces = {"n", "e", "w"};
  auto failed = write_file_durably(target, std::span<const std::string_view>(pieces));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("write staging file"), std::string::npos);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(others(dir.path(), "file").empty());
}

TEST(DurableWrite, FailedDirectoryCreationIsReported) {
  ScratchDir dir;
  FaultScope fault(DurableWriteStep::create_directory);
  auto written = write_file_durably(dir.path() / "new" / "file", "x", {.create_parent_directories = true});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("create directory"), std::string::npos);
  // The step failed before anything was made, so not even the parent directory may exist.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(DurableWrite, RemovesOnlyStagingFilesOfDeadWriters) {
  ScratchDir dir;
  // A child that has exited and been waited for supplies the pid of a writer that is really gone.
  // Without the wait it would remain a zombie, which still counts as an existing process.
  const pid_t child = ::fork();
  // _exit skips exit handlers and stdio flushing, which would otherwise repeat the parent's
  // buffered output.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // Staging names are the prefix, the writer's pid, a dot and a suffix.
  const std::string dead = fmt::format(".stage.{}.{}", child, "00ff");
  const std::string live = staging_file_name(".stage.");
  // The parent process is still running, so this covers a live writer other than the test itself.
  const std::string parent_live = fmt::format(".stage.{}.{}", ::getppid(), "abcd");
  for (const std::string& name : {dead, live, parent_live, std::string("data.bin"), std::string(".stage.x.1")}) {
    std::ofstream(dir.path() / name) << "x";
  }
  EXPECT_TRUE(is_dead_writer_staging_name(dead, ".stage."));
  EXPECT_FALSE(is_dead_writer_staging_name(live, ".stage."));
  auto removed = remove_dead_writer_staging_files(dir.path(), ".stage.");
  ASSERT_TRUE(removed);
  // The exact count also covers `.stage.x.1`, which has no pid in its name and no existence check
  // below.
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(dir.path() / dead));
  EXPECT_TRUE(fs::exists(dir.path() / live));
  EXPECT_TRUE(fs::exists(dir.path() / parent_live));
  EXPECT_TRUE(fs::exists(dir.path() / "data.bin"));
  // A directory that does not exist counts as nothing to clean, not as an error.
  auto missing = remove_dead_writer_staging_files(dir.path() / "nope", ".stage.");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

TEST(DurableWrite, ConcurrentNoReplaceWritersHaveOneWinner) {
  ScratchDir dir;
  const fs::path target = dir.path() / "once";
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, as the loop changes it while the threads run; the rest is shared
    // by reference and outlives them because of the joins.
    threads.emplace_back([&, i] {
      if (write_file_durably(target, std::to_string(i), {.mode = PublishMode::no_replace})) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  // Seven of the eight writers must be refused, and the check after this one shows that the losers
  // removed their staging files.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_TRUE(others(dir.path(), "once").empty());
}

}  // namespace durable_write_test
}  // namespace corvane
