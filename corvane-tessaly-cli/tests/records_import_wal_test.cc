// The import write-ahead log: its records, the lines on disk (including what
// a crash leaves behind) and the pending-count bookkeeping that writes them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-tessaly-cli/src/records/import_pending.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly-cli/src/records/import_wal_records.h"

namespace corvane::tessaly_cli {
namespace records_import_wal_test {

// The top of the range, 18446744073709551615, cannot be held exactly by a double, so it shows that
// numbers are written and read as integers throughout.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The job shared by the record tests and the file fixture. suggested_format is left unset, which
// the encoder writes as null and the decoder also accepts as a missing member.
ImportWalJob sample_job() {
  return ImportWalJob{.job_id = "0123456789abcdef0123456789abcdef",
                      .from = "/in/logs",
                      .to = "/out/lib",
                      .output_format = "storyline-lance",
                      .created_unix_secs = 1700000000};
}

TEST(ImportWalRecords, JobFileByteExact) {
  // The layout is part of the check: two-space indent, members in this order, an unset format
  // written as null, and no line feed after the closing brace.
  const std::string expected = R"({
  "job_id": "0123456789abcdef0123456789abcdef",
  "from": "/in/logs",
  "to": "/out/lib",
  "output_format": "storyline-lance",
  "suggested_format": null,
  "created_unix_secs": 1700000000
})";
  EXPECT_EQ(encode_import_wal_job(sample_job()), expected);
  ImportWalJob suggested = sample_job();
  suggested.suggested_format = "atif";
  suggested.created_unix_secs = kU64Max;
  const std::string text = encode_import_wal_job(suggested);
  // The search text runs to the closing brace, so it also shows that the time is the last member
  // and is written in full digits.
  EXPECT_NE(text.find("  \"suggested_format\": \"atif\",\n  \"created_unix_secs\": 18446744073709551615\n}"),
            std::string::npos);
  EXPECT_EQ(decode_import_wal_job(text).value(), suggested);
}

TEST(ImportWalRecords, JobDecoding) {
  struct JobCase {
    const char* text;
    const char* error;  // empty: decodes to sample_job()
  };
  // Accepted are an object in any member order, with unknown members ignored, and an array in
  // field order. An object may leave out suggested_format, but an array must hold all six
  // elements, with null in its place. Error columns say where reading stopped: the object without
  // created_unix_secs is 54 characters long and fails at column 54, its closing brace.
  const std::vector<JobCase> cases = {
      {R"({"job_id":"0123456789abcdef0123456789abcdef","from":"/in/logs","to":"/out/lib",
           "output_format":"storyline-lance","created_unix_secs":1700000000})",
       ""},
      {R"(  {"created_unix_secs":1700000000,"suggested_format":null,"output_format":"storyline-lance",
           "to":"/out/lib","from":"/in/logs","job_id":"0123456789abcdef0123456789abcdef","v":2}  )",
       ""},
      {R"(["0123456789abcdef0123456789abcdef","/in/logs","/out/lib","storyline-lance",null,1700000000])", ""},
      {R"({"job_id":"j","from":"f","to":"t","output_format":"o"})",
       "missing field `created_unix_secs` at line 1 column 54"},
      {R"({"job_id":"j","to":"t","output_format":"o"})", "missing field `from` at line 1 column 43"},
      {R"(["j","f","t","o",null])",
       "invalid length 5, expected struct ImportWalJob with 6 elements at line 1 column 22"},
      {R"(["j","f","t","o"])", "invalid length 4, expected struct ImportWalJob with 6 elements at line 1 column 17"},
      {"42", "invalid type: integer `42`, expected struct ImportWalJob at line 1 column 2"},
  };
  // The ASSERT checks end the whole test at the first case with the wrong outcome, because reading
  // the value or the error that is not there would be meaningless.
  for (const JobCase& c : cases) {
    auto job = decode_import_wal_job(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(job) << c.text << ": " << job.error().message();
      EXPECT_EQ(*job, sample_job()) << c.text;
    } else {
      ASSERT_FALSE(job) << c.text;
      EXPECT_EQ(job.error().message(), c.error) << c.text;
    }
  }
}

