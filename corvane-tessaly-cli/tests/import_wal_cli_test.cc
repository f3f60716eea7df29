// The import write-ahead log through the built program: the job directory and
// job.json, --resume and --reset, a torn last line, and imports killed with
// SIGKILL at seeded random moments that --resume brings to exactly the
// Dataset an uninterrupted import gives.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace import_wal_cli_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::Scratch;
using exchange_test::steps_file;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// `files` Sources of three trajectories each; every Source also holds the id
// "common", so later Sources are renamed common#1, common#2, ...
void write_corpus(const fs::path& root, int files) {
  // File f goes into directory f % 3, so Sources spread over part-00, part-01 and part-02. For f =
  // 4 the file is part-01/s04.json and holds f4-a, f4-b and common.
  for (int f = 0; f < files; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%02d/s%02d.json", f % 3, f);
    write_file_text(root / name, steps_file({"f" + std::to_string(f) + "-a", "f" + std::to_string(f) + "-b", "common"}));
  }
}

// Opens the Dataset in the test process and returns its committed document ids. A failed open or
// read is recorded as a test failure and gives an empty list, so a caller that compares the result
// fails too instead of crashing.
std::vector<std::string> dataset_ids(const fs::path& root) {
  auto store = tessaly::open_storyline_store(root.string());
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return {};
  auto ids = committed_document_ids(*store);
  EXPECT_TRUE(ids) << ids.error().to_string();
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// Rebuilds the job id the program should choose: the first 32 hex digits of the BLAKE3 hash over
// source, target and layout. The zero byte after each part keeps the boundaries in the hash, so
// "ab" + "c" and "a" + "bc" give different jobs.
std::string expected_job_id(const std::string& from, const std::string& to, const std::string& layout) {
  std::string key = from;
  key.push_back('\0');
  key += to;
  key.push_back('\0');
  key += layout;
  key.push_back('\0');
  return hash::blake3_hex(key).substr(0, 32);
}

TEST(ImportWalCli, JobDirectoryAndResumeErrors) {
  Scratch dir;
  write_corpus(dir / "in", 4);
  const std::string from = (dir / "in").string();
  // No import has run yet, so there is no log to resume and the program must refuse with exit
  // status 1. The message is also checked for the default log directory and the full job id.
  auto resumed = run_in(dir.path(), {"import", "--from", from, "--to", "out", "--output-format", "storyline",
                                     "--resume"});
  EXPECT_EQ(resumed.exit_status, 1) << resumed.err;
  // The target enters the key as typed, so it is the relative "out". The layout is spelled
  // storyline-lance although the option value is storyline.
  const std::string job = expected_job_id(from, "out", "storyline-lance");
  EXPECT_NE(resumed.err.find("no import WAL at .tessaly-import-wal/" + job +
                             " for --resume; omit --resume to start a new job or pass --reset"),
            std::string::npos)
      << resumed.err;
  auto reset = run_in(dir.path(), {"import", "--from", from, "--to", "out", "--output-format", "storyline", "--resume",
                                   "--reset"});
  EXPECT_EQ(reset.exit_status, 1);

  // The directory given by --wal-dir is not part of the job id, so the same `job` is expected
  // under wal/.
  auto first = run_in(dir.path(), {"import", "--from", from, "--to", "out", "--output-format", "storyline", "--wal-dir",
                                   "wal"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find("import_wal=wal/" + job + " job_id=" + job + " done=0 failed=0 resume=false"),
            std::string::npos)
      << first.err;
  // Only the text up to created_unix_secs is compared, because the value after it changes with the
  // time of the run.
  const std::string job_json = read_file_text(dir / "wal" / job / "job.json");
  EXPECT_TRUE(job_json.starts_with("{\n  \"job_id\": \"" + job + "\",\n  \"from\": \"" + from +
                                   "\",\n  \"to\": \"out\",\n  \"output_format\": \"storyline-lance\",\n"
                                   "  \"suggested_format\": null,\n  \"created_unix_secs\": "))
      << job_json;
  const std::string done = read_file_text(dir / "wal" / job / "done.jsonl");
  // One line is logged for each imported Source, and write_corpus made four.
  EXPECT_EQ(std::count(done.begin(), done.end(), '\n'), 4);
  // A different layout is a different job.
  auto preserve = run_in(dir.path(), {"import", "--from", from, "--to", "out2", "--wal-dir", "wal"});
  ASSERT_EQ(preserve.exit_status, 0) << preserve.err;
  EXPECT_TRUE(fs::exists(dir / "wal" / expected_job_id(from, "out2", "preserve") / "job.json"));
}

TEST(ImportWalCli, ResumeSkipsRecordedSourcesAndIgnoresATornLine) {
  Scratch dir;
  write_corpus(dir / "in", 6);
  write_file_text(dir / "seed.json", steps_file({"seed"}));
  // The target must exist before --append, so a one-document import creates it first.
  ASSERT_EQ(run_in(dir.path(), {"import", "--from", (dir / "seed.json").string(), "--to", "ds", "--output-format",
                                "storyline"})
                .exit_status,
            0);
  const std::string from = (dir / "in").string();
  auto first = run_in(dir.path(), {"import", "--from", from, "--to", "ds", "--append", "--commit-every", "4"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::vector<std::string> before = dataset_ids(dir / "ds");
  // The append runs give no --output-format, yet their job id is built with storyline-lance, the
  // layout of the existing Dataset.
  const fs::path job_dir = dir / ".tessaly-import-wal" / expected_job_id(from, "ds", "storyline-lance");
  // A crash that cut the last record short.
  {
    // The inner block closes the stream at its end, so the partial record is on disk before the
    // resumed run reads the log. The record has neither its closing quote nor a newline.
    std::ofstream torn(job_dir / "done.jsonl", std::ios::app);
    torn << "{\"path\":\"part-0";
  }
  auto resumed = run_in(dir.path(), {"import", "--from", from, "--to", "ds", "--append", "--resume"});
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("ends in a torn line (line 7) left by an interrupted run; ignored it"), std::string::npos)
      << resumed.err;
  // All six Sources still count as done, so nothing is imported again. A second import of any of
  // them would show up as extra ids in the comparison below.
  EXPECT_NE(resumed.err.find("done=6 failed=0 resume=true"), std::string::npos) << resumed.err;
  EXPECT_EQ(dataset_ids(dir / "ds"), before);
}

// An import killed at a seeded random moment, then resumed until it
// finishes, ends with exactly the Dataset of an uninterrupted import.
TEST(ImportWalCli, KilledImportsResumeToTheSameDataset) {
  Scratch dir;
  write_corpus(dir / "in", 30);
  write_file_text(dir / "seed.json", steps_file({"seed", "common"}));
  const std::string from = (dir / "in").string();

  // An append round needs a Dataset to append to. Its seed already holds "common", so a rename is
  // needed from the first Source on.
  auto prepare = [&](const std::string& name, bool append) {
    if (!append) return;
    auto seeded = run_in(dir.path(), {"import", "--from", (dir / "seed.json").string(), "--to", name,
                                      "--output-format", "storyline"});
    ASSERT_EQ(seeded.exit_status, 0) << seeded.err;
  };
  // Builds the same command line for the reference, the killed run and the resumed run of one
  // name. Source, target and layout must agree between them, or --resume would look for another
  // job.
  auto import_args = [&](const std::string& name, bool append) {
    std::vector<std::string> args = {"import", "--from", from, "--to", name, "--commit-every", "4", "--wal-dir",
                                     "wal-" + name};
    if (append) {
      args.push_back("--append");
    } else {
      args.insert(args.end(), {"--output-format", "storyline"});
    }
    return args;
  };

  // Both maps are keyed by `append`, because creating and appending give different ids and take
  // different times.
  std::map<bool, std::vector<std::string>> reference;
  std::map<bool, double> duration_ms;
  for (bool append : {false, true}) {
    const std::string name = append ? "ref-append" : "ref-create";
    prepare(name, append);
    const auto start = std::chrono::steady_clock::now();
    auto run = run_in(dir.path(), import_args(name, append));
    duration_ms[append] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exit_status, 0) << run.err;
    reference[append] = dataset_ids(dir / name);
    // 30 files of three documents give 90, and the two seed documents make 92. Repeated "common"
    // ids are renamed and not dropped, so they count in full.
    ASSERT_EQ(reference[append].size(), append ? 92u : 90u);
  }

  int interrupted = 0;
  // Odd seeds create a Dataset and even seeds append to one, six rounds each.
  for (int seed = 1; seed <= 12; ++seed) {
    const bool append = seed % 2 == 0;
    const std::string name = "round-" + std::to_string(seed);
    prepare(name, append);
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    // Kills fall inside the reference import's time, so most land mid-import
    // even when a loaded machine makes later rounds faster or slower.
    std::uniform_real_distribution<double> delay(0.0, duration_ms[append] * 0.8);
    const double kill_after = delay(random);
    const pid_t pid = exchange_test::spawn_tessaly(dir.path(), import_args(name, append), dir / (name + ".out"),
                                                   dir / (name + ".err"));
    // The delay is converted from milliseconds to whole microseconds, so 12.3456 ms becomes 12345.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(kill_after * 1000)));
    ::kill(pid, SIGKILL);
    // 128 + SIGKILL is 137, the status of a process the signal ended. An import that finished
    // before the kill returns its own status and is not counted.
    if (exchange_test::wait_exit(pid) == 128 + SIGKILL) ++interrupted;

    int attempts = 0;
    while (true) {
      ASSERT_LT(++attempts, 5) << "round " << seed;
      auto args = import_args(name, append);
      args.push_back("--resume");
      auto resumed = run_in(dir.path(), args);
      // Only the message about a missing log permits a fresh start. Any other failed resume is
      // reported below and ends the test.
      if (resumed.exit_status != 0 && resumed.err.find("no import WAL at") != std::string::npos) {
        // Killed before the log existed: nothing was written, start afresh.
        resumed = run_in(dir.path(), import_args(name, append));
      }
      if (resumed.exit_status == 0) break;
      ADD_FAILURE() << "round " << seed << " (killed after " << kill_after << " ms): " << resumed.err;
      return;
    }
    // The whole list is compared, so a lost Source, a Source imported twice or a different
    // common#N suffix all fail the round.
    EXPECT_EQ(dataset_ids(dir / name), reference[append]) << "round " << seed << " killed after " << kill_after
                                                          << " ms";
    // Stage directories would lie beside the Datasets, directly in the scratch directory. The
    // resumed import has to leave none behind, including those of the killed run.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaly-storyline-stage-"))
          << "round " << seed << " left " << entry.path();
    }
  }
  // Most kills land inside the import, not after it finished.
  EXPECT_GE(interrupted, 6);
}

}  // namespace import_wal_cli_tests
}  // namespace corvane::tessaly_cli
