#include "corvane-tessaly/src/formats/actf/actf_convert.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {
namespace actf_convert_detail {

constexpr std::string_view kSource = "actf";

Error invalid_data_error(std::string message) { return Error(Detail::invalid_data, std::move(message)); }

Error with_invalid_data(Error e) {
  if (e.detail() == Detail::none) return std::move(e).with_detail(Detail::invalid_data);
  return e;
}

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

const json::Object& object_of(const json::Value& v) {
  static const json::Object empty;
  const auto* o = v.if_object();
  return o ? *o : empty;
}

const json::Object& object_of(const std::optional<json::Value>& v) {
  static const json::Object empty;
  return v ? object_of(*v) : empty;
}

// Saturating conversion toward zero; NaN gives 0.
std::int64_t number_to_i64(const json::Value& v) {
  if (auto i = v.get_i64()) return *i;
  auto d = v.get_f64().value_or(0.0);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

const json::Value* object_member(const std::optional<json::Value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().find(key);
}

std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  if (const auto* v = o.find(key); v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::string call_function_name(const ActfToolCall& call) {
  if (auto name = string_member(call.other_members, "name"); name && !name->empty()) return *name;
  if (const auto* f = call.other_members.find("function"); f && f->is_object()) {
    if (auto name = string_member(f->as_object(), "name"); name && !name->empty()) return *name;
  }
  return call.type;
}

json::Value call_args(const ActfToolCall& call) {
  const auto& o = call.other_members;
  if (const auto* v = o.find("input")) return *v;
  if (const auto* v = o.find("arguments")) return *v;
  if (const auto* v = o.find("command")) {
    json::Object args;
    args.set("command", *v);
    return args;
  }
  if (const auto* f = o.find("function"); f && f->is_object()) {
    if (const auto* a = f->as_object().find("arguments")) return *a;
  }
  return json::Value(o);
}

std::string unique_id(std::string base, std::set<std::string>& used) {
  if (used.insert(base).second) return base;
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = fmt::format("{}#{}", base, n);
    if (used.insert(candidate).second) return candidate;
  }
}

// The call an observation names: its `tool_use_id`, else its `id`, as text.
std::optional<std::string> observation_call_name(const ActfObservation& obs) {
  if (auto s = string_member(obs.other_members, "tool_use_id")) return s;
  return string_member(obs.other_members, "id");
}

struct StepCall {
  std::string base_id;
  std::string fn;
  std::string tcid;
};

// For each observation the index of its call, or none.
std::vector<std::optional<std::size_t>> match_observations(const std::vector<ActfObservation>& observations,
                                                           const std::vector<StepCall>& calls) {
  std::vector<bool> claimed(calls.size(), false);
  auto first_with_base = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].base_id == name) return i;
    return std::nullopt;
  };
  for (const auto& obs : observations) {
    if (auto name = observation_call_name(obs))
      if (auto i = first_with_base(*name)) claimed[*i] = true;
  }
  std::vector<std::optional<std::size_t>> matched;
  for (const auto& obs : observations) {
    if (auto name = observation_call_name(obs)) {
      matched.push_back(first_with_base(*name));
      continue;
    }
    const auto& o = obs.other_members;
    const auto* names = o.find("tool_names");
    bool has_names = names && names->is_array() && !names->as_array().empty();
    bool eligible = obs.type == "tool_result" || string_member(o, "role") == std::optional<std::string>("tool") ||
                    has_names;
    std::optional<std::size_t> found;
    if (eligible) {
      for (std::size_t i = 0; i < calls.size() && !found; ++i) {
        if (claimed[i]) continue;
        bool fits = !has_names;
        if (has_names)
          for (const auto& n : names->as_array())
            if (n.is_string() && n.as_string() == calls[i].fn) fits = true;
        if (fits) found = i;
      }
      if (found) claimed[*found] = true;
    }
    matched.push_back(found);
  }
  return matched;
}

json::Value observation_object(const json::Value& encoded, const ActfObservation& obs,
                               const std::optional<std::string>& tcid) {
  json::Object out = object_of(encoded);
  if (tcid) {
    out.set("source_call_id", *tcid);
  } else if (auto own = observation_call_name(obs)) {
    out.set("source_call_id", *own);
  }
  if (const auto* agg = obs.other_members.find("aggregated_output")) {
    out.set("content", *agg);
  } else if (const auto* content = obs.other_members.find("content")) {
    out.set("content", *content);
  }
  return out;
}

