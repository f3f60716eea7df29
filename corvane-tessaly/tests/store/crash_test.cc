// Crash safety with real processes: a child process writes in a loop and
// reports every write that returned success through a pipe; the test kills
// it with SIGKILL after a random delay (fixed seed) and checks that nothing
// it had committed is torn or lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly/src/store/atomic_write.h"
#include "corvane-tessaly/src/store/cas_store.h"
#include "corvane-tessaly/src/store/dataset_publish.h"
#include "corvane-tessaly/tests/store/counter_record.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace crash_test {

constexpr int kIterations = 24;
constexpr std::size_t kPayloadBytes = 192 * 1024;

// Version `v` of a file: a header naming v, then a filler of one character
// that depends on v. Any torn or short copy fails payload_version.
std::string payload(std::uint64_t v) {
  return fmt::format("v={:012}\n", v) + std::string(kPayloadBytes, static_cast<char>('a' + v % 26));
}

std::optional<std::uint64_t> payload_version(const std::string& text) {
  if (text.size() != 15 + kPayloadBytes || !text.starts_with("v=")) return std::nullopt;
  const std::uint64_t v = std::stoull(text.substr(2, 12));
  if (text != payload(v)) return std::nullopt;
  return v;
}

struct ChildRun {
  std::vector<std::uint64_t> committed;  // what the child reported, in order
  int wait_status = 0;
};

// Forks a child that runs `body(report)` until killed; kills it after
// `delay` and collects its reports.
ChildRun run_and_kill(const std::function<void(const std::function<void(std::uint64_t)>&)>& body,
                      std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int out = fds[1];
    body([out](std::uint64_t v) {
      if (::write(out, &v, sizeof v) != sizeof v) ::_exit(5);
    });
    ::_exit(0);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  ChildRun run;
  ::waitpid(pid, &run.wait_status, 0);
  std::uint64_t v = 0;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) run.committed.push_back(v);
  ::close(fds[0]);
  return run;
}

std::chrono::microseconds random_delay(std::mt19937& rng) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(200, 25000)(rng));
}

void remove_entries_starting_with(const std::filesystem::path& dir, std::string_view prefix) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().native().starts_with(prefix)) std::filesystem::remove_all(entry.path());
  }
}

TEST(CrashSafety, AtomicOverwriteKeepsACompleteVersion) {
  TempDir tmp;
  const auto target = tmp.path() / "object.bin";
  ASSERT_TRUE(write_local_object_atomic(target, payload(0), false).has_value());
  std::mt19937 rng(20261216);
  std::uint64_t last = 0;
  int killed_midway = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::uint64_t start = last;
    const ChildRun run = run_and_kill(
        [&](const auto& report) {
          for (std::uint64_t v = start + 1;; ++v) {
            if (!write_local_object_atomic(target, payload(v), true)) ::_exit(3);
            report(v);
          }
        },
        random_delay(rng));
    ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << "the child died on its own: " << run.wait_status;
    const std::uint64_t committed = run.committed.empty() ? start : run.committed.back();
    const auto version = payload_version(read_text_file(target));
    ASSERT_TRUE(version.has_value()) << "torn or missing target after kill " << i;
    EXPECT_GE(*version, committed);
    EXPECT_LE(*version, committed + 1);
    if (*version != committed) ++killed_midway;
    last = *version;
    remove_entries_starting_with(tmp.path(), ".tessaly-object-");
  }
  RecordProperty("kills_between_rename_and_report", killed_midway);
}

