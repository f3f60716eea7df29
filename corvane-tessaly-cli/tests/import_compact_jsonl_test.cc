// `tessaly import` into the compact JSONL layout through the built program:
// the checks in their order, malformed inputs, column mappings, the shared
// offload file of large identical records, replace, and `sync --mirror`.
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"

namespace corvane::tessaly_cli {
namespace import_compact_jsonl_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::Scratch;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// Each row runs the program on its own and looks for one message on stderr. All rows share a
// single scratch directory, which is passed to every run, and the relative output name `o` is
// checked against it, so no row may leave output behind for the next.
TEST(ImportCompactJsonl, ChecksAndMalformedInputs) {
  Scratch dir;
  // One well-formed record, so that the rows reading `in` can fail only because of their flags.
  write_file_text(dir / "in/a.jsonl", "{\"id\":\"1\",\"timestamp\":\"t\"}\n");
  // An empty directory is enough to count as existing output for the row that passes no
  // `--replace`.
  fs::create_directories(dir / "exists");
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string message;
  };
  const std::string in = (dir / "in").string();
  // The column rows each break a different rule: `1x` starts with a digit, `_raw_` is refused as a
  // name, `$.a[0][1]` puts two indexes in a row, `data` collides with a required column, and `m`
  // is given twice although its two paths differ.
  const std::vector<Case> cases = {
      {{"--from", in, "--to", "o", "--append", "--output-format", "compact-jsonl"}, "",
       "compact JSONL append is not supported; use sync or replace"},
      {{"--from", "-", "--to", "o", "--input-format", "compact-jsonl"}, "{}",
       "compact JSONL import does not support stdin"},
      {{"--from", in, "--to", "s3://bucket-name/x", "--output-format", "compact-jsonl"}, "",
       "compact JSONL currently requires local paths"},
      {{"--from", in, "--to", "az://container/x", "--output-format", "compact-jsonl"}, "",
       "compact JSONL currently requires local paths"},
      {{"--from", in, "--to", "gs://bucket-name/x", "--output-format", "compact-jsonl"}, "",
       "compact JSONL currently requires local paths"},
      {{"--from", in, "--to", "exists", "--output-format", "compact-jsonl"}, "", "import output already exists"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "model"}, "",
       "--column must be NAME=JSON_PATH"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "1x=$.a"}, "",
       "compact JSONL column name '1x' is not an identifier"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "_raw_=$.a"}, "",
       "compact JSONL column name is invalid"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "m=$.a[0][1]"}, "",
       "compact JSONL path '$.a[0][1]' is not in the supported RFC-0014 subset"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "data=$.a"}, "",
       "compact JSONL custom column 'data' conflicts with a required column"},
      {{"--from", in, "--to", "o", "--output-format", "compact-jsonl", "--column", "m=$.a", "--column", "m=$.b"}, "",
       "duplicate compact JSONL column 'm'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_in(dir.path(), args, c.stdin_text);
    // Any non-zero status is accepted here, because the message is what shows which check stopped
    // the run. The malformed inputs further down pin the status to 1.
    EXPECT_NE(run.exit_status, 0) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    // A refused import must not create its target. A leftover `o` could also make a later row stop
    // at the check for existing output instead of at its own.
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
  struct Bad {
    std::string name;
    std::string text;
    std::string message;
  };
  // Line numbers in the messages count from one: in `blank.jsonl` the three spaces are the third
  // line, hence `:3`, and a line of blanks counts as empty even between valid records. The two
  // `dup.jsonl` records differ in timestamp, so the id alone makes them duplicates.
  for (const auto& bad : std::vector<Bad>{{"blank.jsonl", "{}\n{}\n   \n{}\n", "compact JSONL blank.jsonl:3 is empty"},
                                          {"array.jsonl", "[1]\n", "compact JSONL array.jsonl:1 must be a JSON object"},
                                          {"number.json", "5", "compact JSON number.json must be an object or array"},
                                          {"zero.jsonl", "", "compact JSONL zero.jsonl is empty"},
                                          {"dup.jsonl",
                                           "{\"id\":\"x\",\"timestamp\":\"1\"}\n{\"id\":\"x\",\"timestamp\":\"2\"}\n",
                                           "duplicate compact JSONL id 'x'"}}) {
    // The name appears twice because each file gets a directory of its own. The expected messages
    // carry only the file name, without that directory.
    write_file_text(dir / "bad" / bad.name / bad.name, bad.text);
    auto run = run_in(dir.path(), {"import", "--from", (dir / "bad" / bad.name).string(), "--to", "o",
                                   "--output-format", "compact-jsonl"});
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
  }
  // Failed imports must also clean up their temporary entries. The iterator does not descend, so
  // this covers the direct children of the scratch directory, which is where `o` would have
  // appeared.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaly-compact-jsonl-")) << entry.path();
  }
}

