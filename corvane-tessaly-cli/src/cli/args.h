// The parsed `tessaly` command line: one plain record per command, built from
// the parser's matches by parse_cli(). Optional values that were not given are
// absent, repeatable options are lists in command-line order, flags are false
// when absent, and options with a default always hold a value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/log.h"
#include "corvane-tessaly-cli/src/cli/values.h"

namespace corvane::tessaly_cli {

using cli::HomeLink;
using cli::SocketAddress;
using LogLevel = corvane::log::LogLevel;

// Value enumerations. Each `*_names` array lists the accepted strings in the
// order of the enumerators; `name()` returns the accepted string of a value.
enum class ImportFormat : std::uint8_t { auto_detect, atif, actf, openai_messages, storyline, codex, claude_code, compact_jsonl };
// Eight names for eight enumerators. One name too many fails to compile, but one too few leaves an
// empty string_view at the end, so count them when an enumerator is added.
inline constexpr std::array<std::string_view, 8> kImportFormatNames = {
    "auto", "atif", "actf", "openai-messages", "storyline", "codex", "claude-code", "compact-jsonl"};
// Has no auto, codex or claude-code, so the numbers differ from ImportFormat: atif is 0 here and 1
// there. Convert between the two by enumerator, not by casting the number.
enum class ExportFormat : std::uint8_t { atif, actf, openai_messages, storyline, compact_jsonl };
inline constexpr std::array<std::string_view, 5> kExportFormatNames = {"atif", "actf", "openai-messages", "storyline",
                                                                       "compact-jsonl"};
// The numbers differ here too: compact_jsonl is 2, against 4 in ExportFormat and 7 in
// ImportFormat.
enum class ImportLayout : std::uint8_t { preserve, storyline, compact_jsonl };
inline constexpr std::array<std::string_view, 3> kImportLayoutNames = {"preserve", "storyline", "compact-jsonl"};
enum class OnDuplicate : std::uint8_t { suffix, skip };
inline constexpr std::array<std::string_view, 2> kOnDuplicateNames = {"suffix", "skip"};
// For auto_detect the help text promises a table on a terminal and JSON when piped;
// QueryOutputFormat below promises JSONL when piped instead.
enum class DisplayFormat : std::uint8_t { auto_detect, table, json };
inline constexpr std::array<std::string_view, 3> kDisplayFormatNames = {"auto", "table", "json"};
enum class QueryOutputFormat : std::uint8_t { auto_detect, table, jsonl, csv };
inline constexpr std::array<std::string_view, 4> kQueryOutputFormatNames = {"auto", "table", "jsonl", "csv"};
enum class ErrorPolicy : std::uint8_t { strict, report };
inline constexpr std::array<std::string_view, 2> kErrorPolicyNames = {"strict", "report"};
enum class EchoEncoding : std::uint8_t { plain, base64 };
inline constexpr std::array<std::string_view, 2> kEchoEncodingNames = {"plain", "base64"};
enum class GatewayManifestMode : std::uint8_t { conditional, single_writer };
inline constexpr std::array<std::string_view, 2> kGatewayManifestModeNames = {"conditional", "single-writer"};
enum class AgentTarget : std::uint8_t { codex, claude };
inline constexpr std::array<std::string_view, 2> kAgentTargetNames = {"codex", "claude"};
// LogLevel is an alias for corvane::log::LogLevel and gets no name() overload here; this array
// supplies the allowed values of --log-level.
inline constexpr std::array<std::string_view, 4> kLogLevelNames = {"error", "warn", "info", "debug"};

// Each overload expects a declared enumerator; a value cast from some other number would index
// past its array.
std::string_view name(ImportFormat v);
std::string_view name(ExportFormat v);
std::string_view name(ImportLayout v);
std::string_view name(OnDuplicate v);
std::string_view name(DisplayFormat v);
std::string_view name(QueryOutputFormat v);
std::string_view name(ErrorPolicy v);
std::string_view name(EchoEncoding v);
std::string_view name(GatewayManifestMode v);
std::string_view name(AgentTarget v);

// ---- onboard ----
struct DatasetSectionArgs {
  std::optional<std::string> dataset_uri;
};
// Same order as the subcommands that onboard_command() declares, from all at 0 to serve at 8.
enum class OnboardSectionKind : std::uint8_t { all, concepts, inspect, analyze, query, formats, find, exchange, serve };
struct OnboardSection {
  OnboardSectionKind kind = OnboardSectionKind::all;
  DatasetSectionArgs args;  // used by all, inspect, analyze, query, find
};
// dataset_uri belongs to the complete walkthrough and section to a named subcommand; the command
// tree marks the two as conflicting. A chosen section carries its own Dataset in section->args.
struct OnboardArgs {
  bool no_pause = false;
  std::optional<std::string> dataset_uri;
  std::optional<OnboardSection> section;
};

// ---- dataset ----
struct DatasetPinArgs {  // shared by `pin` and `set`
  std::string name;
  std::string dataset;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  // Given together with secret_key or not at all: each of the two options requires the other.
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
};
struct DatasetNameArgs {  // `unpin`, `show`
  std::string name;
};
struct DatasetListArgs {
  DisplayFormat format = DisplayFormat::auto_detect;
};
struct DatasetRenameArgs {
  std::string old_name;
  std::string new_name;
};
// Separate types with equal fields, so the variant below can tell pin from set, and unpin from
// show, by type alone.
struct DatasetPin : DatasetPinArgs {};
struct DatasetSet : DatasetPinArgs {};
struct DatasetUnpin : DatasetNameArgs {};
struct DatasetShow : DatasetNameArgs {};
using DatasetCommand = std::variant<DatasetPin, DatasetUnpin, DatasetListArgs, DatasetShow, DatasetSet, DatasetRenameArgs>;
struct DatasetArgs {
  std::optional<DatasetCommand> command;
};

// ---- list ----
struct ListArgs {
  std::optional<std::string> dataset_uri;
  bool physical = false;
  bool sources = false;
  DisplayFormat format = DisplayFormat::auto_detect;
  ErrorPolicy errors = ErrorPolicy::report;
  // These numbers repeat the default strings in the command tree, here "1000000" and "2000000";
  // change both together.
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
};

// ---- stats ----
struct StatusArgs {
  std::optional<std::string> dataset_uri;
  DisplayFormat format = DisplayFormat::auto_detect;
  ErrorPolicy errors = ErrorPolicy::report;
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
  std::uint64_t timeout_seconds = 30;
};
struct AnalysisOptions {
  std::optional<std::string> dataset_uri;
  QueryOutputFormat format = QueryOutputFormat::auto_detect;
  std::uint64_t limit = 100;
  // 8 << 20 is 8388608 bytes, the "8MiB" of the command tree. The ull suffix keeps the shift in 64
  // bits.
  std::uint64_t max_output_bytes = 8ull << 20;
  std::uint64_t timeout_seconds = 30;
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
};
// Listed in the order of the stats subcommands.
enum class StatsReport : std::uint8_t { overview, agents, models, tools };
struct StatsCommand {
  StatsReport report = StatsReport::overview;
  AnalysisOptions options;
};
// command is set when a report such as agents was named; without one, status holds the options of
// the bare stats command.
struct StatsArgs {
  std::optional<StatsCommand> command;
  StatusArgs status;
};

// ---- query ----
struct QueryArgs {
  std::optional<std::string> dataset_uri;
  std::vector<std::string> datasets;  // --mount
  std::optional<std::string> sql;     // hidden second positional
  // At most one of sql, sql_option and file is present, because the options conflict pairwise. All
  // three can be absent as far as the command tree is concerned.
  std::optional<std::string> sql_option;
  std::optional<std::string> file;
  QueryOutputFormat format = QueryOutputFormat::auto_detect;
  // "-" stands for stdout, so the default is a real value and not an empty path.
  std::string output = "-";
  bool overwrite = false;
  std::uint64_t max_output_rows = 100000;
  std::uint64_t max_output_bytes = 64ull << 20;
  std::uint64_t timeout_seconds = 30;
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
};

// ---- agent ----
struct AgentArgs {
  AgentTarget target = AgentTarget::codex;
  // Positional form; legacy_dataset comes from --dataset. The two conflict, so at most one is set.
  std::optional<std::string> dataset;
  std::optional<std::string> legacy_dataset;
  std::optional<std::string> ask;
  std::optional<std::string> ask_file;
  bool no_overview = false;
  bool dry_run = false;
};

// ---- find ----
struct FindArgs {
  std::optional<std::string> dataset_uri;
  std::optional<std::string> source;
  // At most one of run_id, document_id and session_id is set, as they form an exclusive group.
  // step_id comes only together with session_id.
  std::optional<std::string> run_id;
  std::optional<std::string> document_id;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> step_id;
  std::vector<std::string> matches;
  DisplayFormat format = DisplayFormat::auto_detect;
  std::uint64_t max_results = 100;
  std::uint64_t max_output_bytes = 8ull << 20;
  std::uint64_t timeout_seconds = 30;
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
};

// ---- import / export / drop ----
struct ImportArgs {
  std::string from;
  std::optional<std::string> output;
  ImportFormat format = ImportFormat::auto_detect;
  // Absent means no hint was given, while format above holds auto_detect when nothing was chosen.
  std::optional<ImportFormat> suggested_format;
  std::optional<ImportLayout> output_format;
  // replace and append exclude each other; with both false, neither was asked for.
  bool replace = false;
  bool append = false;
  std::optional<OnDuplicate> on_duplicate;
  bool yes = false;
  bool stream = false;
  std::uint64_t max_input_bytes = 256ull << 20;
  // Absent selects the growing batch size described in the option's help, from 64 up to 4096,
  // instead of a fixed one.
  std::optional<std::uint64_t> commit_every;
  bool resume = false;
  std::optional<std::string> wal_dir;
  bool reset = false;
  std::vector<std::string> columns;
};
struct ExportArgs {
  std::string from;
  std::string output;
  // The command tree requires --output-format, so this default only shows in a record built by
  // hand.
  ExportFormat format = ExportFormat::atif;
  std::optional<std::string> source;
  std::optional<std::string> run_id;
  std::optional<std::string> document_id;
  std::optional<std::string> session_id;
  std::optional<std::string> where;
  bool strict = false;
  bool overwrite = false;
  bool stream = false;
  std::uint64_t max_trajectories = 10000;
  std::uint64_t max_output_bytes = 64ull << 20;
  std::uint64_t timeout_seconds = 30;
  std::uint64_t max_files = 1000000;
  std::uint64_t max_entries = 2000000;
};
struct DropArgs {
  std::string dataset_uri;
  bool yes = false;
};

// ---- sync ----
struct SyncArgs {
  std::string from;
  // mirror and to are two independent targets, both optional in the command tree: the first takes
  // Compact JSONL, the second Storyline.
  std::optional<std::string> mirror;
  std::optional<std::string> to;
  ImportFormat input_format = ImportFormat::auto_detect;
  std::optional<ImportFormat> suggested_format;
  std::vector<std::string> columns;
  std::uint64_t interval_seconds = 1;
  bool once = false;
};

// ---- echo / dev ----
struct EchoArgs {
  SocketAddress listen{"127.0.0.1", 19080, false};
  EchoEncoding encoding = EchoEncoding::plain;
};
struct DevEcho {
  EchoArgs args;
};
struct DevArgs {
  DevEcho command;  // the only subcommand
};

// ---- serve ----
struct CatalogIssueArgs {
  std::string catalog_config;
  std::string name;
  DisplayFormat format = DisplayFormat::auto_detect;
};
struct CatalogGrantArgs {
  std::string catalog_config;
  std::string name;
  std::vector<std::string> datasets;
  DisplayFormat format = DisplayFormat::auto_detect;
};
// Adds no fields; it makes grant and revoke different alternatives in CatalogManageCommand.
struct CatalogRevokeArgs : CatalogGrantArgs {};
struct CatalogDatasetAddArgs {
  std::string catalog_config;
  std::string name;
  std::string uri;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  DisplayFormat format = DisplayFormat::auto_detect;
};
struct CatalogDatasetRemoveArgs {
  std::string catalog_config;
  std::vector<std::string> names;
  DisplayFormat format = DisplayFormat::auto_detect;
};
struct CatalogDatasetListArgs {
  std::string catalog_config;
  DisplayFormat format = DisplayFormat::auto_detect;
};
using CatalogDatasetCommand = std::variant<CatalogDatasetAddArgs, CatalogDatasetRemoveArgs, CatalogDatasetListArgs>;
struct CatalogDatasetManageArgs {
  CatalogDatasetCommand command;
};
using CatalogManageCommand = std::variant<CatalogIssueArgs, CatalogGrantArgs, CatalogRevokeArgs, CatalogDatasetManageArgs>;
struct CatalogManageArgs {
  CatalogManageCommand command;
};
// command separates managing the catalog file from running services: the command tree forbids
// mixing serve options with the catalog subcommand. Mounts given by --storage and as positionals
// stay in separate lists.
struct ServeArgs {
  std::optional<CatalogManageArgs> command;  // `serve catalog …`
  std::optional<std::string> config;         // --warehouse-config
  std::vector<std::string> storage;
  std::vector<std::string> positional_storage;
  std::optional<SocketAddress> listen;
  std::optional<SocketAddress> control;
  bool open = false;
  std::vector<HomeLink> home_links;
  // At most one of gateway and gateway_config is set, and either needs gateway_dataset.
  std::optional<SocketAddress> gateway;
  std::optional<std::string> gateway_config;
  std::optional<std::string> gateway_dataset;
  std::optional<std::string> gateway_split;
  // 1800 seconds is the "30m" default in the command tree.
  std::uint64_t gateway_split_idle_seconds = 1800;
  std::optional<std::string> gateway_state;
  GatewayManifestMode gateway_object_store_manifest_mode = GatewayManifestMode::conditional;
  bool gateway_stream_markdown = false;
  bool debug = false;
  std::optional<std::string> catalog_config;
  bool catalog_query_worker = false;
};

// The selected subcommand; alternatives in the order of the command tree.
// `serve` is held behind a pointer (its record is large).
using CliCommand = std::variant<OnboardArgs, DatasetArgs, ListArgs, StatsArgs, QueryArgs, AgentArgs, FindArgs, ImportArgs,
                                DropArgs, ExportArgs, SyncArgs, EchoArgs, DevArgs, std::unique_ptr<ServeArgs>>;

// Can be moved but not copied, because the ServeArgs alternative is a unique_ptr. A
// default-constructed value selects OnboardArgs, the first alternative.
struct Cli {
  std::optional<std::string> config;  // --config
  LogLevel log_level = LogLevel::info;
  bool debug_errors = false;
  CliCommand command;
};

// Name of the subcommand a command record belongs to ("query", "serve", ...).
std::string_view command_name(const CliCommand& command);

}  // namespace corvane::tessaly_cli
