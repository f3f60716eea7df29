// The JSON documents the one-shot commands print (`list`, `stats`, `find`,
// `import`, `drop`) and the rows they decode from their own queries (the
// status counts, find matches, export addresses).
//
// Printed documents use the pretty form: two spaces per level, one member per
// line, ": " after the key, empty lists as [], no line feed after the closing
// brace (the command writes it). Members come in declaration order; a member
// marked "null when absent" is always written, one marked "omitted" is left
// out when absent (or, for `FindQueryResponse::matches`, when empty).
//
// Row decoders take one JSON row (an object, or an array of the members in
// declaration order that must hold every member); members they do not list
// are skipped, null reads as absent for an optional member. Failures are
// Detail::invalid_data errors ending in " at line L column C"; the callers
// put their own context in front.
//
// Records are plain values; the functions are pure (apart from the writer
// they are given) and thread safe on distinct arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/records/source_values.h"

namespace corvane::tessaly_cli {

// ---- list ----

// One listed entry: a Source, a store or a directory.
struct SourceResponse {
  std::string source_path;
  std::optional<std::string> format;  // null when absent
  SourceKind kind = SourceKind::file;
  std::optional<std::string> snapshot_ref;   // null when absent
  std::optional<std::uint64_t> size_bytes;   // null when absent
  std::optional<std::string> last_modified;  // null when absent
  SourceStatus status = SourceStatus::ready;
  std::optional<std::string> error;           // null when absent
  std::optional<std::uint64_t> record_count;  // omitted when absent
  std::optional<std::uint64_t> failed_count;  // omitted when absent
  bool operator==(const SourceResponse&) const = default;
};

struct ListResponse {
  std::string dataset_uri;
  std::string snapshot_id;
  std::string created_at;
  std::vector<SourceResponse> sources;
  bool operator==(const ListResponse&) const = default;
};

// ---- stats ----

// Dataset health: ready without Source errors, degraded with some, error
// when every Source (or more) failed.
enum class DatasetHealth : std::uint8_t { ready, degraded, error };
// The projection state of one Source as the status report shows it.
enum class ProjectionState : std::uint8_t { fresh, stale, missing, error };

struct StatusSources {
  std::uint64_t total = 0;
  std::uint64_t ready = 0;
  std::uint64_t error = 0;
  bool operator==(const StatusSources&) const = default;
};

struct StatusCounts {
  std::uint64_t runs = 0;
  std::uint64_t trajectories = 0;
  std::uint64_t steps = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t events = 0;
  bool operator==(const StatusCounts&) const = default;
};

struct ProjectionStatusResponse {
  std::string source_path;
  std::string projection_path;
  ProjectionState status = ProjectionState::missing;
  std::optional<std::string> generation;      // null when absent
  std::optional<std::uint64_t> fact_version;  // null when absent
  std::optional<std::uint64_t> fact_rows;     // null when absent
  bool operator==(const ProjectionStatusResponse&) const = default;
};

struct StatusSourceError {
  std::string source_path;
  std::string error;
  bool operator==(const StatusSourceError&) const = default;
};

struct StatusResponse {
  std::string dataset_uri;
  std::string snapshot_id;
  std::string created_at;
  DatasetHealth status = DatasetHealth::ready;
  bool counts_complete = true;
  StatusSources sources;
  StatusCounts counts;
  std::vector<ProjectionStatusResponse> projections;
  std::vector<StatusSourceError> source_errors;
  bool operator==(const StatusResponse&) const = default;
};

// The one row of the status count query.
struct QueryCounts {
  std::uint64_t runs = 0;
  std::uint64_t steps = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t events = 0;
  bool operator==(const QueryCounts&) const = default;
};

// What a status document is made of before its derived members are filled.
struct StatusFacts {
  std::string dataset_uri;
  std::string snapshot_id;
  std::string created_at;
  std::uint64_t total_sources = 0;
  QueryCounts counts;
  std::vector<ProjectionStatusResponse> projections;
  // Source errors in the order they were recorded; a Source may repeat.
  std::vector<StatusSourceError> source_errors;
};

// The status document of `facts`: errors sorted by Source path in byte order
// keeping only the first recorded per Source; `error` their number, `ready`
// total minus error (0 below), `counts_complete` and `status` from those
// two; `trajectories` equal to `runs`.
StatusResponse build_status_response(StatusFacts facts);

// ---- find ----

enum class FindMode : std::uint8_t { identity, fts, json, fts_json };
enum class FindScope : std::uint8_t { runs, steps };

struct FindQueryResponse {
  std::optional<std::string> source;       // null when absent
  std::optional<std::string> document_id;  // null when absent
  std::optional<std::string> run_id;       // null when absent
  std::optional<std::string> session_id;   // null when absent
  std::optional<std::int64_t> step_id;     // null when absent
  std::vector<std::string> matches;        // omitted when empty
  std::optional<std::string> expression;   // omitted when absent
  bool operator==(const FindQueryResponse&) const = default;
};

struct FindSearchResponse {
  FindMode mode = FindMode::identity;
  FindScope scope = FindScope::runs;
  bool fts_available = false;
  std::optional<std::string> tokenizer;  // null when absent
  bool operator==(const FindSearchResponse&) const = default;
};

// What decides how a find searched: the options given and the tests on the
// combined match tree.
struct FindSearchFacts {
  bool has_match = false;    // at least one --match
  bool has_step_id = false;  // --step-id given
  bool tree_has_text_term = false;
  bool tree_has_json_predicate = false;
  bool tree_uses_metrics_json = false;
  bool fts_available = false;
};

// mode: identity without --match, else fts+json / fts / json by what the tree
// holds, identity when it holds neither. scope: steps with --step-id, runs
// without --match, else steps when the tree holds a text term or a metrics
// JSON predicate, else runs. tokenizer "jieba" exactly when fts_available.
FindSearchResponse find_search_response(const FindSearchFacts& facts);

// One match: a row of the find query, printed inside FindResponse.
struct FindMatch {
  std::string source_path;
  std::string document_id;
  std::optional<std::string> run_id;  // omitted when absent
  std::string session_id;
  std::optional<std::int64_t> step_id;        // omitted when absent
  std::optional<std::string> step_source;     // omitted when absent
  std::optional<std::string> effective_kind;  // omitted when absent
  std::optional<std::string> timestamp;       // omitted when absent
  std::optional<std::string> preview;         // omitted when absent
  bool operator==(const FindMatch&) const = default;
};

struct FindResponse {
  std::string dataset_uri;
  std::string snapshot_id;
  FindQueryResponse query;
  FindSearchResponse search;
  bool truncated = false;
  std::vector<FindMatch> matches;
  bool operator==(const FindResponse&) const = default;
};

// ---- import, drop, export ----

struct ImportResponse {
  std::string dataset_uri;
  std::optional<std::string> source_path;  // omitted when absent
  std::optional<std::string> format;       // omitted when absent
  std::string output_format;
  std::uint64_t sources = 0;
  std::uint64_t trajectories = 0;
  std::optional<std::uint64_t> fact_rows;      // omitted when absent
  std::optional<std::uint64_t> input_bytes;    // omitted when absent
  std::optional<std::uint64_t> on_disk_bytes;  // omitted when absent
  // Only when commit batches were skipped after transient storage failures:
  // how many trajectories, and the first of their document ids.
  std::optional<std::uint64_t> skipped_trajectories;
  std::optional<std::vector<std::string>> skipped_document_ids;
  bool operator==(const ImportResponse&) const = default;
};

struct DropResponse {
  std::string dataset_uri;
  bool dropped = true;  // a document is printed only after a successful drop
  bool operator==(const DropResponse&) const = default;
};

// The address of one run selected for export (a row of the selection query).
struct ExportAddress {
  std::string source_path;
  std::string document_id;
  std::optional<std::string> run_id;
  std::string session_id;
  bool operator==(const ExportAddress&) const = default;
};

// ---- encoding ----

// The pretty document, without a trailing line feed. Cannot fail.
std::string encode_list_response(const ListResponse& response);
std::string encode_status_response(const StatusResponse& response);
std::string encode_import_response(const ImportResponse& response);
std::string encode_drop_response(const DropResponse& response);

// Write the pretty document to `out` (no line feed after it) and return the
// writer's error unchanged; what was written before a failure stays written.
Status write_list_response(const ListResponse& response, Writer& out);
Status write_status_response(const StatusResponse& response, Writer& out);
Status write_import_response(const ImportResponse& response, Writer& out);
Status write_drop_response(const DropResponse& response, Writer& out);

// Appends the pretty find document to `buffer` (no line feed): the command
// checks the size before anything reaches its output.
void append_find_response(const FindResponse& response, std::string& buffer);

// ---- row decoding ----

Result<QueryCounts> decode_query_counts(std::string_view row);
Result<FindMatch> decode_find_match(std::string_view row);
Result<ExportAddress> decode_export_address(std::string_view row);

}  // namespace corvane::tessaly_cli