StorylineTaskResult task_result(const ActfDocument& doc, const ActfAttempt& attempt) {
  StorylineTaskResult r;
  r.correct = attempt.correct;
  if (!attempt.status.empty()) r.status = attempt.status;
  if (!attempt.error.empty()) r.error = attempt.error;
  auto keep = [](const json::Value& v) -> std::optional<json::Value> {
    if (json_value_non_empty(v)) return v;
    return std::nullopt;
  };
  r.final_answer = keep(attempt.final_answer);
  r.ground_truth = keep(attempt.ground_truth);
  r.score = keep(attempt.score);
  r.artifacts = keep(attempt.artifacts);
  r.max_score = keep(attempt.max_score);
  r.other.set("task_correct", doc.correct);
  if (!doc.category.empty()) r.other.set("category", doc.category);
  if (doc.attempts_tried <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    r.other.set("attempts_tried", doc.attempts_tried);
  if (doc.solved_at.is_string()) r.other.set("solved_at", doc.solved_at);
  for (const char* key : {"retry_count", "retry_counts"})
    if (const auto* v = doc.other_members.find(key)) r.other.set(key, *v);
  return r;
}

json::Value final_metrics(const ActfDocument& doc, const ActfAttempt& attempt) {
  json::Object m;
  m.set("correct", attempt.correct);
  m.set("score", attempt.score);
  m.set("status", attempt.status);
  m.set("task_correct", doc.correct);
  m.set("analysis_result", attempt.analysis_result);
  if (json_value_non_empty(attempt.max_score)) m.set("max_score", attempt.max_score);
  return m;
}

const json::Value& attempt_value(const json::Value& doc_value, const std::string& key) {
  return *doc_value.find("attempts")->find(key);
}

Result<std::vector<StorylineTurn>> step_turns(const ActfTrajectory& trajectory, const json::Value& trajectory_value,
                                              std::optional<std::pair<std::string, std::string>> document_prompt) {
  std::vector<StorylineTurn> turns;
  std::set<std::string> used_ids;
  const auto& step_values = trajectory_value.find("steps")->as_array();
  for (std::size_t j = 0; j < trajectory.steps.size(); ++j) {
    const ActfStep& step = trajectory.steps[j];
    const json::Value& step_value = step_values[j];
    const auto& calls = step.tools.empty() ? step.assistant_content.tool_calls : step.tools;
    std::vector<StepCall> step_calls;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      StepCall c;
      c.base_id = is_blank(calls[i].id) ? fmt::format("step-{}-tool-{}", step.step_id, i) : calls[i].id;
      c.fn = call_function_name(calls[i]);
      c.tcid = unique_id(c.base_id, used_ids);
      step_calls.push_back(std::move(c));
    }
    auto matched = match_observations(step.observation, step_calls);

    StorylineTurn turn;
    turn.id = step.step_id;
    turn.src = "agent";
    turn.msg = json::Value(step.assistant_content.content);
    if (!step.assistant_content.reasoning_content.empty()) turn.reason = step.assistant_content.reasoning_content;
    if (!calls.empty()) {
      turn.kind = "autonomous";
      std::vector<StorylineToolCall> out_calls;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        StorylineToolCall tc;
        tc.tcid = step_calls[i].tcid;
        tc.fn = step_calls[i].fn;
        tc.args = call_args(call);
        if (const auto* agg = call.other_members.find("aggregated_output")) tc.result = *agg;
        if (!call.type.empty()) tc.kind = call.type;
        StorylineToolResponse response;
        response.status = string_member(call.other_members, "status");
        if (const auto* code = call.other_members.find("exit_code")) response.exit_code = code->get_i64();
        if (response.status || response.exit_code) tc.response = response;
        if (calls.size() == 1 && step.metric.env_action_ms.is_number())
          tc.duration_ms = number_to_i64(step.metric.env_action_ms);
        out_calls.push_back(std::move(tc));
      }
      turn.tool_calls = std::move(out_calls);
    }
    if (!step.observation.empty()) {
      const auto& obs_values = step_value.find("observation")->as_array();
      json::Array results;
      for (std::size_t k = 0; k < step.observation.size(); ++k) {
        std::optional<std::string> tcid;
        if (matched[k]) tcid = step_calls[*matched[k]].tcid;
        results.push_back(observation_object(obs_values[k], step.observation[k], tcid));
      }
      json::Object observation;
      observation.set("results", std::move(results));
      turn.observation = json::Value(std::move(observation));
    }
    turn.metrics = *step_value.find("metric");
    turn.nllm = 1;
    if (step.metric.llm_infer_ms.is_number()) turn.latency_ms = number_to_i64(step.metric.llm_infer_ms);
    if (document_prompt && *document_prompt != std::pair(step.system_prompt, step.user_content)) {
      if (step.system_prompt.empty() && step.user_content.empty()) {
        turn.prompt = StorylinePrompt{std::string(), std::string()};
      } else {
        turn.prompt = storyline_prompt_from_parts(step.system_prompt, step.user_content);
      }
    }
    CORVANE_ASSIGN_OR_RETURN(auto started, parse_timestamp_text(step.started_at));
    CORVANE_ASSIGN_OR_RETURN(auto finished, parse_timestamp_text(step.finished_at));
    turn.ts = std::move(started);
    turn.finished_at = std::move(finished);
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Inserts the members of `level` not in `consumed` under `pointer`.
Status walk_level(StorylineUnknownFields& store, const std::string& doc_id, const std::string& pointer,
                  const json::Value& level, std::initializer_list<std::string_view> consumed,
                  std::string_view not_object_message) {
  const auto* obj = level.if_object();
  if (!obj) return fail(std::string(not_object_message));
  for (const auto& [key, value] : *obj) {
    bool skip = false;
    for (auto c : consumed) skip = skip || key == c;
    if (skip) continue;
    CORVANE_TRY(unknown_fields_insert(store, kSource, doc_id, json_pointer_child(pointer, key), value));
  }
  return {};
}

Status walk_calls(StorylineUnknownFields& store, const std::string& doc_id, const std::string& pointer,
                  const json::Value* calls) {
  if (!calls || !calls->is_array()) return {};
  const auto& arr = calls->as_array();
  for (std::size_t k = 0; k < arr.size(); ++k) {
    CORVANE_TRY(walk_level(store, doc_id, json_pointer_child(pointer, std::to_string(k)), arr[k],
                           {"type", "id", "name", "input", "arguments", "command", "aggregated_output", "status",
                            "exit_code", "function"},
                           "serialized ACTF step must be an object"));
  }
  return {};
}

Status walk_unknown_fields(StorylineUnknownFields& store, const ActfDocument& doc, const json::Value& doc_value,
                           const std::string& attempt_key) {
  const std::string& id = doc.task_id;
  CORVANE_TRY(walk_level(store, id, "", doc_value,
                         {"task_id", "correct", "attempts", "category", "k", "attempts_tried", "solved_at",
                          "retry_count", "retry_counts"},
                         "serialized ACTF document must be an object"));
  const auto attempt_ptr = json_pointer_child(json_pointer_child("", "attempts"), attempt_key);
  const json::Value& attempt = attempt_value(doc_value, attempt_key);
  CORVANE_TRY(walk_level(store, id, attempt_ptr, attempt,
                         {"correct", "trajectory", "status", "score", "analysis_result", "final_answer",
                          "ground_truth", "error", "artifacts", "extra", "meta", "max_score"},
                         "serialized ACTF attempt must be an object"));
  const auto traj_ptr = json_pointer_child(attempt_ptr, "trajectory");
  const json::Value* traj = attempt.find("trajectory");
  static const json::Value null_value;
  CORVANE_TRY(walk_level(store, id, traj_ptr, traj ? *traj : null_value,
                         {"schema_version", "steps", "started_at", "finished_at", "events"},
                         "serialized ACTF trajectory must be an object"));
  const json::Value* steps = traj->find("steps");
  if (!steps || !steps->is_array()) return {};
  for (std::size_t j = 0; j < steps->as_array().size(); ++j) {
    const auto& step = steps->as_array()[j];
    const auto step_ptr = json_pointer_child(json_pointer_child(traj_ptr, "steps"), std::to_string(j));
    CORVANE_TRY(walk_level(store, id, step_ptr, step,
                           {"step_id", "assistant_content", "metric", "tools", "observation", "started_at",
                            "finished_at", "system_prompt", "user_content"},
                           "serialized ACTF step must be an object"));
    const auto content_ptr = json_pointer_child(step_ptr, "assistant_content");
    const json::Value* content = step.find("assistant_content");
    CORVANE_TRY(walk_level(store, id, content_ptr, content ? *content : null_value,
                           {"content", "reasoning_content", "tool_calls"},
                           "serialized ACTF assistant content must be an object"));
    CORVANE_TRY(walk_calls(store, id, json_pointer_child(step_ptr, "tools"), step.find("tools")));
    CORVANE_TRY(walk_calls(store, id, json_pointer_child(content_ptr, "tool_calls"), content->find("tool_calls")));
  }
  return {};
}

// ---- event-log trajectories ----

struct EventLogTurns {
  std::vector<StorylineTurn> turns;
  std::optional<std::string> model;
  std::optional<StorylineEnv> env;
};

std::string content_block_text(const json::Value& content, std::string_view kind) {
  if (const auto* s = content.if_string()) return *s;
  const auto* blocks = content.if_array();
  if (!blocks) return {};
  std::string out;
  bool first = true;
  for (const auto& block : *blocks) {
    const auto* type = block.find("type");
    if (!type || !type->is_string() || type->as_string() != kind) continue;
    const json::Value* text = block.find(kind);
    if (!text) text = block.find("text");
    if (!text || !text->is_string()) continue;
    if (!first) out += "\n";
    out += text->as_string();
    first = false;
  }
  return out;
}

std::vector<StorylineToolCall> event_log_tool_calls(const json::Value& content) {
  std::vector<StorylineToolCall> calls;
  const auto* blocks = content.if_array();
  if (!blocks) return calls;
  for (const auto& block : *blocks) {
    const auto* o = block.if_object();
    if (!o || string_member(*o, "type") != std::optional<std::string>("toolCall")) continue;
    auto id = string_member(*o, "id");
    auto name = string_member(*o, "name");
    if (!id || id->empty() || !name || name->empty()) continue;
    StorylineToolCall call;
    call.tcid = *id;
    call.fn = *name;
    const auto* args = o->find("arguments");
    call.args = args ? *args : json::Value(json::Object());
    call.kind = "function";
    calls.push_back(std::move(call));
  }
  return calls;
}

json::Value event_log_tool_result_object(const json::Object& message, const std::string& text) {
  json::Object r;
  r.set("content", text);
  if (const auto* id = message.find("toolCallId")) {
    r.set("tool_use_id", *id);
    r.set("source_call_id", *id);
  }
  if (const auto* name = message.find("toolName")) r.set("name", *name);
  if (const auto* details = message.find("details"); details && details->is_object()) {
    const auto& d = details->as_object();
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"status", "status"},
                            {"exitCode", "exit_code"},
                            {"durationMs", "duration_ms"},
                            {"aggregated", "aggregated_output"}}) {
      if (const auto* v = d.find(from)) r.set(std::string(to), *v);
    }
  }
  return r;
}

