// Runs the built `tessaly` program on every command and option form and checks
// the exit status, standard output and standard error. Commands whose handlers
// are not built yet answer with their `unsupported` line, which proves the
// command line parsed and reached its handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-tessaly-cli/tests/run_program.h"

namespace corvane::tessaly_cli {
namespace cli_end_to_end_test {

using test_support::run_program;
using test_support::tessaly_path;

// The kind of outcome a command line must have; check() turns the value into a set of assertions.
// reached, usage_error and help_stderr all demand exit status 2, so the status alone can't tell
// them apart and the text on standard error decides.
enum class Expect { reached, handled, refused, usage_error, help_stderr, stdout_ok };

// One command line with its expected outcome. It stays an aggregate so that the tables below can
// write it as a braced list in member order: args, expect, text, then optionally absent.
struct Case {
  // The arguments without the program name, which check() supplies separately through
  // tessaly_path().
  std::vector<std::string> args;
  // Decides how check() reads `text`: as a command name, an error code or a piece of the output.
  Expect expect;
  // reached: the command named in the unsupported line; handled: a built
  // command ran and succeeded (its output is tested elsewhere); refused: a
  // built command ran and failed with the error code in `text` and that
  // code's exit status; usage_error: a text
  // the message contains; help_stderr/stdout_ok: a text the output contains.
  std::string text;
  // The default lets a table row stop after `text`. An empty string means no such check, and when
  // set, the text is looked for in both output streams.
  std::string absent = {};  // a text that must not appear in the output
};

// Builds the full standard error of a command that has no handler yet, newline included, because
// check() compares it for equality. `command` is the name the handler reports, not the words
// typed: for "dev echo" the line reads "error[unsupported]: `tessaly dev echo` is not available in
// this build".
std::string unsupported_line(const std::string& command) {
  return "error[unsupported]: `tessaly " + command + "` is not available in this build\n";
}

// The exit status of a failure with error code `code`.
int kinded_exit_status(const std::string& code) {
  // These two codes share status 2 with command line errors. A refused case still differs from a
  // usage error by its "error[code]: " prefix, where a usage error starts with "error: ".
  if (code == "invalid_request" || code == "unsupported") return 2;
  if (code == "not_found") return 3;
  if (code == "conflict") return 4;
  if (code == "resource_exhausted") return 5;
  if (code == "unavailable") return 6;
  // Any code not listed above ends here, `internal` among them. A misspelt code in a table would
  // also give 1, but the prefix comparison in check() would still fail for it.
  return 1;
}

// Runs the program once for the case and compares status and streams according to c.expect. It
// uses EXPECT macros, so a mismatch is recorded and the remaining assertions, and the cases after
// it, still run.
void check(const Case& c) {
  // Puts every argument in its own brackets so that blanks and empty values stay visible in a
  // failure: " 30s " after --timeout is shown as "tessaly [query] [--timeout] [ 30s ]".
  std::string shown;
  for (const auto& a : c.args) shown += " [" + a + "]";
  // All table rows fail at the same source lines in this function, so the trace is what names the
  // row. It covers the assertions up to the end of check().
  SCOPED_TRACE("tessaly" + shown);
  test_support::ProgramRun run = run_program(tessaly_path(), c.args);
  // There is no default branch: a new Expect value needs its own case here, or its rows would pass
  // without a look at the exit status.
  switch (c.expect) {
    // Both streams are compared whole, so extra output before or after the unsupported line fails
    // the case.
    case Expect::reached:
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, unsupported_line(c.text));
      break;
    // c.text plays no part here; the tables put the command name there for the reader. Standard
    // output isn't examined, and standard error may hold text as long as the lower-case word
    // "error" doesn't occur in it.
    case Expect::handled:
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
      break;
    // The code in c.text is used twice, for the status and for the prefix: "not_found" demands
    // status 3 and a line starting with "error[not_found]: ". The message after the prefix is left
    // open, and so is standard output.
    case Expect::refused:
      EXPECT_EQ(run.exit_status, kinded_exit_status(c.text)) << run.err;
      EXPECT_TRUE(run.err.starts_with("error[" + c.text + "]: ")) << run.err;
      // The first newline must also be the last character. With empty standard error, find()
      // returns npos and size() - 1 wraps to the same value, so this line alone would pass; the
      // prefix check above is what rejects empty output.
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
      break;
    // Parse failures leave run_tessaly before the pre-flight and the command body, so nothing may
    // reach standard output. The newline in front of "Usage: tessaly" requires the usage text to
    // start a line of its own after the message.
    case Expect::usage_error:
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
      EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("\nUsage: tessaly"), std::string::npos) << run.err;
      break;
    // For a command group called without a subcommand: the help text is the answer, but it goes to
    // standard error with status 2 because nothing was run. Unlike usage_error, no "error: "
    // prefix is demanded.
    case Expect::help_stderr:
      EXPECT_EQ(run.exit_status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
      break;
    // Help that was asked for is a success, so it belongs on standard output and standard error
    // must stay empty.
    case Expect::stdout_ok:
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_NE(run.out.find(c.text), std::string::npos) << run.out;
      break;
  }
  // The guard is needed because find("") returns 0 rather than npos, which would make every case
  // without an `absent` text fail.
  if (!c.absent.empty()) {
    EXPECT_EQ(run.out.find(c.absent), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(c.absent), std::string::npos) << run.err;
  }
}

// Runs the cases one after another in list order, with one program run for each.
void check_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) check(c);
}

// One message serves both ends of the range: the tests expect it for "0s" as well as for an hour
// count whose seconds don't fit in 64 bits.
constexpr const char* kDurationOverflow = "duration must be greater than zero and fit in u64 seconds";
// Follows the quoted value in the message for a malformed duration. Values that end in "ms" are
// expected without this hint, so DurationValues adds it only where it belongs.
constexpr const char* kUseUnits = "; use ms, s, m, or h";

