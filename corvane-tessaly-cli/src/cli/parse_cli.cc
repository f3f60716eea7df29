// Conversion of the parser's matches into the typed records of args.h. Every
// value read here was validated by the parser, so the conversions only pick
// the declared alternative.
#include "corvane-tessaly-cli/src/cli/command_tree.h"

namespace corvane::tessaly_cli {
namespace parse_cli_detail {

using cli::Matches;

// The index of the matching name becomes the enum value, so a name table must list its entries in
// the order of the enumerators' numeric values. With the four report names in stats_args, "models"
// matches at i = 2 and gives static_cast<StatsReport>(2). Reordering a table or inserting into its
// middle changes the results without a compile error.
template <class E, std::size_t N>
E enum_of(const std::array<std::string_view, N>& names, const std::string& text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  // Text that matches no name yields the enumerator with value 0, the same result as the first
  // name, so a caller cannot tell the two apart.
  return static_cast<E>(0);
}

// An absent argument is replaced by names[0], which enum_of finds at index 0. The first entry of
// each table is therefore the default on this side, and the table must not be empty.
template <class E, std::size_t N>
E enum_arg(const Matches& m, std::string_view id, const std::array<std::string_view, N>& names) {
  return enum_of<E>(names, m.text(id).value_or(std::string(names[0])));
}

// Keeps "not given" distinct from the first name: absence gives nullopt here, where enum_arg would
// give value 0. Use it for options without a default.
template <class E, std::size_t N>
std::optional<E> opt_enum_arg(const Matches& m, std::string_view id, const std::array<std::string_view, N>& names) {
  auto t = m.text(id);
  if (!t) return std::nullopt;
  return enum_of<E>(names, *t);
}

// Returns the fallback both when the argument is absent and when the stored value holds a type
// other than uint64_t. Callers pass the field's current value as the fallback, so the default set
// by the record itself survives and is not repeated in this file.
std::uint64_t u64_arg(const Matches& m, std::string_view id, std::uint64_t fallback) {
  const cli::Value* v = m.one(id);
  if (v == nullptr) return fallback;
  if (const auto* n = std::get_if<std::uint64_t>(v)) return *n;
  return fallback;
}

// For numbers with no default: the caller sees nullopt instead of a substituted value, as with
// commit_every in import_args.
std::optional<std::uint64_t> opt_u64_arg(const Matches& m, std::string_view id) {
  const cli::Value* v = m.one(id);
  if (v == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(v)) return *n;
  return std::nullopt;
}

std::optional<SocketAddress> opt_address_arg(const Matches& m, std::string_view id) {
  const cli::Value* v = m.one(id);
  if (v == nullptr) return std::nullopt;
  if (const auto* a = std::get_if<SocketAddress>(v)) return *a;
  return std::nullopt;
}

// Absence becomes an empty string, which looks the same as an argument given as empty. Fields that
// need the difference take m.text(id) directly and stay optional.
std::string text_arg(const Matches& m, std::string_view id) { return m.text(id).value_or(std::string()); }

// The dataset_uri is read at two levels: the one on the command itself goes to a.dataset_uri, the
// one on a section goes to section.args. Neither is copied to the other, and a.section stays unset
// when no section was named.
OnboardArgs onboard_args(const Matches& m) {
  OnboardArgs a;
  a.no_pause = m.flag("no_pause");
  a.dataset_uri = m.text("dataset_uri");
  if (m.sub) {
    // The order must follow OnboardSectionKind, since enum_of casts the position: "inspect" is at
    // index 2 and becomes the kind with value 2.
    static constexpr std::array<std::string_view, 9> kSections = {
        "all", "concepts", "inspect", "analyze", "query", "formats", "find", "exchange", "serve"};
    OnboardSection section;
    section.kind = enum_of<OnboardSectionKind>(kSections, m.subcommand);
    section.args.dataset_uri = m.sub->text("dataset_uri");
    a.section = section;
  }
  return a;
}

// Shared by the pin and set subcommands. The initialisers are positional, so they must keep the
// field order of DatasetPinArgs; several neighbours have the same type, and swapping them would
// still compile.
DatasetPinArgs pin_args(const Matches& m) {
  return DatasetPinArgs{text_arg(m, "name"),     text_arg(m, "dataset"),    m.text("endpoint"),
                        m.text("region"),        m.text("access_key"),      m.text("secret_key")};
}

DatasetArgs dataset_args(const Matches& m) {
  DatasetArgs a;
  // Without a subcommand the record goes back with its default command, and m.sub is not
  // dereferenced.
  if (!m.sub) return a;
  const Matches& s = *m.sub;
  // The names are mutually exclusive, so at most one of these tests assigns a command. A name
  // missing from the chain leaves a.command at its default.
  if (m.subcommand == "pin") a.command = DatasetPin{pin_args(s)};
  if (m.subcommand == "set") a.command = DatasetSet{pin_args(s)};
  if (m.subcommand == "unpin") a.command = DatasetUnpin{{text_arg(s, "name")}};
  if (m.subcommand == "show") a.command = DatasetShow{{text_arg(s, "name")}};
  if (m.subcommand == "list") a.command = DatasetListArgs{enum_arg<DisplayFormat>(s, "format", kDisplayFormatNames)};
  if (m.subcommand == "rename") a.command = DatasetRenameArgs{text_arg(s, "old"), text_arg(s, "new")};
  return a;
}

ListArgs list_args(const Matches& m) {
  ListArgs a;
  a.dataset_uri = m.text("dataset_uri");
  a.physical = m.flag("physical");
  a.sources = m.flag("sources");
  a.format = enum_arg<DisplayFormat>(m, "format", kDisplayFormatNames);
  a.errors = enum_arg<ErrorPolicy>(m, "errors", kErrorPolicyNames);
  a.max_files = u64_arg(m, "max_files", a.max_files);
  a.max_entries = u64_arg(m, "max_entries", a.max_entries);
  return a;
}

// Fills two separate option sets: a report subcommand reads its options from its own matches,
// while the status options come from the outer level. The two formats differ in type,
// QueryOutputFormat for a report and DisplayFormat for status.
StatsArgs stats_args(const Matches& m) {
  StatsArgs a;
  if (m.sub) {
    static constexpr std::array<std::string_view, 4> kReports = {"overview", "agents", "models", "tools"};
    const Matches& s = *m.sub;
    StatsCommand c;
    c.report = enum_of<StatsReport>(kReports, m.subcommand);
    c.options.dataset_uri = s.text("dataset_uri");
    c.options.format = enum_arg<QueryOutputFormat>(s, "format", kQueryOutputFormatNames);
    c.options.limit = u64_arg(s, "limit", c.options.limit);
    c.options.max_output_bytes = u64_arg(s, "max_output_bytes", c.options.max_output_bytes);
    c.options.timeout_seconds = u64_arg(s, "timeout_seconds", c.options.timeout_seconds);
    c.options.max_files = u64_arg(s, "max_files", c.options.max_files);
    c.options.max_entries = u64_arg(s, "max_entries", c.options.max_entries);
    a.command = c;
  }
  // Runs even when a report was chosen, so a.status being filled does not mean that status was
  // requested; a.command tells which it is.
  a.status.dataset_uri = m.text("dataset_uri");
  a.status.format = enum_arg<DisplayFormat>(m, "format", kDisplayFormatNames);
  a.status.errors = enum_arg<ErrorPolicy>(m, "errors", kErrorPolicyNames);
  a.status.max_files = u64_arg(m, "max_files", a.status.max_files);
  a.status.max_entries = u64_arg(m, "max_entries", a.status.max_entries);
  a.status.timeout_seconds = u64_arg(m, "timeout_seconds", a.status.timeout_seconds);
  return a;
}

// The sources of the SQL text (sql, sql_option and file) are carried over side by side. No
// precedence is applied here, so the consumer of the record must choose.
QueryArgs query_args(const Matches& m) {
  QueryArgs a;
  a.dataset_uri = m.text("dataset_uri");
  a.datasets = m.texts("datasets");
  a.sql = m.text("sql");
  a.sql_option = m.text("sql_option");
  a.file = m.text("file");
  a.format = enum_arg<QueryOutputFormat>(m, "format", kQueryOutputFormatNames);
  // An absent output is stored as "-", so this field always has a value, unlike the optional
  // output in import_args.
  a.output = m.text("output").value_or("-");
  a.overwrite = m.flag("overwrite");
  a.max_output_rows = u64_arg(m, "max_output_rows", a.max_output_rows);
  a.max_output_bytes = u64_arg(m, "max_output_bytes", a.max_output_bytes);
  a.timeout_seconds = u64_arg(m, "timeout_seconds", a.timeout_seconds);
  a.max_files = u64_arg(m, "max_files", a.max_files);
  a.max_entries = u64_arg(m, "max_entries", a.max_entries);
  return a;
}

AgentArgs agent_args(const Matches& m) {
  AgentArgs a;
  a.target = enum_arg<AgentTarget>(m, "target", kAgentTargetNames);
  a.dataset = m.text("dataset");
  a.legacy_dataset = m.text("legacy_dataset");
  a.ask = m.text("ask");
  a.ask_file = m.text("ask_file");
  a.no_overview = m.flag("no_overview");
  a.dry_run = m.flag("dry_run");
  return a;
}

FindArgs find_args(const Matches& m) {
  FindArgs a;
  a.dataset_uri = m.text("dataset_uri");
  a.source = m.text("source");
  a.run_id = m.text("run_id");
  a.document_id = m.text("document_id");
  a.session_id = m.text("session_id");
  // A step id is a signed 64-bit value, so u64_arg cannot read it: it looks only for the uint64_t
  // alternative. If nothing matches, a.step_id keeps its initial value.
  if (const cli::Value* v = m.one("step_id")) {
    if (const auto* n = std::get_if<std::int64_t>(v)) a.step_id = *n;
  }
  a.matches = m.texts("matches");
  a.format = enum_arg<DisplayFormat>(m, "format", kDisplayFormatNames);
  a.max_results = u64_arg(m, "max_results", a.max_results);
  a.max_output_bytes = u64_arg(m, "max_output_bytes", a.max_output_bytes);
  a.timeout_seconds = u64_arg(m, "timeout_seconds", a.timeout_seconds);
  a.max_files = u64_arg(m, "max_files", a.max_files);
  a.max_entries = u64_arg(m, "max_entries", a.max_entries);
  return a;
}

ImportArgs import_args(const Matches& m) {
  ImportArgs a;
  a.from = text_arg(m, "from");
  a.output = m.text("output");
  a.format = enum_arg<ImportFormat>(m, "format", kImportFormatNames);
  // Unlike format just above, which falls back to the first name, this stays empty unless given,
  // although both use the same name table.
  a.suggested_format = opt_enum_arg<ImportFormat>(m, "suggested_format", kImportFormatNames);
  a.output_format = opt_enum_arg<ImportLayout>(m, "output_format", kImportLayoutNames);
  a.replace = m.flag("replace");
  a.append = m.flag("append");
  a.on_duplicate = opt_enum_arg<OnDuplicate>(m, "on_duplicate", kOnDuplicateNames);
  a.yes = m.flag("yes");
  a.stream = m.flag("stream");
  a.max_input_bytes = u64_arg(m, "max_input_bytes", a.max_input_bytes);
  a.commit_every = opt_u64_arg(m, "commit_every");
  a.resume = m.flag("resume");
  a.wal_dir = m.text("wal_dir");
  a.reset = m.flag("reset");
  a.columns = m.texts("columns");
  return a;
}

ExportArgs export_args(const Matches& m) {
  ExportArgs a;
  a.from = text_arg(m, "from");
  a.output = text_arg(m, "output");
  a.format = enum_arg<ExportFormat>(m, "format", kExportFormatNames);
  a.source = m.text("source");
  a.run_id = m.text("run_id");
  a.document_id = m.text("document_id");
  a.session_id = m.text("session_id");
  a.where = m.text("where");
  a.strict = m.flag("strict");
  a.overwrite = m.flag("overwrite");
  a.stream = m.flag("stream");
  a.max_trajectories = u64_arg(m, "max_trajectories", a.max_trajectories);
  a.max_output_bytes = u64_arg(m, "max_output_bytes", a.max_output_bytes);
  a.timeout_seconds = u64_arg(m, "timeout_seconds", a.timeout_seconds);
  a.max_files = u64_arg(m, "max_files", a.max_files);
  a.max_entries = u64_arg(m, "max_entries", a.max_entries);
  return a;
}

SyncArgs sync_args(const Matches& m) {
  SyncArgs a;
  a.from = text_arg(m, "from");
  a.mirror = m.text("mirror");
  a.to = m.text("to");
  a.input_format = enum_arg<ImportFormat>(m, "input_format", kImportFormatNames);
  a.suggested_format = opt_enum_arg<ImportFormat>(m, "suggested_format", kImportFormatNames);
  a.columns = m.texts("columns");
  a.interval_seconds = u64_arg(m, "interval_seconds", a.interval_seconds);
  a.once = m.flag("once");
  return a;
}

// Serves both the top-level echo command and the one nested under dev. The listen address is
// overwritten only when one was given, which keeps the default in EchoArgs.
EchoArgs echo_args(const Matches& m) {
  EchoArgs a;
  if (auto addr = opt_address_arg(m, "listen")) a.listen = *addr;
  a.encoding = enum_arg<EchoEncoding>(m, "encoding", kEchoEncodingNames);
  return a;
}

DisplayFormat leaf_format(const Matches& m) { return enum_arg<DisplayFormat>(m, "format", kDisplayFormatNames); }

// Here m names the action and s holds that action's arguments, so m.sub must be non-null. For
// actions other than issue, grant and revoke there is one more level, and s.sub must be set too.
CatalogManageArgs catalog_args(const Matches& m) {
  const Matches& s = *m.sub;
  std::string file = text_arg(s, "catalog_config");
  if (m.subcommand == "issue") return {CatalogIssueArgs{file, text_arg(s, "name"), leaf_format(s)}};
  if (m.subcommand == "grant") {
    return {CatalogGrantArgs{file, text_arg(s, "name"), s.texts("datasets"), leaf_format(s)}};
  }
  if (m.subcommand == "revoke") {
    // The extra pair of braces initialises a nested aggregate with the same four values that grant
    // takes.
    return {CatalogRevokeArgs{{file, text_arg(s, "name"), s.texts("datasets"), leaf_format(s)}}};
  }
  const Matches& leaf = *s.sub;
  // Read again from the innermost matches, because the dataset actions take their options at that
  // level; the value in file is used only by the three actions above.
  std::string leaf_file = text_arg(leaf, "catalog_config");
  CatalogDatasetManageArgs dataset;
  if (s.subcommand == "add") {
    dataset.command = CatalogDatasetAddArgs{leaf_file,           text_arg(leaf, "name"), text_arg(leaf, "uri"),
                                            leaf.text("endpoint"), leaf.text("region"),  leaf.text("access_key"),
                                            leaf.text("secret_key"), leaf_format(leaf)};
  } else if (s.subcommand == "remove") {
    dataset.command = CatalogDatasetRemoveArgs{leaf_file, leaf.texts("names"), leaf_format(leaf)};
  } else {
    // Reached for any name other than add and remove, so a new dataset action needs its own branch
    // before this one.
    dataset.command = CatalogDatasetListArgs{leaf_file, leaf_format(leaf)};
  }
  return {std::move(dataset)};
}

// Builds the record on the heap and hands ownership to the caller; command_of returns the pointer
// as the command's value.
std::unique_ptr<ServeArgs> serve_args(const Matches& m) {
  auto a = std::make_unique<ServeArgs>();
  if (m.sub) a->command = catalog_args(*m.sub);
  a->config = m.text("config");
  a->storage = m.texts("storage");
  a->positional_storage = m.texts("positional_storage");
  a->listen = opt_address_arg(m, "listen");
  a->control = opt_address_arg(m, "control");
  a->open = m.flag("open");
  // Copies the links in the order in which the matches hold them and skips values of any other
  // type. Repeated links are kept.
  for (const cli::Value& v : m.all("home_links")) {
    if (const auto* link = std::get_if<HomeLink>(&v)) a->home_links.push_back(*link);
  }
  a->gateway = opt_address_arg(m, "gateway");
  a->gateway_config = m.text("gateway_config");
  a->gateway_dataset = m.text("gateway_dataset");
  a->gateway_split = m.text("gateway_split");
  a->gateway_split_idle_seconds = u64_arg(m, "gateway_split_idle_seconds", a->gateway_split_idle_seconds);
  a->gateway_state = m.text("gateway_state");
  a->gateway_object_store_manifest_mode =
      enum_arg<GatewayManifestMode>(m, "gateway_object_store_manifest_mode", kGatewayManifestModeNames);
  a->gateway_stream_markdown = m.flag("gateway_stream_markdown");
  a->debug = m.flag("debug");
  a->catalog_config = m.text("catalog_config");
  a->catalog_query_worker = m.flag("catalog_query_worker");
  return a;
}

// Selects the converter by name, and each return converts its record to CliCommand. Here m is the
// matches of the named command, not of the root.
CliCommand command_of(const std::string& name, const Matches& m) {
  if (name == "onboard") return onboard_args(m);
  if (name == "dataset") return dataset_args(m);
  if (name == "list") return list_args(m);
  if (name == "stats") return stats_args(m);
  if (name == "query") return query_args(m);
  if (name == "agent") return agent_args(m);
  if (name == "find") return find_args(m);
  if (name == "import") return import_args(m);
  if (name == "drop") return DropArgs{text_arg(m, "dataset_uri"), m.flag("yes")};
  if (name == "export") return export_args(m);
  if (name == "sync") return sync_args(m);
  if (name == "echo") return echo_args(m);
  // Takes the nested matches without looking at their name, so echo is the only dev command this
  // handles, and m.sub must be set.
  if (name == "dev") return DevArgs{DevEcho{echo_args(*m.sub)}};
  // The fallthrough covers serve and every name not tested above. A command added to the tree
  // without a line here would be converted as serve.
  return serve_args(m);
}

}  // namespace parse_cli_detail

CliParse parse_cli(const std::vector<std::string>& args) {
  cli::ParseOutcome outcome = cli::parse(tessaly_command_spec(), args);
  CliParse result;
  // Help, version and usage errors leave here with result.cli empty, so callers must test cli
  // before using it. On a match, text stays empty and exit_status stays 0.
  if (outcome.kind != cli::ParseOutcome::Kind::matched) {
    result.to_stdout = outcome.kind == cli::ParseOutcome::Kind::print_stdout;
    result.exit_status = outcome.exit_status;
    result.text = std::move(outcome.text);
    return result;
  }
  const cli::Matches& m = outcome.matches;
  // Global options come from the root matches, the command's own from m.sub, which must be set for
  // a matched outcome. Designated initialisers have to follow the order in which Cli declares its
  // fields.
  Cli parsed{.config = m.text("config"),
             .log_level = parse_cli_detail::enum_arg<LogLevel>(m, "log_level", kLogLevelNames),
             .debug_errors = m.flag("debug_errors"),
             .command = parse_cli_detail::command_of(m.subcommand, *m.sub)};
  result.cli = std::move(parsed);
  return result;
}

}  // namespace corvane::tessaly_cli
