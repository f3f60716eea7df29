// `tessaly import` through the built program: option checks in their order,
// byte limits, empty inputs, derived names, the response of each layout,
// duplicate ids, commit-batch sizes on both roads, skipped Sources, and what
// `tessaly list` sees afterwards.
#include <gtest/gtest.h>

#include <regex>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"

namespace corvane::tessaly_cli {
namespace import_cli_tests {

using exchange_test::run_in;
using exchange_test::samples_path;
using exchange_test::Scratch;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// Writes count records with consecutive ids: (1, 2, "dup") gives dup-1 and dup-2. Each record has
// its own session id and so counts as one trajectory, which the tests below rely on for their
// totals. The prefix goes into the JSON unescaped.
std::string session_steps(int first, int count, const std::string& prefix = "gen") {
  std::string text = "{\"session_steps\": [";
  for (int i = first; i < first + count; ++i) {
    if (i > first) text += ",";
    text += "{\"session_id\":\"" + prefix + "-" + std::to_string(i) +
            "\",\"step_id\":1,\"agent_id\":\"a\",\"agent_model\":\"m\",\"created_at\":\"2026-04-18T14:02:11Z\","
            "\"messages\":[{\"role\":\"user\",\"content\":\"hi " +
            std::to_string(i) + "\"},{\"role\":\"assistant\",\"content\":\"hello\"}]}";
  }
  return text + "]}";
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; after a
// failed parse the caller gets a default Value.
json::Value parse_response(const exchange_test::Run& run) {
  auto value = json::parse(run.out);
  EXPECT_TRUE(value.has_value()) << run.out << run.err;
  return value ? *value : json::Value();
}

// The keys of a flat JSON object in the order written.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  // A quoted word counts only when a colon follows directly, so string values are passed over.
  // Matching the raw text, not a parsed value, makes the order part of the check.
  static const std::regex kKey("\"([a-z_]+)\":");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kKey); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// Returns one number per commit, in log order. The dot does not match a newline, so a match stays
// within one log line. The callers turn on debug logging to get these lines.
std::vector<int> batch_sizes(const std::string& err) {
  std::vector<int> sizes;
  static const std::regex kBatch("commit starting.*batch_len=([0-9]+)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kBatch); it != std::sregex_iterator(); ++it) {
    sizes.push_back(std::stoi((*it)[1]));
  }
  return sizes;
}

TEST(ImportCli, OptionChecksRunInTheirOrder) {
  Scratch dir;
  const std::string file = (samples_path() / "fix-flaky-test.atif.json").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several rows break more than one rule, and the message shows which check comes first. The
  // third also has --yes without --replace, an error of its own in a later row, yet
  // --suggested-format is reported.
  const std::vector<Case> cases = {
      {{"--from", file, "--to", "o", "--stream"}, "--stream requires --from -"},
      {{"--from", "-", "--to", "o", "--stream"}, "stdin import requires an explicit --input-format"},
      {{"--from", file, "--to", "o", "--input-format", "atif", "--suggested-format", "codex", "--append",
        "--yes"},
       "--suggested-format is only valid with --format auto"},
      {{"--from", file, "--to", "o", "--suggested-format", "auto"}, "--suggested-format cannot be auto"},
      {{"--from", file, "--to", "o", "--suggested-format", "compact-jsonl"},
       "--suggested-format cannot be compact-jsonl; pass --format compact-jsonl instead"},
      {{"--from", file, "--to", "o", "--replace", "--on-duplicate", "skip"}, "--on-duplicate is only valid with --append"},
      {{"--from", "-", "--to", "o", "--input-format", "atif", "--replace"},
       "stdin replace import requires --yes because stdin carries the import data"},
      {{"--from", file, "--to", "o", "--append", "--yes"}, "--yes is only valid with --replace"},
      {{"--from", "-", "--input-format", "atif"}, "stream import requires an explicit --output Dataset"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = run_in(dir.path(), args);
    EXPECT_EQ(run.exit_status, 1) << c.message << "\n" << run.err;
    // Option errors carry the label internal and exit status 1, whereas the faulty inputs in later
    // tests exit with 2.
    EXPECT_NE(run.err.find("error[internal]: " + c.message), std::string::npos) << run.err;
    // All rows share one directory, so this also shows that no earlier row has created the output.
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
}

// The limit is inclusive: an input of exactly text.size() bytes passes and a limit one byte lower
// refuses it, whether it comes from a file, a directory or stdin.
TEST(ImportCli, ByteLimitAcceptsExactlyTheLimitOnEveryRoad) {
  Scratch dir;
  const std::string text = session_steps(0, 3);
  const std::string limit = std::to_string(text.size());
  const std::string below = std::to_string(text.size() - 1);
  // This is the only file in the directory, so the directory's total is the size of the text as
  // well.
  write_file_text(dir / "in/one.json", text);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool stdin_input;
  };
  const std::vector<Case> roads = {
      {"file", {"--from", (dir / "in/one.json").string(), "--input-format", "openai-messages"}, false},
      {"directory", {"--from", (dir / "in").string(), "--output-format", "storyline"}, false},
      {"stdin", {"--from", "-", "--input-format", "openai-messages", "--output-format", "storyline"}, true},
  };
  int n = 0;
  for (const auto& road : roads) {
    for (const auto& [max, ok] : {std::pair{limit, true}, std::pair{below, false}}) {
      // The counter gives every run a new target, out0 to out5, because an import into an existing
      // Dataset would be refused for a different reason.
      std::vector<std::string> args = {"import", "--to", (dir / ("out" + std::to_string(n++))).string(),
                                       "--max-input-bytes", max};
      args.insert(args.end(), road.args.begin(), road.args.end());
      auto run = run_in(dir.path(), args, road.stdin_input ? text : "");
      if (ok) {
        EXPECT_EQ(run.exit_status, 0) << road.name << run.err;
      } else {
        EXPECT_EQ(run.exit_status, 5) << road.name << run.err;
        EXPECT_NE(run.err.find("error[resource_exhausted]: "), std::string::npos) << run.err;
        // The message has to name the configured limit, here below, and not the size of the input.
        EXPECT_NE(run.err.find("exceeds max_input_bytes limit of " + below), std::string::npos) << run.err;
      }
    }
  }
}

TEST(ImportCli, EmptyInputsFailNamingTheInput) {
  Scratch dir;
  write_file_text(dir / "empty.json", "");
  auto file = run_in(dir.path(), {"import", "--from", (dir / "empty.json").string(), "--to", "a"});
  EXPECT_EQ(file.exit_status, 2) << file.err;
  EXPECT_NE(file.err.find("is empty"), std::string::npos) << file.err;
  auto piped = run_in(dir.path(), {"import", "--from", "-", "--input-format", "atif", "--to", "b"}, "");
  EXPECT_EQ(piped.exit_status, 2) << piped.err;
  EXPECT_NE(piped.err.find("error[invalid_request]: stdin is empty"), std::string::npos) << piped.err;
  // Neither file in this directory counts as input: one has the wrong extension, and the other,
  // though .json, lies under _meta.
  fs::create_directories(dir / "nothing/_meta");
  write_file_text(dir / "nothing/notes.txt", "x");
  write_file_text(dir / "nothing/_meta/a.json", "{}");
  auto empty_dir = run_in(dir.path(), {"import", "--from", (dir / "nothing").string(), "--to", "c"});
  EXPECT_EQ(empty_dir.exit_status, 2) << empty_dir.err;
  EXPECT_NE(empty_dir.err.find("import directory contains no .json, .jsonl, or .ndjson files"), std::string::npos);
  // Failed imports must not leave an empty Dataset behind, on any of the three kinds of input.
  EXPECT_FALSE(fs::exists(dir / "a") || fs::exists(dir / "b") || fs::exists(dir / "c"));
}

TEST(ImportCli, DerivedDatasetNames) {
  Scratch dir;
  fs::create_directories(dir / "default");
  // Pinning the default location sends imports without --to into this scratch directory, where the
  // derived name can be looked up.
  ASSERT_EQ(run_in(dir.path(), {"dataset", "pin", "default", (dir / "default").string()}).exit_status, 0);
  const std::string sample = exchange_test::read_file_text(samples_path() / "fix-flaky-test.atif.json");
  struct Case {
    std::string file;
    std::string derived;  // empty: the name cannot be derived
  };
  // The ending .actf.json is removed, runs of dashes shrink to one and dashes at the ends go, so
  // the first name becomes weird-name. The ending .jsonl stays. From "---" nothing is left, so the
  // import fails.
  for (const auto& c : std::vector<Case>{{"--weird--name--.actf.json", "weird-name"},
                                         {"run.actf.json", "run"},
                                         {"run.jsonl", "run.jsonl"},
                                         {"---", ""}}) {
    write_file_text(dir / "in" / c.file, sample);
    // The format is given explicitly because the file names are made up for the test and the
    // content is the same ATIF sample each time.
    auto run = run_in(dir.path(), {"import", "--from", (dir / "in" / c.file).string(), "--input-format", "atif"});
    if (c.derived.empty()) {
      EXPECT_EQ(run.exit_status, 1) << run.err;
      EXPECT_NE(run.err.find("cannot derive Dataset name from import input"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.exit_status, 0) << c.file << run.err;
      EXPECT_TRUE(fs::exists(dir / "default" / c.derived)) << c.file;
    }
  }
}

TEST(ImportCli, ResponseKeysFollowTheLayoutAndListSeesTheDataset) {
  Scratch dir;
  // Without --output-format this import preserves the source document, so the response has
  // source_path and format, and the file is stored as trajectories.atif.json.
  auto preserve = run_in(dir.path(), {"import", "--from", (samples_path() / "fix-flaky-test.atif.json").string(),
                                      "--to", "p"});
  ASSERT_EQ(preserve.exit_status, 0) << preserve.err;
  EXPECT_EQ(keys_of(preserve.out),
            (std::vector<std::string>{"dataset_uri", "source_path", "format", "output_format", "sources",
                                      "trajectories", "input_bytes"}));
  EXPECT_TRUE(fs::exists(dir / "p/trajectories.atif.json"));

  auto storyline = run_in(dir.path(), {"import", "--from", samples_path().string(), "--to", "s", "--output-format",
                                       "storyline"});
  ASSERT_EQ(storyline.exit_status, 0) << storyline.err;
  const json::Value response = parse_response(storyline);
  // The storyline layout reports neither source_path nor format, but adds on_disk_bytes.
  EXPECT_EQ(keys_of(storyline.out), (std::vector<std::string>{"dataset_uri", "output_format", "sources", "trajectories",
                                                         "input_bytes", "on_disk_bytes"}));
  // The numbers describe the samples directory: four Sources with six trajectories between them. A
  // change to the samples changes them here and in the summary line below.
  EXPECT_EQ(response.find("sources")->get_u64(), 4u);
  EXPECT_EQ(response.find("trajectories")->get_u64(), 6u);
  // The layout is requested as storyline but reported as storyline-lance, here and in the listing.
  EXPECT_NE(storyline.err.find("dataset_uri=" + (dir / "s").string() + " sources=4 output_format=storyline-lance "
                               "trajectories=6"),
            std::string::npos)
      << storyline.err;

  auto listed = run_in(dir.path(), {"list", "--sources", (dir / "s").string(), "--format", "json"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"format\": \"storyline-lance\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"status\": \"ready\""), std::string::npos) << listed.out;

  // The existing output is refused, and nothing staged is left behind.
  auto again = run_in(dir.path(), {"import", "--from", samples_path().string(), "--to", "s", "--output-format",
                                   "storyline"});
  EXPECT_NE(again.exit_status, 0);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaly-storyline-stage-")) << entry.path();
    const std::string name = entry.path().filename().string();
    // The name .tessaly-import-wal is the one exception among the .tessaly-import- entries and may
    // remain after a run.
    EXPECT_FALSE(name.starts_with(".tessaly-import-") && name != ".tessaly-import-wal") << entry.path();
  }
}

TEST(ImportCli, DuplicateIdsAreRenamedOrSkippedOnAppend) {
  Scratch dir;
  // The ids are dup-0 and dup-1. The same text is sent three times, so each append meets the ids
  // stored by the runs before it.
  const std::string text = session_steps(0, 2, "dup");
  auto created = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "d",
                                     "--output-format", "storyline"},
                        text);
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto suffixed = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "d",
                                      "--append"},
                         text);
  ASSERT_EQ(suffixed.exit_status, 0) << suffixed.err;
  EXPECT_NE(suffixed.err.find("warning: duplicate document_id 'dup-0' renamed to 'dup-0#1'"), std::string::npos)
      << suffixed.err;
  auto again = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "d",
                                   "--append"},
                      text);
  // With dup-0 and dup-0#1 both taken, the suffix moves on to #2 instead of repeating #1.
  EXPECT_NE(again.err.find("renamed to 'dup-0#2'"), std::string::npos) << again.err;
  auto skipped = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "d",
                                     "--append", "--on-duplicate", "skip"},
                        session_steps(0, 3, "dup"));
  // Of the three records sent, dup-0 and dup-1 exist already and are skipped. The response counts
  // only what was written, so just dup-2 remains and trajectories is 1.
  ASSERT_EQ(skipped.exit_status, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("warning: duplicate document_id 'dup-1' skipped"), std::string::npos) << skipped.err;
  EXPECT_EQ(parse_response(skipped).find("trajectories")->get_u64(), 1u);

  // The input is the same valid text, so the missing target is the only reason to fail; it has its
  // own exit status, 3.
  auto missing = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "nope",
                                     "--append"},
                        text);
  EXPECT_EQ(missing.exit_status, 3) << missing.err;
  EXPECT_NE(missing.err.find("append target Dataset does not exist"), std::string::npos);
}