// The comparison is anchored at the start of standard error, which is stricter than help_stderr:
// no error line may come before the help text. It also fixes the order of description, blank line
// and usage.
TEST(TessalyProgram, NoArgumentsPrintsTopLevelHelpOnStderr) {
  test_support::ProgramRun run = run_program(tessaly_path(), {});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Learn, browse, query, and exchange Agent trajectory Datasets\n\nUsage: tessaly "
                                  "[OPTIONS] <COMMAND>\n"))
      << run.err;
}

// Covers the output that goes to standard output with status 0: the version, and help reached by
// `--help`, `-h` or the `help` subcommand.
TEST(TessalyProgram, VersionAndHelpGoToStdout) {
  // Compares the whole output, so nothing may surround the version line. A change of the program's
  // version has to be repeated in this string.
  for (const char* flag : {"--version", "-V"}) {
    test_support::ProgramRun run = run_program(tessaly_path(), {flag});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "tessaly 0.3.0\n");
    EXPECT_EQ(run.err, "");
  }
  // The fourth column pins what help leaves out. `echo`, `dev` and `--timeout-seconds` don't
  // appear, yet other tests here show that they're accepted. For `import`, `-h` must omit the
  // Compact JSONL text that `--help` prints. The blank after "--debug " matters, since without it
  // `--debug-errors` would match too. `help ds pin` shows that an alias is printed under its full
  // name, `dataset pin`.
  check_all({
      {{"--help"}, Expect::stdout_ok, "Learn, browse, query, and exchange Agent trajectory Datasets"},
      {{"-h"}, Expect::stdout_ok, "  dataset"},
      {{"--help"}, Expect::stdout_ok, "[aliases: ds]"},
      {{"--help"}, Expect::stdout_ok, "[aliases: ls]"},
      {{"--help"}, Expect::stdout_ok, "Options:", "--debug-errors"},
      {{"--help"}, Expect::stdout_ok, "  serve", "  echo "},
      {{"--help"}, Expect::stdout_ok, "  query", "  dev "},
      {{"help"}, Expect::stdout_ok, "Usage: tessaly [OPTIONS] <COMMAND>"},
      {{"help", "query"}, Expect::stdout_ok, "Usage: tessaly query [OPTIONS] [DATASET]\n", "timeout-seconds"},
      {{"help", "ds", "pin"}, Expect::stdout_ok, "Usage: tessaly dataset pin [OPTIONS] <NAME> <DATASET>"},
      {{"query", "--help"}, Expect::stdout_ok, "--timeout <DURATION>", "[SQL]"},
      {{"import", "--help"}, Expect::stdout_ok, "Compact JSONL stores each JSON object", "--stream"},
      {{"import", "-h"}, Expect::stdout_ok, "Create, append to, or replace a Dataset", "Compact JSONL stores"},
      {{"import", "--help"}, Expect::stdout_ok, "- preserve: Preserve each source document byte-for-byte"},
      {{"export", "--help"}, Expect::stdout_ok, "--output-format <FORMAT>", "--stream"},
      {{"sync", "--help"}, Expect::stdout_ok, "`--mirror` replaces a Compact JSONL Lance Dataset"},
      {{"stats", "--help"}, Expect::stdout_ok, "Bare `stats` reports Dataset health"},
      {{"dataset", "--help"}, Expect::stdout_ok, "  tessaly dataset pin prod s3://bucket/evals\n"},
      {{"dataset", "-h"}, Expect::stdout_ok, "and resolve to the corresponding local Agent session roots."},
      {{"agent", "--help"}, Expect::stdout_ok, "Agent options:\n"},
      {{"serve", "--help"}, Expect::stdout_ok,
       "Usage: tessaly serve [OPTIONS] <[NAME=]DATASET>...\n       tessaly serve catalog <COMMAND>\n",
       "--warehouse-config"},
      {{"serve", "--help"}, Expect::stdout_ok, "--listen", "--storage"},
      {{"serve", "--help"}, Expect::stdout_ok, "--gateway-debug", "--catalog-query-worker"},
      {{"serve", "--help"}, Expect::stdout_ok, "--gateway-split-idle", "--gateway-object-store-manifest-mode"},
      {{"serve", "--help"}, Expect::stdout_ok, "--gateway-config", "--debug "},
      {{"dev", "--help"}, Expect::stdout_ok, "Run a deterministic local LLM upstream for Gateway tests"},
      {{"echo", "--help"}, Expect::stdout_ok, "Loopback address for the Echo server"},
      {{"help", "nope"}, Expect::usage_error, "unrecognized subcommand 'nope'"},
  });
}

