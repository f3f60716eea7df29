// Through the built program: an import killed while a batch commits, with
// another writer moving CURRENT meanwhile, resumes to every document exactly
// once; a committed batch whose annalis.manifest cannot be written fails the
// import (never skipped), and --resume rewrites the manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/src/records/import_wal_records.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace import_resume_judgement_cli_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::Scratch;
using exchange_test::steps_file;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// `files` Sources of `per_file` trajectories with ids "<prefix><file>-<n>";
// returns every id.
std::set<std::string> write_corpus(const fs::path& root, const std::string& prefix, int files, int per_file) {
  std::set<std::string> all;
  for (int f = 0; f < files; ++f) {
    std::vector<std::string> ids;
    for (int n = 0; n < per_file; ++n) ids.push_back(prefix + std::to_string(f) + "-" + std::to_string(n));
    all.insert(ids.begin(), ids.end());
    char name[32];
    std::snprintf(name, sizeof name, "s%02d.json", f);
    write_file_text(root / name, steps_file(ids));
  }
  return all;
}

std::set<std::string> dataset_ids(const fs::path& root) {
  auto store = tessaly::open_storyline_store(root.string());
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return {};
  auto ids = committed_document_ids(*store);
  EXPECT_TRUE(ids) << ids.error().to_string();
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// The lines of the only job's batches.jsonl under `wal_root`.
std::vector<std::string> batch_lines(const fs::path& wal_root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& job : fs::directory_iterator(wal_root, ec)) {
    const fs::path file = job.path() / "batches.jsonl";
    if (!fs::exists(file, ec)) continue;
    std::string text = read_file_text(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
  }
  return lines;
}

// The intent of the batch in flight (the last line, when it is an intent
// and not the first batch's), if any.
std::optional<BatchRecord> batch_in_flight(const fs::path& wal_root) {
  const std::vector<std::string> lines = batch_lines(wal_root);
  const auto intents = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("{\"kind\":\"intent\"");
  });
  if (intents < 2 || !lines.back().starts_with("{\"kind\":\"intent\"")) return std::nullopt;
  auto intent = decode_batch_record(lines.back());
  if (!intent) return std::nullopt;
  return std::move(*intent);
}

// The generation `CURRENT` of a local root names, or "" when unreadable.
std::string current_generation(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root / "CURRENT", ec)) return "";
  const std::string text = read_file_text(root / "CURRENT");
  const std::string key = "\"generation\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const std::size_t end = text.find('"', at + key.size());
  return end == std::string::npos ? "" : text.substr(at + key.size(), end - at - key.size());
}