TEST(ImportWalRecords, LineRecords) {
  EXPECT_EQ(encode_done_record(DoneRecord{"a/b.json", 3}), R"({"path":"a/b.json","trajectories":3})");
  // Control characters must be escaped: a raw line feed in an error text would split the record
  // over two lines of a file that is read line by line.
  EXPECT_EQ(encode_failed_record(FailedRecord{"x\ty", "bad \"row\"\nnext\\"}),
            R"({"path":"x\ty","error":"bad \"row\"\nnext\\"})");
  // The control character 0x1f has no short escape in JSON, so this case is checked by a round
  // trip.
  EXPECT_EQ(decode_failed_record(encode_failed_record(FailedRecord{"x\ty", "bad \"row\"\nnext\\\x1f"})).value(),
            (FailedRecord{"x\ty", "bad \"row\"\nnext\\\x1f"}));

  struct LineCase {
    const char* line;
    // No value means the line must be refused with the error text beside it.
    std::optional<DoneRecord> record;
    const char* error;
  };
  // Counts must be whole numbers from 0 to the u64 maximum; -1, 1.5 and the string "2" are
  // refused, not converted. Two records run together on one line are refused as well: the first is
  // 29 characters long, so the error points at column 30, where the second begins.
  const std::vector<LineCase> cases = {
      {R"({"path":"a","trajectories":18446744073709551615})", DoneRecord{"a", kU64Max}, ""},
      {R"({"trajectories":0,"note":{"x":[1]},"path":"a"})", DoneRecord{"a", 0}, ""},
      {R"(["a",2])", DoneRecord{"a", 2}, ""},
      {R"({"path":"a","trajectories":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"path":"a","trajectories":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 30"},
      {R"({"path":"a","trajectories":"2"})", std::nullopt,
       "invalid type: string \"2\", expected u64 at line 1 column 30"},
      {R"({"path":"a","path":"b","trajectories":1})", std::nullopt, "duplicate field `path` at line 1 column 19"},
      {R"({"path":"a","trajectories":1}{"path":"b","trajectories":1})", std::nullopt,
       "trailing characters at line 1 column 30"},
      {R"(["a"])", std::nullopt, "invalid length 1, expected struct DoneRecord with 2 elements at line 1 column 5"},
      {R"({"path":7,"trajectories":1})", std::nullopt,
       "invalid type: integer `7`, expected a string at line 1 column 9"},
  };
  for (const LineCase& c : cases) {
    auto decoded = decode_done_record(c.line);
    if (c.record) {
      ASSERT_TRUE(decoded) << c.line << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.record) << c.line;
    } else {
      ASSERT_FALSE(decoded) << c.line;
      EXPECT_EQ(decoded.error().message(), c.error) << c.line;
    }
  }
  // A failed record without its error text and a done array with one element too many are both
  // refused; only objects may carry extras.
  EXPECT_FALSE(decode_failed_record(R"({"path":"a"})"));
  EXPECT_FALSE(decode_done_record(R"(["a",1,2])"));
}

TEST(ImportWalRecords, ErrorTextCutOnCharacterBoundary) {
  EXPECT_EQ(cut_with_ellipsis("short", 2048), "short");
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xe2\x82\xac";  // 3000 bytes of 3-byte characters
  const std::string cut = cut_with_ellipsis(wide, kImportWalMaxErrorBytes);
  // The cut falls at 2046 = 682 * 3 bytes. The next character would end at byte 2049, past the
  // limit, so it is dropped whole and no partial UTF-8 sequence is left.
  EXPECT_EQ(cut, wide.substr(0, 2046) + "…");
  // The limit covers the kept text only: 2048 bytes stay and the ellipsis comes on top. Text of
  // one-byte characters can be cut exactly at the limit.
  EXPECT_EQ(cut_with_ellipsis(std::string(2049, 'a'), 2048), std::string(2048, 'a') + "…");
}

// A fresh job directory per test, removed afterwards.
class ImportWalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-import-wal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With the error code overload, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file that does not exist reads as an empty string, which lets tests check that nothing was
  // logged without first asking whether the file is there.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Loads from disk each time, so a second call sees what a restarted run would see. A failed load
  // marks the test as failed and yields an empty log.
  ImportWal load() {
    auto wal = load_import_wal(dir_, sample_job());
    EXPECT_TRUE(wal) << wal.error().to_string();
    return wal ? std::move(*wal) : ImportWal{};
  }
  std::filesystem::path done_file() const { return dir_ / "done.jsonl"; }
  std::filesystem::path failed_file() const { return dir_ / "failed.jsonl"; }

  std::filesystem::path dir_;
};