// Checks the subcommand names and aliases, and that global options work before and after the
// subcommand. A refused row is proof of successful parsing too: its bracketed code comes from a
// stage after the parser, whereas a parse failure prints a plain "error: " with usage.
TEST(TessalyProgram, CommandTreeAndGlobalOptions) {
  // Several rows pin token rules: `-yf x` is `-y` plus `-f x`, `-fx` carries its value attached,
  // `-t=out` uses an equals sign, and after `--` a word such as `-weird` is a plain value. Log
  // levels are case-sensitive, so "DEBUG" fails. When adding byte escapes, remember that \x takes
  // every hex digit that follows; here a quote, a dot or the end of the string stops it.
  check_all({
      {{"frobnicate"}, Expect::usage_error, "unrecognized subcommand 'frobnicate'"},
      {{"--log-level", "debug"}, Expect::usage_error, "'tessaly' requires a subcommand but one was not provided"},
      {{"--bogus", "query"}, Expect::usage_error, "unexpected argument '--bogus' found"},
      {{"onboard"}, Expect::reached, "onboard"},
      {{"onboard", "--no-pause", "./ds"}, Expect::reached, "onboard"},
      {{"onboard", "all", "--no-pause", "./ds"}, Expect::reached, "onboard"},
      {{"onboard", "import-export"}, Expect::reached, "onboard"},
      {{"onboard", "concepts", "./ds"}, Expect::usage_error, "unexpected argument './ds' found"},
      {{"dataset"}, Expect::handled, "dataset"},
      {{"ds"}, Expect::handled, "dataset"},
      {{"list"}, Expect::refused, "not_found"},
      {{"ls"}, Expect::refused, "not_found"},
      {{"stats"}, Expect::refused, "not_found"},
      {{"query", "SELECT 1"}, Expect::refused, "not_found"},
      {{"agent", "codex"}, Expect::reached, "agent"},
      {{"agent", "gemini"}, Expect::usage_error, "[possible values: codex, claude]"},
      {{"agent"}, Expect::usage_error, "the following required arguments were not provided:\n  <AGENT>"},
      {{"find"}, Expect::refused, "internal"},
      {{"import", "--from", "in.json"}, Expect::refused, "not_found"},
      {{"drop", "./ds"}, Expect::refused, "not_found"},
      {{"export", "--from", "d", "--to", "o", "--output-format", "atif"}, Expect::refused, "not_found"},
      {{"sync", "--from", "./src"}, Expect::refused, "internal"},
      {{"echo"}, Expect::reached, "echo"},
      {{"dev", "echo"}, Expect::reached, "dev echo"},
      {{"dev"}, Expect::help_stderr, "Usage: tessaly dev [OPTIONS] <COMMAND>"},
      {{"dev", "bogus"}, Expect::usage_error, "unrecognized subcommand 'bogus'"},
      {{"serve", "./ds"}, Expect::reached, "serve"},
      // Global options after the subcommand, at any depth.
      {{"query", "--log-level", "debug"}, Expect::refused, "internal"},
      {{"stats", "overview", "--log-level=warn"}, Expect::refused, "not_found"},
      {{"serve", "catalog", "issue", "--catalog-config", "c.toml", "alice", "-c", "cfg.toml"}, Expect::reached,
       "serve catalog"},
      {{"--config", "cfg.toml", "list"}, Expect::refused, "not_found"},
      {{"--log-level", "DEBUG", "query"}, Expect::usage_error,
       "invalid value 'DEBUG' for '--log-level <LOG_LEVEL>'\n  [possible values: error, warn, info, debug]"},
      {{"query", "--log-level", "trace"}, Expect::usage_error, "[possible values: error, warn, info, debug]"},
      {{"--debug-errors", "query"}, Expect::refused, "internal"},
      {{"query", "--debug-errors"}, Expect::refused, "internal"},
      {{"serve", "catalog", "dataset", "list", "--catalog-config", "c", "--debug-errors"}, Expect::reached,
       "serve catalog"},
      {{"query", "--format", "json"}, Expect::usage_error, "[possible values: auto, table, jsonl, csv]"},
      {{"query", "--format", "table", "--format", "csv"}, Expect::usage_error,
       "the argument '--format <FORMAT>' cannot be used multiple times"},
      {{"drop", "--yes=1", "d"}, Expect::usage_error, "unexpected value '1' for '--yes' found"},
      {{"query", "--timeout"}, Expect::usage_error, "a value is required for '--timeout <DURATION>'"},
      {{"query", "--", "--sql"}, Expect::refused, "not_found"},
      {{"drop", "-y", "--", "-weird"}, Expect::refused, "not_found"},
      {{"import", "-yf", "x"}, Expect::refused, "internal"},
      {{"import", "-fx", "-t=out"}, Expect::refused, "internal"},
      {{"import", "-f", "x", "-q"}, Expect::usage_error, "unexpected argument '-q' found"},
      {{"query", "-V"}, Expect::usage_error, "unexpected argument '-V' found"},
      // Text values must be UTF-8; file paths need not be.
      {{"query", "--sql", "SELECT '\xff'"}, Expect::usage_error, "invalid UTF-8 was detected"},
      {{"-c", "/tmp/\xff.toml", "query"}, Expect::refused, "internal"},
      {{"import", "--from", "x", "--wal-dir", "/tmp/\xfe"}, Expect::refused, "not_found"},
  });
}

