// Lightweight reading views of ATIF and ACTF documents for queries that need
// only a few columns of the `steps` table. A view names only the keys a query
// can use; every other key is scanned for well-formed JSON and discarded, and
// some keys are decoded only when a requested column needs them.
//
// Shared rules: the input must be a JSON object; keys are matched exactly; a
// listed key given twice fails with "duplicate field `k`"; a missing required
// key fails with "missing field `k`" (the first in view order); wrong JSON
// kinds fail with "invalid type: ..., expected ...". Errors carry the reader's
// position (" at line L column C"). Only white space may follow the value.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// ---- declared projection records (object and positional forms) ----

struct ProjectedAtifAgent {
  std::string name;
  std::string version;

  bool operator==(const ProjectedAtifAgent&) const = default;
};

struct SourceOnlyAtifStep {
  std::int64_t step_id = 0;
  std::string source;

  bool operator==(const SourceOnlyAtifStep&) const = default;
};

// An ATIF trajectory reduced to its identity, agent and each step's id and
// source, recursively through `subagent_trajectories`.
struct SourceOnlyAtifTrajectory {
  std::string schema_version;
  std::optional<std::string> session_id;
  std::optional<std::string> trajectory_id;
  ProjectedAtifAgent agent;
  std::vector<SourceOnlyAtifStep> steps;
  std::optional<std::vector<SourceOnlyAtifTrajectory>> subagent_trajectories;

  bool operator==(const SourceOnlyAtifTrajectory&) const = default;
};

// The timing keys of an ATIF step's `metrics`, numbers kept as written. In
// the positional form every position must be present.
struct MetricsProjection {
  std::optional<json::Number> latency_ms;
  std::optional<json::Number> elapsed_ms;
  std::optional<json::Number> duration_ms;
  std::optional<json::Number> ttft_ms;

  bool operator==(const MetricsProjection&) const = default;
};

// The inference time of an ACTF step's `metric`.
struct ActfMetricProjection {
  std::optional<json::Number> llm_infer_ms;

  bool operator==(const ActfMetricProjection&) const = default;
};

// One column mapping of a compact JSONL Dataset.
struct CompactJsonlColumn {
  std::string name;
  std::string path;

  bool operator==(const CompactJsonlColumn&) const = default;
};

// Read from JSON text; only white space may follow.
Result<SourceOnlyAtifTrajectory> read_source_only_atif_trajectory(std::string_view json_text);
Result<MetricsProjection> read_metrics_projection(std::string_view json_text);
Result<ActfMetricProjection> read_actf_metric_projection(std::string_view json_text);

// ---- column-driven views ----

// Names of the requested `steps` columns; the views only test membership.
using RequestedColumns = std::set<std::string, std::less<>>;

struct ProjectedAtifStep {
  std::int64_t step_id = 0;
  std::string source;
  // Decoded only when a requested column needs them (see the key table in
  // the .cc); otherwise absent. `message` is always checked for presence.
  std::optional<std::string> timestamp;                 // "timestamp"
  std::optional<std::string> model_name;                // "model_name"
  std::optional<json::Value> reasoning_effort;          // "reasoning_effort_json"
  std::optional<json::Value> message;                   // "message_json"
  std::optional<std::string> reasoning_content;         // "reasoning_content"
  bool has_tool_calls = false;                          // "kind", "effective_kind"
  bool has_observation = false;                         // "had_observation"
  std::optional<std::string> metrics_json;              // "metrics", "latency", "ttft"
  std::optional<std::string> extra_json;                // "extra"
  std::optional<std::int64_t> llm_call_count;           // "llm_call_count"
  std::optional<bool> is_copied_context;                // "is_copied_context"

  bool operator==(const ProjectedAtifStep&) const = default;
};

struct ProjectedAtifTrajectory {
  std::string schema_version;
  std::optional<std::string> session_id;
  std::optional<std::string> trajectory_id;
  ProjectedAtifAgent agent;
  std::vector<ProjectedAtifStep> steps;
  // Number of elements of `steps`, also when they were only counted.
  std::size_t step_count = 0;
  // True when `steps` was only counted because the session was refused.
  bool steps_pruned = false;
  std::vector<ProjectedAtifTrajectory> subagent_trajectories;

  bool operator==(const ProjectedAtifTrajectory&) const = default;
};

