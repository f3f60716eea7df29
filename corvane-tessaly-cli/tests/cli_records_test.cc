// The typed records the command line is parsed into: defaults, aliases,
// repeated options in order, and the values of the value syntaxes.
#include <gtest/gtest.h>

#include "corvane-tessaly-cli/src/cli/command_tree.h"
#include "corvane-tessaly-cli/src/preflight.h"

namespace corvane::tessaly_cli {
namespace cli_records_test {

// Feeds argument lists to parse_cli and compares the typed records that come back, without running
// a command. An accepted line gives a Cli holding the global options and a variant with one record
// per command; the helpers check that the expected alternative is there and move it out, so a test
// reads plain fields. A rejected line or a wrong alternative is recorded as a failure, and a
// default record is returned so that the remaining expectations still run. After such a failure
// the later mismatches in the same test are only consequences of the first one.
Cli parse_ok(const std::vector<std::string>& args) {
  CliParse p = parse_cli(args);
  EXPECT_TRUE(p.cli.has_value()) << p.text;
  // EchoArgs is only a filler that lets Cli be built after a failed parse. Because of it,
  // command_of<EchoArgs> finds its alternative even then, and the failure recorded above is the
  // one to look at.
  if (!p.cli) return Cli{.command = EchoArgs{}};
  return std::move(*p.cli);
}

template <class T>
T command_of(const std::vector<std::string>& args) {
  // The local Cli owns the record, so it has to outlive the pointer taken from its variant.
  Cli cli = parse_ok(args);
  const T* t = std::get_if<T>(&cli.command);
  EXPECT_NE(t, nullptr) << "wrong command " << command_name(cli.command);
  // The const_cast is well defined because cli itself is not const, and moving out avoids a copy.
  // T must be default constructible for the mismatch branch.
  return t != nullptr ? std::move(*const_cast<T*>(t)) : T{};
}

ServeArgs serve_of(const std::vector<std::string>& args) {
  Cli cli = parse_ok(args);
  // The variant holds the serve record through a unique_ptr, so get_if has to name the pointer
  // type. The first dereference below reaches the pointer and the second the record, which is why
  // command_of does not fit here.
  auto* s = std::get_if<std::unique_ptr<ServeArgs>>(&cli.command);
  EXPECT_NE(s, nullptr);
  return s != nullptr ? std::move(**s) : ServeArgs{};
}

TEST(CliRecords, GlobalOptions) {
  Cli c = parse_ok({"query"});
  EXPECT_EQ(c.log_level, LogLevel::info);
  EXPECT_FALSE(c.debug_errors);
  EXPECT_FALSE(c.config.has_value());
  // Global options are accepted after a nested subcommand as well as before the command, and they
  // land in Cli, not in the command's record.
  c = parse_ok({"stats", "overview", "--log-level", "warn", "--debug-errors", "-c", "my.toml"});
  EXPECT_EQ(c.log_level, LogLevel::warn);
  EXPECT_TRUE(c.debug_errors);
  EXPECT_EQ(c.config, "my.toml");
  c = parse_ok({"--config=a.toml", "ls"});
  EXPECT_EQ(c.config, "a.toml");
}

TEST(CliRecords, DurationsInSeconds) {
  struct DurationCase {
    std::string text;
    std::uint64_t seconds;
  };
  // Milliseconds round up to whole seconds: 1000ms gives 1, 1001ms and 1500ms give 2, and 1ms
  // gives 1, so a short positive duration does not become zero. A bare number counts as seconds,
  // and surrounding blanks are ignored.
  for (const DurationCase& d : std::vector<DurationCase>{{"30s", 30},   {"30", 30}, {"2m", 120}, {"1h", 3600},
                                                          {"1500ms", 2}, {"1ms", 1}, {" 7s ", 7}, {"1000ms", 1},
                                                          {"1001ms", 2}}) {
    EXPECT_EQ(command_of<QueryArgs>({"query", "--timeout", d.text}).timeout_seconds, d.seconds) << d.text;
  }
  EXPECT_EQ(command_of<QueryArgs>({"query", "--timeout-seconds", "5"}).timeout_seconds, 5u);
  // The option is named in seconds but takes the same unit syntax, so 2m is 2 * 60 = 120.
  EXPECT_EQ(command_of<ExportArgs>({"export", "-f", "d", "-t", "o", "-o", "atif", "--timeout-seconds", "2m"})
                .timeout_seconds,
            120u);
  EXPECT_EQ(command_of<SyncArgs>({"sync", "--from", "x", "--interval", "500ms"}).interval_seconds, 1u);
  EXPECT_EQ(command_of<SyncArgs>({"sync", "--from", "x"}).interval_seconds, 1u);
}

TEST(CliRecords, ImportRecord) {
  ImportArgs defaults = command_of<ImportArgs>({"import", "--from", "in.json"});
  EXPECT_EQ(defaults.from, "in.json");
  EXPECT_FALSE(defaults.output.has_value());
  EXPECT_EQ(defaults.format, ImportFormat::auto_detect);
  EXPECT_EQ(defaults.max_input_bytes, 256ull << 20);
  EXPECT_FALSE(defaults.commit_every.has_value());
  EXPECT_TRUE(defaults.columns.empty());
  // The first element spells out its type because a range-for cannot deduce one from nested braces
  // alone. The three lines must yield the same format and output whichever long, short or attached
  // spelling is used.
  for (const std::vector<std::string>& spelling :
       {std::vector<std::string>{"import", "--from", "x", "--format", "actf", "--output", "out"},
        {"import", "-f", "x", "-i", "actf", "-t", "out"},
        {"import", "--from=x", "--input-format=actf", "--to=out"}}) {
    ImportArgs a = command_of<ImportArgs>(spelling);
    EXPECT_EQ(a.format, ImportFormat::actf);
    EXPECT_EQ(a.output, "out");
  }
  // Here -o selects the layout of the output, while --output, --to and -t name its destination;
  // mixing them up would fill the wrong field. The leading plus in +64 is accepted by the number
  // syntax.
  ImportArgs a = command_of<ImportArgs>({"import", "--from", "x", "--column", "id=$.id", "--column", "m=$.m", "-o",
                                         "compact-jsonl", "--on-duplicate", "skip", "--commit-every", "+64", "-y",
                                         "--stream", "--suggested-format", "claude-code"});
  // Repeated options are appended in command-line order, and the text after the first equals sign
  // is kept as typed.
  EXPECT_EQ(a.columns, (std::vector<std::string>{"id=$.id", "m=$.m"}));
  EXPECT_EQ(a.output_format, ImportLayout::compact_jsonl);
  EXPECT_EQ(a.on_duplicate, OnDuplicate::skip);
  EXPECT_EQ(a.commit_every, 64u);
  EXPECT_TRUE(a.yes);
  EXPECT_TRUE(a.stream);
  // The suggested format has a field of its own and does not set the format that was asked for.
  EXPECT_EQ(a.suggested_format, ImportFormat::claude_code);
}

TEST(CliRecords, ExportAndDropRecords) {
  ExportArgs e = command_of<ExportArgs>({"export", "--from", "d", "--to", "o", "--format", "actf",
                                         "--max-output-bytes", "1GiB"});
  EXPECT_EQ(e.format, ExportFormat::actf);
  // 1GiB is 1024 * 1024 * 1024 = 1073741824 bytes, so the suffix is a power of two.
  EXPECT_EQ(e.max_output_bytes, 1073741824u);
  EXPECT_EQ(e.max_trajectories, 10000u);
  EXPECT_EQ(e.timeout_seconds, 30u);
  EXPECT_EQ(e.max_files, 1000000u);
  EXPECT_EQ(e.max_entries, 2000000u);
  DropArgs d = command_of<DropArgs>({"drop", "./ds", "-y"});
  EXPECT_EQ(d.dataset_uri, "./ds");
  EXPECT_TRUE(d.yes);
}

TEST(CliRecords, QueryRecord) {
  QueryArgs one = command_of<QueryArgs>({"query", "SELECT 1"});
  // A single positional goes to dataset_uri even when it reads like SQL. The parser does not
  // inspect the text, so code that uses the record has to tell the two apart.
  EXPECT_EQ(one.dataset_uri, "SELECT 1");
  EXPECT_FALSE(one.sql.has_value());
  EXPECT_EQ(one.output, "-");
  EXPECT_EQ(one.format, QueryOutputFormat::auto_detect);
  EXPECT_EQ(one.max_output_rows, 100000u);
  EXPECT_EQ(one.max_output_bytes, 64ull << 20);
  QueryArgs two = command_of<QueryArgs>({"query", "./ds", "SELECT 1"});
  EXPECT_EQ(two.dataset_uri, "./ds");
  EXPECT_EQ(two.sql, "SELECT 1");
  // --mount and --dataset feed one list, so their relative order survives. SQL given with --sql is
  // kept in sql_option, apart from the positional sql, which lets later code see which form was
  // used.
  QueryArgs mounts = command_of<QueryArgs>({"query", "--mount", "a=./x", "--dataset", "b=./y", "--sql", "S"});
  EXPECT_EQ(mounts.datasets, (std::vector<std::string>{"a=./x", "b=./y"}));
  EXPECT_EQ(mounts.sql_option, "S");
  EXPECT_EQ(command_of<QueryArgs>({"query", "--max-output-bytes", "64MiB"}).max_output_bytes, 67108864u);
}

TEST(CliRecords, FindRecord) {
  // The equals sign keeps the negative number attached to its option instead of leaving a separate
  // word that starts with a dash.
  FindArgs f = command_of<FindArgs>({"find", "--session-id", "s", "--step-id=-5", "--match", "a", "--match", "b"});
  EXPECT_EQ(f.session_id, "s");
  EXPECT_EQ(f.step_id, -5);
  EXPECT_EQ(f.matches, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.format, DisplayFormat::auto_detect);
  EXPECT_EQ(f.max_results, 100u);
  EXPECT_EQ(f.max_output_bytes, 8ull << 20);
  // The magnitude 9223372036854775808 is one more than INT64_MAX, so a parser that reads the
  // digits into a signed integer and then negates would fail on this valid value.
  EXPECT_EQ(command_of<FindArgs>({"find", "--session-id", "s", "--step-id=-9223372036854775808"}).step_id,
            INT64_MIN);
}

TEST(CliRecords, StatsRecords) {
  StatsArgs bare = command_of<StatsArgs>({"stats"});
  EXPECT_FALSE(bare.command.has_value());
  EXPECT_EQ(bare.status.format, DisplayFormat::auto_detect);
  EXPECT_EQ(bare.status.errors, ErrorPolicy::report);
  // Once an option of stats itself has been given, the next word is taken as the dataset and no
  // longer as a report name. Compare the line below, where the report name comes first and opens a
  // subcommand.
  StatsArgs word = command_of<StatsArgs>({"stats", "--errors", "strict", "overview"});
  EXPECT_FALSE(word.command.has_value());
  EXPECT_EQ(word.status.dataset_uri, "overview");
  EXPECT_EQ(word.status.errors, ErrorPolicy::strict);
  // summary is another spelling of the overview report, just as toolcalls is of tools. Options
  // given after the report name fill the report's own options, not the status record.
  StatsArgs summary = command_of<StatsArgs>({"stats", "summary", "./ds", "--format", "jsonl", "--limit", "5"});
  ASSERT_TRUE(summary.command.has_value());
  EXPECT_EQ(summary.command->report, StatsReport::overview);
  EXPECT_EQ(summary.command->options.dataset_uri, "./ds");
  EXPECT_EQ(summary.command->options.format, QueryOutputFormat::jsonl);
  EXPECT_EQ(summary.command->options.limit, 5u);
  EXPECT_EQ(summary.command->options.max_output_bytes, 8ull << 20);
  EXPECT_EQ(command_of<StatsArgs>({"stats", "toolcalls"}).command->report, StatsReport::tools);
  EXPECT_EQ(command_of<StatsArgs>({"stats", "models"}).command->options.format, QueryOutputFormat::auto_detect);
}

TEST(CliRecords, ListDatasetSyncRecords) {
  ListArgs l = command_of<ListArgs>({"ls", "--format", "json", "--physical"});
  EXPECT_EQ(l.format, DisplayFormat::json);
  EXPECT_TRUE(l.physical);
  EXPECT_EQ(l.errors, ErrorPolicy::report);
  EXPECT_FALSE(command_of<DatasetArgs>({"dataset"}).command.has_value());
  // ds stands for dataset. The outer optional tells a bare dataset from one with an action, and
  // the variant inside it tells which action was chosen.
  DatasetArgs ls = command_of<DatasetArgs>({"ds", "ls", "--format", "table"});
  ASSERT_TRUE(ls.command.has_value());
  ASSERT_TRUE(std::holds_alternative<DatasetListArgs>(*ls.command));
  EXPECT_EQ(std::get<DatasetListArgs>(*ls.command).format, DisplayFormat::table);
  DatasetArgs pin =
      command_of<DatasetArgs>({"ds", "pin", "prod", "s3://b/e", "--access-key", "AK", "--secret-key", "SK"});
  ASSERT_TRUE(std::holds_alternative<DatasetPin>(*pin.command));
  const DatasetPin& p = std::get<DatasetPin>(*pin.command);
  EXPECT_EQ(p.name, "prod");
  EXPECT_EQ(p.dataset, "s3://b/e");
  EXPECT_EQ(p.access_key, "AK");
  EXPECT_EQ(p.secret_key, "SK");
  EXPECT_FALSE(p.region.has_value());
  DatasetArgs rename = command_of<DatasetArgs>({"dataset", "rename", "a", "b"});
  EXPECT_EQ(std::get<DatasetRenameArgs>(*rename.command).new_name, "b");
  SyncArgs s = command_of<SyncArgs>({"sync", "--from", "x", "--column", "a=$.a", "--column", "b=$.b"});
  EXPECT_EQ(s.columns, (std::vector<std::string>{"a=$.a", "b=$.b"}));
  EXPECT_EQ(s.input_format, ImportFormat::auto_detect);
  EXPECT_FALSE(s.mirror.has_value());
  EXPECT_FALSE(s.once);
}

TEST(CliRecords, EchoAndDevRecords) {
  EchoArgs e = command_of<EchoArgs>({"echo"});
  // The third member is false for this IPv4 address and true for the bracketed IPv6 one below,
  // whose brackets are stripped from the host.
  EXPECT_EQ(e.listen, (SocketAddress{"127.0.0.1", 19080, false}));
  EXPECT_EQ(e.encoding, EchoEncoding::plain);
  EchoArgs top = command_of<EchoArgs>({"echo", "--encoding", "base64"});
  DevArgs dev = command_of<DevArgs>({"dev", "echo", "--encoding", "base64"});
  // The top-level echo and dev echo must fill equal records, so a default changed for one spelling
  // only would show up here.
  EXPECT_EQ(top.encoding, dev.command.args.encoding);
  EXPECT_EQ(top.listen, dev.command.args.listen);
  EXPECT_EQ(command_of<EchoArgs>({"echo", "--listen", "[::1]:8080"}).listen, (SocketAddress{"::1", 8080, true}));
}

TEST(CliRecords, ServeRecord) {
  ServeArgs one = serve_of({"serve", "./one"});
  EXPECT_EQ(one.positional_storage, (std::vector<std::string>{"./one"}));
  // 1800 seconds is a default of 30 minutes.
  EXPECT_EQ(one.gateway_split_idle_seconds, 1800u);
  EXPECT_EQ(one.gateway_object_store_manifest_mode, GatewayManifestMode::conditional);
  EXPECT_EQ(serve_of({"serve", "a=./one", "b=./two"}).positional_storage,
            (std::vector<std::string>{"a=./one", "b=./two"}));
  EXPECT_EQ(serve_of({"serve", "--storage", "a", "--storage", "b"}).storage, (std::vector<std::string>{"a", "b"}));
  ServeArgs gw = serve_of({"serve", "--gateway", "auto", "--gateway-dataset", "d", "--gateway-split-idle", "5m"});
  // auto becomes the loopback address with port 0, which asks the operating system to pick a free
  // port when the socket is bound.
  EXPECT_EQ(gw.gateway, (SocketAddress{"127.0.0.1", 0, false}));
  EXPECT_EQ(gw.gateway_split_idle_seconds, 300u);
  EXPECT_TRUE(serve_of({"serve", "--gateway-config", "g", "--gateway-dataset", "d", "--debug"}).debug);
  EXPECT_TRUE(serve_of({"serve", "--catalog-query-worker"}).catalog_query_worker);
  // Blanks around the name and the target are trimmed and a leading slash is added to the target,
  // so docs/x becomes /docs/x.
  ServeArgs links = serve_of({"serve", "./d", "--home-link", " Docs = docs/x ", "--listen", "127.0.0.1:8080"});
  EXPECT_EQ(links.home_links, (std::vector<HomeLink>{{"Docs", "/docs/x"}}));
  EXPECT_EQ(links.listen, (SocketAddress{"127.0.0.1", 8080, false}));
  ServeArgs issue = serve_of({"serve", "catalog", "issue", "--catalog-config", "c.toml", "alice"});
  ASSERT_TRUE(issue.command.has_value());
  const auto& is = std::get<CatalogIssueArgs>(issue.command->command);
  EXPECT_EQ(is.catalog_config, "c.toml");
  EXPECT_EQ(is.name, "alice");
  EXPECT_EQ(is.format, DisplayFormat::auto_detect);
  // The first positional is the name and the words after it are the datasets, so bob must not
  // appear in the list.
  ServeArgs grant = serve_of({"serve", "catalog", "grant", "--catalog-config", "c", "bob", "x", "y"});
  EXPECT_EQ(std::get<CatalogGrantArgs>(grant.command->command).datasets, (std::vector<std::string>{"x", "y"}));
  // The nesting goes one level deeper here: catalog holds a dataset record, whose own variant
  // holds the add record, hence two std::get calls.
  ServeArgs add = serve_of({"serve", "catalog", "dataset", "add", "--catalog-config", "c", "lib", "--uri", "s3://b"});
  const auto& manage = std::get<CatalogDatasetManageArgs>(add.command->command);
  EXPECT_EQ(std::get<CatalogDatasetAddArgs>(manage.command).uri, "s3://b");
}

TEST(CliRecords, OnboardAndAgentRecords) {
  OnboardArgs o = command_of<OnboardArgs>({"onboard", "analyze", "./ds", "--no-pause"});
  EXPECT_TRUE(o.no_pause);
  ASSERT_TRUE(o.section.has_value());
  EXPECT_EQ(o.section->kind, OnboardSectionKind::analyze);
  EXPECT_EQ(o.section->args.dataset_uri, "./ds");
  // As with stats, a word that follows the command's own option is the dataset, even when it
  // matches a section name.
  OnboardArgs word = command_of<OnboardArgs>({"onboard", "--no-pause", "query"});
  EXPECT_FALSE(word.section.has_value());
  EXPECT_EQ(word.dataset_uri, "query");
  EXPECT_EQ(command_of<OnboardArgs>({"onboard", "import-export"}).section->kind, OnboardSectionKind::exchange);
  AgentArgs a = command_of<AgentArgs>({"agent", "claude", "--dataset", "./d", "--ask", "why?"});
  EXPECT_EQ(a.target, AgentTarget::claude);
  EXPECT_EQ(a.legacy_dataset, "./d");
  EXPECT_EQ(a.ask, "why?");
}

TEST(CliRecords, PreflightDatasetArgument) {
  struct PreflightCase {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  // The field consulted depends on the command: import gives its destination, export its source,
  // and agent its --dataset value. sync and serve give nothing although an @ name is present, and
  // query gives nothing when no dataset was typed.
  for (const PreflightCase& c : std::vector<PreflightCase>{
           {{"list", "@prod"}, "@prod"},
           {{"stats", "@a"}, "@a"},
           {{"stats", "overview", "@b"}, "@b"},
           {{"query", "@q", "SELECT 1"}, "@q"},
           {{"agent", "codex", "--dataset", "@l"}, "@l"},
           {{"find", "@f"}, "@f"},
           {{"import", "--from", "x", "--to", "@t"}, "@t"},
           {{"drop", "@d"}, "@d"},
           {{"export", "-f", "@e", "-t", "o", "-o", "atif"}, "@e"},
           {{"sync", "--from", "@s"}, std::nullopt},
           {{"dataset", "show", "x"}, std::nullopt},
           {{"serve", "@x"}, std::nullopt},
           {{"query"}, std::nullopt},
       }) {
    EXPECT_EQ(preflight_dataset_argument(parse_ok(c.args)), c.expected) << c.args[0];
  }
}

}  // namespace cli_records_test
}  // namespace corvane::tessaly_cli
