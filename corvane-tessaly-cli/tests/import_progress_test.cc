// The import's progress display (live rows on a terminal, log lines
// otherwise), its row format, `import.log`, and which commit failures are
// worth skipping a batch over.
#include <gtest/gtest.h>

#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"

namespace corvane::tessaly_cli {
namespace import_progress_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::samples_path;
using exchange_test::Scratch;
using exchange_test::write_file_text;

TEST(ImportProgress, RowsShowCountersQueueBytesAndDetail) {
  StringWriter err;
  CliProgress progress(err, /*live=*/false);
  progress.set_capacity(ProgressStage::reading, 64);
  progress.announce_sources(10, 2048);
  progress.source_skipped(ProgressStage::listing, 0);
  progress.source_read("a/b.json", 1536);
  EXPECT_EQ(progress.render_row(ProgressStage::listing),
            "listing\tok=10 skipped=1 empty=0 error=0\tqueue=0/10\t2.0KiB\t[listing] -");
  EXPECT_EQ(progress.render_row(ProgressStage::reading),
            "reading\tok=1 skipped=0 empty=0 error=0\tqueue=0/64\t1.5KiB\t[reading] a/b.json");
  const std::string long_detail(100, 'd');
  EXPECT_EQ(shorten_progress_detail(long_detail), std::string(35, 'd') + "…" + std::string(36, 'd'));
  EXPECT_EQ(shorten_progress_detail(std::string(72, 'e')), std::string(72, 'e'));
  // In log mode notices wait for the flush.
  ASSERT_TRUE(progress.write_import_notice("warning: one"));
  EXPECT_TRUE(err.text().empty());
  ASSERT_TRUE(progress.flush_progress_log(err));
  EXPECT_NE(err.text().find("warning: one\n"), std::string::npos);
}

TEST(ImportProgress, TerminalGetsLiveRowsAndLogFilesGetFailedSources) {
  Scratch dir;
  write_file_text(dir / "in/good.json", read_file_text(samples_path() / "session_steps.json"));
  write_file_text(dir / "in/bad.json", "{\"unrelated\": 1}");
  write_file_text(dir / "in/worse.json", "{\"neither\": 2}");
  auto live = exchange_test::run_on_pty(dir.path(), {"import", "--from", (dir / "in").string(), "--to", "out",
                                                     "--output-format", "storyline"},
                                        "");
  EXPECT_EQ(live.exit_status, 0) << live.out;
  EXPECT_NE(live.out.find("\r\x1b[2Kcommit\tok="), std::string::npos) << live.out;
  EXPECT_NE(live.out.find("\x1b[4A"), std::string::npos) << live.out;
  const std::string log = read_file_text(dir / "import.log");
  EXPECT_NE(log.find("source=bad.json\terror=cannot detect import format\n"), std::string::npos) << log;
  EXPECT_NE(log.find("source=worse.json\terror="), std::string::npos) << log;
  // A new import starts a new log.
  auto next = run_in(dir.path(), {"import", "--from", (dir / "in/good.json").string(), "--to", "single"});
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(read_file_text(dir / "import.log"), "");
}

TEST(SkippableStorageError, JudgedByKindAndDetailNeverByDigits) {
  struct Case {
    Error error;
    bool skippable;
  };
  const std::vector<Case> cases = {
      {Error(Detail::timed_out, "request timed out").context("write table"), true},
      {Error(Detail::rate_limited, "SlowDown").context("put object"), true},
      {Error(ErrorKind::unavailable, "store is unavailable"), true},
      {Error(Detail::io, "connection reset by peer"), true},
      // Digits that look like status codes inside ids or paths decide nothing.
      {Error("storyline commit of run-429 and gen-503 failed"), false},
      {Error(Detail::io, "cannot write /data/run-429/part-503.lance: No space left on device"), false},
      // Nor do words of a path that read like a transport failure.
      {Error(Detail::io, "cannot open /data/timeout/runs.lance: Input/output error"), false},
      // A concurrent writer is retried, not skipped; limits fail the import.
      {Error(Detail::condition_not_met, "conditional object write conflict (If-Match)"), false},
      {Error("Storyline max_document_bytes exceeded for document d1: 9 > 8"), false},
      // A batch whose generation was committed is never skipped.
      {Error(Detail::timed_out, "timed out")
           .context("storyline import batch committed as generation gen-1 but its annalis.manifest could not be "
                    "written"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_skippable_storage_error(c.error), c.skippable) << c.error.to_string();
}

TEST(CommitBatchPlan, GrowsToItsCeilingUnlessFixed) {
  CommitBatchPlan plan = commit_batch_plan_new(std::nullopt);
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 9; ++i) {
    sizes.push_back(plan.current);
    grow_commit_batch(plan);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{64, 128, 256, 512, 1024, 2048, 4096, 4096, 4096}));
  CommitBatchPlan fixed = commit_batch_plan_new(0);
  grow_commit_batch(fixed);
  EXPECT_EQ(fixed.current, 1u);
}

}  // namespace import_progress_tests
}  // namespace corvane::tessaly_cli