TEST_F(ImportWalFiles, RecordsAreAppendedAndReadBack) {
  ImportWal wal = load();
  EXPECT_TRUE(wal.done.empty());
  ASSERT_TRUE(import_wal_record_failed(wal, "b", "first\nfailure"));
  ASSERT_TRUE(import_wal_record_done(wal, "a", 2));
  ASSERT_TRUE(import_wal_record_done(wal, "a", 5));          // already done: no line
  ASSERT_TRUE(import_wal_record_failed(wal, "a", "late"));   // done wins: no line
  ASSERT_TRUE(import_wal_record_failed(wal, "b", "again"));  // already failed: no line
  ASSERT_TRUE(import_wal_record_done(wal, "b", 1));          // failed, then committed
  EXPECT_EQ(slurp(done_file()), "{\"path\":\"a\",\"trajectories\":2}\n{\"path\":\"b\",\"trajectories\":1}\n");
  // The failed line of "b" stays although "b" was done later: that file is only appended to, and
  // the conflict is settled on loading.
  EXPECT_EQ(slurp(failed_file()), "{\"path\":\"b\",\"error\":\"first\\nfailure\"}\n");
  // rfind from position 0 tests for a prefix. The text stops before the time, which differs from
  // run to run; the cursor names "b", the source recorded last.
  EXPECT_EQ(slurp(dir_ / "cursor.json").rfind("{\n  \"path\": \"b\",\n  \"updated_unix_secs\": ", 0), 0u);

  ImportWal again = load();
  EXPECT_EQ(again.done, (std::set<std::string, std::less<>>{"a", "b"}));
  // "b" has a line in both files, and the done line wins.
  EXPECT_TRUE(again.failed.empty());
}

TEST_F(ImportWalFiles, LinesOfAnEarlierRun) {
  struct RunCase {
    const char* done;
    const char* failed;
    std::set<std::string, std::less<>> done_set;
    std::set<std::string, std::less<>> failed_set;
    const char* done_after;  // the file after loading: a torn last line is repaired
  };
  // What decides the fate of a last line without a line feed is whether it parses. A whole record
  // is kept and gets its line feed; a fragment is cut off, back to the previous line feed. A
  // fragment can be dropped because its source is then not in the done set and is simply imported
  // again.
  const std::vector<RunCase> cases = {
      // Blank lines and unknown members are fine.
      {"{\"path\":\"a\",\"trajectories\":1}\n\n  \n{\"path\":\"b\",\"trajectories\":2,\"v\":1}\n",
       "{\"path\":\"c\",\"error\":\"x\"}\n",
       {"a", "b"},
       {"c"},
       "{\"path\":\"a\",\"trajectories\":1}\n\n  \n{\"path\":\"b\",\"trajectories\":2,\"v\":1}\n"},
      // A crash cut the last append short: the fragment goes, the Source is redone.
      {"{\"path\":\"a\",\"trajectories\":1}\n{\"path\":\"b\",\"traj",
       "",
       {"a"},
       {},
       "{\"path\":\"a\",\"trajectories\":1}\n"},
      // The whole record landed but not its line feed: kept, line completed.
      {"{\"path\":\"a\",\"trajectories\":1}\n{\"path\":\"b\",\"trajectories\":2}",
       "",
       {"a", "b"},
       {},
       "{\"path\":\"a\",\"trajectories\":1}\n{\"path\":\"b\",\"trajectories\":2}\n"},
      // Only white space after the last line feed.
      {"{\"path\":\"a\",\"trajectories\":1}\n  ", "", {"a"}, {}, "{\"path\":\"a\",\"trajectories\":1}\n"},
      // Failed in an earlier run, committed in a later one: done.
      {"{\"path\":\"a\",\"trajectories\":1}\n",
       "{\"path\":\"a\",\"error\":\"x\"}\n{\"path\":\"z\",\"err",
       {"a"},
       {},
       "{\"path\":\"a\",\"trajectories\":1}\n"},
  };
  // All cases share one directory, so both files are rewritten each time, even when empty, or
  // lines of the previous case would be loaded too.
  for (const RunCase& c : cases) {
    put(done_file(), c.done);
    put(failed_file(), c.failed);
    ImportWal wal = load();
    EXPECT_EQ(wal.done, c.done_set) << c.done;
    EXPECT_EQ(wal.failed, c.failed_set) << c.done;
    // Nothing has been appended since loading, so a changed file shows that the load itself made
    // the repair on disk.
    EXPECT_EQ(slurp(done_file()), c.done_after) << c.done;
  }
}