// ---- codec declarations ----
namespace corvane::json {

template <>
struct EnumNames<tessaly_cli::DatasetHealth> {
  static constexpr std::string_view name = "DatasetHealth";
  static constexpr std::array<std::string_view, 3> names = {"ready", "degraded", "error"};
};

template <>
struct EnumNames<tessaly_cli::ProjectionState> {
  static constexpr std::string_view name = "ProjectionState";
  static constexpr std::array<std::string_view, 4> names = {"fresh", "stale", "missing", "error"};
};

template <>
struct EnumNames<tessaly_cli::FindMode> {
  static constexpr std::string_view name = "FindMode";
  static constexpr std::array<std::string_view, 4> names = {"identity", "fts", "json", "fts+json"};
};

template <>
struct EnumNames<tessaly_cli::FindScope> {
  static constexpr std::string_view name = "FindScope";
  static constexpr std::array<std::string_view, 2> names = {"runs", "steps"};
};

template <>
struct Record<tessaly_cli::SourceResponse> {
  static constexpr std::string_view name = "SourceResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::SourceResponse;
    return std::make_tuple(field("source_path", &T::source_path), field("format", &T::format).write_null(),
                           field("kind", &T::kind), field("snapshot_ref", &T::snapshot_ref).write_null(),
                           field("size_bytes", &T::size_bytes).write_null(),
                           field("last_modified", &T::last_modified).write_null(), field("status", &T::status),
                           field("error", &T::error).write_null(), field("record_count", &T::record_count),
                           field("failed_count", &T::failed_count));
  }
};

