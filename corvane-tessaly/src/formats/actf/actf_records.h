// ACTF records: one task document with its attempts, each attempt carrying a
// trajectory of steps (assistant content, metric, tool calls, observations).
//
// Every record keeps the members it does not declare in `other_members` and
// writes them after its declared members, sorted by key. Text members are
// plain strings (absent reads as ""). Written as JSON text, each object lists
// its declared members in declaration order; as a JSON value its members are
// sorted by key.
//
// `attempts` is a JSON object keyed by attempt id, held sorted by id; a
// repeated id keeps the later attempt. An attempt's `trajectory` is read from
// any accepted form (null, {}, a dump string, an event array, an object) and
// always written as a trajectory object.
//
// All functions are pure and thread-safe; records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/common/field_codecs.h"

namespace corvane::tessaly {

// The schema string of event-log trajectories and the time used where none
// is known.
inline constexpr std::string_view kActfSchemaVersion = "ACTF_v1.0";
inline constexpr std::string_view kActfEpochTime = "1970-01-01T00:00:00Z";

struct ActfToolCall {
  std::string type;  // omitted on write when empty
  std::string id;    // omitted on write when empty
  json::Object other_members;  // function name, arguments, ...

  bool operator==(const ActfToolCall&) const = default;
};

struct ActfObservation {
  std::string type;  // omitted on write when empty
  json::Object other_members;

  bool operator==(const ActfObservation&) const = default;
};

// Any JSON value reads for each metric; numbers-or-null is checked by ACTF
// validation, not here.
struct ActfMetric {
  json::Value prompt_tokens_len;
  json::Value completion_tokens_len;
  json::Value llm_infer_ms;
  json::Value env_action_ms;
  json::Value stop_reason;
  json::Object other_members;

  bool operator==(const ActfMetric&) const = default;
};

struct ActfAssistantContent {
  std::string content;
  std::string reasoning_content;
  std::vector<ActfToolCall> tool_calls;
  json::Object other_members;

  bool operator==(const ActfAssistantContent&) const = default;
};

struct ActfStep {
  std::int64_t step_id = 0;
  ActfAssistantContent assistant_content;
  ActfMetric metric;
  std::string system_prompt;
  std::string user_content;
  std::vector<ActfToolCall> tools;
  std::vector<ActfObservation> observation;
  std::string started_at;
  std::string finished_at;
  json::Object other_members;

  bool operator==(const ActfStep&) const = default;
};

struct ActfTrajectory {
  std::string schema_version;
  std::vector<ActfStep> steps;
  std::string started_at;
  std::string finished_at;
  std::vector<json::Value> events;  // omitted on write when empty
  json::Object other_members;

  bool operator==(const ActfTrajectory&) const = default;
};

// The JSON forms an attempt's `trajectory` member is decoded through after
// null, {} and strings were handled: an event array, else a trajectory object.
using ActfTrajectoryWire = std::variant<std::vector<json::Value>, ActfTrajectory>;

struct ActfAttempt {
  bool correct = false;
  json::Value final_answer;
  json::Value ground_truth;
  ActfTrajectory trajectory;
  std::string status;
  json::Value score;
  std::string error;
  json::Value artifacts;
  json::Value extra;  // a declared key, not the other members
  json::Value analysis_result;
  json::Value meta;
  json::Value max_score;  // omitted on write when null
  json::Object other_members;

  bool operator==(const ActfAttempt&) const = default;
};

struct ActfDocument {
  std::string task_id;
  std::string category;  // a scalar read as text
  std::uint64_t k = 0;
  bool correct = false;
  std::uint64_t attempts_tried = 0;
  json::Value solved_at;  // required; null allowed
  std::map<std::string, ActfAttempt> attempts;  // by attempt id, sorted
  json::Object other_members;

  bool operator==(const ActfDocument&) const = default;
};

// The event-log trajectory: schema "ACTF_v1.0", no steps, `events` as given,
// `started_at`/`finished_at` from the string `timestamp` member of the first/
// last event that has one, else "1970-01-01T00:00:00Z". Cannot fail.
ActfTrajectory actf_event_log_header(std::vector<json::Value> events);

// Fills blank times (blank = empty after trimming white space): the
// trajectory's `started_at` from the first step with a non-blank one (its
// trimmed text), else the epoch time; its `finished_at` from the last step
// with a non-blank one, else its own `started_at`; then every step's blank
// times from the trajectory's. Non-blank values are kept untrimmed.
void actf_fill_trajectory_times(ActfTrajectory& trajectory);

// Reads an attempt's `trajectory` member: null or {} gives the empty
// event-log trajectory; a string whose text after leading white space starts
// with "Trajectory(" or that contains "ACTF_" gives the same (the dump is not
// decoded), any other string fails with "ACTF trajectory string is not a
// Trajectory(...) / ACTF dump"; an array gives the event-log trajectory of its
// elements; an object is read as a trajectory and its times are filled;
// anything else fails with "data did not match any variant of untagged enum
// ActfTrajectoryWire".
Result<ActfTrajectory> read_actf_trajectory_member(json::Value value);

// Whole-document JSON: read from text (only white space may follow) or from
// a parsed value (taken over); write as compact text in declaration order or
// as a JSON value (members sorted). Writing cannot fail.
Result<ActfDocument> read_actf_document(std::string_view json_text);
Result<ActfDocument> read_actf_document_value(json::Value value);
std::string write_actf_document(const ActfDocument& document);
json::Value actf_document_to_value(const ActfDocument& document);

// The per-field codec of an attempt's `trajectory`.
struct ActfTrajectoryMember {
  template <class R>
  static json::CodecStatus decode(R& r, ActfTrajectory& out) {
    json::Value v;
    if (auto st = r.read_any(v); !st) return st;
    auto read = read_actf_trajectory_member(std::move(v));
    if (!read) return std::unexpected(r.error(read.error().message()));
    out = std::move(*read);
    return {};
  }
  static void encode(json::Writer& w, const ActfTrajectory& v);
};

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::ActfToolCall> {
  using T = tessaly::ActfToolCall;
  static constexpr std::string_view name = "ActfToolCall";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("type", &T::type, Presence::defaulted).omit_when(omit_empty_string),
                           field("id", &T::id, Presence::defaulted).omit_when(omit_empty_string));
  }
};