TEST_F(ImportWalFiles, AppendAfterATornLineStartsAFreshLine) {
  put(done_file(), "{\"path\":\"a\",\"trajectories\":1}\n{\"pa");
  ImportWal wal = load();
  ASSERT_TRUE(import_wal_record_done(wal, "b", 4));
  // Had the fragment stayed, the new record would have been joined to it, giving one unreadable
  // line that is no longer the torn end of the file.
  EXPECT_EQ(slurp(done_file()), "{\"path\":\"a\",\"trajectories\":1}\n{\"path\":\"b\",\"trajectories\":4}\n");
  EXPECT_EQ(load().done, (std::set<std::string, std::less<>>{"a", "b"}));
}

TEST_F(ImportWalFiles, BadLineInsideTheFileFailsNamingIt) {
  put(done_file(), "{\"path\":\"a\",\"trajectories\":1}\n\n{\"path\":7,\"trajectories\":1}\n");
  auto wal = load_import_wal(dir_, sample_job());
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().to_string(), "parse import WAL " + done_file().native() +
                                         " line 3: invalid type: integer `7`, expected a string at line 1 column 9");
}

TEST_F(ImportWalFiles, AppendFailureLeavesTheSourceUnrecorded) {
  ImportWal wal = load();
  // A directory under the log's name makes the open fail even for root, which a permission change
  // would not.
  std::filesystem::create_directory(done_file());  // in the way of the log file
  Status st = import_wal_record_done(wal, "a", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open import WAL " + done_file().native());
  // The source may enter the done set only once its line is written. Otherwise the retry below
  // would take it as already done and write nothing, and a later run would not know of it.
  EXPECT_FALSE(wal.done.contains("a"));
  std::filesystem::remove(done_file());
  ASSERT_TRUE(import_wal_record_done(wal, "a", 1));  // a retry writes it
  EXPECT_EQ(slurp(done_file()), "{\"path\":\"a\",\"trajectories\":1}\n");
}

// ---- bookkeeping ----

class ImportPending : public ImportWalFiles {
 protected:
  void SetUp() override {
    // The base set-up must run first, since load() reads the directory it creates.
    ImportWalFiles::SetUp();
    handle_ = std::make_unique<ImportWalHandle>(load());
  }
  std::vector<std::string> done_lines() const { return lines(done_file()); }
  std::vector<std::string> failed_lines() const { return lines(failed_file()); }
  // Splits a file into lines without their line feeds. A missing file gives an empty list.
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(slurp(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::unique_ptr<ImportWalHandle> handle_;
  // Holds two tables by source path: pending counts down the reports still to come, while
  // trajectories keeps the total that goes into the done line.
  ImportPendingCounts counts_ = import_pending_counts_new();
};

TEST_F(ImportPending, SourceFinishesAtItsLastReport) {
  import_pending_add(counts_, "a", 3);
  import_pending_add(counts_, "b", 1);
  import_pending_add(counts_, "c", 0);  // nothing to wait for
  // A source with a count of 0 would get no report to finish it, so keeping it would leave it
  // pending for good.
  EXPECT_FALSE(counts_.pending.contains("c"));
  // "a" is named twice and goes from 3 to 1; "b" goes from 1 to 0 and is written at once. Done
  // lines therefore follow the order in which sources finish, not the order in which they were
  // added.
  ASSERT_TRUE(import_pending_complete(counts_, {"a", "b", "a"}, handle_.get()));
  EXPECT_EQ(done_lines(), (std::vector<std::string>{R"({"path":"b","trajectories":1})"}));
  EXPECT_EQ(counts_.pending.at("a"), 1u);
  ASSERT_TRUE(import_pending_complete(counts_, {"a"}, handle_.get()));  // a skipped trajectory
  // The line says 3, the total added, although this last call reported just one.
  EXPECT_EQ(done_lines(),
            (std::vector<std::string>{R"({"path":"b","trajectories":1})", R"({"path":"a","trajectories":3})"}));
  EXPECT_TRUE(counts_.pending.empty());
  EXPECT_TRUE(counts_.trajectories.empty());
  // A source that has finished or was not added is passed over without an error and without a
  // line.
  ASSERT_TRUE(import_pending_complete(counts_, {"a", "never-added"}, handle_.get()));
  EXPECT_EQ(done_lines().size(), 2u);
}

TEST_F(ImportPending, SourceNamedPastItsCountWritesOneLine) {
  // Adding the same source again sums the counts, so two reports are due and the line will say 2.
  import_pending_add(counts_, "a", 1);
  import_pending_add(counts_, "a", 1);
  // The second report brings the count to 0 and writes the line; the third finds the source gone
  // and must not write another.
  ASSERT_TRUE(import_pending_complete(counts_, {"a", "a", "a"}, handle_.get()));
  EXPECT_EQ(done_lines(), (std::vector<std::string>{R"({"path":"a","trajectories":2})"}));
}

TEST_F(ImportPending, FailedBatchWritesOneLinePerSource) {
  import_pending_add(counts_, "a", 2);
  import_pending_add(counts_, "b", 1);
  // One failure ends a source whatever its count: "a" still waits for 2 reports but leaves at its
  // first mention, so the second mention in the same list finds nothing to record.
  ASSERT_TRUE(import_pending_fail(counts_, {"a", "b", "a"}, "commit failed", handle_.get()));
  EXPECT_EQ(failed_lines(), (std::vector<std::string>{R"({"path":"a","error":"commit failed"})",
                                                      R"({"path":"b","error":"commit failed"})"}));
  EXPECT_TRUE(counts_.pending.empty());
  // Reports that arrive after the failure change nothing. In particular, a late success must not
  // write a done line for a source that lost part of its trajectories.
  ASSERT_TRUE(import_pending_complete(counts_, {"a", "b"}, handle_.get()));
  ASSERT_TRUE(import_pending_fail(counts_, {"a"}, "again", handle_.get()));
  EXPECT_TRUE(done_lines().empty());
  EXPECT_EQ(failed_lines().size(), 2u);
}

TEST_F(ImportPending, WithoutALogSourcesStillLeave) {
  import_pending_add(counts_, "a", 1);
  import_pending_add(counts_, "b", 1);
  // A null handle means the import runs without a log. The counting is the same, only the lines
  // are left out, so both tables still empty.
  ASSERT_TRUE(import_pending_complete(counts_, {"a"}, nullptr));
  ASSERT_TRUE(import_pending_fail(counts_, {"b"}, "x", nullptr));
  EXPECT_TRUE(counts_.pending.empty());
  EXPECT_TRUE(counts_.trajectories.empty());
  EXPECT_TRUE(done_lines().empty());
  EXPECT_TRUE(failed_lines().empty());
}

TEST_F(ImportPending, WriteFailureIsReturnedAndTheSourceStays) {
  import_pending_add(counts_, "a", 1);
  import_pending_add(counts_, "b", 1);
  // Directories in the way of failed.jsonl and of the cursor.
  std::filesystem::create_directory(failed_file());
  // With an entry inside, the directory in the cursor's place can be neither replaced by renaming
  // a file over it nor cleared by a plain remove.
  std::filesystem::create_directories(dir_ / "cursor.json" / "busy");
  Status failed = import_pending_fail(counts_, {"a"}, "boom", handle_.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open import WAL " + failed_file().native());
  // Nothing on disk tells of the failure yet, so the source stays pending and can be reported
  // again.
  EXPECT_TRUE(counts_.pending.contains("a"));  // not recorded: still pending
  Status done = import_pending_complete(counts_, {"b"}, handle_.get());
  // The done line is on disk; only the cursor could not be replaced.
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "write import WAL cursor in " + dir_.native());
  EXPECT_EQ(done_lines(), (std::vector<std::string>{R"({"path":"b","trajectories":1})"}));
  // Here the line was written before the cursor failed, so "b" leaves although the call returns an
  // error. The done line is what counts as the record, and keeping "b" pending would invite a
  // second one.
  EXPECT_FALSE(counts_.pending.contains("b"));
}

TEST_F(ImportPending, OneFailingSourceDoesNotStopTheOthers) {
  // The file size limit lets the short lines through and stops the long one
  // part way, as a full disk would.
  const std::string long_path(8192, 'b');
  // The long path stands between two short ones, so that "c" shows whether the work goes on after
  // a failure.
  import_pending_add(counts_, "a", 1);
  import_pending_add(counts_, long_path, 1);
  import_pending_add(counts_, "c", 1);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Lines for "a" and "c" take about 30 bytes each, while the 8192-byte path alone exceeds 4096,
  // so its write stops part way. Only the soft limit is lowered, since a process without
  // privileges may raise that again up to the hard limit.
  small.rlim_cur = 4096;
  // By default SIGXFSZ ends the process. When it is ignored, the write past the limit fails with
  // an error that the code can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = import_pending_complete(counts_, {"a", long_path, "c"}, handle_.get());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are put back before the first check of the result, because a failing ASSERT
  // returns early and would leave them in force for the tests that follow.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  // The call reports the failure of the middle source even though the one after it succeeded.
  EXPECT_EQ(st.error().message(), "append import WAL record to " + done_file().native());
  // The cut line was taken back: the file holds whole lines only.
  EXPECT_EQ(done_lines(),
            (std::vector<std::string>{R"({"path":"a","trajectories":1})", R"({"path":"c","trajectories":1})"}));
  EXPECT_EQ(counts_.pending.size(), 1u);
  EXPECT_TRUE(counts_.pending.contains(long_path));
  // With the limit back, naming just the source that is still pending writes its line; the other
  // two are not repeated.
  ASSERT_TRUE(import_pending_complete(counts_, {long_path}, handle_.get()));
  EXPECT_EQ(done_lines().size(), 3u);
  // Loading parses every line, so three sources here mean that the part-written record left no
  // trace between the others.
  EXPECT_EQ(load().done.size(), 3u);
}

// The job file and the staging record are replaced whole: a write that fails
// before its rename leaves no job behind (so a new import simply starts one)
// and leaves the earlier staging record as it was.
int fail_publish_step(DurableWriteStep step, const std::filesystem::path&) {
  // Fails the step that would put the finished temporary file in place, and returns 0 to let the
  // other steps run. The new content is thus written but does not become visible under its final
  // name.
  return step == DurableWriteStep::rename ? EIO : 0;
}

TEST_F(ImportWalFiles, JobAndStagingFilesAreNeverLeftHalfWritten) {
  const std::filesystem::path root = dir_ / "wal";
  // The flag chooses between starting a job and resuming one for the same paths; resuming needs a
  // job file that is already there.
  const auto open = [&](bool resume) { return open_import_wal(root, "/in", "/out", "preserve", std::nullopt, resume, false); };
  set_durable_write_fault_hook(fail_publish_step);
  auto failed = open(false);
  // The hook stays set until it is cleared, so it is removed before any ASSERT can leave the test
  // early.
  set_durable_write_fault_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("write import WAL job"), std::string::npos) << failed.error().to_string();
  // Resuming must find no job at all. A half-written job file would show up here as some other
  // error.
  auto resumed = open(true);
  ASSERT_FALSE(resumed);
  EXPECT_NE(resumed.error().to_string().find("no import WAL at"), std::string::npos) << resumed.error().to_string();

  auto wal = open(false);
  ASSERT_TRUE(wal) << wal.error().to_string();
  ASSERT_TRUE(open(true));
  ASSERT_TRUE(import_wal_set_staging(*wal, std::filesystem::path("/data/.tessaly-import-first")));
  set_durable_write_fault_hook(fail_publish_step);
  // The second path is longer and differs from the first, so a partial or in-place write would
  // show when the record is read back.
  Status replaced = import_wal_set_staging(*wal, std::filesystem::path("/data/.tessaly-import-second-and-longer"));
  set_durable_write_fault_hook(nullptr);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(import_wal_staging(*wal), std::filesystem::path("/data/.tessaly-import-first"));
  // A failed write must also remove its temporary file, or each failure would leave another one in
  // the job directory.
  for (const auto& entry : std::filesystem::directory_iterator(wal->job_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp.")) << entry.path();
}

TEST(ImportContextRecord, AttachAndReplace) {
  ImportContext context = import_context_new();
  EXPECT_EQ(context.wal, nullptr);
  // The skip set is present from the start and empty, so it can be asked about a source without a
  // check for null.
  ASSERT_NE(context.recorded_sources, nullptr);
  EXPECT_TRUE(context.recorded_sources->empty());
  auto handle = std::make_shared<ImportWalHandle>(ImportWal{});
  // Names the sources to leave out of the import. It is shared as const, so holders of the context
  // can read it but not change it.
  auto skip = std::make_shared<const std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{"a"});
  context = import_context_attach_wal(std::move(context), handle, skip);
  EXPECT_EQ(context.wal, handle);
  EXPECT_TRUE(context.recorded_sources->contains("a"));
  // Attaching null takes the log away, but a null skip set is replaced by an empty one. The old
  // "a" must not survive, or a source would be skipped on the word of a log that is no longer
  // attached.
  context = import_context_attach_wal(std::move(context), nullptr, nullptr);
  EXPECT_EQ(context.wal, nullptr);
  EXPECT_TRUE(context.recorded_sources->empty());
}

}  // namespace records_import_wal_test
}  // namespace corvane::tessaly_cli