template <>
struct Record<tessaly_cli::ListResponse> {
  static constexpr std::string_view name = "ListResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::ListResponse;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("snapshot_id", &T::snapshot_id),
                           field("created_at", &T::created_at), field("sources", &T::sources));
  }
};

template <>
struct Record<tessaly_cli::StatusSources> {
  static constexpr std::string_view name = "StatusSources";
  static constexpr auto fields() {
    using T = tessaly_cli::StatusSources;
    return std::make_tuple(field("total", &T::total), field("ready", &T::ready), field("error", &T::error));
  }
};

template <>
struct Record<tessaly_cli::StatusCounts> {
  static constexpr std::string_view name = "StatusCounts";
  static constexpr auto fields() {
    using T = tessaly_cli::StatusCounts;
    return std::make_tuple(field("runs", &T::runs), field("trajectories", &T::trajectories), field("steps", &T::steps),
                           field("tool_calls", &T::tool_calls), field("events", &T::events));
  }
};

template <>
struct Record<tessaly_cli::ProjectionStatusResponse> {
  static constexpr std::string_view name = "ProjectionStatusResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::ProjectionStatusResponse;
    return std::make_tuple(field("source_path", &T::source_path), field("projection_path", &T::projection_path),
                           field("status", &T::status), field("generation", &T::generation).write_null(),
                           field("fact_version", &T::fact_version).write_null(),
                           field("fact_rows", &T::fact_rows).write_null());
  }
};

template <>
struct Record<tessaly_cli::StatusSourceError> {
  static constexpr std::string_view name = "StatusSourceError";
  static constexpr auto fields() {
    using T = tessaly_cli::StatusSourceError;
    return std::make_tuple(field("source_path", &T::source_path), field("error", &T::error));
  }
};