// Builds its table in loops because the expected message contains the value under test. Accepted
// values are recognised by `internal`: the bare `query` fails after parsing, so that code shows
// the duration itself got through.
TEST(TessalyProgram, DurationValues) {
  std::vector<Case> cases;
  // Blanks around the value, a leading plus sign and a number without a unit are all accepted.
  for (const char* ok : {"30s", "30", "2m", "1h", "1500ms", "1ms", " 30s ", "+5"}) {
    cases.push_back({{"query", "--timeout", ok}, Expect::refused, "internal"});
  }
  // Zero is refused whether the unit is left out, seconds or minutes, with the message that also
  // mentions the u64 limit.
  for (const char* zero : {"0", "0s", "0m"}) {
    cases.push_back({{"query", "--timeout", zero}, Expect::usage_error,
                     std::string("invalid value '") + zero + "' for '--timeout <DURATION>': " + kDurationOverflow});
  }
  // Zero milliseconds has a shorter message. The newline right after "zero" keeps the longer text,
  // which goes on with "and fit in u64 seconds", from satisfying this case.
  cases.push_back({{"query", "--timeout", "0ms"}, Expect::usage_error,
                   "invalid value '0ms' for '--timeout <DURATION>': duration must be greater than zero\n"});
  // In order: an upper-case unit, a fraction, an unknown unit, a blank inside the value, and two
  // units in one value. The message quotes the value as typed and adds the unit hint.
  for (const char* bad : {"5S", "1.5h", "1d", "5 s", "1h30m"}) {
    cases.push_back(
        {{"query", "--timeout", bad}, Expect::usage_error, std::string("invalid duration '") + bad + "'" + kUseUnits});
  }
  // An equals sign with nothing after it passes an empty value, which the duration parser rejects.
  // That differs from a bare `--timeout` at the end of the line, where CommandTreeAndGlobalOptions
  // expects "a value is required".
  cases.push_back({{"query", "--timeout="}, Expect::usage_error, std::string("invalid duration ''") + kUseUnits});
  // With the "ms" suffix present, the message ends straight after the quoted value; the trailing
  // newline in the expected text proves that no unit hint follows.
  cases.push_back({{"query", "--timeout", "5 ms"}, Expect::usage_error, "invalid duration '5 ms'\n"});
  cases.push_back({{"query", "--timeout", "x1ms"}, Expect::usage_error, "invalid duration 'x1ms'\n"});
  // The smallest whole number of hours that overflows: 5124095576030431 * 3600 =
  // 18446744073709551600 still fits below 18446744073709551615, while one hour more gives
  // 18446744073709555200.
  cases.push_back({{"query", "--timeout", "5124095576030432h"}, Expect::usage_error, kDurationOverflow});
  check_all(cases);
}

// Byte sizes take binary units in exact case with no inner blank, so "64MiB" passes while "64mib",
// "64MB" and "64 MiB" don't.
TEST(TessalyProgram, ByteSizeAndCountValues) {
  // Zero is treated in two ways: `--max-output-bytes 0` is a usage error, while `--max-files 0`
  // and `--limit 0` get past the parser and are refused later with `internal`. Counts may have a
  // plus sign but no thousands separator. The upper bound is checked on both sides:
  // 18446744073709551615, the largest u64, parses, and twenty nines are too large.
  // `--max-entries=-1` needs the equals sign so that -1 is taken as the value.
  check_all({
      {{"query", "--max-output-bytes", "64MiB"}, Expect::refused, "internal"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--max-output-bytes", "1GiB"}, Expect::refused, "not_found"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--max-output-bytes", "1GB"}, Expect::usage_error,
       "invalid value '1GB' for '--max-output-bytes <MAX_OUTPUT_BYTES>': invalid byte size '1GB'"},
      {{"query", "--max-output-bytes", "64 MiB"}, Expect::usage_error, "invalid byte size '64 MiB'"},
      {{"query", "--max-output-bytes", "64mib"}, Expect::usage_error, "invalid byte size '64mib'"},
      {{"query", "--max-output-bytes", "64MB"}, Expect::usage_error, "invalid byte size '64MB'"},
      {{"query", "--max-output-bytes", "0"}, Expect::usage_error, "byte size must be greater than zero"},
      {{"list", "--max-files", "+10"}, Expect::refused, "not_found"},
      {{"list", "--max-files", "0"}, Expect::refused, "internal"},
      {{"list", "--max-files", "1,000"}, Expect::usage_error,
       "invalid value '1,000' for '--max-files <MAX_FILES>': invalid digit found in string"},
      {{"list", "--max-entries=-1"}, Expect::usage_error, "invalid digit found in string"},
      {{"list", "--max-entries", "99999999999999999999"}, Expect::usage_error, "number too large to fit"},
      {{"stats", "overview", "--limit", "0"}, Expect::refused, "internal"},
      {{"query", "--max-output-rows", "18446744073709551615"}, Expect::refused, "internal"},
  });
}

