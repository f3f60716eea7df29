// A commit batch that fails on a transient storage error is skipped, not
// fatal: its documents are left out and named in a warning, its Sources are
// recorded failed in the WAL and dropped from the report, and the import goes
// on with the next batch. A permanent error still ends the import, and an
// import whose every batch was skipped fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>

#include "corvane-objstore/tests/forwarding_store.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly-cli/tests/import_test_sources.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly_cli {
namespace import_skipped_batch_tests {

namespace ts = tessaly::storyline_testing;

// Fails the commits (writes of CURRENT naming a new committed generation)
// whose zero-based number is in `failing`, with `error`.
class CommitFaultStore final : public objstore::testing::ForwardingObjectStore {
 public:
  CommitFaultStore(std::shared_ptr<objstore::ObjectStore> inner, std::set<int> failing, Error error)
      : ForwardingObjectStore(std::move(inner)), failing_(std::move(failing)), error_(std::move(error)) {}

  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    if (path == "CURRENT") {
      CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl next, tessaly::decode_storyline_current(bytes));
      std::optional<std::string> before;
      if (auto stored = inner_->read(path); stored) {
        CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl current, tessaly::decode_storyline_current(*stored));
        if (current.committed) before = current.committed->generation;
      }
      if (next.committed && next.committed->generation != before && failing_.contains(commits_++)) {
        return fail(Error(error_));
      }
    }
    return inner_->put(path, bytes, options);
  }

 private:
  std::set<int> failing_;
  Error error_;
  int commits_ = 0;
};

struct Outcome {
  Result<StorylineImportReport> report;
  std::set<std::string> stored_ids;
  std::set<std::string, std::less<>> wal_done;
  std::set<std::string, std::less<>> wal_failed;
};

// Imports three Sources of two documents each (doc-0 .. doc-5) in commit
// batches of `commit_every` into a fresh shared-memory root whose commits
// fail as `failing` says.
Outcome import_three_sources(std::set<int> failing, Error error, std::uint64_t commit_every = 2) {
  static int root = 0;  // shared-memory roots live as long as the process
  settings_test::ScratchDir wal_root;
  ts::ManualClock clock;
  auto store = tessaly::open_storyline_store(fmt::format("shared-memory://import-skipped/{}", root++),
                                             clock.writer_clock());
  EXPECT_TRUE(store) << store.error().to_string();
  if (!store) return {fail("no store")};
  store->objects.store = std::make_shared<CommitFaultStore>(store->objects.store, std::move(failing), std::move(error));

  StorylineImportOptions options;
  options.forced = ImportFormat::openai_messages;
  options.commit_every = commit_every;
  const StorylineImportSources sources = exchange_test::three_sources_of_two_documents();

  Outcome outcome{fail("not run")};
  auto opened = open_import_wal(wal_root.path(), "in", "out", "storyline-lance", std::nullopt, false, false);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return outcome;
  ImportWalHandle wal(std::move(*opened));
  StringWriter err;
  CliProgress progress(err, /*live=*/false);
  outcome.report = import_storyline_streamed(sources, options, *store, progress, &wal, false);
  auto stored = ts::read_committed(*store);
  EXPECT_TRUE(stored) << stored.error().to_string();
  if (stored) {
    for (const auto& [id, document] : stored->documents) outcome.stored_ids.insert(id);
  }
  auto locked = wal.lock();
  EXPECT_TRUE(locked) << locked.error().to_string();
  if (locked) {
    outcome.wal_done = (*locked)->done;
    outcome.wal_failed = (*locked)->failed;
  }
  return outcome;
}

TEST(ImportSkippedBatch, TransientCommitFailuresSkipTheirBatchAndTheImportGoesOn) {
  struct Case {
    std::string name;
    std::set<int> failing;
    Error error;
    std::set<std::string> stored;
    std::vector<std::pair<std::string, std::uint64_t>> reported_sources;
    std::vector<std::string> skipped_sources;
    std::string sample;  // the skipped batch's ids as the warning names them
    std::uint64_t commit_every = 2;
  };
  const std::vector<Case> cases = {
      {"middle batch rate limited", {1}, Error(Detail::rate_limited, "slow down"),
       {"doc-0", "doc-1", "doc-4", "doc-5"}, {{"s0.json", 2}, {"s2.json", 2}}, {"s1.json"},
       "sample_document_ids=[\"doc-2\", \"doc-3\"]): "},
      {"first batch unavailable", {0}, Error(ErrorKind::unavailable, "service unavailable"),
       {"doc-2", "doc-3", "doc-4", "doc-5"}, {{"s1.json", 2}, {"s2.json", 2}}, {"s0.json"},
       "sample_document_ids=[\"doc-0\", \"doc-1\"]): "},
      {"last batch timed out", {2}, Error(Detail::timed_out, "request timed out"),
       {"doc-0", "doc-1", "doc-2", "doc-3"}, {{"s0.json", 2}, {"s1.json", 2}}, {"s2.json"},
       "sample_document_ids=[\"doc-4\", \"doc-5\"]): "},
      // A batch across two Sources: each keeps the documents it had in the
      // committed batch.
      {"batch spanning two Sources", {0}, Error(Detail::rate_limited, "slow down"),
       {"doc-3", "doc-4", "doc-5"}, {{"s1.json", 1}, {"s2.json", 2}}, {"s0.json", "s1.json"},
       "sample_document_ids=[\"doc-0\", \"doc-1\", \"doc-2\"]): ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = import_three_sources(c.failing, c.error, c.commit_every);
    ASSERT_TRUE(outcome.report) << outcome.report.error().to_string();
    const StorylineImportReport& report = *outcome.report;
    EXPECT_EQ(outcome.stored_ids, c.stored);
    EXPECT_EQ(report.skipped_trajectories, c.commit_every);
    std::vector<std::pair<std::string, std::uint64_t>> reported;
    for (const auto& source : report.sources) reported.emplace_back(source.source_path, source.trajectories);
    EXPECT_EQ(reported, c.reported_sources);
    ASSERT_EQ(report.warnings.size(), 1u);
    const std::string& warning = report.warnings[0];
    EXPECT_EQ(warning.rfind(fmt::format("storyline commit batch skipped (batch={}, committed_before=", c.commit_every), 0),
              0u)
        << warning;
    EXPECT_NE(warning.find(c.sample), std::string::npos) << warning;
    EXPECT_NE(warning.find(c.error.to_string()), std::string::npos) << warning;
    EXPECT_EQ(std::set<std::string>(outcome.wal_failed.begin(), outcome.wal_failed.end()),
              std::set<std::string>(c.skipped_sources.begin(), c.skipped_sources.end()));
    EXPECT_EQ(outcome.wal_done.size(), 3 - c.skipped_sources.size());
  }
}

TEST(ImportSkippedBatch, EveryBatchSkippedOrAPermanentErrorFailsTheImport) {
  struct Case {
    std::string name;
    std::set<int> failing;
    Error error;
    std::string message;
    std::set<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"every batch skipped", {0, 1, 2}, Error(Detail::rate_limited, "slow down"),
       "storyline import committed no trajectories after skipping failed batches", {}},
      {"permission refused on the middle batch", {1}, Error(Detail::permission_denied, "access denied"),
       "access denied", {"doc-0", "doc-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = import_three_sources(c.failing, c.error);
    ASSERT_FALSE(outcome.report);
    EXPECT_NE(outcome.report.error().to_string().find(c.message), std::string::npos)
        << outcome.report.error().to_string();
    EXPECT_EQ(outcome.stored_ids, c.stored);
  }
}

}  // namespace import_skipped_batch_tests
}  // namespace corvane::tessaly_cli