std::optional<Timestamp> lenient_timestamp(const json::Object& event) {
  const auto* v = event.find("timestamp");
  if (!v) return std::nullopt;
  auto ts = parse_timestamp_value(*v);
  if (!ts) return std::nullopt;
  return std::move(*ts);
}

// The pending tool result of a tool-result turn: its call id and result object.
std::optional<std::pair<std::string, json::Value>> pending_tool_result(const StorylineTurn& turn) {
  const auto* extra = turn.extra ? turn.extra->if_object() : nullptr;
  if (!extra || string_member(*extra, "openclaw_role") != std::optional<std::string>("toolResult")) return std::nullopt;
  auto call_id = string_member(*extra, "toolCallId");
  const auto* results = object_member(turn.observation, "results");
  if (!call_id || !results || !results->is_array() || results->as_array().empty()) return std::nullopt;
  return std::pair(*call_id, results->as_array().front());
}

Result<EventLogTurns> event_log_turns(const std::vector<json::Value>& events) {
  EventLogTurns out;
  std::int64_t next_id = 1;
  bool ids_exhausted = false;
  for (const auto& event_value : events) {
    const auto* event = event_value.if_object();
    if (!event) continue;
    auto type = string_member(*event, "type").value_or("");
    if (type == "session") {
      StorylineEnv env;
      if (auto id = string_member(*event, "id"); id && !id->empty()) env.id = *id;
      if (auto cwd = string_member(*event, "cwd")) {
        json::Object state;
        state.set("cwd", *cwd);
        env.state = std::move(state);
      }
      if (!storyline_env_is_empty(env)) out.env = std::move(env);
      continue;
    }
    if (type == "model_change") {
      auto model = string_member(*event, "modelId");
      out.model = model && !model->empty() ? model : std::nullopt;
      continue;
    }
    if (type != "message") continue;
    const auto* message_value = event->find("message");
    const auto* message = message_value ? message_value->if_object() : nullptr;
    if (!message) continue;
    auto role = string_member(*message, "role").value_or("");
    if (role != "user" && role != "assistant" && role != "toolResult") continue;
    if (ids_exhausted) return fail(invalid_data_error("ACTF event-log turn id overflow"));
    static const json::Value no_content;
    const json::Value* content = message->find("content");
    if (!content) content = &no_content;
    StorylineTurn turn;
    turn.id = next_id;
    if (next_id == std::numeric_limits<std::int64_t>::max()) {
      ids_exhausted = true;
    } else {
      ++next_id;
    }
    turn.ts = lenient_timestamp(*event);
    std::string text = content_block_text(*content, "text");
    turn.msg = json::Value(text);
    if (role == "user") {
      turn.src = "user";
      turn.model = string_member(*message, "model");
    } else if (role == "assistant") {
      turn.src = "agent";
      auto reason = content_block_text(*content, "thinking");
      if (!reason.empty()) turn.reason = std::move(reason);
      auto calls = event_log_tool_calls(*content);
      if (!calls.empty()) {
        turn.kind = "autonomous";
        turn.tool_calls = std::move(calls);
      }
      if (const auto* usage = message->find("usage")) turn.metrics = *usage;
      turn.model = string_member(*message, "model");
      turn.nllm = 1;
    } else {
      turn.src = "agent";
      json::Array results;
      results.push_back(event_log_tool_result_object(*message, text));
      json::Object observation;
      observation.set("results", std::move(results));
      turn.observation = json::Value(std::move(observation));
      json::Object extra;
      extra.set("openclaw_role", "toolResult");
      const auto* call_id = message->find("toolCallId");
      extra.set("toolCallId", call_id ? *call_id : json::Value());
      const auto* name = message->find("toolName");
      extra.set("toolName", name ? *name : json::Value());
      turn.extra = json::Value(std::move(extra));
    }
    out.turns.push_back(std::move(turn));
  }

  std::vector<bool> pending(out.turns.size(), false);
  for (std::size_t p = 0; p < out.turns.size(); ++p) {
    auto result = pending_tool_result(out.turns[p]);
    if (!result) continue;
    pending[p] = true;
    const auto& [call_id, result_object] = *result;
    const json::Value message_text = out.turns[p].msg;
    for (std::size_t t = out.turns.size(); t-- > 0;) {
      auto& turn = out.turns[t];
      if (!turn.tool_calls) continue;
      StorylineToolCall* call = nullptr;
      for (auto& c : *turn.tool_calls)
        if (!call && c.tcid == call_id) call = &c;
      if (!call) continue;
      call->result = message_text;
      const auto* duration = result_object.find("duration_ms");
      call->duration_ms = duration ? duration->get_i64() : std::nullopt;
      const auto* status = result_object.find("status");
      const auto* exit_code = result_object.find("exit_code");
      StorylineToolResponse response;
      if (status && status->is_string()) response.status = status->as_string();
      if (exit_code) response.exit_code = exit_code->get_i64();
      if (response.status || response.exit_code) call->response = response;
      if (!turn.observation || !turn.observation->is_object()) {
        json::Object observation;
        observation.set("results", json::Array());
        turn.observation = json::Value(std::move(observation));
      }
      auto& obs = turn.observation->as_object();
      if (!obs.find("results") || !obs.find("results")->is_array()) obs.set("results", json::Array());
      obs.find("results")->as_array().push_back(result_object);
      break;
    }
  }
  std::vector<StorylineTurn> kept;
  for (std::size_t i = 0; i < out.turns.size(); ++i)
    if (!pending[i]) kept.push_back(std::move(out.turns[i]));
  out.turns = std::move(kept);
  return out;
}