// Covers the spellings, required options and conflicts of the commands that move or delete data.
// The inputs don't have to exist, since a refused code is enough to show that the options were
// accepted together.
TEST(TessalyProgram, ImportExportDropOptions) {
  // `--format` means the input format for `import` but satisfies the required `--output-format`
  // for `export`, and `--output` stands in for `--to` in both. A conflict message names the
  // options in the order typed, as the first `--replace --append` row shows. `codex` and
  // `claude-code` are formats for reading only. `--timeout-seconds` takes a unit in spite of its
  // name, so "2m" is valid.
  check_all({
      {{"import", "--from", "x", "--format", "atif"}, Expect::refused, "not_found"},
      {{"import", "-f", "x", "-i", "atif", "-t", "out"}, Expect::refused, "internal"},
      {{"import", "--from", "x", "--input-format", "atif", "--output", "out"}, Expect::refused, "internal"},
      {{"import", "--from=-", "--to=out"}, Expect::refused, "internal"},
      {{"import", "--from", "-"}, Expect::refused, "internal"},
      {{"import", "--from", "x", "--replace", "--append"}, Expect::usage_error,
       "the argument '--replace' cannot be used with '--append'"},
      {{"import", "--from", "x", "--append", "--replace"}, Expect::usage_error, "cannot be used with"},
      {{"import", "--from", "x", "--replace", "-y"}, Expect::refused, "not_found"},
      {{"import", "--from", "x"}, Expect::refused, "not_found"},
      {{"import"}, Expect::usage_error, "the following required arguments were not provided:\n  --from <PATH_OR_STDIN>"},
      {{"import", "--from", "x", "--column", "id=$.id", "--column", "m=$.m"}, Expect::refused, "not_found"},
      {{"import", "--from", "x", "--stream"}, Expect::refused, "internal"},
      {{"import", "--from", "x", "--input-format", "json"}, Expect::usage_error,
       "[possible values: auto, atif, actf, openai-messages, storyline, codex, claude-code, compact-jsonl]"},
      {{"import", "--from", "x", "-o", "storyline", "--on-duplicate", "skip", "--commit-every", "64"}, Expect::refused,
       "internal"},
      {{"import", "--from", "x", "--on-duplicate", "rename"}, Expect::usage_error,
       "invalid value 'rename' for '--on-duplicate <suffix|skip>'"},
      {{"import", "--from", "x", "--max-input-bytes", "1KiB", "--resume", "--reset", "--wal-dir", "w"},
       Expect::refused, "not_found"},
      {{"export", "--from", "d", "--to", "o"}, Expect::usage_error,
       "the following required arguments were not provided:\n  --output-format <FORMAT>"},
      {{"export"}, Expect::usage_error, "  --from <DATASET>\n  --to <PATH_URI_OR_STDOUT>\n  --output-format <FORMAT>"},
      {{"export", "--from", "d", "--to", "o", "--format", "actf"}, Expect::refused, "not_found"},
      {{"export", "--from", "d", "--output", "-", "--format", "actf", "--stream"}, Expect::refused, "not_found"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--timeout-seconds", "2m"}, Expect::refused, "not_found"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--timeout", "2m"}, Expect::refused, "not_found"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--timeout", "0s"}, Expect::usage_error, kDurationOverflow},
      {{"export", "-f", "d", "-t", "o", "-o", "jsonl"}, Expect::usage_error,
       "[possible values: atif, actf, openai-messages, storyline, compact-jsonl]"},
      {{"export", "-f", "d", "-t", "o", "-o", "atif", "--source", "s", "--run-id", "r", "--document-id", "x",
        "--session-id", "y", "--where", "1=1", "--strict", "--overwrite", "--max-trajectories", "5"},
       Expect::refused, "not_found"},
      {{"drop"}, Expect::usage_error, "the following required arguments were not provided:\n  <DATASET>"},
      {{"drop", "./ds", "-y"}, Expect::refused, "not_found"},
      {{"drop", "./a", "./b"}, Expect::usage_error, "unexpected argument './b' found"},
  });
}