struct AtifProjectionRequest {
  RequestedColumns columns;
  // When set and `session_id` comes before `steps`, is not empty and is
  // refused by this test, the steps of that trajectory are only checked for
  // well-formed JSON and counted.
  std::function<bool(std::string_view session_id)> keep_session;
};

// Reads one ATIF trajectory (nested trajectories the same way).
Result<ProjectedAtifTrajectory> read_projected_atif_trajectory(std::string_view json_text,
                                                               const AtifProjectionRequest& request);

struct ProjectedActfStep {
  std::int64_t step_id = 0;
  std::string started_at;
  std::optional<std::string> content;            // "message_json": null or absent reads as ""
  std::optional<std::string> reasoning_content;  // "reasoning_content": empty text is absent
  std::optional<std::string> metric_json;        // "metrics", "latency"
  bool has_tools = false;                        // "kind", "effective_kind"
  bool has_observation = false;                  // "had_observation"

  bool operator==(const ProjectedActfStep&) const = default;
};

struct ProjectedActfAttempt {
  std::string attempt_id;
  std::vector<ProjectedActfStep> steps;

  bool operator==(const ProjectedActfAttempt&) const = default;
};

struct ProjectedActfDocument {
  std::string task_id;
  std::vector<ProjectedActfAttempt> attempts;  // document order; ids may repeat

  bool operator==(const ProjectedActfDocument&) const = default;
};

// Reads one ACTF document. Beyond the shared rules: `attempts` must be an
// object ("invalid type: ..., expected an ACTF attempts map") with at least
// one member ("ACTF attempts must not be empty"); an attempt's `trajectory`
// given as an array fails with "ACTF trajectory is an event log; use full
// decode"; a trajectory's `steps` must not be empty ("ACTF trajectory steps
// must not be empty").
Result<ProjectedActfDocument> read_projected_actf_document(std::string_view json_text,
                                                           const RequestedColumns& columns);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::ProjectedAtifAgent> {
  using T = tessaly::ProjectedAtifAgent;
  static constexpr std::string_view name = "ProjectedAtifAgent";
  static constexpr auto fields() { return std::make_tuple(field("name", &T::name), field("version", &T::version)); }
};

template <>
struct Record<tessaly::SourceOnlyAtifStep> {
  using T = tessaly::SourceOnlyAtifStep;
  static constexpr std::string_view name = "SourceOnlyAtifStep";
  static constexpr auto fields() { return std::make_tuple(field("step_id", &T::step_id), field("source", &T::source)); }
};

template <>
struct Record<tessaly::SourceOnlyAtifTrajectory> {
  using T = tessaly::SourceOnlyAtifTrajectory;
  static constexpr std::string_view name = "SourceOnlyAtifTrajectory";
  static constexpr auto fields() {
    return std::make_tuple(field("schema_version", &T::schema_version),
                           field("session_id", &T::session_id).required_in_array(),
                           field("trajectory_id", &T::trajectory_id).required_in_array(), field("agent", &T::agent),
                           field("steps", &T::steps), field("subagent_trajectories", &T::subagent_trajectories));
  }
};

template <>
struct Record<tessaly::MetricsProjection> {
  using T = tessaly::MetricsProjection;
  static constexpr std::string_view name = "MetricsProjection";
  static constexpr auto fields() {
    return std::make_tuple(field("latency_ms", &T::latency_ms).required_in_array(),
                           field("elapsed_ms", &T::elapsed_ms).required_in_array(),
                           field("duration_ms", &T::duration_ms).required_in_array(),
                           field("ttft_ms", &T::ttft_ms).required_in_array());
  }
};

template <>
struct Record<tessaly::ActfMetricProjection> {
  using T = tessaly::ActfMetricProjection;
  static constexpr std::string_view name = "ActfMetricProjection";
  static constexpr auto fields() {
    return std::make_tuple(field("llm_infer_ms", &T::llm_infer_ms).required_in_array());
  }
};

template <>
struct Record<tessaly::CompactJsonlColumn> {
  using T = tessaly::CompactJsonlColumn;
  static constexpr std::string_view name = "CompactJsonlColumn";
  static constexpr auto fields() { return std::make_tuple(field("name", &T::name), field("path", &T::path)); }
};

}  // namespace corvane::json
