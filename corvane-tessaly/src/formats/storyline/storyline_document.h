// The Storyline document: the exchange form of one trajectory (one agent's
// run with its origin, identity, task, prompt, timing, metrics and ordered
// turns). Its JSON keys are short (`src`, `msg`, `ts`, `tcid`, `fn`, `psid`)
// and are the file format; storyline_json.h reads and writes them.
//
// Records are plain owned values: a document owns its turns, a turn its tool
// calls. The predicates below are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/timestamp.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

inline constexpr std::string_view kStorylineSchemaVersion = "storyline/v1";

struct StorylineOrigin {
  std::string format;
  std::optional<std::string> schema_version;
  std::optional<std::string> document_id;
  bool operator==(const StorylineOrigin&) const = default;
};

struct StorylineAgent {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> ver;
  std::optional<std::string> model;
  std::optional<json::Value> tools;
  std::optional<json::Value> extra;
  bool operator==(const StorylineAgent&) const = default;
};

// The link of a document to a parent trajectory.
struct StoryLink {
  std::string psid;
  std::optional<std::string> scid;
  std::optional<std::int64_t> ptid;
  std::string rel = "spawn";
  bool operator==(const StoryLink&) const = default;
};

// An environment event attached to a task or a turn. `state` keeps any JSON
// values (string values are the common case).
struct StorylineEnv {
  std::optional<std::string> name;
  std::optional<std::string> endpoint;
  std::optional<std::string> id;
  std::optional<std::string> event_type;
  std::optional<std::string> request_id;
  std::optional<json::Object> state;
  bool operator==(const StorylineEnv&) const = default;
};

struct StorylineTaskLlm {
  std::optional<std::int64_t> k;
  bool operator==(const StorylineTaskLlm&) const = default;
};

// The outcome of a task; keys beyond the eight named ones are kept in
// `other` and written back beside them.
struct StorylineTaskResult {
  std::optional<bool> correct;
  std::optional<json::Value> final_answer;
  std::optional<json::Value> ground_truth;
  std::optional<std::string> status;
  std::optional<json::Value> score;
  std::optional<std::string> error;
  std::optional<json::Value> artifacts;
  std::optional<json::Value> max_score;
  json::Object other;
  bool operator==(const StorylineTaskResult&) const = default;
};

struct StorylineTask {
  std::optional<StorylineEnv> env;
  std::optional<StorylineTaskLlm> llm;
  std::optional<StorylineTaskResult> result;
  bool operator==(const StorylineTask&) const = default;
};

struct StorylinePrompt {
  std::optional<std::string> system;
  std::optional<std::string> user;
  bool operator==(const StorylinePrompt&) const = default;
};

struct StorylineToolResponse {
  std::optional<std::string> status;
  std::optional<std::int64_t> exit_code;
  bool operator==(const StorylineToolResponse&) const = default;
};

struct StorylineToolCall {
  std::string tcid;
  std::string fn;
  json::Value args;
  std::optional<json::Value> result;
  std::optional<std::int64_t> duration_ms;
  std::optional<json::Value> extra;
  std::optional<std::string> kind;
  std::optional<StorylineToolResponse> response;
  bool operator==(const StorylineToolCall&) const = default;
};

struct StorylineTurn {
  std::int64_t id = 0;
  std::optional<std::string> kind;
  std::optional<Timestamp> ts;
  std::string src;
  json::Value msg;  // required, may be null
  std::optional<std::string> reason;
  std::optional<json::Value> effort;
  std::optional<std::vector<StorylineToolCall>> tool_calls;
  std::optional<json::Value> observation;
  std::optional<json::Value> metrics;
  std::optional<std::string> model;
  std::optional<std::int64_t> nllm;
  std::optional<bool> copied;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::int64_t> ttft_ms;
  std::optional<json::Value> extra;
  std::optional<StorylineEnv> env;
  std::optional<StorylinePrompt> prompt;
  std::optional<Timestamp> finished_at;
  bool operator==(const StorylineTurn&) const = default;
};

struct StorylineDocument {
  std::string schema_version = std::string(kStorylineSchemaVersion);
  std::optional<StorylineOrigin> origin;
  std::optional<std::string> run;
  std::optional<std::string> trajectory;
  std::optional<std::string> attempt_id;
  std::string session;
  StorylineAgent agent;
  std::optional<StoryLink> parent;
  std::optional<std::vector<std::string>> children;
  std::optional<std::string> notes;
  std::optional<StorylineTask> task;
  std::optional<StorylinePrompt> prompt;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finished_at;
  std::optional<json::Value> final_metrics;
  std::optional<std::string> continued_trajectory_ref;
  std::optional<json::Value> extra;
  std::optional<json::Value> meta;
  StorylineUnknownFields unknown_fields;
  UnknownKeyCounts unknown_key_counts;
  std::vector<StorylineTurn> turns;
  bool operator==(const StorylineDocument&) const = default;
};

// `trajectory` when present and non-empty, else `session`; a view into `doc`.
std::string_view storyline_document_identity(const StorylineDocument& doc);

// The kind of a turn: its `kind` as written when present; else by `src`:
// "user" -> "dialogue", "system" -> "internal", "agent" -> "autonomous" with
// at least one tool call else "dialogue", anything else -> "dialogue".
std::string storyline_turn_effective_kind(const StorylineTurn& turn);

// Prompt states: has text (a non-empty system or user), explicit empty (both
// present and both ""), blank (no text).
bool storyline_prompt_has_text(const std::optional<StorylinePrompt>& prompt);
bool storyline_prompt_is_explicit_empty(const std::optional<StorylinePrompt>& prompt);
bool storyline_prompt_is_blank(const StorylinePrompt& prompt);
// The document-level omission rule: absent or blank.
bool storyline_prompt_absent_or_blank(const std::optional<StorylinePrompt>& prompt);
// The turn-level omission rule: absent, or blank and not explicit empty.
bool storyline_prompt_skip_if_empty(const std::optional<StorylinePrompt>& prompt);
// Empty texts become absent parts; two empty texts give no prompt.
std::optional<StorylinePrompt> storyline_prompt_from_parts(std::string_view system, std::string_view user);
// (system, user), absent parts as "".
std::pair<std::string, std::string> storyline_prompt_text_pair(const StorylinePrompt& prompt);

bool storyline_env_is_empty(const StorylineEnv& env);
bool storyline_task_result_is_empty(const StorylineTaskResult& result);
// No usable part: env absent or empty, no llm.k, result absent or empty.
bool storyline_task_is_empty(const StorylineTask& task);

}  // namespace corvane::tessaly