// Checks which `serve` options need or exclude one another. A valid combination ends in the
// unsupported line, so these rows need no real datasets, configuration files or free ports.
TEST(TessalyProgram, ServeOptions) {
  // The heading of the parser's list of required arguments. Rows append a newline, two blanks and
  // an item, which pins that item as the first one listed.
  const std::string kMissing = "the following required arguments were not provided:";
  // `--gateway-dataset` needs either `--gateway` or `--gateway-config`, and each of those needs it
  // in turn. `--gateway-debug`, `--debug`, `--gateway-state` and `--gateway-stream-markdown`
  // demand the config file, while `--gateway-split-idle` demands `--gateway` even when a config
  // file is given. `--open` requires an explicit `--listen`. Addresses must be numeric with a port
  // up to 65535, so "localhost:80" and port 70000 fail but port 0 passes. A home link without a
  // leading slash, such as "runs/x", is allowed.
  check_all({
      {{"serve", "./one"}, Expect::reached, "serve"},
      {{"serve", "a=./one", "b=./two"}, Expect::reached, "serve"},
      {{"serve", "--storage", "a", "--storage", "b"}, Expect::reached, "serve"},
      {{"serve"}, Expect::usage_error,
       kMissing + "\n  <<[NAME=]DATASET>...|--gateway-dataset <DATASET>|--catalog-config <FILE>>"},
      {{"serve", "--listen", "127.0.0.1:0"}, Expect::usage_error, kMissing},
      {{"serve", "--catalog-query-worker"}, Expect::reached, "serve --catalog-query-worker"},
      {{"serve", "--gateway", "auto", "--gateway-dataset", "d", "--gateway-config", "g.toml"}, Expect::usage_error,
       "the argument '--gateway <ADDRESS>' cannot be used with '--gateway-config <FILE>'"},
      {{"serve", "--gateway", "localhost:8080", "--gateway-dataset", "d"}, Expect::usage_error,
       "invalid value 'localhost:8080' for '--gateway <ADDRESS>': invalid Gateway address 'localhost:8080': "
       "invalid socket address syntax"},
      {{"serve", "--gateway", "auto"}, Expect::usage_error, kMissing + "\n  --gateway-dataset <DATASET>"},
      {{"serve", "--gateway-config", "g.toml", "./d"}, Expect::usage_error, "--gateway-dataset <DATASET>"},
      {{"serve", "--gateway-dataset", "d"}, Expect::usage_error,
       kMissing + "\n  <--gateway <ADDRESS>|--gateway-config <FILE>>"},
      {{"serve", "./d", "--gateway-split", "{user}"}, Expect::usage_error, "<--gateway <ADDRESS>|--gateway-config"},
      {{"serve", "--gateway-config", "g.toml", "--gateway-dataset", "d", "--debug"}, Expect::reached, "serve"},
      {{"serve", "--gateway-config", "g.toml", "--gateway-dataset", "d", "--gateway-debug", "--gateway-state", "s",
        "--gateway-stream-markdown", "--gateway-split", "{date}"},
       Expect::reached, "serve"},
      {{"serve", "./d", "--gateway-debug"}, Expect::usage_error, kMissing + "\n  --gateway-config <FILE>"},
      {{"serve", "./d", "--debug"}, Expect::usage_error, kMissing + "\n  --gateway-config <FILE>"},
      {{"serve", "./d", "--gateway-state", "s"}, Expect::usage_error, "--gateway-config <FILE>"},
      {{"serve", "./d", "--gateway-stream-markdown"}, Expect::usage_error, "--gateway-config <FILE>"},
      {{"serve", "./d", "--gateway-split-idle", "5m"}, Expect::usage_error, kMissing + "\n  --gateway <ADDRESS>"},
      {{"serve", "--gateway-config", "g", "--gateway-dataset", "d", "--gateway-split-idle", "5m"},
       Expect::usage_error, "--gateway <ADDRESS>"},
      {{"serve", "./d", "--gateway-object-store-manifest-mode", "single-writer"}, Expect::usage_error,
       "<--gateway <ADDRESS>|--gateway-config <FILE>>"},
      {{"serve", "--gateway", "auto", "--gateway-dataset", "d", "--gateway-object-store-manifest-mode", "x"},
       Expect::usage_error, "[possible values: conditional, single-writer]"},
      {{"serve", "--catalog-config", "c.toml", "./d"}, Expect::usage_error,
       "the argument '--catalog-config <FILE>' cannot be used with '<[NAME=]DATASET>...'"},
      {{"serve", "--catalog-config", "c.toml", "--storage", "s"}, Expect::usage_error, "cannot be used with"},
      {{"serve", "--catalog-config", "c.toml", "--listen", "127.0.0.1:0"}, Expect::reached, "serve"},
      {{"serve", "--warehouse-config", "w.toml"}, Expect::reached, "serve"},
      {{"serve", "--warehouse-config", "w.toml", "./d"}, Expect::usage_error, "cannot be used with"},
      {{"serve", "--warehouse-config", "w.toml", "--storage", "s"}, Expect::usage_error, "cannot be used with"},
      {{"serve", "--warehouse-config", "w.toml", "--control", "127.0.0.1:0"}, Expect::usage_error,
       "the argument '--control <CONTROL>' cannot be used with '--warehouse-config <FILE>'"},
      {{"serve", "--warehouse-config", "w.toml", "--catalog-config", "c"}, Expect::usage_error, "cannot be used with"},
      {{"serve", "./d", "--control", "127.0.0.1:0"}, Expect::reached, "serve"},
      {{"serve", "--gateway", "auto", "--gateway-dataset", "d", "--control", "127.0.0.1:0"}, Expect::usage_error,
       kMissing + "\n  <<[NAME=]DATASET>...>"},
      {{"serve", "./d", "--open"}, Expect::usage_error, kMissing + "\n  --listen <LISTEN>"},
      {{"serve", "./d", "--open", "--listen", "127.0.0.1:8080"}, Expect::reached, "serve"},
      {{"serve", "./d", "--listen", "localhost:80"}, Expect::usage_error,
       "invalid value 'localhost:80' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"serve", "./d", "--listen", "127.0.0.1:70000"}, Expect::usage_error, "invalid socket address syntax"},
      {{"serve", "./d", "--home-link", "Docs=/docs", "--home-link", "Runs=runs/x"}, Expect::reached, "serve"},
      {{"serve", "./d", "--home-link", "Docs"}, Expect::usage_error, "home link must be TEXT=PATH, got 'Docs'"},
      {{"serve", "./d", "--home-link", " =/x"}, Expect::usage_error, "home link text must not be empty"},
      {{"serve", "./d", "--home-link", "a="}, Expect::usage_error, "home link path must not be empty"},
      {{"serve", "./d", "--home-link", "a=https://x"}, Expect::usage_error,
       "home link path must be a same-origin relative path, got 'https://x'"},
      {{"serve", "./d", "--home-link", "a=//x"}, Expect::usage_error, "same-origin relative path"},
      {{"serve", "./d", "--home-link", "a=/x?y"}, Expect::usage_error,
       "home link path must not include a query or fragment, got '/x?y'"},
      {{"serve", "./d", "--home-link", "a=/x/../y"}, Expect::usage_error,
       "home link path must not contain '.' or '..' segments, got '/x/../y'"},
      // The catalog subcommand lifts serve's requirements; serve options rule it out.
      {{"serve", "catalog", "issue", "--catalog-config", "c.toml", "alice"}, Expect::reached, "serve catalog"},
      {{"serve", "--listen", "127.0.0.1:0", "catalog", "issue", "--catalog-config", "c.toml", "alice"},
       Expect::usage_error, "cannot be used with"},
      {{"serve", "catalog", "issue", "alice"}, Expect::usage_error, kMissing + "\n  --catalog-config <FILE>"},
      {{"serve", "catalog", "issue", "--catalog-config", "c.toml"}, Expect::usage_error, kMissing + "\n  <NAME>"},
      {{"serve", "catalog", "grant", "--catalog-config", "c.toml", "alice"}, Expect::usage_error,
       kMissing + "\n  <DATASET>..."},
      {{"serve", "catalog", "grant", "--catalog-config", "c.toml", "alice", "lib1", "lib2"}, Expect::reached,
       "serve catalog"},
      {{"serve", "catalog", "revoke", "--catalog-config", "c.toml", "alice", "lib1", "--format", "json"},
       Expect::reached, "serve catalog"},
      {{"serve", "catalog", "dataset", "add", "--catalog-config", "c.toml", "lib"}, Expect::usage_error,
       kMissing + "\n  --uri <URI>"},
      {{"serve", "catalog", "dataset", "add", "--catalog-config", "c.toml", "lib", "--uri", "s3://b/p",
        "--endpoint", "http://127.0.0.1:9000", "--region", "r", "--access-key", "a", "--secret-key", "s"},
       Expect::reached, "serve catalog"},
      {{"serve", "catalog", "dataset", "remove", "--catalog-config", "c.toml", "a", "b"}, Expect::reached,
       "serve catalog"},
      {{"serve", "catalog", "dataset", "remove", "--catalog-config", "c.toml"}, Expect::usage_error, "<NAME>..."},
      {{"serve", "catalog", "dataset", "list", "--catalog-config", "c.toml"}, Expect::reached, "serve catalog"},
      {{"serve", "catalog"}, Expect::help_stderr, "Manage Directory ACL (users, grants, datasets) without starting"},
      {{"serve", "catalog", "dataset"}, Expect::help_stderr, "Register a dataset URI in the catalog file"},
      // After a serve option, `catalog` is no longer a subcommand name.
      {{"serve", "--catalog-query-worker", "catalog", "issue"}, Expect::reached, "serve --catalog-query-worker"},
  });
}

// The same command is reachable as `echo` and as `dev echo`, and the two must report different
// names in the unsupported line. An IPv6 listen address needs brackets around the host, as in
// "[::1]:80"; host names are refused.
TEST(TessalyProgram, EchoAndDevOptions) {
  check_all({
      {{"echo", "--encoding", "base64"}, Expect::reached, "echo"},
      {{"dev", "echo", "--encoding", "base64"}, Expect::reached, "dev echo"},
      {{"echo", "--listen", "127.0.0.1:19081"}, Expect::reached, "echo"},
      {{"echo", "--listen", "localhost:19080"}, Expect::usage_error,
       "invalid value 'localhost:19080' for '--listen <LISTEN>': invalid socket address syntax"},
      {{"echo", "--encoding", "hex"}, Expect::usage_error, "[possible values: plain, base64]"},
      {{"dev", "echo", "--listen", "[::1]:80"}, Expect::reached, "dev echo"},
  });
}

// Checks that `query` takes its SQL from one source only, that the selectors of `find` exclude
// each other, and which options belong to bare `stats` rather than to its reports.
TEST(TessalyProgram, QueryFindStatsOptions) {
  // A negative step id has to be joined with an equals sign: in `--step-id -5` the second word is
  // read as an option, leaving the first without a value. The number is a signed 64-bit one, and
  // -9223372036854775809 is one below its minimum. `--errors` works on `stats` and before a report
  // name but not after it, and `csv` is valid for `stats models` but not for bare `stats`.
  check_all({
      {{"query", "./ds", "SELECT 1"}, Expect::refused, "not_found"},
      {{"query", "./ds", "SELECT 1", "--sql", "SELECT 2"}, Expect::usage_error,
       "the argument '--sql <SQL>' cannot be used with '<SQL>'"},
      {{"query", "--sql", "SELECT 1", "--file", "q.sql"}, Expect::usage_error,
       "the argument '--sql <SQL>' cannot be used with '--file <FILE_OR_STDIN>'"},
      {{"query", "./ds", "SELECT 1", "--file", "-"}, Expect::usage_error, "cannot be used with"},
      {{"query", "./ds", "--sql", "SELECT 1"}, Expect::refused, "not_found"},
      {{"query", "--file", "-"}, Expect::refused, "internal"},
      {{"query", "./ds", "a", "b"}, Expect::usage_error, "unexpected argument 'b' found"},
      {{"query", "--mount", "a=./x", "--mount", "b=./y", "--sql", "SELECT 1"}, Expect::refused, "not_found"},
      {{"query", "--dataset", "a=./x", "--sql", "SELECT 1"}, Expect::refused, "not_found"},
      {{"query", "--timeout-seconds", "5"}, Expect::refused, "internal"},
      {{"query", "-o", "out.jsonl", "--overwrite", "--format", "csv"}, Expect::refused, "internal"},
      {{"find", "--run-id", "r", "--session-id", "s"}, Expect::usage_error,
       "the argument '--run-id <RUN_ID>' cannot be used with '--session-id <SESSION_ID>'"},
      {{"find", "--document-id", "d", "--run-id", "r"}, Expect::usage_error, "cannot be used with"},
      {{"find", "--step-id", "1"}, Expect::usage_error,
       "the following required arguments were not provided:\n  --session-id <SESSION_ID>"},
      {{"find", "--session-id", "s", "--step-id=-5"}, Expect::refused, "not_found"},
      {{"find", "--session-id", "s", "--step-id", "-5"}, Expect::usage_error,
       "a value is required for '--step-id <STEP_ID>' but none was supplied"},
      {{"find", "--session-id", "s", "--step-id", "x"}, Expect::usage_error, "invalid digit found in string"},
      {{"find", "--session-id", "s", "--step-id=-9223372036854775809"}, Expect::usage_error,
       "number too small to fit in target type"},
      {{"find", "./ds", "--match", "error", "--match", "#tool(bash)", "--format", "json", "--max-results", "5"},
       Expect::refused, "internal"},
      {{"find", "--format", "jsonl"}, Expect::usage_error, "[possible values: auto, table, json]"},
      {{"stats", "summary"}, Expect::refused, "not_found"},
      {{"stats", "toolcalls"}, Expect::refused, "not_found"},
      {{"stats", "tool-calls"}, Expect::refused, "not_found"},
      {{"stats", "agents", "./ds"}, Expect::refused, "not_found"},
      {{"stats", "models", "--format", "csv"}, Expect::refused, "not_found"},
      {{"stats", "overview", "--format", "jsonl"}, Expect::refused, "not_found"},
      {{"stats", "--errors", "strict", "overview"}, Expect::refused, "not_found"},
      {{"stats", "./ds", "--errors", "strict", "--timeout", "10s"}, Expect::refused, "not_found"},
      {{"stats", "--errors", "lenient"}, Expect::usage_error, "[possible values: strict, report]"},
      {{"stats", "--format", "csv"}, Expect::usage_error, "[possible values: auto, table, json]"},
      {{"stats", "overview", "--errors", "strict"}, Expect::usage_error, "unexpected argument '--errors' found"},
  });
}

// Covers `list`, the `dataset` pin commands and `sync`. The handled rows are commands that really
// run and succeed, so they need more than a parseable command line.
TEST(TessalyProgram, ListDatasetSyncOptions) {
  // Same heading as in ServeOptions, again joined with the first item expected in the list.
  const std::string kMissing = "the following required arguments were not provided:";
  // The two keys of a pin come as a pair: giving `--ak` alone asks for `--sk` and the reverse,
  // under either spelling. Rows run in order, so `prod` is pinned and set before `dataset show
  // prod`; keep that sequence when adding rows.
  check_all({
      {{"ls"}, Expect::refused, "not_found"},
      {{"list", "--format", "json", "--physical"}, Expect::refused, "not_found"},
      {{"list", "./ds", "--sources", "--errors", "strict"}, Expect::refused, "not_found"},
      {{"ds", "pin", "prod", "s3://bucket/evals", "--ak", "AK"}, Expect::usage_error,
       kMissing + "\n  --sk <SECRET_KEY>"},
      {{"ds", "pin", "prod", "s3://bucket/evals", "--sk", "SK"}, Expect::usage_error,
       kMissing + "\n  --ak <ACCESS_KEY>"},
      {{"ds", "pin", "prod", "s3://bucket/evals", "--access-key", "AK", "--secret-key", "SK"}, Expect::handled,
       "dataset"},
      {{"dataset", "pin", "prod"}, Expect::usage_error, kMissing + "\n  <DATASET>"},
      {{"dataset", "set", "prod", "s3://bucket/e", "--endpoint", "http://127.0.0.1:9000", "--region", "r"},
       Expect::handled, "dataset"},
      {{"dataset", "ls", "--format", "table"}, Expect::handled, "dataset"},
      {{"dataset", "list", "--format", "csv"}, Expect::usage_error, "[possible values: auto, table, json]"},
      {{"dataset", "show", "prod"}, Expect::handled, "dataset"},
      {{"dataset", "unpin"}, Expect::usage_error, kMissing + "\n  <NAME>"},
      {{"dataset", "rename", "a"}, Expect::usage_error, kMissing + "\n  <NEW>"},
      {{"dataset", "rename", "a", "b"}, Expect::refused, "not_found"},
      {{"dataset", "frob"}, Expect::usage_error, "unrecognized subcommand 'frob'"},
      {{"sync", "--to", "x"}, Expect::usage_error, kMissing + "\n  --from <DATASET>"},
      {{"sync", "--from", "x", "--interval", "500ms"}, Expect::refused, "internal"},
      {{"sync", "--from", "x", "--interval", "0s"}, Expect::usage_error,
       std::string("invalid value '0s' for '--interval <DURATION>': ") + kDurationOverflow},
      {{"sync", "--from", "x", "--mirror", "m", "--to", "t", "--column", "id=$.a", "--column", "b=$.b", "--once",
        "--input-format", "codex", "--suggested-format", "atif"},
       Expect::refused, "internal"},
  });
}

// Checks the sources of the agent's question and its size limit, all of it during parsing.
TEST(TessalyProgram, AgentOptions) {
  // The two strings sit on either side of the limit: 16385 bytes is one too many and must be
  // refused, 16384 is the largest accepted. Each 'q' is a single UTF-8 byte, so length and byte
  // count agree.
  std::string big(16385, 'q');
  std::string max(16384, 'q');
  // A question made only of blanks counts as empty. Dataset and question each have two spellings
  // that exclude one another: a positional or `--dataset`, and `--ask` or `--ask-file`.
  check_all({
      {{"agent", "claude", "@prod", "--ask", "Which tools fail?"}, Expect::reached, "agent"},
      {{"agent", "codex", "--dataset", "./d", "--dry-run", "--no-overview"}, Expect::reached, "agent"},
      {{"agent", "codex", "./d", "--dataset", "./e"}, Expect::usage_error, "cannot be used with"},
      {{"agent", "codex", "--ask", "q", "--ask-file", "f"}, Expect::usage_error, "cannot be used with"},
      {{"agent", "codex", "--ask", "   "}, Expect::usage_error, "QUESTION must not be empty"},
      {{"agent", "codex", "--ask", big}, Expect::usage_error, "QUESTION must not exceed 16384 UTF-8 bytes"},
      {{"agent", "codex", "--ask", max}, Expect::reached, "agent"},
  });
}

TEST(TessalyProgram, ErrorChainSwitchesDoNotChangeTheOutcomeOfAKindedError) {
  // A kinded error without context layers: the line is the same with and
  // without the full chain, and the code prefix is printed once.
  const std::vector<std::string> command = {"query", "--mount", "a=/nonexistent-tessaly-dataset", "SELECT 1"};
  // run_tessaly asks for the full chain if the level is debug or `--debug-errors` is set. The four
  // lists cover the level alone, the switch alone, the switch with another level, and neither. The
  // first element spells out its type because the loop can't deduce one from nested braces alone.
  // `args` is a copy, so appending to it leaves the list untouched.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--log-level", "debug"}, {"--debug-errors"}, {"--log-level", "warn", "--debug-errors"},
        {"--log-level", "error"}}) {
    // The command goes after the switches, so they're parsed in the position before the
    // subcommand.
    args.insert(args.end(), command.begin(), command.end());
    test_support::ProgramRun run = run_program(tessaly_path(), args);
    EXPECT_EQ(run.exit_status, 3);
    // Equality rather than a search: it rules out a second "error[not_found]" prefix and any extra
    // chain lines.
    EXPECT_EQ(run.err, "error[not_found]: Dataset does not exist: /nonexistent-tessaly-dataset\n");
  }
}

}  // namespace cli_end_to_end_test
}  // namespace corvane::tessaly_cli