// Four records come from three files: one each from `one.json` and `two.json`, and two from
// `rows.jsonl`. The first two are byte for byte the same, which is what lets them share a file.
TEST(ImportCompactJsonl, LargeIdenticalRecordsShareOneOffloadFile) {
  Scratch dir;
  // The record is 4 MiB of `x` plus 11 bytes of JSON around it, 4194315 bytes in all.
  const std::string big = "{\"blob\":\"" + std::string(4194304, 'x') + "\"}";
  write_file_text(dir / "in/one.json", big);
  write_file_text(dir / "in/two.json", big);
  // The first line ends in CRLF and the second has no line ending, yet both must become rows. The
  // second also lacks an id, a timestamp and the path that the column maps, and none of these may
  // fail the import.
  write_file_text(dir / "in/rows.jsonl", "{\"id\":\"r1\",\"timestamp\":\"t1\",\"payload\":{\"model\":\"m\"}}\r\n{\"k\":2}");
  // The blanks around the column name and around its path must be accepted.
  auto run = run_in(dir.path(), {"import", "--from", (dir / "in").string(), "--to", "cj", "--output-format",
                                 "compact-jsonl", "--column", " model = $.payload.model "});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto response = json::parse(run.out);
  ASSERT_TRUE(response) << run.out;
  EXPECT_EQ(response->find("rows")->get_u64(), 4u);
  EXPECT_EQ(*response->find("output_format")->if_string(), "compact-jsonl");
  std::vector<fs::path> offloaded;
  for (const auto& entry : fs::directory_iterator(dir / "cj/_offload")) offloaded.push_back(entry.path());
  // This has to be an ASSERT, since `front()` on an empty vector is undefined.
  ASSERT_EQ(offloaded.size(), 1u);
  // The offloaded bytes must equal the input exactly, so the record may not be reformatted on its
  // way to disk.
  EXPECT_EQ(read_file_text(offloaded.front()), big);
  auto listed = run_in(dir.path(), {"list", "--sources", (dir / "cj").string(), "--format", "json"});
  EXPECT_NE(listed.out.find("\"format\": \"compact-jsonl/v1\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"record_count\": 4"), std::string::npos) << listed.out;

  // Replace needs confirmation, then swaps in the new copy.
  auto refused = run_in(dir.path(), {"import", "--from", (dir / "in/rows.jsonl").string(), "--to", "cj",
                                     "--output-format", "compact-jsonl", "--replace"});
  // A missing confirmation exits with 2, unlike the status 1 of a malformed input.
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  auto replaced = run_in(dir.path(), {"import", "--from", (dir / "in/rows.jsonl").string(), "--to", "cj",
                                      "--output-format", "compact-jsonl", "--replace", "--yes"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  // Only the two rows of the new input count; the four from before are gone rather than added to.
  EXPECT_EQ(json::parse(replaced.out)->find("rows")->get_u64(), 2u);
  // Neither remaining record is large, so a surviving `_offload` could only be a leftover of the
  // replaced copy.
  EXPECT_FALSE(fs::exists(dir / "cj/_offload"));
}

TEST(ImportCompactJsonl, SyncMirrorWritesACompactSnapshot) {
  Scratch dir;
  write_file_text(dir / "src/a.jsonl", "{\"id\":\"1\",\"timestamp\":\"t\"}\n{\"id\":\"2\",\"timestamp\":\"t\"}\n");
  // `--once` is needed because the test waits for the program to exit before it can check the
  // status and the output.
  auto run = run_in(dir.path(), {"sync", "--from", (dir / "src").string(), "--mirror", "m", "--once"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The batch summary is looked for on stderr, not on stdout where the import response is read.
  EXPECT_NE(run.err.find("rows=2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("sync batch=1 status=ok"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(dir / "m/annalis.manifest"));
}

}  // namespace import_compact_jsonl_tests
}  // namespace corvane::tessaly_cli
