// ATIF trajectory records: a trajectory with its agent, steps, tool calls,
// observations and nested subagent trajectories.
//
// Every record keeps the members it does not declare in `other_members`
// (sorted by key, values unchanged, JSON null included) and writes them back
// into the same object, so an ATIF file survives a read and a write with its
// unknown members intact at every level. An optional member read as JSON
// null is absent and is omitted on write.
//
// ATIF records travel as JSON values, whose objects keep their members in
// ascending key order; the text written here is therefore sorted by key,
// declared and other members together.
//
// All functions are pure and thread-safe; records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

struct AtifAgent {
  std::string name;
  std::string version;
  std::optional<std::string> model_name;
  std::optional<json::Value> tool_definitions;
  std::optional<json::Value> extra;
  json::Object other_members;

  bool operator==(const AtifAgent&) const = default;
};

struct AtifToolCall {
  std::string tool_call_id;
  std::string function_name;
  json::Value arguments;
  std::optional<json::Value> result;
  std::optional<json::Value> extra;
  json::Object other_members;

  bool operator==(const AtifToolCall&) const = default;
};

struct AtifObservation {
  std::vector<json::Value> results;
  json::Object other_members;

  bool operator==(const AtifObservation&) const = default;
};

struct AtifStep {
  std::int64_t step_id = 0;
  // Kept as the text found in the file; not normalised here.
  std::optional<std::string> timestamp;
  std::string source;
  std::optional<std::string> model_name;
  std::optional<json::Value> reasoning_effort;
  json::Value message;  // required; JSON null is a valid message
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<AtifToolCall>> tool_calls;  // a present empty list is written
  std::optional<AtifObservation> observation;
  std::optional<json::Value> metrics;
  std::optional<json::Value> extra;
  std::optional<std::int64_t> llm_call_count;
  std::optional<bool> is_copied_context;
  json::Object other_members;

  bool operator==(const AtifStep&) const = default;
};

struct AtifTrajectory {
  std::string schema_version;
  std::optional<std::string> session_id;
  std::optional<std::string> trajectory_id;
  AtifAgent agent;
  std::vector<AtifStep> steps;
  std::optional<std::string> notes;
  std::optional<json::Value> final_metrics;
  std::optional<std::string> continued_trajectory_ref;
  std::optional<json::Value> extra;
  // Nested trajectories of any depth; a present empty list is written.
  std::optional<std::vector<AtifTrajectory>> subagent_trajectories;
  json::Object other_members;

  bool operator==(const AtifTrajectory&) const = default;
};

// Reads one trajectory from JSON text (only white space may follow it).
// Errors: missing/duplicate field, or "invalid type: ..., expected struct
// AtifTrajectory" (or the nested record's name); unknown members never fail.
Result<AtifTrajectory> read_atif_trajectory(std::string_view json_text);
// Reads one trajectory from a parsed value, which it takes over.
Result<AtifTrajectory> read_atif_trajectory_value(json::Value value);
// The trajectory as a JSON value (object members sorted by key). Cannot fail.
json::Value atif_trajectory_to_value(const AtifTrajectory& trajectory);
// Compact JSON text of that value: keys sorted at every level.
std::string write_atif_trajectory(const AtifTrajectory& trajectory);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::AtifAgent> {
  using T = tessaly::AtifAgent;
  static constexpr std::string_view name = "AtifAgent";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("name", &T::name), field("version", &T::version),
                           field("model_name", &T::model_name), field("tool_definitions", &T::tool_definitions),
                           field("extra", &T::extra));
  }
};

template <>
struct Record<tessaly::AtifToolCall> {
  using T = tessaly::AtifToolCall;
  static constexpr std::string_view name = "AtifToolCall";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("tool_call_id", &T::tool_call_id), field("function_name", &T::function_name),
                           field("arguments", &T::arguments), field("result", &T::result),
                           field("extra", &T::extra));
  }
};

template <>
struct Record<tessaly::AtifObservation> {
  using T = tessaly::AtifObservation;
  static constexpr std::string_view name = "AtifObservation";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() { return std::make_tuple(field("results", &T::results)); }
};

template <>
struct Record<tessaly::AtifStep> {
  using T = tessaly::AtifStep;
  static constexpr std::string_view name = "AtifStep";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(
        field("step_id", &T::step_id), field("timestamp", &T::timestamp), field("source", &T::source),
        field("model_name", &T::model_name), field("reasoning_effort", &T::reasoning_effort),
        field("message", &T::message), field("reasoning_content", &T::reasoning_content),
        field("tool_calls", &T::tool_calls), field("observation", &T::observation), field("metrics", &T::metrics),
        field("extra", &T::extra), field("llm_call_count", &T::llm_call_count),
        field("is_copied_context", &T::is_copied_context));
  }
};

template <>
struct Record<tessaly::AtifTrajectory> {
  using T = tessaly::AtifTrajectory;
  static constexpr std::string_view name = "AtifTrajectory";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("schema_version", &T::schema_version), field("session_id", &T::session_id),
                           field("trajectory_id", &T::trajectory_id), field("agent", &T::agent),
                           field("steps", &T::steps), field("notes", &T::notes),
                           field("final_metrics", &T::final_metrics),
                           field("continued_trajectory_ref", &T::continued_trajectory_ref),
                           field("extra", &T::extra), field("subagent_trajectories", &T::subagent_trajectories));
  }
};

}  // namespace corvane::json
