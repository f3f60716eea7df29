// Event-log trajectories: session, model-change and message events turned
// into Storyline turns, with tool results attached to the calls they answer.
#include <limits>
#include <utility>

#include "corvane-tessaly/src/formats/actf/actf_convert_support.h"
#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly::actf_convert_detail {

// Turns raw events into Storyline turns in two passes. The first walks the events in order, keeps
// the latest session environment and model, and builds one numbered turn per user, assistant or
// toolResult message, with small helpers pulling text, thinking and tool calls out of the content.
// A toolResult turn is a temporary form that carries its call id in `extra` and its result in
// `observation`. The second pass reads these back, looks for the call with the same id, writes the
// result there and drops the temporary turns, so it can run only once the turns are built.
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
    // The key named after the kind wins, with `text` as fallback, so a thinking block may keep its
    // words under either key.
    if (!text) text = block.find("text");
    if (!text || !text->is_string()) continue;
    // The flag decides on the separator, not an empty `out`, so an empty first block still counts:
    // "" followed by "b" gives "\nb".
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
    // Results are matched to calls by id, so a block without a non-empty id and name yields no
    // call.
    if (!id || id->empty() || !name || name->empty()) continue;
    StorylineToolCall call;
    call.tcid = *id;
    call.fn = *name;
    const auto* args = o->find("arguments");
    // Absent arguments become an empty object rather than null; present ones are kept whatever
    // their type.
    call.args = args ? *args : json::Value(json::Object());
    call.kind = "function";
    calls.push_back(std::move(call));
  }
  return calls;
}

json::Value event_log_tool_result_object(const json::Object& message, const std::string& text) {
  json::Object r;
  r.set("content", text);
  // The id is stored under both names; on export storyline_observation_to_actf folds
  // `source_call_id` back into `tool_use_id`.
  if (const auto* id = message.find("toolCallId")) {
    r.set("tool_use_id", *id);
    r.set("source_call_id", *id);
  }
  if (const auto* name = message.find("toolName")) r.set("name", *name);
  if (const auto* details = message.find("details"); details && details->is_object()) {
    const auto& d = details->as_object();
    // Each pair is the event's key and the stored key: {"exitCode": 1, "durationMs": 250} gives
    // `exit_code` 1 and `duration_ms` 250. Other details are not copied.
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
  // An unreadable time counts as absent, so it costs the turn its `ts` but does not fail the log.
  auto ts = parse_timestamp_value(*v);
  if (!ts) return std::nullopt;
  return std::move(*ts);
}

// The pending tool result of a tool-result turn: its call id and result object.
std::optional<std::pair<std::string, json::Value>> pending_tool_result(const StorylineTurn& turn) {
  // Looks for the marks that event_log_turns puts on toolResult turns. A null or non-string call
  // id gives nothing, and such a turn then stays in the output as an agent turn of its own.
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
      // An empty session event leaves an earlier environment in place, while a non-empty one
      // replaces it whole, without merging.
      if (!storyline_env_is_empty(env)) out.env = std::move(env);
      continue;
    }
    if (type == "model_change") {
      auto model = string_member(*event, "modelId");
      // A model change without a usable id clears the model named before it.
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
    // The largest id can still be used; the error comes only if another message needs an id after
    // it. This also keeps the increment from overflowing.
    if (next_id == std::numeric_limits<std::int64_t>::max()) {
      ids_exhausted = true;
    } else {
      ++next_id;
    }
    // Tool-result turns use up ids too, and nothing is renumbered when they are dropped: user 1,
    // assistant 2, toolResult 3, assistant 4 ends as 1, 2, 4.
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
      // pending_tool_result recognises the turn by this role and by `toolCallId`, so the keys must
      // stay the same in both places.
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
    // Goes from the last turn back, so a call id used in several turns gets the result in the
    // latest of them. Testing before the decrement lets the unsigned index stop at zero.
    for (std::size_t t = out.turns.size(); t-- > 0;) {
      auto& turn = out.turns[t];
      if (!turn.tool_calls) continue;
      StorylineToolCall* call = nullptr;
      for (auto& c : *turn.tool_calls)
        if (!call && c.tcid == call_id) call = &c;
      if (!call) continue;
      // A second result for the same call overwrites `result` and `duration_ms`, while the
      // observation list below keeps both.
      call->result = message_text;
      const auto* duration = result_object.find("duration_ms");
      call->duration_ms = duration ? duration->get_i64() : std::nullopt;
      const auto* status = result_object.find("status");
      const auto* exit_code = result_object.find("exit_code");
      StorylineToolResponse response;
      if (status && status->is_string()) response.status = status->as_string();
      if (exit_code) response.exit_code = exit_code->get_i64();
      if (response.status || response.exit_code) call->response = response;
      // An assistant turn leaves the first pass without an observation, so its first result
      // creates the list and later ones append to it.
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

}  // namespace corvane::tessaly::actf_convert_detail