TEST(CrashSafety, ExclusiveWritesNeverLeaveShortFiles) {
  TempDir tmp;
  std::mt19937 rng(7);
  for (int i = 0; i < kIterations; ++i) {
    const auto dir = tmp.path() / fmt::format("round{}", i);
    std::filesystem::create_directories(dir);
    const ChildRun run = run_and_kill(
        [&](const auto& report) {
          for (std::uint64_t v = 0;; ++v) {
            if (!write_local_object_atomic(dir / fmt::format("f{}", v), payload(v), false)) ::_exit(3);
            report(v);
          }
        },
        random_delay(rng));
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    for (std::uint64_t v : run.committed) {
      EXPECT_EQ(payload_version(read_text_file(dir / fmt::format("f{}", v))), v) << "committed file lost or torn";
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".tessaly-object-")) continue;  // staging leftovers are not targets
      EXPECT_TRUE(payload_version(read_text_file(entry.path())).has_value()) << "short target " << name;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(CrashSafety, CasUpdatesSurviveKilledWriters) {
  TempDir tmp;
  const std::string root = tmp.path().native();
  std::mt19937 rng(99);
  const CasStore store = *cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
  std::uint64_t last = 0;
  for (int i = 0; i < kIterations; ++i) {
    const ChildRun run = run_and_kill(
        [&](const auto& report) {
          auto child_store = cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
          if (!child_store) ::_exit(2);
          while (true) {
            std::uint64_t stored_counter = 0;
            auto transition = counter_increment("run-1", kRunControlStoreLabel);
            auto updated = child_store->update<CounterRecord>(
                "run-1", [&](const std::optional<CounterRecord>& current) -> Result<std::optional<CounterRecord>> {
                  auto next = transition(current);
                  if (next && *next) stored_counter = (*next)->counter;
                  return next;
                });
            if (!updated) ::_exit(3);
            report(stored_counter);
          }
        },
        random_delay(rng));
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    const std::uint64_t committed = run.committed.empty() ? last : run.committed.back();
    const auto record = store.read<CounterRecord>("run-1");
    ASSERT_TRUE(record.has_value()) << "torn record: " << record.error().to_string();
    const std::uint64_t counter = record->has_value() ? (*record)->counter : 0;
    EXPECT_GE(counter, committed);
    EXPECT_LE(counter, committed + 1);
    // The killed writer's lock is gone with it: the next update goes through.
    ASSERT_TRUE(store.update<CounterRecord>("run-1", counter_increment("run-1", kRunControlStoreLabel)).has_value());
    last = counter + 1;
    EXPECT_EQ(store.read<CounterRecord>("run-1")->value().revision, last);
  }
}

constexpr int kDatasetFiles = 3;

void write_dataset(const std::filesystem::path& dir, std::uint64_t generation) {
  for (int f = 0; f < kDatasetFiles; ++f) write_text_file(dir / fmt::format("part-{}.bin", f), payload(generation));
}

// The generation of a complete Dataset directory, or nullopt.
std::optional<std::uint64_t> dataset_generation(const std::filesystem::path& dir) {
  std::optional<std::uint64_t> generation;
  for (int f = 0; f < kDatasetFiles; ++f) {
    const auto v = payload_version(read_text_file(dir / fmt::format("part-{}.bin", f)));
    if (!v || (generation && *generation != *v)) return std::nullopt;
    generation = v;
  }
  return generation;
}

// Whether the file system under `dir` swaps two directories in one rename.
bool supports_rename_exchange(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "probe-a");
  std::filesystem::create_directories(dir / "probe-b");
  const bool ok = ::syscall(SYS_renameat2, AT_FDCWD, (dir / "probe-a").c_str(), AT_FDCWD, (dir / "probe-b").c_str(),
                            RENAME_EXCHANGE) == 0;
  std::filesystem::remove_all(dir / "probe-a");
  std::filesystem::remove_all(dir / "probe-b");
  return ok;
}

TEST(CrashSafety, ReplaceWithBackupNeverLosesTheCommittedDataset) {
  TempDir tmp;
  // With the swapping rename the output is never missing; without it a
  // kill may land between moving the old Dataset aside and publishing the
  // new one, and the old Dataset must then be complete under its backup.
  const bool output_always_present = supports_rename_exchange(tmp.path());
  RecordProperty("rename_exchange", output_always_present ? 1 : 0);
  const auto output = tmp.path() / "ds";
  write_dataset(output, 0);
  std::mt19937 rng(4242);
  std::uint64_t last = 0;
  int backup_windows = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::uint64_t start = last;
    const ChildRun run = run_and_kill(
        [&](const auto& report) {
          for (std::uint64_t g = start + 1;; ++g) {
            const auto staged = tmp.path() / fmt::format(".stage-{}", g);
            write_dataset(staged, g);
            if (!publish_staged_dataset(staged, output, true)) ::_exit(3);
            report(g);
          }
        },
        random_delay(rng));
    ASSERT_TRUE(WIFSIGNALED(run.wait_status));
    const std::uint64_t committed = run.committed.empty() ? start : run.committed.back();
    std::uint64_t generation = 0;
    if (std::filesystem::exists(output)) {
      const auto g = dataset_generation(output);
      ASSERT_TRUE(g.has_value()) << "torn Dataset at the output after kill " << i;
      generation = *g;
    } else {
      ASSERT_FALSE(output_always_present) << "the output went missing after kill " << i;
      std::vector<std::filesystem::path> backups;
      for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        if (entry.path().filename().native().starts_with(".tessaly-replace-ds-")) backups.push_back(entry.path());
      }
      ASSERT_EQ(backups.size(), 1u);
      const auto g = dataset_generation(backups.front());
      ASSERT_TRUE(g.has_value()) << "torn backup after kill " << i;
      generation = *g;
      ASSERT_TRUE(rename_no_replace(backups.front(), output).has_value());
      ++backup_windows;
    }
    EXPECT_GE(generation, committed);
    EXPECT_LE(generation, committed + 1);
    last = generation;
    // Leftovers of the killed round: its staged directory and a backup whose
    // deletion was cut short (the new Dataset was already in place).
    remove_entries_starting_with(tmp.path(), ".stage-");
    remove_entries_starting_with(tmp.path(), ".tessaly-replace-");
  }
  RecordProperty("kills_inside_backup_window", backup_windows);
}

}  // namespace crash_test
}  // namespace corvane::tessaly