Result<StorylineDocument> attempt_to_storyline(const ActfDocument& doc, const json::Value& doc_value,
                                               const std::string& key, const ActfAttempt& attempt,
                                               bool several_attempts) {
  const ActfTrajectory& trajectory = attempt.trajectory;
  const bool event_log = trajectory.steps.empty() && !trajectory.events.empty();
  StorylineDocument out;
  out.origin = StorylineOrigin{"actf", std::string(kActfSchemaVersion), std::nullopt};
  out.run = doc.task_id;
  out.attempt_id = key;
  out.session = several_attempts ? fmt::format("{}#attempt-{}", doc.task_id, key) : doc.task_id;
  out.agent.id = "actf-agent";
  out.agent.name = "ACTF Agent";

  StorylineTask task;
  if (doc.k > 0 && doc.k <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    task.llm = StorylineTaskLlm{static_cast<std::int64_t>(doc.k)};
  task.result = task_result(doc, attempt);

  if (event_log) {
    CORVANE_ASSIGN_OR_RETURN(auto converted, event_log_turns(trajectory.events));
    out.agent.model = std::move(converted.model);
    task.env = std::move(converted.env);
    out.turns = std::move(converted.turns);
  } else {
    std::optional<std::pair<std::string, std::string>> prompt_pair;
    for (const auto& step : trajectory.steps) {
      if (!step.system_prompt.empty() || !step.user_content.empty()) {
        prompt_pair = std::pair(step.system_prompt, step.user_content);
        out.prompt = storyline_prompt_from_parts(step.system_prompt, step.user_content);
        break;
      }
    }
    const json::Value& traj_value = *attempt_value(doc_value, key).find("trajectory");
    CORVANE_ASSIGN_OR_RETURN(out.turns, step_turns(trajectory, traj_value, prompt_pair));
  }
  out.task = std::move(task);
  CORVANE_ASSIGN_OR_RETURN(auto started, parse_timestamp_text(trajectory.started_at));
  CORVANE_ASSIGN_OR_RETURN(auto finished, parse_timestamp_text(trajectory.finished_at));
  out.started_at = std::move(started);
  out.finished_at = std::move(finished);
  out.final_metrics = final_metrics(doc, attempt);
  if (json_value_non_empty(attempt.extra)) out.extra = attempt.extra;
  if (json_value_non_empty(attempt.meta)) out.meta = attempt.meta;

  CORVANE_TRY(walk_unknown_fields(out.unknown_fields, doc, doc_value, key));
  CORVANE_ASSIGN_OR_RETURN(out.unknown_key_counts, collect_unknown_fields(out.unknown_fields));
  return out;
}

Status finish_record_error(Status status, const JsonRecordPosition& position, std::string_view name) {
  if (status) return status;
  Error inner = with_invalid_data(std::move(status.error()));
  Error outer(inner.detail(), fmt::format("parse ACTF {} in {}: {}", position.text(), name, inner.to_string()));
  if (auto kind = inner.kind()) outer.with_kind(*kind);
  return fail(std::move(outer));
}

Status parse_actf_text(std::string_view text, std::vector<StorylineDocument>& out) {
  auto doc = parse_actf_document(text);
  if (!doc) return fail(invalid_data_error(input_issue_text(doc.error())));
  return push_actf_documents(*doc, out);
}


// ---- export ----

constexpr std::string_view kExportEpochText = "1970-01-01 00:00:00+00:00";


json::Value prompt_text_value(const std::optional<std::string>& part) { return json::Value(part.value_or("")); }

bool is_replaceable_key(std::string_view pointer, std::string_view last) {
  static constexpr std::string_view kRoot[] = {"category", "k", "attempts_tried", "solved_at"};
  static constexpr std::string_view kDeep[] = {"final_answer", "ground_truth", "error", "artifacts",
                                               "extra", "analysis_result", "meta", "max_score",
                                               "schema_version", "started_at", "finished_at", "system_prompt",
                                               "user_content", "type"};
  const bool at_root = pointer.find('/', 1) == std::string_view::npos;
  for (auto k : at_root ? std::span<const std::string_view>(kRoot) : std::span<const std::string_view>(kDeep))
    if (k == last) return true;
  return false;
}

Result<json::Value> attempt_object(const StorylineDocument& doc) {
  static const StorylineTaskResult no_result;
  const StorylineTaskResult& result = doc.task && doc.task->result ? *doc.task->result : no_result;
  const json::Object& metrics = object_of(doc.final_metrics);
  json::Object a;
  if (result.correct) {
    a.set("correct", *result.correct);
  } else if (const auto* c = metrics.find("correct"); c && c->is_bool()) {
    a.set("correct", *c);
  } else {
    a.set("correct", false);
  }
  a.set("final_answer", result.final_answer.value_or(json::Value()));
  a.set("ground_truth", result.ground_truth.value_or(json::Value()));

  json::Object trajectory;
  trajectory.set("schema_version", std::string(kActfSchemaVersion));
  json::Array steps;
  for (const auto& turn : doc.turns) steps.push_back(storyline_turn_to_actf_step(doc, turn));
  trajectory.set("steps", std::move(steps));
  std::string started;
  if (doc.started_at) {
    started = actf_export_time_text(*doc.started_at);
  } else if (!doc.turns.empty() && doc.turns.front().ts) {
    started = actf_export_time_text(*doc.turns.front().ts);
  } else {
    started = std::string(kExportEpochText);
  }
  std::string finished = started;
  if (doc.finished_at) {
    finished = actf_export_time_text(*doc.finished_at);
  } else if (!doc.turns.empty() && (doc.turns.back().finished_at || doc.turns.back().ts)) {
    finished = actf_export_time_text(doc.turns.back().finished_at ? *doc.turns.back().finished_at
                                                                  : *doc.turns.back().ts);
  }
  trajectory.set("started_at", started);
  trajectory.set("finished_at", finished);
  a.set("trajectory", std::move(trajectory));

  if (result.status) {
    a.set("status", *result.status);
  } else if (auto s = string_member(metrics, "status")) {
    a.set("status", *s);
  } else {
    a.set("status", "completed");
  }
  if (result.score) {
    a.set("score", *result.score);
  } else {
    const auto* s = metrics.find("score");
    a.set("score", s ? *s : json::Value());
  }
  a.set("error", result.error.value_or(""));
  a.set("artifacts", result.artifacts.value_or(json::Value()));
  a.set("extra", doc.extra.value_or(json::Value()));
  const auto* analysis = metrics.find("analysis_result");
  a.set("analysis_result", analysis ? *analysis : json::Value());
  a.set("meta", doc.meta.value_or(json::Value()));
  a.set("max_score", result.max_score.value_or(json::Value()));
  return json::Value(std::move(a));
}

json::Object task_level_object(const std::vector<StorylineDocument>& documents) {
  const StorylineDocument& first = documents.front();
  static const StorylineTaskResult no_result;
  const StorylineTaskResult& result = first.task && first.task->result ? *first.task->result : no_result;
  const json::Object& extra = result.other;
  const json::Object& metrics = object_of(first.final_metrics);
  const auto count = static_cast<std::uint64_t>(documents.size());
  json::Object o;
  o.set("task_id", first.run.value_or(first.session));
  o.set("category", string_member(extra, "category").value_or("unknown"));
  if (first.task && first.task->llm && first.task->llm->k && *first.task->llm->k > 0) {
    o.set("k", *first.task->llm->k);
  } else {
    o.set("k", count);
  }
  if (const auto* c = extra.find("task_correct"); c && c->is_bool()) {
    o.set("correct", *c);
  } else if (const auto* m = metrics.find("task_correct")) {
    o.set("correct", *m);
  } else {
    o.set("correct", false);
  }
  const auto* tried = extra.find("attempts_tried");
  if (tried && tried->get_u64()) {
    o.set("attempts_tried", *tried);
  } else {
    o.set("attempts_tried", count);
  }
  const auto* solved = extra.find("solved_at");
  o.set("solved_at", solved && solved->is_string() ? *solved : json::Value());
  for (const char* key : {"retry_count", "retry_counts"})
    if (const auto* v = extra.find(key)) o.set(key, *v);
  return o;
}

Status restore_actf_unknown_fields(json::Value& target, const std::vector<StorylineDocument>& documents) {
  std::size_t with_fields = 0;
  std::optional<std::string> source_id;
  std::map<std::string, json::Value> merged;
  for (const auto& doc : documents) {
    auto it = doc.unknown_fields.sources.find(std::string(kSource));
    if (it == doc.unknown_fields.sources.end()) continue;
    ++with_fields;
    if (source_id && *source_id != it->second.source_document_id)
      return fail("one ACTF document cannot merge multiple source documents");
    source_id = it->second.source_document_id;
    for (const auto& [pointer, value] : it->second.fields) {
      auto [slot, inserted] = merged.emplace(pointer, value);
      if (!inserted && slot->second != value) return fail(fmt::format("ACTF unknown-field conflict at '{}'", pointer));
    }
  }
  if (with_fields != 0 && with_fields != documents.size())
    return fail("cannot mix ACTF unknown fields and unrelated Storylines");
  for (auto& [pointer, value] : merged) {
    CORVANE_ASSIGN_OR_RETURN(auto tokens, parse_json_pointer(pointer));
    const bool replace = !tokens.empty() && is_replaceable_key(pointer, tokens.back());
    CORVANE_TRY(insert_at_json_pointer(target, pointer, value, replace));
  }
  return {};
}

}  // namespace actf_convert_detail