// Kills an import while one of its later batches commits (its intent is in
// the WAL, its outcome is not), with another import appending to the same
// Dataset meanwhile; the resumed import ends with every document once.
// Kills right after the intent mostly come before the commit lands; kills
// once `CURRENT` names one of the batch's attempts come after it, and the
// other import then commits twice on top (its batch and its maintenance), so
// `CURRENT` no longer shows the attempt and the batch's documents decide.
TEST(ImportResumeJudgement, KilledDuringACommitWhileAnotherWriterMovesCurrent) {
  Scratch dir;
  const std::set<std::string> ours = write_corpus(dir / "in", "d", 10, 4);
  write_file_text(dir / "seed.json", steps_file({"seed"}));
  const std::set<std::string> theirs = write_corpus(dir / "other", "o", 1, 3);
  const std::string from = (dir / "in").string();

  std::map<bool, int> judged;  // after the commit landed -> rounds whose batch was judged as such
  for (int round = 0; round < 12; ++round) {
    const bool after_landing = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (after_landing ? " (after landing)" : " (after the intent)"));
    const std::string name = "ds-" + std::to_string(round);
    const std::string wal = "wal-" + std::to_string(round);
    auto seeded = run_in(dir.path(), {"import", "--from", (dir / "seed.json").string(), "--to", name,
                                      "--output-format", "storyline"});
    ASSERT_EQ(seeded.exit_status, 0) << seeded.err;
    const std::vector<std::string> args = {"import",  "--from",         from, "--to",      name,
                                           "--append", "--commit-every", "4",  "--wal-dir", wal};
    const pid_t pid = exchange_test::spawn_tessaly(dir.path(), args, dir / (name + ".out"), dir / (name + ".err"));
    bool pending_at_kill = false;
    for (int i = 0; i < 50000 && !pending_at_kill; ++i) {
      if (auto intent = batch_in_flight(dir / wal)) {
        if (!after_landing) {
          pending_at_kill = true;
        } else {
          const std::string now = current_generation(dir / name);
          pending_at_kill = intent->attempts && std::find(intent->attempts->begin(), intent->attempts->end(), now) !=
                                                    intent->attempts->end();
        }
      }
      if (!pending_at_kill) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(pid, SIGKILL);
    exchange_test::wait_exit(pid);
    const pid_t other =
        exchange_test::spawn_tessaly(dir.path(), {"import", "--from", (dir / "other").string(), "--to", name,
                                                  "--append", "--wal-dir", "wal-other-" + std::to_string(round)},
                                     dir / (name + ".other.out"), dir / (name + ".other.err"));
    ASSERT_EQ(exchange_test::wait_exit(other), 0) << read_file_text(dir / (name + ".other.err"));

    std::vector<std::string> resume_args = args;
    resume_args.push_back("--resume");
    auto resumed = run_in(dir.path(), resume_args);
    ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
    std::set<std::string> expected = ours;
    expected.insert(theirs.begin(), theirs.end());
    expected.insert("seed");
    EXPECT_EQ(dataset_ids(dir / name), expected);

    // How the resumed run settled the batch: "abandoned" (imported again) or
    // committed with its manifest marked stale (then rewritten).
    if (!pending_at_kill) continue;
    for (const std::string& line : batch_lines(dir / wal)) {
      if (line.starts_with("{\"kind\":\"abandoned\"") && !after_landing) ++judged[false];
      if (line.find("\"manifest_stale\":true") != std::string::npos && after_landing) ++judged[true];
    }
  }
  // Both judgements were made, for most rounds of each kind.
  EXPECT_GE(judged[false], 4);
  EXPECT_GE(judged[true], 4);
}

// A WAL left by the previous version has intents without attempt names: the
// batch is imported again while CURRENT still names the generation it
// expected, and otherwise resume refuses to guess.
TEST(ImportResumeJudgement, IntentsOfAnEarlierVersionAreJudgedOnlyWhenCurrentHasNotMoved) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "CURRENT moved" : "CURRENT unmoved");
    Scratch dir;
    const std::set<std::string> ours = write_corpus(dir / "in", "d", 2, 2);
    write_file_text(dir / "seed.json", steps_file({"seed"}));
    ASSERT_EQ(run_in(dir.path(), {"import", "--from", (dir / "seed.json").string(), "--to", "ds", "--output-format",
                                  "storyline"})
                  .exit_status,
              0);
    const std::vector<std::string> args = {"import", "--from", (dir / "in").string(), "--to", "ds", "--append",
                                           "--wal-dir", "wal"};
    auto first = run_in(dir.path(), args);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    fs::path job;
    for (const auto& entry : fs::directory_iterator(dir / "wal")) job = entry.path();
    const std::string expected = moved ? "gen-1-1-1" : current_generation(dir / "ds");
    {
      std::ofstream old_line(job / "batches.jsonl", std::ios::app);
      old_line << "{\"kind\":\"intent\",\"generation\":\"" << expected
               << "\",\"sources\":[{\"path\":\"s00.json\",\"documents\":1}]}\n";
    }
    std::vector<std::string> resume_args = args;
    resume_args.push_back("--resume");
    auto resumed = run_in(dir.path(), resume_args);
    if (moved) {
      EXPECT_NE(resumed.exit_status, 0);
      EXPECT_NE(resumed.err.find("import WAL wal/" + job.filename().string() + "/batches.jsonl" +
                                 " ends with a batch whose commit was interrupted, recorded by an earlier version "
                                 "without its generation names; it cannot be told whether it was committed now that "
                                 "CURRENT names gen-"),
                std::string::npos)
          << resumed.err;
      EXPECT_NE(resumed.err.find("start the job again with --reset"), std::string::npos) << resumed.err;
    } else {
      ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
      EXPECT_NE(read_file_text(job / "batches.jsonl").find("{\"kind\":\"abandoned\""), std::string::npos);
    }
    std::set<std::string> all = ours;
    all.insert("seed");
    EXPECT_EQ(dataset_ids(dir / "ds"), all);
  }
}