TEST(ImportCli, CommitBatchesGrowOnBothRoads) {
  Scratch dir;
  auto piped = run_in(dir.path(), {"--log-level", "debug", "import", "--from", "-", "--input-format",
                                   "openai-messages", "--to", "a", "--output-format", "storyline"},
                      session_steps(0, 200));
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  // The second batch doubles from 64 to 128, and the last takes the remaining 8 of the 200
  // sessions.
  EXPECT_EQ(batch_sizes(piped.err), (std::vector<int>{64, 128, 8}));
  for (int i = 0; i < 200; ++i) {
    char name[32];
    // Three padded digits make the order by name equal to the order by number: s000.json,
    // s001.json, up to s199.json.
    std::snprintf(name, sizeof name, "src/s%03d.json", i);
    write_file_text(dir / name, session_steps(i, 1));
  }
  auto listed = run_in(dir.path(), {"--log-level", "debug", "import", "--from", (dir / "src").string(), "--to", "b",
                                    "--output-format", "storyline"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  // The same 200 sessions as one file each are divided differently from the piped run, but the
  // sizes still add up: 64 + 64 + 72.
  EXPECT_EQ(batch_sizes(listed.err), (std::vector<int>{64, 64, 72}));
  auto fixed = run_in(dir.path(), {"--log-level", "debug", "import", "--from", "-", "--input-format",
                                   "openai-messages", "--to", "c", "--output-format", "storyline", "--commit-every",
                                   "10"},
                      session_steps(0, 25));
  ASSERT_EQ(fixed.exit_status, 0) << fixed.err;
  // A fixed --commit-every turns growth off: 25 sessions in steps of 10 leave a last batch of 5.
  EXPECT_EQ(batch_sizes(fixed.err), (std::vector<int>{10, 10, 5}));
  auto single = run_in(dir.path(), {"--log-level", "debug", "import", "--from", "-", "--input-format",
                                    "openai-messages", "--to", "e", "--output-format", "storyline", "--commit-every",
                                    "0"},
                       session_steps(0, 3));
  // Zero does not mean a single commit at the end; each session is committed by itself.
  EXPECT_EQ(batch_sizes(single.err), (std::vector<int>{1, 1, 1}));
}

TEST(ImportCli, UndecodableSourcesInADirectoryAreReportedAndTheRestImported) {
  Scratch dir;
  write_file_text(dir / "in/good.json", session_steps(0, 2));
  // Well-formed JSON that matches no known format, so the failure lies in detection and not in
  // parsing.
  write_file_text(dir / "in/odd.json", "{\"agent\": {}, \"unrelated\": true}");
  // Both layouts must skip the odd file and still succeed with the two good sessions. The layout
  // is part of the target name, so the second run doesn't meet the first one's output.
  for (const char* layout : {"preserve", "storyline"}) {
    auto run = run_in(dir.path(), {"import", "--from", (dir / "in").string(), "--to", std::string("out-") + layout,
                                   "--output-format", layout});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.err.find("warning: skipped import source odd.json: cannot detect import format"), std::string::npos)
        << run.err;
    EXPECT_EQ(parse_response(run).find("trajectories")->get_u64(), 2u);
  }
  // The same file alone fails.
  auto alone = run_in(dir.path(), {"import", "--from", (dir / "in/odd.json").string(), "--to", "alone"});
  EXPECT_EQ(alone.exit_status, 2) << alone.err;
  EXPECT_NE(alone.err.find("cannot detect import format; pass --format explicitly or --suggested-format to assist"),
            std::string::npos)
      << alone.err;
}

TEST(ImportCli, AnUnfinishedLastLineIsSkippedWithAWarningNamingTheSource) {
  Scratch dir;
  // A session file the agent is still writing: its last line stops mid-record.
  const std::string partial = R"({"type":"assistant","message":{"content":[{"type":"te)";
  const std::string claude = exchange_test::read_file_text(samples_path() / "claude-code-session-calendar.jsonl");
  const std::string codex = exchange_test::read_file_text(samples_path() / "codex-rollout-2026-03-02-shop-api.jsonl");
  write_file_text(dir / "s.jsonl", claude + partial);
  write_file_text(dir / "r.jsonl", codex + partial);
  // The extra directory level shows that a directory import names a Source by its path below the
  // input directory, live/s.jsonl.
  write_file_text(dir / "in/live/s.jsonl", claude + partial);
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string warning;
  };
  // A file, a directory and stdin are covered, the first two in the preserve layout as well. The
  // names are relative, since the warning repeats the Source's name and must match to the end of
  // the line.
  const std::vector<Case> cases = {
      {{"--from", "s.jsonl", "--to", "one"}, "", "warning: skipped unfinished last line of s.jsonl (line 10)\n"},
      {{"--from", "s.jsonl", "--to", "one-preserve", "--output-format", "preserve"}, "",
       "warning: skipped unfinished last line of s.jsonl (line 10)\n"},
      {{"--from", "r.jsonl", "--to", "rollout"}, "", "warning: skipped unfinished last line of r.jsonl (line 16)\n"},
      {{"--from", "in", "--to", "dir"}, "", "warning: skipped unfinished last line of live/s.jsonl (line 10)\n"},
      {{"--from", "in", "--to", "dir-preserve", "--output-format", "preserve"}, "",
       "warning: skipped unfinished last line of live/s.jsonl (line 10)\n"},
      {{"--from", "-", "--input-format", "claude-code", "--to", "piped"}, claude + partial,
       "warning: skipped unfinished last line of stdin (line 10)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The trace shows the input and the last argument, which is the layout in the preserve rows
    // and the target name in the others.
    SCOPED_TRACE(c.args[1] + " -> " + c.args.back());
    auto run = run_in(dir.path(), args, c.stdin_text);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(parse_response(run).find("trajectories")->get_u64(), 1u);
    // One warning, among the notices after the summary line, naming the
    // Source as the import does (never the document's canonical name).
    const std::size_t summary = run.err.find("dataset_uri=");
    const std::size_t warning = run.err.find(c.warning);
    // This has to stop the test, because the search for a second warning below adds to the
    // position, and npos would wrap round to a small number.
    ASSERT_NE(warning, std::string::npos) << run.err;
    // If the summary line is missing, summary is npos, the largest value, and the comparison fails
    // as well.
    EXPECT_LT(summary, warning) << run.err;
    EXPECT_EQ(run.err.find("unfinished", warning + c.warning.size()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("unfinished last line of session."), std::string::npos) << run.err;
  }
}

TEST(ImportCli, ReplaceWritesTheNewCopyBeforeRemovingTheOld) {
  Scratch dir;
  auto first = run_in(dir.path(), {"import", "--from", (samples_path() / "fix-flaky-test.atif.json").string(), "--to",
                                   "r"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // No terminal and no --yes: refused before anything changes.
  auto refused = run_in(dir.path(), {"import", "--from", (samples_path() / "session_steps.json").string(), "--to", "r",
                                     "--replace"});
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_NE(refused.err.find("replace requires confirmation; rerun with --yes"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "r/trajectories.atif.json"));
  // A failing replacement leaves the old Dataset readable.
  write_file_text(dir / "bad.json", "not json at all");
  auto failed = run_in(dir.path(), {"import", "--from", (dir / "bad.json").string(), "--to", "r", "--replace",
                                    "--yes"});
  EXPECT_NE(failed.exit_status, 0);
  // The unparsable input has passed the --yes check and fails during the import itself, so the old
  // file still being there shows that it isn't removed first.
  EXPECT_TRUE(fs::exists(dir / "r/trajectories.atif.json"));
  auto replaced = run_in(dir.path(), {"import", "--from", (samples_path() / "session_steps.json").string(), "--to",
                                      "r", "--replace", "--yes"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  // The stored file is named after the new format, so the old one would remain beside it if the
  // replacement merely wrote into the existing directory.
  EXPECT_TRUE(fs::exists(dir / "r/session_steps.json"));
  EXPECT_FALSE(fs::exists(dir / "r/trajectories.atif.json"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // Temporary names used for the exchange must be gone after the refused, the failed and the
    // successful run alike.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaly-replace-")) << entry.path();
  }
  // An input inside the Dataset being replaced is refused by path components.
  auto inside = run_in(dir.path(), {"import", "--from", (dir / "r/session_steps.json").string(), "--to", "r",
                                    "--replace", "--yes"});
  EXPECT_NE(inside.err.find("replace import source is inside the Dataset that would be replaced"), std::string::npos);
  // As plain text the path r2 begins with r, so a prefix comparison would wrongly take this source
  // to be inside the target. Comparing whole components lets the import succeed.
  fs::create_directories(dir / "r2");
  write_file_text(dir / "r2/x.json", session_steps(0, 1));
  auto sibling = run_in(dir.path(), {"import", "--from", (dir / "r2/x.json").string(), "--to", "r", "--replace",
                                     "--yes"});
  EXPECT_EQ(sibling.exit_status, 0) << sibling.err;
}

TEST(ImportCli, UnknownFieldsAreTalliedOnStderr) {
  Scratch dir;
  // A valid document apart from the one extra key, so the import succeeds and only the warning
  // tells of it.
  const std::string doc = R"({"schema_version":"ATIF-v1.7","session_id":"s1","agent":{"name":"a","version":"1"},)"
                          R"("steps":[],"surprise":1})";
  write_file_text(dir / "in/a.json", doc);
  // Changing s1 to s2 gives the second file its own session id, which keeps duplicate handling out
  // of this test.
  write_file_text(dir / "in/b.json", std::string(doc).replace(doc.find("s1"), 2, "s2"));
  for (const char* layout : {"preserve", "storyline"}) {
    auto run = run_in(dir.path(), {"import", "--from", (dir / "in").string(), "--to", std::string("u-") + layout,
                                   "--input-format", "atif", "--output-format", layout});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Both files have the field, but one line is expected for them with occurrences=2: the count
    // runs over the whole import, not per Source. The key is written as a path from the document
    // root.
    EXPECT_NE(run.err.find("warning: unknown field source=atif key=/surprise occurrences=2\n"), std::string::npos)
        << run.err;
  }
}

}  // namespace import_cli_tests
}  // namespace corvane::tessaly_cli