namespace acd = actf_convert_detail;

bool json_value_non_empty(const json::Value& value) {
  if (value.is_null()) return false;
  if (const auto* s = value.if_string()) return !s->empty();
  if (const auto* a = value.if_array()) return !a->empty();
  if (const auto* o = value.if_object()) return !o->empty();
  return true;
}

Result<std::vector<StorylineDocument>> actf_document_to_storylines(const ActfDocument& document) {
  if (auto valid = validate_actf_document(document); !valid) return fail(input_issue_error(valid.error()));
  const json::Value doc_value = actf_document_to_value(document);
  std::vector<StorylineDocument> out;
  const bool several = document.attempts.size() > 1;
  for (const auto& [key, attempt] : document.attempts) {
    CORVANE_ASSIGN_OR_RETURN(auto converted, acd::attempt_to_storyline(document, doc_value, key, attempt, several));
    out.push_back(std::move(converted));
  }
  return out;
}

Status push_actf_documents(const ActfDocument& document, std::vector<StorylineDocument>& out) {
  auto converted = actf_document_to_storylines(document);
  if (!converted) return fail(acd::with_invalid_data(std::move(converted.error())));
  for (auto& d : *converted) out.push_back(std::move(d));
  return {};
}

Status parse_actf_record(std::string_view bytes, std::vector<StorylineDocument>& out) {
  return acd::parse_actf_text(bytes, out);
}