// The target's annalis.manifest path is a directory, so every manifest
// write after a committed batch fails; the batch stays committed and the
// import fails naming the manifest and the generation; once the path is
// free, --resume rewrites the manifest and finishes the import.
TEST(ImportResumeJudgement, ManifestWriteFailureFailsTheImportAndResumeRewritesIt) {
  struct Case {
    const char* name;
    const char* commit_every;
    std::size_t committed_before_failure;  // documents of the import committed by the failing run
  };
  const std::vector<Case> cases = {
      {"the first of several batches", "4", 4},
      {"the only, last batch", "100", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::set<std::string> ours = write_corpus(dir / "in", "d", 3, 4);
    write_file_text(dir / "seed.json", steps_file({"seed"}));
    ASSERT_EQ(run_in(dir.path(), {"import", "--from", (dir / "seed.json").string(), "--to", "ds", "--output-format",
                                  "storyline"})
                  .exit_status,
              0);
    const fs::path manifest = dir / "ds" / "annalis.manifest";
    ASSERT_TRUE(fs::is_regular_file(manifest));
    fs::remove(manifest);
    fs::create_directories(manifest / "in-the-way");

    const std::vector<std::string> args = {"import", "--from", (dir / "in").string(), "--to", "ds", "--append",
                                           "--commit-every", c.commit_every};
    auto failed = run_in(dir.path(), args);
    EXPECT_NE(failed.exit_status, 0);
    EXPECT_NE(failed.err.find("storyline import batch committed as generation gen-"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("but its annalis.manifest could not be written"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("storyline commit batch skipped"), std::string::npos) << failed.err;
    EXPECT_EQ(dataset_ids(dir / "ds").size(), 1 + c.committed_before_failure);

    fs::remove_all(manifest);
    std::vector<std::string> resume_args = args;
    resume_args.push_back("--resume");
    auto resumed = run_in(dir.path(), resume_args);
    ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
    std::set<std::string> expected = ours;
    expected.insert("seed");
    EXPECT_EQ(dataset_ids(dir / "ds"), expected);
    auto written = tessaly::read_annalis_manifest(dir / "ds");
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(*written && (*written)->stats);
    EXPECT_EQ((*written)->stats->record_count, expected.size());
  }
}

// A new local Dataset is built in a staging directory: when a committed
// batch's manifest cannot be written there, the failed import keeps the
// staging directory for --resume, which rewrites the manifest, finishes and
// publishes the Dataset.
TEST(ImportResumeJudgement, StagedDatasetIsKeptForResumeAfterAManifestFailure) {
  Scratch dir;
  const std::set<std::string> ours = write_corpus(dir / "in", "d", 12, 4);
  const std::vector<std::string> args = {"import", "--from", (dir / "in").string(), "--to", "ds", "--output-format",
                                         "storyline", "--commit-every", "4"};
  const pid_t pid = exchange_test::spawn_tessaly(dir.path(), args, dir / "run.out", dir / "run.err");
  // Block the manifest path in the staging directory as soon as it exists:
  // every manifest write from then on fails.
  fs::path staging;
  for (int i = 0; i < 50000 && staging.empty(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
      if (entry.path().filename().string().starts_with(".tessaly-storyline-stage-")) staging = entry.path();
    }
    if (staging.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_FALSE(staging.empty());
  std::error_code ec;
  fs::remove(staging / "annalis.manifest", ec);
  fs::create_directories(staging / "annalis.manifest" / "in-the-way");
  EXPECT_NE(exchange_test::wait_exit(pid), 0);
  const std::string err = read_file_text(dir / "run.err");
  EXPECT_NE(err.find("but its annalis.manifest could not be written"), std::string::npos) << err;
  ASSERT_TRUE(fs::is_directory(staging)) << err;
  EXPECT_FALSE(fs::exists(dir / "ds"));

  fs::remove_all(staging / "annalis.manifest");
  std::vector<std::string> resume_args = args;
  resume_args.push_back("--resume");
  auto resumed = run_in(dir.path(), resume_args);
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
  EXPECT_EQ(dataset_ids(dir / "ds"), ours);
  auto written = tessaly::read_annalis_manifest(dir / "ds");
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(*written && (*written)->stats);
  EXPECT_EQ((*written)->stats->record_count, ours.size());
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace import_resume_judgement_cli_tests
}  // namespace corvane::tessaly_cli