template <>
struct Record<tessaly::ActfObservation> {
  using T = tessaly::ActfObservation;
  static constexpr std::string_view name = "ActfObservation";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("type", &T::type, Presence::defaulted).omit_when(omit_empty_string));
  }
};

template <>
struct Record<tessaly::ActfMetric> {
  using T = tessaly::ActfMetric;
  static constexpr std::string_view name = "ActfMetric";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("prompt_tokens_len", &T::prompt_tokens_len, Presence::defaulted),
                           field("completion_tokens_len", &T::completion_tokens_len, Presence::defaulted),
                           field("llm_infer_ms", &T::llm_infer_ms, Presence::defaulted),
                           field("env_action_ms", &T::env_action_ms, Presence::defaulted),
                           field("stop_reason", &T::stop_reason, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::ActfAssistantContent> {
  using T = tessaly::ActfAssistantContent;
  static constexpr std::string_view name = "ActfAssistantContent";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("content", &T::content, Presence::defaulted),
                           field("reasoning_content", &T::reasoning_content, Presence::defaulted),
                           field("tool_calls", &T::tool_calls, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::ActfStep> {
  using T = tessaly::ActfStep;
  static constexpr std::string_view name = "ActfStep";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(
        field("step_id", &T::step_id), field("assistant_content", &T::assistant_content),
        field("metric", &T::metric), field("system_prompt", &T::system_prompt, Presence::defaulted),
        field("user_content", &T::user_content, Presence::defaulted),
        field("tools", &T::tools, Presence::defaulted), field("observation", &T::observation, Presence::defaulted),
        field("started_at", &T::started_at, Presence::defaulted),
        field("finished_at", &T::finished_at, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::ActfTrajectory> {
  using T = tessaly::ActfTrajectory;
  static constexpr std::string_view name = "ActfTrajectory";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("schema_version", &T::schema_version),
                           field("steps", &T::steps, Presence::defaulted),
                           field("started_at", &T::started_at, Presence::defaulted),
                           field("finished_at", &T::finished_at, Presence::defaulted),
                           field("events", &T::events, Presence::defaulted).omit_when(omit_empty<std::vector<Value>>));
  }
};

template <>
struct Variant<tessaly::ActfTrajectoryWire> {
  static constexpr std::string_view name = "ActfTrajectoryWire";
  static constexpr Tagging tagging = Tagging::untagged;
  static constexpr std::array<std::string_view, 2> names = {"EventLog", "Canonical"};
};

template <>
struct Record<tessaly::ActfAttempt> {
  using T = tessaly::ActfAttempt;
  static constexpr std::string_view name = "ActfAttempt";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(
        field("correct", &T::correct), field("final_answer", &T::final_answer, Presence::defaulted),
        field("ground_truth", &T::ground_truth, Presence::defaulted),
        field_as<tessaly::ActfTrajectoryMember>("trajectory", &T::trajectory, Presence::required),
        field_as<tessaly::TextOrNull>("status", &T::status, Presence::defaulted),
        field("score", &T::score, Presence::defaulted),
        field_as<tessaly::TextOrNull>("error", &T::error, Presence::defaulted),
        field("artifacts", &T::artifacts, Presence::defaulted), field("extra", &T::extra, Presence::defaulted),
        field("analysis_result", &T::analysis_result, Presence::defaulted),
        field("meta", &T::meta, Presence::defaulted),
        field("max_score", &T::max_score, Presence::defaulted).omit_when(omit_null_value));
  }
};

template <>
struct Record<tessaly::ActfDocument> {
  using T = tessaly::ActfDocument;
  static constexpr std::string_view name = "ActfDocument";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other_members;
  static constexpr auto fields() {
    return std::make_tuple(field("task_id", &T::task_id),
                           field_as<tessaly::ScalarAsText>("category", &T::category, Presence::required),
                           field("k", &T::k), field("correct", &T::correct),
                           field("attempts_tried", &T::attempts_tried), field("solved_at", &T::solved_at),
                           field("attempts", &T::attempts));
  }
};

}  // namespace corvane::json

inline void corvane::tessaly::ActfTrajectoryMember::encode(json::Writer& w, const ActfTrajectory& v) {
  json::Codec<ActfTrajectory>::encode(w, v);
}