Result<std::vector<StorylineDocument>> read_actf_input(std::string_view input_name, ByteSource& input,
                                                       std::uint64_t max_record_bytes) {
  std::vector<StorylineDocument> out;
  BufferedInput buffered(input);
  JsonStreamConsumer consumer;
  consumer.record = [&](std::string_view bytes, JsonRecordPosition position) -> Status {
    return acd::finish_record_error(parse_actf_record(bytes, out), position, input_name);
  };
  consumer.single = [&](BufferedInput& in) -> Status {
    // The one object is cut out by the array framing scanner so that its
    // closing brace is seen and the record bound applies.
    std::string text;
    JsonArrayElementReader element(in, max_record_bytes);
    BufferedInput element_input(element);
    auto read = element_input.read_to_end(text);
    if (!read && read.error().detail() != Detail::unexpected_eof) return read;
    if (!read || !element.done()) {
      return fail(Error(Detail::unexpected_eof, "ACTF JSON object was not fully consumed"));
    }
    std::string rest;
    CORVANE_TRY(in.read_to_end(rest));
    if (!trim_json_whitespace(rest).empty()) {
      return fail(acd::invalid_data_error("trailing characters after the document")
                      .context("finish ACTF document deserialization"));
    }
    auto doc = parse_actf_document(text);
    if (!doc) {
      return fail(acd::invalid_data_error(input_issue_text(doc.error())).context("deserialize ACTF document"));
    }
    return push_actf_documents(*doc, out);
  };
  auto summary = read_json_stream(input_name, buffered, max_record_bytes, consumer);
  if (!summary) return fail(std::move(summary.error()).context(fmt::format("read ACTF input {}", input_name)));
  if (out.empty()) return fail(fmt::format("ACTF input contains no trajectories: {}", input_name));
  return out;
}


