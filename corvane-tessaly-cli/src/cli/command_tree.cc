/*
 * Describes the tessaly command line as data: commands, options, defaults, allowed values, and the
 * conflicts and requirements between them. Small helpers return ArgSpec values for options that
 * several commands share, and one function per command puts them together. build_root() registers
 * each top-level command with its name, aliases, help line and a pointer to its function, so the
 * details are built on demand. tessaly_command_spec() builds the root once and hands out that same
 * object. Ids, subcommand order and default strings have counterparts in the records of args.h, so
 * both sides must change together.
 */
#include "corvane-tessaly-cli/src/cli/command_tree.h"

namespace corvane::tessaly_cli {
namespace command_tree_detail {

using cli::ArgSpec;
using cli::CommandSpec;
using cli::GroupSpec;
using cli::PossibleValue;

// Turns one of the name arrays of args.h into the allowed values of an option, keeping the array's
// order. N is deduced from the array, so a name added there reaches the options built from it
// without an edit here. Options whose values need their own help, such as --output-format of
// import, spell the values out by hand instead.
template <std::size_t N>
std::vector<PossibleValue> values_of(const std::array<std::string_view, N>& names) {
  std::vector<PossibleValue> out;
  // The second member, the help of the single value, stays empty. The views point at string
  // literals, so they remain valid after the function returns.
  for (std::string_view n : names) out.push_back({n, {}});
  return out;
}

// Shared by the default of dataset_uri_positional() and the positional of agent, so that both
// explain the fallback to the default Dataset in the same words.
constexpr std::string_view kDatasetUriHelp = "Dataset path, URI, or dataset pin. Uses the default Dataset when omitted";

// An ArgSpec with neither a long nor a short name is a positional. This one is not marked
// required, so leaving it out gives an absent dataset_uri in the record. Commands that must be
// told their Dataset, such as drop and export, declare an argument of their own instead.
ArgSpec dataset_uri_positional(std::string_view help = kDatasetUriHelp) {
  return ArgSpec{.id = "dataset_uri", .value_name = "DATASET_URI", .help = help};
}
// Used by list, stats and its reports, query, find and export, which keeps the limit equal across
// them. The default is text that goes through the parser like typed input; it has to agree with
// max_files = 1000000 in the records of those commands.
ArgSpec max_files_arg() {
  return ArgSpec{.id = "max_files", .long_name = "max-files", .value_name = "MAX_FILES",
                 .help = "Maximum number of run data sources to discover", .default_value = "1000000",
                 .parser = cli::value_count};
}
// Goes along with max_files_arg() in the same commands but limits the work of looking, not the
// result: entries that turn out not to be run data count as well. The default text matches
// max_entries = 2000000 in the records.
ArgSpec max_entries_arg() {
  return ArgSpec{.id = "max_entries", .long_name = "max-entries", .value_name = "MAX_ENTRIES",
                 .help = "Maximum number of filesystem entries or objects to inspect", .default_value = "2000000",
                 .parser = cli::value_count};
}
// The id names the unit of the record field, while the option takes a duration with a unit: the
// default "30s" corresponds to timeout_seconds = 30. --timeout-seconds is still accepted as a
// hidden alias. The help is a parameter because each command bounds a different piece of work.
ArgSpec timeout_arg(std::string_view help) {
  return ArgSpec{.id = "timeout_seconds", .long_name = "timeout", .hidden_aliases = {"timeout-seconds"},
                 .value_name = "DURATION", .help = help, .default_value = "30s", .parser = cli::value_duration};
}
// Offers auto, table and json, for commands whose record holds a DisplayFormat. The caller passes
// the help text because it has to say what auto means there.
ArgSpec display_format_arg(std::string_view help) {
  return ArgSpec{.id = "format", .long_name = "format", .value_name = "FORMAT", .help = help,
                 .default_value = "auto", .possible_values = values_of(kDisplayFormatNames)};
}
// Offers auto, table, jsonl and csv, for records that hold a QueryOutputFormat. It uses the same
// id and option name as display_format_arg(), so one command can take only one of the two. Bare
// stats and its reports can differ because they are separate specs.
ArgSpec query_format_arg(std::string_view help) {
  return ArgSpec{.id = "format", .long_name = "format", .value_name = "FORMAT", .help = help,
                 .default_value = "auto", .possible_values = values_of(kQueryOutputFormatNames)};
}
// The default "report" has to match ErrorPolicy::report in ListArgs and StatusArgs. With it, one
// unreadable Source does not end the whole command; strict is the choice that makes it fail.
ArgSpec errors_arg(std::string_view help) {
  return ArgSpec{.id = "errors", .long_name = "errors", .value_name = "ERRORS", .help = help,
                 .default_value = "report", .possible_values = values_of(kErrorPolicyNames)};
}
// The default is a parameter since commands differ: "8MiB" for find and the stats reports, "64MiB"
// for query and export. These equal 8ull << 20 = 8388608 and 64ull << 20 = 67108864 in the
// records.
ArgSpec max_output_bytes_arg(std::string_view default_value, std::string_view help) {
  return ArgSpec{.id = "max_output_bytes", .long_name = "max-output-bytes", .value_name = "MAX_OUTPUT_BYTES",
                 .help = help, .default_value = default_value, .parser = cli::value_byte_size};
}

// Returns the spec without a name or help line, because the entry in build_root() already has
// them; the other functions behind an entry do the same. Bare onboard runs the complete
// walkthrough, and each subcommand runs one section of it.
CommandSpec onboard_command() {
  // Builds one section. with_dataset is false for the sections that do not use a Dataset, so a
  // path typed after "onboard concepts" finds no positional to fill. These are the kinds missing
  // from the comment at OnboardSection::args: concepts, formats, exchange and serve.
  auto section = [](std::string_view name, std::string_view about, bool with_dataset) {
    CommandSpec c{.name = name, .about = about};
    if (with_dataset) {
      c.args.push_back(
          dataset_uri_positional("Explore this Dataset instead of the built-in temporary ATIF example"));
    }
    return c;
  };
  // A Dataset goes either to the full walkthrough, as in "onboard ./data", or to a section, as in
  // "onboard inspect ./data". The flag rules out giving onboard its own Dataset and then a section
  // too.
  CommandSpec c{.args_conflict_with_subcommands = true};
  // --no-pause is global, so it is also understood after the name of a section; the positional is
  // not, and each section that needs one declares it again.
  c.args = {
      ArgSpec{.id = "no_pause", .long_name = "no-pause",
              .help = "Print the complete walkthrough without waiting between steps", .global = true},
      dataset_uri_positional("Explore this Dataset through the complete walkthrough"),
  };
  // Keep the order of OnboardSectionKind, from all at 0 to serve at 8. The alias below depends on
  // these positions as well.
  c.subcommands = {
      section("all", "Run every onboarding section", true),
      section("concepts", "Learn the Dataset, Source, Snapshot, and normalized-table concepts", false),
      section("inspect", "Discover Sources and inspect Dataset health", true),
      section("analyze", "Run overview and tool-usage analyses", true),
      section("query", "Inspect the schema and run focused SQL queries", true),
      section("formats", "Query ATIF, ACTF, and OpenAI Messages together", false),
      section("find", "Locate Steps with Source-local IDs, FTS, or JSONB expressions", true),
      section("exchange", "Configure an isolated Warehouse and perform strict import/export", false),
      section("serve", "Learn how to configure the read-only Web/API server", false),
  };
  // Position 7 is exchange when all counts as 0. A section inserted before it would move the alias
  // to the wrong command without any compile error, so adjust the index along with the list.
  c.subcommands[7].aliases = {"import-export"};
  return c;
}

constexpr std::string_view kDatasetAfterHelp =
    "Examples:\n"
    "  tessaly dataset pin default ./trajectory-data\n"
    "  tessaly dataset pin local ./trajectory-data\n"
    "  tessaly dataset pin prod s3://bucket/evals\n"
    "  tessaly dataset pin secure s3://bucket/evals --ak \"$AWS_ACCESS_KEY_ID\" --sk \"$AWS_SECRET_ACCESS_KEY\"\n"
    "  tessaly dataset pin minio s3://bucket/evals --endpoint http://127.0.0.1:9000 --ak AK --sk SK\n"
    "  tessaly dataset pin regional s3://bucket/evals --region us-west-2\n"
    "  tessaly dataset pin team catalog://127.0.0.1:8081 --ak USER_AK --sk USER_SK\n"
    "  tessaly dataset list\n"
    "  tessaly dataset show prod\n"
    "  tessaly dataset set prod s3://new-bucket/evals\n"
    "  tessaly dataset unpin prod\n"
    "  tessaly stats @prod\n"
    "\n"
    "`default` is a reserved pin name for the Dataset used when a command omits\n"
    "DATASET_URI. It must be a local directory.\n"
    "\n"
    "S3 credentials are stored separately from the URI and are never printed by\n"
    "`dataset list` or `dataset show`. Use the standard AWS credential environment\n"
    "variables when possible; `--ak` and `--sk` are intended for a configured pin.\n"
    "S3-compatible endpoints can be stored separately with `--endpoint URL` and are\n"
    "applied as AWS_ENDPOINT_URL_S3 when the pin is used.\n"
    "HTTP endpoints automatically enable AWS_ALLOW_HTTP for local S3-compatible\n"
    "services such as MinIO.\n"
    "An optional `--region REGION` is stored per pin; when omitted for an\n"
    "`s3://` pin, Tessaly applies `AWS_REGION` / `AWS_DEFAULT_REGION` as\n"
    "`us-west-2` before opening the store, because the object-store layer needs a region.\n"
    "Endpoint, region, and credentials are applied before the asynchronous runtime\n"
    "starts, so local MinIO-style endpoints work without exporting AWS_* variables.\n"
    "\n"
    "A `catalog://127.0.0.1:PORT` pin is a Directory locator: `@team/prod` fetches a\n"
    "ticket and opens the ticket path. User `--ak/--sk` are required;\n"
    "`--endpoint` and `--region` are not accepted. Backend object-store keys stay on\n"
    "the Directory server and are not written to config.toml.\n"
    "\n"
    "The built-in pins `@codex`, `@claude`, and `@claude-code` are always listed\n"
    "and resolve to the corresponding local Agent session roots.";

// Builds both "pin" and "set". They take exactly the same arguments, as DatasetPin and DatasetSet
// share DatasetPinArgs; is_set only swaps the help texts from storing a value to replacing one.
CommandSpec dataset_pin_command(std::string_view name, std::string_view about, bool is_set) {
  CommandSpec c{.name = name, .about = about};
  c.args = {
      ArgSpec{.id = "name", .value_name = "NAME", .required = true},
      ArgSpec{.id = "dataset", .value_name = "DATASET", .required = true},
      ArgSpec{.id = "endpoint", .long_name = "endpoint", .value_name = "URL",
              .help = is_set ? "Replace the S3-compatible service endpoint stored for this pin"
                             : "S3-compatible service endpoint, stored separately from the Dataset URI"},
      ArgSpec{.id = "region", .long_name = "region", .value_name = "REGION",
              .help = is_set ? "Replace the S3 region stored for this pin"
                             : "S3 region. If omitted for s3:// pins, defaults to us-west-2"},
      ArgSpec{.id = "access_key", .long_name = "ak", .hidden_aliases = {"access-key"}, .value_name = "ACCESS_KEY",
              .help = is_set ? "Replace the S3 access key ID stored for this pin"
                             : "S3 access key ID. Must be provided together with --sk",
              .requires_ids = {"secret_key"}},
      ArgSpec{.id = "secret_key", .long_name = "sk", .hidden_aliases = {"secret-key"}, .value_name = "SECRET_KEY",
              .help = is_set ? "Replace the S3 secret access key stored for this pin"
                             : "S3 secret access key. Must be provided together with --ak",
              .requires_ids = {"access_key"}},
  };
  return c;
}

CommandSpec dataset_command() {
  // subcommand_required is not set here, unlike in dev and in serve catalog. That fits
  // DatasetArgs::command, which is optional and stays empty for a bare "tessaly dataset".
  CommandSpec c{.after_help = kDatasetAfterHelp};
  CommandSpec unpin{.name = "unpin", .about = "Remove a pinned name without deleting Dataset data"};
  // Unlike a DATASET_URI positional, the name is required: there is no fallback to the pin called
  // default, so nothing is unpinned by leaving a word out.
  unpin.args = {ArgSpec{.id = "name", .value_name = "NAME", .required = true}};
  // The alias ls holds inside dataset only. "tessaly dataset ls" lists pins, while "tessaly ls" is
  // the alias of the top-level list command, which lists run data sources.
  CommandSpec list{.name = "list", .aliases = {"ls"}, .about = "List pinned Dataset names"};
  // Written out instead of calling display_format_arg() because it carries no help text; the
  // allowed values and the default are the same.
  list.args = {ArgSpec{.id = "format", .long_name = "format", .value_name = "FORMAT", .default_value = "auto",
                       .possible_values = values_of(kDisplayFormatNames)}};
  CommandSpec show{.name = "show", .about = "Print a pin target URI"};
  show.args = {ArgSpec{.id = "name", .value_name = "NAME", .required = true}};
  CommandSpec rename{.name = "rename", .about = "Rename an existing pin"};
  // The ids are old and new, while the record fields are old_name and new_name. Positional order
  // decides which is which: in "rename prod live", prod is the existing pin.
  rename.args = {ArgSpec{.id = "old", .value_name = "OLD", .required = true},
                 ArgSpec{.id = "new", .value_name = "NEW", .required = true}};
  // Keeps the order of the alternatives in DatasetCommand: pin, unpin, list, show, set, rename.
  // std::move avoids one copy into the braced list; the assignment then copies from it, since the
  // elements of an initializer list are const.
  c.subcommands = {dataset_pin_command("pin", "Pin a Dataset root under a local name (`@NAME`)", false),
                   std::move(unpin),
                   std::move(list),
                   std::move(show),
                   dataset_pin_command("set", "Change an existing pin target", true),
                   std::move(rename)};
  return c;
}

// Options of the list command, which land in ListArgs.
CommandSpec list_command() {
  CommandSpec c;
  // --physical and --sources carry no conflict, so both may be true in one record. The shared
  // helpers supply the Dataset, the format, the error policy and the two discovery limits, with
  // defaults equal to those in ListArgs.
  c.args = {
      dataset_uri_positional(),
      ArgSpec{.id = "physical", .long_name = "physical",
              .help = "Include storage size, modification time, and version columns"},
      ArgSpec{.id = "sources", .long_name = "sources",
              .help = "Print Snapshot query sources (`open`) instead of one directory level"},
      display_format_arg("Output format. Auto uses a table on a terminal and JSON when piped"),
      errors_arg("Continue when an individual Source cannot be frozen"),
      max_files_arg(),
      max_entries_arg(),
  };
  return c;
}

// Builds one statistical report. The four reports take the same options and fill the same
// AnalysisOptions, so they differ only in name, aliases and help line. Unlike bare stats they
// return rows, which is why they have a row limit, an output size limit and the jsonl and csv
// formats.
CommandSpec stats_report(std::string_view name, std::vector<std::string_view> aliases, std::string_view about) {
  CommandSpec c{.name = name, .aliases = std::move(aliases), .about = about};
  // The defaults "100", "8MiB" and "30s" must agree with limit, max_output_bytes and
  // timeout_seconds in AnalysisOptions. There is no --errors here; only bare stats offers that
  // choice.
  c.args = {
      dataset_uri_positional(),
      query_format_arg("Output format. Auto uses a table on a terminal and JSONL when piped"),
      ArgSpec{.id = "limit", .long_name = "limit", .value_name = "LIMIT",
              .help = "Maximum number of grouped rows returned", .default_value = "100", .parser = cli::value_u64},
      max_output_bytes_arg("8MiB", "Reject encoded results larger than this many bytes"),
      timeout_arg("Maximum time for analysis execution and result encoding"),
      max_files_arg(),
      max_entries_arg(),
  };
  return c;
}

// Two commands in one: bare stats gives health counts and fills StatsArgs::status, while a
// subcommand runs a report with its own AnalysisOptions.
CommandSpec stats_command() {
  // Both levels accept a Dataset and a --format, with different sets of values. The conflict flag
  // keeps options of the bare command from being combined with a report: write "stats agents
  // --format csv", not "stats --format json agents".
  CommandSpec c{.long_about = "Dataset health counts and built-in statistical reports.\n\n"
                              "Bare `stats` reports Dataset health and aggregate counts. Subcommands such as "
                              "`overview`, `agents`, `models`, and `tools` run the former analysis reports.",
                .args_conflict_with_subcommands = true};
  // These belong to the bare command only. None is global, so a report does not inherit them and
  // declares its own Dataset and limits in stats_report().
  c.args = {
      dataset_uri_positional(),
      display_format_arg("Output format. Auto uses a table on a terminal and JSON when piped"),
      errors_arg("Fail on a bad Source, or report partial counts and continue"),
      max_files_arg(),
      max_entries_arg(),
      timeout_arg("Maximum time for run count queries"),
  };
  // Same order as StatsReport. The aliases are extra spellings of the same report: summary for
  // overview, and tool-calls or toolcalls for tools.
  c.subcommands = {
      stats_report("overview", {"summary"}, "Summarize Sources, trajectories, Steps, Agents, Models, and tools"),
      stats_report("agents", {}, "Aggregate run activity by Agent identity and version"),
      stats_report("models", {}, "Aggregate declared and observed Model usage"),
      stats_report("tools", {"tool-calls", "toolcalls"}, "Aggregate tool usage and duration coverage"),
  };
  return c;
}

// Options of the query command. The statement can arrive in three ways, and QueryArgs keeps them
// in three fields: sql for the hidden positional, sql_option for --sql, and file for --file.
CommandSpec query_command() {
  CommandSpec c;
  // Order matters for the positionals: the Dataset comes first and the hidden SQL second, so in
  // "query ./data 'SELECT 1'" the statement fills sql. --sql and --file list each other and sql as
  // conflicts, which leaves at most one statement source; no rule demands one. The mounts have the
  // id datasets, the option name --mount and the hidden alias --dataset. -o is the output path
  // here, but the output format in import and export.
  c.args = {
      ArgSpec{.id = "dataset_uri", .value_name = "DATASET",
              .help = "Dataset to query. Uses the default Dataset when omitted"},
      ArgSpec{.id = "sql", .value_name = "SQL", .help = "Compatibility positional SQL statement", .hidden = true},
      ArgSpec{.id = "datasets", .long_name = "mount", .hidden_aliases = {"dataset"}, .value_name = "NAME=DATASET",
              .help = "Mount a named Dataset as NAME=DATASET. Repeat for cross-Dataset SQL", .repeatable = true},
      ArgSpec{.id = "sql_option", .long_name = "sql", .value_name = "SQL", .help = "One read-only SQL statement",
              .conflicts_ids = {"sql", "file"}},
      ArgSpec{.id = "file", .long_name = "file", .value_name = "FILE_OR_STDIN",
              .help = "Read one SQL statement from FILE, or from stdin with -", .conflicts_ids = {"sql", "sql_option"}},
      query_format_arg("Output format. Auto uses a table on a terminal and JSONL when piped"),
      ArgSpec{.id = "output", .long_name = "output", .short_name = 'o', .value_name = "PATH_OR_STDOUT",
              .help = "Write results to a new file instead of stdout. Use - for stdout", .default_value = "-"},
      ArgSpec{.id = "overwrite", .long_name = "overwrite", .help = "Replace an existing query output file atomically"},
      ArgSpec{.id = "max_output_rows", .long_name = "max-output-rows", .value_name = "MAX_OUTPUT_ROWS",
              .help = "Reject results containing more rows than this limit", .default_value = "100000",
              .parser = cli::value_u64},
      max_output_bytes_arg("64MiB", "Reject intermediate or final encoded results larger than this many bytes"),
      timeout_arg("Maximum time for SQL execution and result encoding"),
      max_files_arg(),
      max_entries_arg(),
  };
  return c;
}

// Closing help text of the agent command. It describes what happens at launch, including that
// --no-overview has no effect and that a terminal is needed, so it must be kept in step with the
// launching code. The 16 KiB limit on a question is stated at the --ask option instead.
constexpr std::string_view kAgentAfterHelp =
    "Examples:\n"
    "  tessaly agent codex ./dataset\n"
    "  tessaly agent claude @prod --ask \"Which tools fail most often?\"\n"
    "  tessaly agent codex ./dataset --ask-file question.txt --no-overview\n"
    "  tessaly agent codex ./dataset --dry-run\n"
    "\n"
    "By default the Agent starts without querying the Dataset and waits for your question.\n"
    "--ask gives a question at launch; only the bounded queries that question needs are run.\n"
    "--no-overview is kept for compatibility and has no effect: generic startup queries are no longer run.\n"
    "--dry-run does not check that the Agent is installed or signed in, and works without a terminal.\n"
    "Launching the Agent requires a terminal on stdin and stdout.\n"
    "Tessaly does not change the Agent's existing filesystem, network, or tool permissions; the injected\n"
    "read-only workflow is guidance, not a sandbox.";

// Options of the agent command, which land in AgentArgs. The target is a required positional
// limited to codex and claude, so the default in the record is not what decides which Agent
// starts.
CommandSpec agent_command() {
  CommandSpec c{.after_help = kAgentAfterHelp};
  // The positional has the id dataset, and the older --dataset option has the id legacy_dataset.
  // Conflicts are declared by id, so the entry "dataset" in conflicts_ids means the positional,
  // not the option of that spelling. --ask and --ask-file exclude each other; only --ask runs
  // value_question, because --ask-file supplies a path or "-" and the question itself is read
  // later.
  c.args = {
      ArgSpec{.id = "target", .value_name = "AGENT", .help = "Interactive coding Agent to launch",
              .possible_values = values_of(kAgentTargetNames), .required = true},
      ArgSpec{.id = "dataset", .value_name = "DATASET", .help = kDatasetUriHelp},
      ArgSpec{.id = "legacy_dataset", .long_name = "dataset", .value_name = "DATASET",
              .help = "Compatibility option for the previous Agent syntax", .conflicts_ids = {"dataset"}},
      ArgSpec{.id = "ask", .long_name = "ask", .value_name = "QUESTION",
              .help = "Initial question (max 16 KiB); only its required bounded queries run",
              .parser = cli::value_question, .conflicts_ids = {"ask_file"}, .heading = "Agent options"},
      ArgSpec{.id = "ask_file", .long_name = "ask-file", .value_name = "FILE_OR_STDIN",
              .help = "Read the initial question from FILE, or from stdin with -", .conflicts_ids = {"ask"},
              .heading = "Agent options"},
      ArgSpec{.id = "no_overview", .long_name = "no-overview",
              .help = "Compatibility flag; startup queries are deferred regardless", .heading = "Agent options"},
      ArgSpec{.id = "dry_run", .long_name = "dry-run",
              .help = "Print a JSON plan with question text redacted; do not stage or launch",
              .heading = "Agent options"},
  };
  return c;
}

// Options of the find command. A lookup can go by one identifier, by --match expressions, or by
// both, and --source narrows it to a single Source.
CommandSpec find_command() {
  CommandSpec c;
  // --step-id requires --session-id, since a Step is looked up inside a Session; its parser takes
  // a signed number to suit the int64 field. --match may be repeated, and the expressions stay in
  // FindArgs::matches in the order typed. --max-results marks the result as truncated when it is
  // reached, whereas --max-output-bytes rejects the result.
  c.args = {
      dataset_uri_positional(),
      ArgSpec{.id = "source", .long_name = "source", .value_name = "SOURCE",
              .help = "Narrow the lookup to one Dataset-relative Source path"},
      ArgSpec{.id = "run_id", .long_name = "run-id", .value_name = "RUN_ID",
              .help = "Find candidates by source-local Run ID"},
      ArgSpec{.id = "document_id", .long_name = "document-id", .value_name = "DOCUMENT_ID",
              .help = "Find one run record by its stable source-local document ID"},
      ArgSpec{.id = "session_id", .long_name = "session-id", .value_name = "SESSION_ID",
              .help = "Find Run or Step candidates by source-local Session ID"},
      ArgSpec{.id = "step_id", .long_name = "step-id", .value_name = "STEP_ID",
              .help = "Find one Step within the selected Session", .parser = cli::value_i64,
              .requires_ids = {"session_id"}},
      ArgSpec{.id = "matches", .long_name = "match", .value_name = "EXPRESSION",
              .help = "Search with a unified expression. Plain terms are content FTS queries; use #field(term), "
                      "boolean AND/OR/NOT, or $.path=value for JSONB",
              .repeatable = true},
      display_format_arg("Output format. Auto uses a table on a terminal and JSON when piped"),
      ArgSpec{.id = "max_results", .long_name = "max-results", .value_name = "MAX_RESULTS",
              .help = "Maximum number of matches returned before marking the result truncated",
              .default_value = "100", .parser = cli::value_count},
      max_output_bytes_arg("8MiB", "Reject intermediate or final encoded results larger than this many bytes"),
      timeout_arg("Maximum time for the lookup query"),
      max_files_arg(),
      max_entries_arg(),
  };
  // Allows at most one of the three identifiers, so "--run-id a --session-id b" is refused. The
  // group is not marked required, which leaves room for a search with --match alone. step_id is
  // not a member, as it has to appear next to session_id.
  c.groups = {GroupSpec{.id = "identity", .members = {"document_id", "run_id", "session_id"}, .multiple = false}};
  return c;
}

// Options of the import command. The ids do not follow the option names: --to fills output,
// --input-format fills format, and --output-format fills output_format. In export, --output-format
// fills format instead, so check the id and not the spelling when tracing a value.
CommandSpec import_command() {
  // The limits on compact JSONL given in this text, such as no stdin and no append, are not
  // expressed as conflicts between the options below.
  CommandSpec c{.long_about = "Create, append to, or replace a Dataset from run data or compact JSONL.\n\n"
                              "Compact JSONL stores each JSON object as one record without trajectory semantics. "
                              "Select it with either --input-format compact-jsonl or --output-format compact-jsonl; "
                              "it accepts local JSON/JSONL input and supports create or replace, not stdin or append."};
  // Repeats the strings of kImportLayoutNames so that each value can have its own help. Spelling
  // and order must stay equal to that array, because values_of() is not used here and nothing
  // compares the two lists.
  std::vector<PossibleValue> layouts = {
      {"preserve", "Preserve each source document byte-for-byte"},
      {"storyline", "Decode all input Sources into one squashed Storyline Lance Store at the Dataset root"},
      {"compact-jsonl", "Store JSONL rows in one columnar compact JSONL Lance Dataset"},
  };
  // The same arrangement for OnDuplicate: suffix, then skip, as in kOnDuplicateNames.
  std::vector<PossibleValue> duplicates = {
      {"suffix", "Add #N to a colliding document ID"},
      {"skip", "Skip a trajectory whose document ID already exists"},
  };
  // Layout, duplicate handling and batch size have no default here, so their fields stay absent
  // and later code can tell "not given" from a chosen value. --input-format does default to
  // "auto". --replace and --append each list the other as a conflict. --wal-dir accepts bytes that
  // are not valid UTF-8, since a file system path need not be valid text. "256MiB" equals 256ull
  // << 20 = 268435456 in ImportArgs.
  c.args = {
      ArgSpec{.id = "from", .long_name = "from", .short_name = 'f', .value_name = "PATH_OR_STDIN",
              .help = "Input run data file or directory, or - for stdin", .required = true},
      ArgSpec{.id = "output", .long_name = "to", .short_name = 't', .hidden_aliases = {"output"},
              .value_name = "DATASET", .help = "Destination Dataset directory or object-store URI"},
      ArgSpec{.id = "format", .long_name = "input-format", .short_name = 'i', .hidden_aliases = {"format"},
              .value_name = "FORMAT",
              .help = "Input exchange format. Auto detects run data; compact-jsonl is explicit. Compact JSONL "
                      "recursively reads local .json, .jsonl, or .ndjson files",
              .default_value = "auto", .possible_values = values_of(kImportFormatNames)},
      ArgSpec{.id = "suggested_format", .long_name = "suggested-format", .value_name = "FORMAT",
              .help = "When --format auto cannot decide, try this format if the file is weakly compatible. Does "
                      "not force decode; use --format to hard-pin. Only valid with --format auto",
              .possible_values = values_of(kImportFormatNames)},
      ArgSpec{.id = "output_format", .long_name = "output-format", .short_name = 'o', .value_name = "OUTPUT_FORMAT",
              .help = "Dataset layout: preserve, normalized Storyline (combine all inputs into one Storyline Lance "
                      "Store at the Dataset root), or record-level compact JSONL",
              .possible_values = layouts},
      ArgSpec{.id = "replace", .long_name = "replace",
              .help = "Replace an existing destination Dataset (after confirmation unless --yes)",
              .conflicts_ids = {"append"}},
      ArgSpec{.id = "append", .long_name = "append", .help = "Append trajectories into an existing Storyline Dataset",
              .conflicts_ids = {"replace"}},
      ArgSpec{.id = "on_duplicate", .long_name = "on-duplicate", .value_name = "suffix|skip",
              .help = "How append handles an existing document ID", .possible_values = duplicates},
      ArgSpec{.id = "yes", .long_name = "yes", .short_name = 'y',
              .help = "Skip the destructive confirmation required by --replace"},
      ArgSpec{.id = "stream", .long_name = "stream", .help = "Compatibility no-op; stdin is selected by --from -",
              .hidden = true},
      ArgSpec{.id = "max_input_bytes", .long_name = "max-input-bytes", .value_name = "MAX_INPUT_BYTES",
              .help = "Maximum bytes accepted from each Source, or from stdin in total", .default_value = "256MiB",
              .parser = cli::value_byte_size},
      ArgSpec{.id = "commit_every", .long_name = "commit-every", .value_name = "N",
              .help = "Fixed Storyline commit batch size. When omitted, batch size grows 64 → 128 → … → 4096 (then "
                      "stays at 4096) so early progress stays fine while later commits amortize CURRENT / Lance "
                      "overhead",
              .parser = cli::value_count},
      ArgSpec{.id = "resume", .long_name = "resume",
              .help = "Resume a previous import using the local checkpoint WAL for the same --from/--to "
                      "fingerprint. Skips sources already recorded as done or failed"},
      ArgSpec{.id = "wal_dir", .long_name = "wal-dir", .value_name = "DIR",
              .help = "Root directory for import checkpoint WALs (default: ./.tessaly-import-wal)",
              .allow_invalid_utf8 = true},
      ArgSpec{.id = "reset", .long_name = "reset",
              .help = "Delete the WAL for this --from/--to job before starting (implies a fresh checkpoint)"},
      ArgSpec{.id = "columns", .long_name = "column", .value_name = "NAME=JSON_PATH",
              .help = "Compact JSONL mapping. id/timestamp override $.id/$.timestamp; missing or invalid id values "
                      "use source_filename#line_number; other names add JSONB columns. Example: --column "
                      "id=$.event.id --column model=$.payload.model",
              .repeatable = true},
  };
  return c;
}

// Options of the drop command. The record has no optional Dataset to fall back on, unlike ListArgs
// or QueryArgs.
CommandSpec drop_command() {
  CommandSpec c;
  // The Dataset is required and is not built with dataset_uri_positional(), so a bare "tessaly
  // drop" is an error and cannot reach the default Dataset. --yes only skips the prompt; without
  // it the flag in DropArgs is false.
  c.args = {
      ArgSpec{.id = "dataset_uri", .value_name = "DATASET",
              .help = "Dataset path, URI, or dataset pin to permanently delete", .required = true},
      ArgSpec{.id = "yes", .long_name = "yes", .short_name = 'y', .help = "Skip the destructive confirmation prompt"},
  };
  return c;
}

// Options of the export command. It mirrors import: --from is a Dataset here and --to is a file,
// object or stdout.
CommandSpec export_command() {
  CommandSpec c;
  // Source, destination and format are all required, so nothing is exported to or from a guessed
  // place. The format list has no auto, because there is nothing to detect on output. The
  // identifier options are not grouped as in find, so --run-id and --session-id may be given
  // together. The defaults "10000", "64MiB" and "30s" match max_trajectories, max_output_bytes and
  // timeout_seconds in ExportArgs.
  c.args = {
      ArgSpec{.id = "from", .long_name = "from", .short_name = 'f', .value_name = "DATASET",
              .help = "Dataset to export. This argument is always explicit", .required = true},
      ArgSpec{.id = "output", .long_name = "to", .short_name = 't', .hidden_aliases = {"output"},
              .value_name = "PATH_URI_OR_STDOUT", .help = "New local file, object-store URI, or - for stdout",
              .required = true},
      ArgSpec{.id = "format", .long_name = "output-format", .short_name = 'o', .hidden_aliases = {"format"},
              .value_name = "FORMAT", .help = "Output exchange format",
              .possible_values = values_of(kExportFormatNames), .required = true},
      ArgSpec{.id = "source", .long_name = "source", .value_name = "SOURCE",
              .help = "Narrow export to one Dataset-relative Source"},
      ArgSpec{.id = "run_id", .long_name = "run-id", .value_name = "RUN_ID",
              .help = "Export Trajectories with this Source-local Run ID"},
      ArgSpec{.id = "document_id", .long_name = "document-id", .value_name = "DOCUMENT_ID",
              .help = "Export one Source-local document ID"},
      ArgSpec{.id = "session_id", .long_name = "session-id", .value_name = "SESSION_ID",
              .help = "Export one Source-local Session ID"},
      ArgSpec{.id = "where", .long_name = "where", .value_name = "EXPRESSION",
              .help = "Additional SQL expression evaluated only against the trajectories view"},
      ArgSpec{.id = "strict", .long_name = "strict",
              .help = "Refuse any export that cannot preserve the original exchange document"},
      ArgSpec{.id = "overwrite", .long_name = "overwrite", .help = "Replace an existing output file or object"},
      ArgSpec{.id = "stream", .long_name = "stream",
              .help = "Write the finite export document to stdout; requires --output -", .hidden = true},
      ArgSpec{.id = "max_trajectories", .long_name = "max-trajectories", .value_name = "MAX_TRAJECTORIES",
              .help = "Maximum number of complete Trajectories to export", .default_value = "10000",
              .parser = cli::value_u64},
      max_output_bytes_arg("64MiB", "Reject encoded output larger than this many bytes"),
      timeout_arg("Maximum time for address selection and run loading"),
      max_files_arg(),
      max_entries_arg(),
  };
  return c;
}

// Options of the sync command, which repeats an import of the same source at an interval until it
// is stopped, or runs a single batch with --once.
CommandSpec sync_command() {
  CommandSpec c{.long_about = "Mirror a changing directory into optional Compact and/or Storyline snapshots.\n\n"
                              "`--mirror` replaces a Compact JSONL Lance Dataset; `--to` replaces a Storyline Lance "
                              "Dataset. Provide either or both."};
  // Neither target is required by the spec and no group joins them, so a SyncArgs with both absent
  // can come out of parsing; the rule "either or both" exists only in the help text. --column
  // serves --mirror, while --input-format and --suggested-format serve --to. --interval defaults
  // to "1s", which equals interval_seconds = 1. --from has no short form here, unlike in import
  // and export.
  c.args = {
      ArgSpec{.id = "from", .long_name = "from", .value_name = "DATASET",
              .help = "Source Dataset path, URI, or pin (for example @origin/evals)", .required = true},
      ArgSpec{.id = "mirror", .long_name = "mirror", .value_name = "DATASET",
              .help = "Compact JSONL Lance Dataset receiving each snapshot (record-level ingest)"},
      ArgSpec{.id = "to", .long_name = "to", .value_name = "DATASET",
              .help = "Storyline Lance Dataset receiving each converted snapshot"},
      ArgSpec{.id = "input_format", .long_name = "input-format", .value_name = "INPUT_FORMAT",
              .help = "Input format for --to trajectory conversion. Auto detects run data. Compact-jsonl sources are "
                      "only valid with --mirror (not --to)",
              .default_value = "auto", .possible_values = values_of(kImportFormatNames)},
      ArgSpec{.id = "suggested_format", .long_name = "suggested-format", .value_name = "FORMAT",
              .help = "When --input-format auto cannot decide for --to, try this format if weakly compatible",
              .possible_values = values_of(kImportFormatNames)},
      ArgSpec{.id = "columns", .long_name = "column", .value_name = "NAME=JSON_PATH",
              .help = "Compact JSONL column mapping for --mirror. Same rules as import --column", .repeatable = true},
      ArgSpec{.id = "interval_seconds", .long_name = "interval", .value_name = "DURATION",
              .help = "Polling and update interval. Supports ms, s, and h", .default_value = "1s",
              .parser = cli::value_duration},
      ArgSpec{.id = "once", .long_name = "once", .help = "Run one initial batch and exit instead of staying resident"},
  };
  return c;
}

std::vector<ArgSpec> echo_args() {
  return {
      ArgSpec{.id = "listen", .long_name = "listen", .value_name = "LISTEN",
              .help = "Loopback address for the Echo server", .default_value = "127.0.0.1:19080",
              .parser = cli::value_socket_address},
      ArgSpec{.id = "encoding", .long_name = "encoding", .value_name = "ENCODING",
              .help = "Encode echoed text directly or as Base64", .default_value = "plain",
              .possible_values = values_of(kEchoEncodingNames)},
  };
}

// Builds one command that works on a catalog file. Every such command needs --catalog-config and
// takes --format, so only the arguments in between are passed in; "list" passes none.
CommandSpec catalog_leaf(std::string_view name, std::string_view about, std::vector<ArgSpec> middle) {
  CommandSpec c{.name = name, .about = about};
  // Required on each command instead of being global on catalog, which means it is written after
  // the command name: "serve catalog issue NAME --catalog-config FILE". The path may hold bytes
  // that are not valid UTF-8.
  c.args.push_back(ArgSpec{.id = "catalog_config", .long_name = "catalog-config", .value_name = "FILE",
                           .help = "Directory ACL file to read and rewrite", .required = true,
                           .allow_invalid_utf8 = true});
  // middle was passed by value, so its elements belong to this call and can be moved out.
  for (ArgSpec& a : middle) c.args.push_back(std::move(a));
  c.args.push_back(ArgSpec{.id = "format", .long_name = "format", .value_name = "FORMAT", .default_value = "auto",
                           .possible_values = values_of(kDisplayFormatNames)});
  return c;
}

// The part of serve that edits the catalog file without starting a server. It has two levels: user
// commands directly under catalog, and dataset commands under "catalog dataset". The results are
// held in CatalogManageCommand and CatalogDatasetCommand.
CommandSpec serve_catalog_command() {
  // A lambda rather than a shared object, so each command that lists it gets a fresh ArgSpec.
  auto name_arg = [] { return ArgSpec{.id = "name", .value_name = "NAME", .required = true}; };
  // Repeatable and required together mean one or more values. It has to follow the name: in "grant
  // alice a b", alice is the user and a and b are the library names.
  auto datasets_arg = [] {
    return ArgSpec{.id = "datasets", .value_name = "DATASET", .repeatable = true, .required = true};
  };
  // Requires a subcommand because CatalogDatasetManageArgs::command is a plain variant, with no
  // way to say that nothing was chosen.
  CommandSpec dataset{.name = "dataset", .about = "Add, remove, or list datasets (libraries) in the catalog file",
                      .subcommand_required = true};
  // Same order as CatalogDatasetCommand: add, remove, list. In "add" the name is positional but
  // the URI is the option --uri. The keys are spelled --access-key and --secret-key here, without
  // the --ak and --sk of dataset pin, and they do not require each other.
  dataset.subcommands = {
      catalog_leaf("add", "Register a dataset URI in the catalog file",
                   {
                       ArgSpec{.id = "name", .value_name = "NAME",
                               .help = "Library / mount name (becomes the Warehouse dataset name)", .required = true},
                       ArgSpec{.id = "uri", .long_name = "uri", .value_name = "URI",
                               .help = "Dataset URI (local path or s3://bucket/prefix)", .required = true},
                       ArgSpec{.id = "endpoint", .long_name = "endpoint", .value_name = "URL",
                               .help = "S3-compatible endpoint for this library (required consistency across s3:// "
                                       "entries)"},
                       ArgSpec{.id = "region", .long_name = "region", .value_name = "REGION",
                               .help = "S3 region for this library (required for s3:// when not relying on process "
                                       "env)"},
                       ArgSpec{.id = "access_key", .long_name = "access-key", .value_name = "KEY",
                               .help = "Backend object-store access key (not a Directory user key)"},
                       ArgSpec{.id = "secret_key", .long_name = "secret-key", .value_name = "KEY",
                               .help = "Backend object-store secret key (not a Directory user key)"},
                   }),
      catalog_leaf("remove", "Remove dataset entries that are not referenced by grants",
                   {ArgSpec{.id = "names", .value_name = "NAME", .repeatable = true, .required = true}}),
      catalog_leaf("list", "List datasets without printing backend secrets", {}),
  };
  // A subcommand is required here for the same reason: CatalogManageArgs::command always holds one
  // alternative.
  CommandSpec c{.name = "catalog", .about = "Manage Directory ACL (users, grants, datasets) without starting HTTP",
                .subcommand_required = true};
  // Same order as CatalogManageCommand: issue, grant, revoke, dataset. grant and revoke take equal
  // arguments, which is why CatalogRevokeArgs can simply derive from CatalogGrantArgs.
  c.subcommands = {
      catalog_leaf("issue", "Create a user with empty grants and print the secret once", {name_arg()}),
      catalog_leaf("grant", "Add library names to a user's grants", {name_arg(), datasets_arg()}),
      catalog_leaf("revoke", "Remove library names from a user's grants", {name_arg(), datasets_arg()}),
      std::move(dataset),
  };
  return c;
}

// Options of the serve command, the largest set in the tree. It either starts services over
// mounted Datasets or, through the catalog subcommand, edits a catalog file. The rules between the
// options are partly on the single arguments, through conflicts and requirements, and partly in
// the groups further down.
CommandSpec serve_command() {
  // The usage line is written by hand so that it shows both forms. subcommand_negates_reqs lifts
  // the required dataset_source group once a subcommand is given; without it, "serve catalog issue
  // NAME" would be refused for lack of a Dataset. The conflict flag keeps serve options from being
  // mixed with catalog.
  CommandSpec c{.usage_override = "tessaly serve [OPTIONS] <[NAME=]DATASET>...\n       tessaly serve catalog <COMMAND>",
                .args_conflict_with_subcommands = true,
                .subcommand_negates_reqs = true};
  // Spelled out so that single-writer can have a help text. Strings and order must match
  // kGatewayManifestModeNames.
  std::vector<PossibleValue> manifest_modes = {
      {"conditional", {}},
      {"single-writer", "One Gateway process owns the Dataset; conditional object replacement is unavailable"},
  };
  // Requirements may name an argument or a group. --control needs storage_source, which either
  // kind of mount satisfies. --gateway and --gateway-config need gateway_dataset, and
  // gateway_dataset needs gateway_mode, so a Gateway and its Dataset come as a pair.
  // --gateway-state, --gateway-stream-markdown and --gateway-debug work only with
  // --gateway-config, while --gateway-split-idle belongs to --gateway. --open needs an explicit
  // --listen. --catalog-config conflicts with the static configuration file and with both kinds of
  // mount.
  c.args = {
      ArgSpec{.id = "config", .long_name = "warehouse-config", .value_name = "FILE",
              .help = "Compatibility: static Warehouse configuration file", .hidden = true,
              .allow_invalid_utf8 = true, .conflicts_ids = {"storage", "positional_storage"}},
      ArgSpec{.id = "storage", .long_name = "storage", .value_name = "URI",
              .help = "Compatibility: repeatable Dataset mount", .repeatable = true, .hidden = true,
              .conflicts_ids = {"config"}},
      ArgSpec{.id = "positional_storage", .value_name = "[NAME=]DATASET",
              .help = "Dataset to serve; NAME=DATASET sets the mount name", .repeatable = true,
              .conflicts_ids = {"config"}},
      ArgSpec{.id = "listen", .long_name = "listen", .value_name = "LISTEN",
              .help = "Loopback address for the read-only API and Web UI. Defaults to 127.0.0.1:0 when no other "
                      "service is selected",
              .parser = cli::value_socket_address},
      ArgSpec{.id = "control", .long_name = "control", .value_name = "CONTROL",
              .help = "Loopback address for the authenticated Control protocol", .parser = cli::value_socket_address,
              .requires_ids = {"storage_source"}, .conflicts_ids = {"config"}},
      ArgSpec{.id = "open", .long_name = "open",
              .help = "Open the Web UI in the system browser after the listener is ready",
              .requires_ids = {"listen"}},
      ArgSpec{.id = "home_links", .long_name = "home-link", .value_name = "TEXT=PATH",
              .help = "Extra homepage nav capsule as TEXT=PATH. PATH is a same-origin relative path",
              .parser = cli::value_home_link, .repeatable = true},
      ArgSpec{.id = "gateway", .long_name = "gateway", .value_name = "ADDRESS",
              .help = "Start the config-free canonical event ingest Gateway. `auto` selects loopback and an "
                      "ephemeral port",
              .parser = cli::value_gateway_address, .requires_ids = {"gateway_dataset"}},
      ArgSpec{.id = "gateway_config", .long_name = "gateway-config", .value_name = "FILE",
              .help = "Compatibility: start the forwarding LLM Gateway from a TOML file", .allow_invalid_utf8 = true,
              .requires_ids = {"gateway_dataset"}},
      ArgSpec{.id = "gateway_dataset", .long_name = "gateway-dataset", .value_name = "DATASET",
              .help = "Dataset path or object-store URI that receives Gateway events",
              .requires_ids = {"gateway_mode"}},
      ArgSpec{.id = "gateway_split", .long_name = "gateway-split", .value_name = "TEMPLATE",
              .help = "Relative physical partition template using {user}, {date}, and {hour}",
              .requires_ids = {"gateway_mode"}},
      ArgSpec{.id = "gateway_split_idle_seconds", .long_name = "gateway-split-idle", .value_name = "DURATION",
              .help = "Wait for this long without new Gateway events before refreshing an existing Storyline "
                      "projection. New sources are projected immediately",
              .default_value = "30m", .parser = cli::value_duration, .requires_ids = {"gateway"}},
      ArgSpec{.id = "gateway_state", .long_name = "gateway-state", .value_name = "DIRECTORY",
              .help = "Local Gateway state directory; required for an object-store Dataset",
              .allow_invalid_utf8 = true, .requires_ids = {"gateway_config"}},
      ArgSpec{.id = "gateway_object_store_manifest_mode", .long_name = "gateway-object-store-manifest-mode",
              .value_name = "MODE", .help = "Object-store manifest publication contract used by Gateway capture",
              .default_value = "conditional", .possible_values = manifest_modes, .hidden = true,
              .requires_ids = {"gateway_mode"}},
      ArgSpec{.id = "gateway_stream_markdown", .long_name = "gateway-stream-markdown",
              .help = "Also maintain Gateway's live AgenticMD projection", .requires_ids = {"gateway_config"}},
      ArgSpec{.id = "debug", .long_name = "gateway-debug", .hidden_aliases = {"debug"},
              .help = "Print Gateway diagnostics, including size-limited request/response bodies, to stderr",
              .requires_ids = {"gateway_config"}},
      ArgSpec{.id = "catalog_config", .long_name = "catalog-config", .value_name = "FILE",
              .help = "Directory ACL file (libraries + users). Mounts every [datasets.*] entry into Warehouse and "
                      "enables catalog:// locators. Mutually exclusive with positional Dataset mounts. Apply S3 "
                      "endpoint/region/keys from the file before opening stores",
              .allow_invalid_utf8 = true, .conflicts_ids = {"config", "storage", "positional_storage"}},
      ArgSpec{.id = "catalog_query_worker", .long_name = "catalog-query-worker",
              .help = "Internal: run one filtered Warehouse request from stdin and exit", .hidden = true},
  };
  // dataset_source makes some origin of data mandatory. "--gateway auto --gateway-dataset
  // ./events" meets it without a mount, because gateway_dataset is a member. gateway_mode is
  // exclusive, so the config-free and the forwarding Gateway cannot run together. storage_source
  // only gives the two kinds of mount one name for --control to require. Exclusions such as config
  // against storage are listed on the arguments themselves.
  c.groups = {
      GroupSpec{.id = "dataset_source",
                .members = {"config", "storage", "positional_storage", "gateway_dataset", "catalog_config",
                            "catalog_query_worker"},
                .required = true},
      GroupSpec{.id = "storage_source", .members = {"storage", "positional_storage"}},
      GroupSpec{.id = "serve_component", .members = {"listen", "control", "gateway", "gateway_config"}},
      GroupSpec{.id = "gateway_mode", .members = {"gateway", "gateway_config"}, .multiple = false},
  };
  // Built here along with serve, not through a declare pointer like the top-level commands.
  c.subcommands = {serve_catalog_command()};
  return c;
}

// Only supplies the arguments; name, help line and hidden state are set by the entry in
// build_root().
CommandSpec echo_command() { return CommandSpec{.args = echo_args()}; }

// Container for developer tools. A subcommand is required because DevArgs holds a DevEcho directly
// and could not represent a bare "dev".
CommandSpec dev_command() {
  CommandSpec c{.subcommand_required = true};
  // This nested echo is not registered through entry(), so it needs its own name and help line,
  // and its arguments are filled in at once. It is a separate route to the server of the top-level
  // echo and yields DevArgs instead of EchoArgs.
  c.subcommands.push_back(CommandSpec{.name = "echo", .about = "Run a deterministic local LLM upstream for Gateway tests",
                                      .args = echo_args()});
  return c;
}

// Builds the top level of the tree: the global options and one light entry per command. A
// subcommand is required, as Cli::command has no empty state.
CommandSpec build_root() {
  CommandSpec root{.name = "tessaly",
                   .about = "Learn, browse, query, and exchange Agent trajectory Datasets",
                   .version = kTessalyVersion,
                   .subcommand_required = true};
  // Supplied by kLogLevelNames, in the order error, warn, info, debug; the default "info" below
  // matches Cli::log_level.
  std::vector<PossibleValue> levels = values_of(kLogLevelNames);
  // All three are global, so they may come before or after the command name. The id config is also
  // used inside serve for --warehouse-config: the first fills Cli::config and the second
  // ServeArgs::config, and they are different settings.
  root.args = {
      ArgSpec{.id = "config", .long_name = "config", .short_name = 'c', .value_name = "FILE",
              .help = "Override the Tessaly user configuration file", .global = true, .allow_invalid_utf8 = true},
      ArgSpec{.id = "log_level", .long_name = "log-level", .value_name = "LOG_LEVEL",
              .help = "Control stderr diagnostics without changing command results. For serve, also filters "
                      "Warehouse request logs (target tessaly.serve)",
              .default_value = "info", .possible_values = levels, .global = true},
      ArgSpec{.id = "debug_errors", .long_name = "debug-errors", .help = "Compatibility alias for --log-level debug",
              .hidden = true, .global = true},
  };
  // Each command's options are declared only when the command line enters it.
  auto entry = [](std::string_view name, std::vector<std::string_view> aliases, std::string_view about,
                  CommandSpec (*declare)(), bool hidden = false) {
    // declare is a plain function pointer, so only functions without captured state fit. The entry
    // holds what is needed to list and recognize a command; arguments, subcommands, groups and
    // flags such as args_conflict_with_subcommands come from the spec that declare returns.
    return CommandSpec{.name = name, .aliases = std::move(aliases), .about = about, .hidden = hidden,
                       .declare = declare};
  };
  // One slot per command, so the vector does not reallocate while it is filled. The number is not
  // a limit; raise it when a command is added.
  root.subcommands.reserve(14);
  // The commands follow the order of the alternatives in CliCommand and of the table in
  // command_name(). A new command needs a place in all three.
  root.subcommands.push_back(
      entry("onboard", {}, "Learn the core Tessaly workflow with a guided Dataset walkthrough", onboard_command));
  // The alias ds works wherever dataset does, for example "tessaly ds ls".
  root.subcommands.push_back(
      entry("dataset", {"ds"}, "Pin, unpin, and list named Dataset roots (including the special `default` pin)",
            dataset_command));
  root.subcommands.push_back(
      entry("list", {"ls"}, "List run data sources discovered under a Dataset URI", list_command));
  root.subcommands.push_back(
      entry("stats", {}, "Dataset health counts and built-in statistical reports", stats_command));
  root.subcommands.push_back(entry("query", {}, "Execute read-only SQL over one or more Datasets", query_command));
  root.subcommands.push_back(
      entry("agent", {}, "Start Codex or Claude with a Tessaly Dataset analysis skill", agent_command));
  root.subcommands.push_back(entry("find", {}, "Locate a Run or Step by its source-local ID", find_command));
  root.subcommands.push_back(
      entry("import", {}, "Create, append to, or replace a Dataset from run data or compact JSONL", import_command));
  root.subcommands.push_back(
      entry("drop", {}, "Permanently delete a Dataset directory or object-store prefix", drop_command));
  root.subcommands.push_back(
      entry("export", {}, "Export complete Trajectories to an exchange format", export_command));
  root.subcommands.push_back(
      entry("sync", {}, "Mirror a changing directory into optional Compact and/or Storyline snapshots",
            sync_command));
  // Marked hidden but still a normal command that can be run; hidden only concerns its listing.
  // The same holds for dev below.
  root.subcommands.push_back(
      entry("echo", {}, "Run a deterministic local LLM upstream for Gateway testing", echo_command, true));
  root.subcommands.push_back(entry("dev", {}, "Unstable developer tools", dev_command, true));
  root.subcommands.push_back(
      entry("serve", {}, "Run explicitly enabled Warehouse, Control, and Gateway services", serve_command));
  return root;
}

}  // namespace command_tree_detail

// The one way into the tree from outside. It returns a const reference to a shared object, so
// callers can keep the reference but must not expect a fresh copy to modify.
const cli::CommandSpec& tessaly_command_spec() {
  // A local static is initialized once, even when several threads arrive together. The object is
  // allocated with new and not deleted, so it has no destructor run at exit and the reference
  // stays valid for code that runs during shutdown.
  static const cli::CommandSpec* spec = new cli::CommandSpec(command_tree_detail::build_root());
  return *spec;
}

}  // namespace corvane::tessaly_cli