template <>
struct Record<tessaly_cli::StatusResponse> {
  static constexpr std::string_view name = "StatusResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::StatusResponse;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("snapshot_id", &T::snapshot_id),
                           field("created_at", &T::created_at), field("status", &T::status),
                           field("counts_complete", &T::counts_complete), field("sources", &T::sources),
                           field("counts", &T::counts), field("projections", &T::projections),
                           field("source_errors", &T::source_errors));
  }
};

template <>
struct Record<tessaly_cli::QueryCounts> {
  static constexpr std::string_view name = "QueryCounts";
  static constexpr auto fields() {
    using T = tessaly_cli::QueryCounts;
    return std::make_tuple(field("runs", &T::runs), field("steps", &T::steps), field("tool_calls", &T::tool_calls),
                           field("events", &T::events));
  }
};

template <>
struct Record<tessaly_cli::FindQueryResponse> {
  static constexpr std::string_view name = "FindQueryResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::FindQueryResponse;
    return std::make_tuple(
        field("source", &T::source).write_null(), field("document_id", &T::document_id).write_null(),
        field("run_id", &T::run_id).write_null(), field("session_id", &T::session_id).write_null(),
        field("step_id", &T::step_id).write_null(),
        field("matches", &T::matches, Presence::defaulted).omit_when(omit_empty<std::vector<std::string>>),
        field("expression", &T::expression));
  }
};

template <>
struct Record<tessaly_cli::FindSearchResponse> {
  static constexpr std::string_view name = "FindSearchResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::FindSearchResponse;
    return std::make_tuple(field("mode", &T::mode), field("scope", &T::scope),
                           field("fts_available", &T::fts_available), field("tokenizer", &T::tokenizer).write_null());
  }
};

// Rows with fewer than all nine values are refused in the array form.
template <>
struct Record<tessaly_cli::FindMatch> {
  static constexpr std::string_view name = "FindMatch";
  static constexpr auto fields() {
    using T = tessaly_cli::FindMatch;
    return std::make_tuple(
        field("source_path", &T::source_path), field("document_id", &T::document_id),
        field("run_id", &T::run_id).required_in_array(), field("session_id", &T::session_id),
        field("step_id", &T::step_id).required_in_array(), field("step_source", &T::step_source).required_in_array(),
        field("effective_kind", &T::effective_kind).required_in_array(),
        field("timestamp", &T::timestamp).required_in_array(), field("preview", &T::preview).required_in_array());
  }
};

template <>
struct Record<tessaly_cli::FindResponse> {
  static constexpr std::string_view name = "FindResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::FindResponse;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("snapshot_id", &T::snapshot_id),
                           field("query", &T::query), field("search", &T::search), field("truncated", &T::truncated),
                           field("matches", &T::matches));
  }
};

template <>
struct Record<tessaly_cli::ImportResponse> {
  static constexpr std::string_view name = "ImportResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::ImportResponse;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("source_path", &T::source_path),
                           field("format", &T::format), field("output_format", &T::output_format),
                           field("sources", &T::sources), field("trajectories", &T::trajectories),
                           field("fact_rows", &T::fact_rows), field("input_bytes", &T::input_bytes),
                           field("on_disk_bytes", &T::on_disk_bytes),
                           field("skipped_trajectories", &T::skipped_trajectories),
                           field("skipped_document_ids", &T::skipped_document_ids));
  }
};

template <>
struct Record<tessaly_cli::DropResponse> {
  static constexpr std::string_view name = "DropResponse";
  static constexpr auto fields() {
    using T = tessaly_cli::DropResponse;
    return std::make_tuple(field("dataset_uri", &T::dataset_uri), field("dropped", &T::dropped));
  }
};

template <>
struct Record<tessaly_cli::ExportAddress> {
  static constexpr std::string_view name = "ExportAddress";
  static constexpr auto fields() {
    using T = tessaly_cli::ExportAddress;
    return std::make_tuple(field("source_path", &T::source_path), field("document_id", &T::document_id),
                           field("run_id", &T::run_id).required_in_array(), field("session_id", &T::session_id));
  }
};

}  // namespace corvane::json