std::string actf_export_time_text(const Timestamp& timestamp) {
  const UtcDateTime& u = timestamp.utc;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", u.year, u.month, u.day, u.hour, u.minute,
                                 u.second);
  if (u.nanosecond != 0) {
    if (u.nanosecond % 1000000 == 0) {
      text += fmt::format(".{:03}", u.nanosecond / 1000000);
    } else if (u.nanosecond % 1000 == 0) {
      text += fmt::format(".{:06}", u.nanosecond / 1000);
    } else {
      text += fmt::format(".{:09}", u.nanosecond);
    }
  }
  return text + "+00:00";
}

json::Value storyline_tool_call_to_actf(const StorylineToolCall& call) {
  json::Object o;
  o.set("id", call.tcid);
  std::string type = call.kind ? *call.kind : (call.fn == "command_execution" ? "command_execution" : "tool_use");
  o.set("type", type);
  if (type == "command_execution") {
    if (const auto* command = call.args.find("command")) o.set("command", *command);
    if (call.result) o.set("aggregated_output", *call.result);
  } else {
    o.set("name", call.fn);
    o.set("input", call.args);
  }
  if (call.response) {
    if (call.response->status) o.set("status", *call.response->status);
    if (call.response->exit_code) o.set("exit_code", *call.response->exit_code);
  }
  return o;
}

json::Value storyline_observation_to_actf(json::Object observation) {
  auto source_call_id = observation.take("source_call_id");
  if (acd::string_member(observation, "type") == std::optional<std::string>("command_execution")) {
    if (auto content = observation.take("content")) observation.set("aggregated_output", std::move(*content));
  }
  if (source_call_id) {
    if (observation.contains("tool_use_id") || !observation.contains("id")) {
      observation.set("tool_use_id", std::move(*source_call_id));
    } else {
      observation.set("id", std::move(*source_call_id));
    }
  }
  if (!observation.contains("type") && (observation.contains("tool_use_id") || observation.contains("id")))
    observation.set("type", "tool_result");
  return observation;
}

json::Value storyline_turn_to_actf_step(const StorylineDocument& document, const StorylineTurn& turn) {
  json::Object step;
  step.set("step_id", turn.id);
  json::Array calls;
  if (turn.tool_calls)
    for (const auto& call : *turn.tool_calls) calls.push_back(storyline_tool_call_to_actf(call));
  json::Object content;
  content.set("content", turn.msg.is_string() ? turn.msg.as_string() : std::string());
  content.set("reasoning_content", turn.reason.value_or(""));
  content.set("tool_calls", calls);
  step.set("assistant_content", std::move(content));

  json::Object metric = acd::object_of(turn.metrics.value_or(json::Value()));
  auto fill = [&](std::string_view key, json::Value value) {
    if (!metric.contains(key)) metric.set(std::string(key), std::move(value));
  };
  auto source = [&](std::string_view key) -> const json::Value* { return metric.find(key); };
  {
    const auto* p = source("prompt_tokens");
    fill("prompt_tokens_len", p ? *p : json::Value(0));
    const auto* c = source("completion_tokens");
    fill("completion_tokens_len", c ? *c : json::Value(0));
    const auto* l = source("total_latency_ms");
    fill("llm_infer_ms", l ? *l : (turn.latency_ms ? json::Value(*turn.latency_ms) : json::Value()));
    fill("env_action_ms", json::Value());
    const auto* f = source("finish_reason");
    fill("stop_reason", f ? *f : json::Value());
  }
  step.set("metric", std::move(metric));

  const std::optional<StorylinePrompt>& prompt = turn.prompt ? turn.prompt : document.prompt;
  step.set("system_prompt", prompt ? acd::prompt_text_value(prompt->system) : json::Value(""));
  step.set("user_content", prompt ? acd::prompt_text_value(prompt->user) : json::Value(""));
  step.set("tools", std::move(calls));

  json::Array observations;
  if (const auto* results = acd::object_member(turn.observation, "results"); results && results->is_array()) {
    for (const auto& r : results->as_array()) observations.push_back(storyline_observation_to_actf(acd::object_of(r)));
  }
  step.set("observation", std::move(observations));
  std::string started = turn.ts ? actf_export_time_text(*turn.ts) : std::string(acd::kExportEpochText);
  step.set("started_at", started);
  step.set("finished_at", turn.finished_at ? actf_export_time_text(*turn.finished_at) : started);
  return step;
}

Result<ActfDocument> storylines_to_actf_document(const std::vector<StorylineDocument>& documents) {
  if (documents.empty()) return fail("ACTF conversion requires at least one Storyline");
  json::Object attempts;
  std::vector<CarrierBinding> bindings;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const StorylineDocument& doc = documents[i];
    std::string key;
    if (doc.attempt_id) {
      key = *doc.attempt_id;
    } else if (documents.size() == 1) {
      key = "1";
    } else {
      return fail("ACTF multi-attempt Storyline requires attempt_id");
    }
    if (doc.session.empty() || doc.agent.id.empty()) return fail("invalid Storyline identity for ACTF conversion");
    CORVANE_ASSIGN_OR_RETURN(auto attempt, acd::attempt_object(doc));
    // The attempt alone must already form a valid document.
    json::Object single = acd::task_level_object(documents);
    single.set("k", std::max<std::uint64_t>(1, single.find("attempts_tried")->get_u64().value_or(1)));
    single.set("attempts_tried", 1);
    json::Object one;
    one.set(key, attempt);
    single.set("attempts", std::move(one));
    CORVANE_ASSIGN_OR_RETURN(auto single_doc, read_actf_document_value(json::Value(std::move(single))));
    if (auto valid = validate_actf_document(single_doc); !valid) return fail(input_issue_error(valid.error()));
    if (attempts.contains(key)) return fail(fmt::format("duplicate ACTF attempt id '{}'", key));
    attempts.set(key, std::move(attempt));
    bindings.push_back(CarrierBinding{json_pointer_child(json_pointer_child("", "attempts"), key), i});
  }
  json::Object root = acd::task_level_object(documents);
  root.set("attempts", std::move(attempts));
  json::Value value(std::move(root));
  CORVANE_TRY(acd::restore_actf_unknown_fields(value, documents));
  CORVANE_TRY(write_storyline_envelope(SourceFormat::actf, value, documents, bindings));
  CORVANE_ASSIGN_OR_RETURN(auto document, read_actf_document_value(std::move(value)));
  if (auto valid = validate_actf_document(document); !valid) return fail(input_issue_error(valid.error()));
  return document;
}

}  // namespace corvane::tessaly
