/*
 * Folds the lines of one rollout log into a single Storyline document. decode_codex_rollout passes
 * each parsed line to handle_line, which dispatches on the line's type to handlers that update one
 * shared RolloutState; the document is assembled only after the source has been read to its end.
 * The handlers rely on line order: a model applies to agent turns opened after it, and a tool
 * output finds its call through the ids recorded earlier. Payloads of an unrecognised kind are
 * gathered under an "/events/{line}" pointer and moved into the document's unknown fields just
 * before the final validation.
 */
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly {

// An empty string counts as text, so callers can tell an item with empty text from an item without
// any; content_unknown_fields keeps only the latter.
std::optional<std::string> content_item_text(const json::Value& item) {
  if (const auto* s = item.if_string()) return *s;
  if (const auto* o = item.if_object()) {
    if (const auto* t = o->find("text"); t && t->is_string()) return t->as_string();
    if (const auto* c = o->find("content"); c && c->is_string()) return c->as_string();
  }
  return std::nullopt;
}

// Accepts null so that callers can pass the result of find directly. The array ["a", {"text":"b"},
// {"x":1}] gives "ab", and [""] gives an engaged empty string, whereas a bare "" gives none.
std::optional<std::string> codex_content_text(const json::Value* content) {
  if (!content) return std::nullopt;
  if (const auto* s = content->if_string()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  if (const auto* a = content->if_array()) {
    std::string joined;
    bool any = false;
    for (const auto& item : *a) {
      if (auto t = content_item_text(item)) {
        joined += *t;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    return joined;
  }
  if (const auto* o = content->if_object()) {
    if (const auto* t = o->find("text"); t && t->is_string() && !t->as_string().empty()) return t->as_string();
    // A missing `content` arrives as a null pointer and ends the recursion with none.
    // {"text":"","content":["x"]} gives "x".
    return codex_content_text(o->find("content"));
  }
  return std::nullopt;
}

std::optional<std::string> codex_message_text(const json::Value& payload) {
  // An array holding only empty texts still yields a value here, so `text` is not consulted then;
  // {"content":"","text":"x"} does fall through and gives "x".
  if (auto t = codex_content_text(payload.find("content"))) return t;
  if (const auto* t = payload.find("text"); t && t->is_string()) return t->as_string();
  return std::nullopt;
}

void codex_append_message_text(StorylineTurn& turn, const std::optional<std::string>& text) {
  if (!text || text->empty()) return;
  // The newline goes only between two non-empty pieces. Agent turns start with an empty msg, so
  // appending "a" and then "b" gives "a\nb" with no leading newline.
  if (auto* s = turn.msg.if_string(); s && !s->empty()) {
    *s += "\n";
    *s += *text;
    return;
  }
  turn.msg = json::Value(*text);
}

namespace codex_rollout_impl {

constexpr std::string_view kTokenKeys[] = {"cached_input_tokens", "completion_tokens", "completion_tokens_len",
                                           "input_tokens",        "output_tokens",     "prompt_tokens",
                                           "prompt_tokens_len",   "reasoning_output_tokens", "total_tokens"};

bool is_token_key(std::string_view key) {
  for (auto k : kTokenKeys)
    if (k == key) return true;
  return false;
}

// The integer forms are tried before the floating one, which must be finite, so an infinite value
// never counts as positive.
bool is_positive_number(const json::Value& v) {
  if (!v.is_number()) return false;
  if (auto i = v.get_i64()) return *i > 0;
  if (auto u = v.get_u64()) return *u > 0;
  auto f = v.get_f64();
  return f && std::isfinite(*f) && *f > 0;
}

}  // namespace codex_rollout_impl

// Searches depth first and stops at the first hit. Scalars outside a token-count member give
// false, however large they are.
bool has_positive_token_count(const json::Value& value) {
  using namespace codex_rollout_impl;
  if (const auto* a = value.if_array()) {
    for (const auto& e : *a)
      if (has_positive_token_count(e)) return true;
    return false;
  }
  if (const auto* o = value.if_object()) {
    for (const auto& [k, v] : *o) {
      if (is_token_key(k)) {
        if (is_positive_number(v)) return true;
        // A token-count member is judged by its own value alone and is not descended into:
        // {"total_tokens":{"input_tokens":5}} gives false.
        continue;
      }
      if (has_positive_token_count(v)) return true;
    }
  }
  return false;
}

// Children are pruned before their container is tested, so emptiness moves upward:
// {"a":{"b":null},"c":1} becomes {"c":1}, and {"a":[null]} becomes none. Empty strings, false and
// 0 stay. Array elements after a removed one shift down, so indexes are not preserved.
std::optional<json::Value> prune_json_nulls(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (const auto* a = value.if_array()) {
    json::Array out;
    for (const auto& e : *a)
      if (auto p = prune_json_nulls(e)) out.push_back(std::move(*p));
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  if (const auto* o = value.if_object()) {
    json::Object out;
    for (const auto& [k, v] : *o)
      if (auto p = prune_json_nulls(v)) out.set(k, std::move(*p));
    if (out.empty()) return std::nullopt;
    return json::Value(std::move(out));
  }
  return value;
}

// Only "/" separates components, which is why the decoder converts backslashes first. "a/b.tar.gz"
// gives "b.tar", ".jsonl" stays ".jsonl" because its only dot is the first character, and "dir/"
// comes back whole.
std::string path_file_stem_text(std::string_view path) {
  std::string_view name = path;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

namespace codex_rollout_impl {

// Holds indexes rather than pointers, because growing the turn list or a turn's call list may move
// the elements.
struct CallSlot {
  std::size_t turn = 0;
  std::size_t call = 0;
};

// Everything carried from one line to the next. Turns are only ever appended while lines are read,
// so the indexes in `current` and `calls` stay valid until the turns are moved into the document.
struct RolloutState {
  std::uint64_t line = 0;
  std::uint64_t processed = 0;
  // Set once any line passes is_codex_rollout_record; a log that has objects but never sets it is
  // rejected at the end.
  bool fingerprint = false;
  std::string session_id;
  std::string agent_name = "codex";
  std::optional<std::string> cwd, cli_version, parent_id, model;
  std::string system_text;
  std::vector<StorylineTurn> turns;
  // The open agent turn, if there is one; a user message clears it.
  std::optional<std::size_t> current;
  std::optional<std::string> current_turn_id;
  // Raised when a tool result lands in the open turn, so that the next agent item starts a new one
  // while `current` still points at the old one.
  bool new_turn_needed = false;
  std::unordered_map<std::string, CallSlot> calls;
  // Sorted by pointer text, not by line number, so "/events/10" comes before "/events/2".
  std::map<std::string, json::Value> unknown;
  // The first and last readable timestamps in file order, which need not be the earliest and
  // latest times.
  std::optional<Timestamp> first_ts, last_ts, line_ts;
  bool task_complete = false;
};

std::string event_pointer(std::uint64_t n) { return fmt::format("/events/{}", n); }

// Null covers both an absent member and one that is not a string. The result points into `v`, so
// it must not outlive it.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Returns the index of the turn that agent output belongs to, opening one when needed. The open
// turn is reused unless a tool result has closed it or both turn ids are known and differ: "t1"
// followed by no id continues the turn, while "t1" followed by "t2" opens another. Reuse leaves
// current_turn_id alone, so a turn opened without an id never gains one.
std::size_t ensure_agent_turn(RolloutState& st, const std::optional<std::string>& new_turn_id) {
  if (st.current && !st.new_turn_needed &&
      !(st.current_turn_id && new_turn_id && *st.current_turn_id != *new_turn_id))
    return *st.current;
  StorylineTurn turn;
  // Ids follow the position in the list, starting at 1 and shared by user and agent turns.
  turn.id = static_cast<std::int64_t>(st.turns.size() + 1);
  turn.src = "agent";
  turn.msg = json::Value(std::string());
  // Timestamp and model are those in force when the turn opens; later lines that join the turn do
  // not change them.
  turn.ts = st.line_ts;
  turn.model = st.model;
  turn.nllm = 1;
  st.turns.push_back(std::move(turn));
  st.current = st.turns.size() - 1;
  st.current_turn_id = new_turn_id;
  st.new_turn_needed = false;
  return *st.current;
}

void content_unknown_fields(RolloutState& st, const json::Value& payload) {
  const auto* content = payload.find("content");
  if (!content || !content->is_array()) return;
  const auto& items = content->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!content_item_text(items[i])) st.unknown[fmt::format("/events/{}/content/{}", st.line, i)] = items[i];
  }
}

// Files one response item under the turn it belongs to. The turn id read here matters only to the
// items that pass it to ensure_agent_turn; user and developer messages ignore it.
void handle_response_item(RolloutState& st, const json::Value& payload) {
  std::optional<std::string> new_turn_id;
  if (const auto* meta = payload.find("internal_chat_message_metadata_passthrough")) {
    if (const auto* t = string_member(*meta, "turn_id")) new_turn_id = *t;
  }
  const std::string* type = string_member(payload, "type");
  std::string_view kind = type ? std::string_view(*type) : std::string_view();
  if (kind == "message") {
    const std::string* role = string_member(payload, "role");
    std::string_view r = role ? std::string_view(*role) : std::string_view();
    if (r == "user") {
      // Closing the open agent turn first makes the next agent item start a new one, even if it
      // repeats the previous turn id.
      st.current.reset();
      st.current_turn_id.reset();
      st.new_turn_needed = false;
      StorylineTurn turn;
      turn.id = static_cast<std::int64_t>(st.turns.size() + 1);
      turn.src = "user";
      turn.ts = st.line_ts;
      // A user message without text still makes a turn, with an empty msg.
      turn.msg = json::Value(codex_message_text(payload).value_or(std::string()));
      st.turns.push_back(std::move(turn));
      content_unknown_fields(st, payload);
    } else if (r == "assistant") {
      std::size_t idx = ensure_agent_turn(st, new_turn_id);
      codex_append_message_text(st.turns[idx], codex_message_text(payload));
      content_unknown_fields(st, payload);
    } else if (r == "developer") {
      // Developer text creates no turn; the pieces are joined with newlines and become the
      // document's prompt at the end.
      if (auto text = codex_message_text(payload)) {
        if (!st.system_text.empty()) st.system_text += "\n";
        st.system_text += *text;
      }
    } else {
      st.unknown[event_pointer(st.line)] = payload;
    }
    return;
  }
  if (kind == "reasoning") {
    // An empty summary, whether "" or [], yields none here, which lets the `text` member step in.
    std::optional<std::string> text = codex_content_text(payload.find("summary"));
    if (!text) {
      if (const auto* t = string_member(payload, "text")) text = *t;
    }
    if (text) {
      std::size_t idx = ensure_agent_turn(st, new_turn_id);
      auto& reason = st.turns[idx].reason;
      reason = reason ? *reason + "\n" + *text : *text;
    } else if (payload.find("encrypted_content")) {
      // Only the fact that encrypted reasoning was present is recorded: the encrypted content
      // itself is not copied, and no turn is opened for it.
      json::Object marker;
      marker.set("type", json::Value("reasoning"));
      marker.set("encrypted", json::Value(true));
      st.unknown[event_pointer(st.line)] = json::Value(std::move(marker));
    }
    return;
  }
  if (kind == "function_call" || kind == "custom_tool_call" || kind == "tool_search_call") {
    std::size_t idx = ensure_agent_turn(st, new_turn_id);
    const std::string* call_id = string_member(payload, "call_id");
    StorylineToolCall call;
    // A call without an id is still recorded, with an empty tcid, but it is not entered in
    // `calls`, so no output can be matched to it.
    call.tcid = call_id ? *call_id : std::string();
    if (kind == "custom_tool_call") {
      const std::string* name = string_member(payload, "name");
      call.fn = name ? *name : "custom_tool";
      json::Object args;
      const auto* input = payload.find("input");
      args.set("input", input ? *input : json::Value());
      call.args = json::Value(std::move(args));
      call.kind = "custom";
    } else if (kind == "tool_search_call") {
      call.fn = "tool_search";
      // This kind has no separate argument member read here, so the whole payload is kept as the
      // arguments.
      call.args = payload;
    } else {
      const std::string* name = string_member(payload, "name");
      call.fn = name ? *name : "function";
      const auto* arguments = payload.find("arguments");
      if (!arguments) {
        call.args = json::Value();
      } else if (const auto* text = arguments->if_string()) {
        // Arguments given as a string are parsed as JSON, so the text {"n":1} becomes an object;
        // text that does not parse is kept as a plain string.
        auto parsed = json::parse(*text);
        call.args = parsed ? std::move(*parsed) : json::Value(*text);
      } else {
        call.args = *arguments;
      }
    }
    auto& list = st.turns[idx].tool_calls;
    if (!list) list.emplace();
    list->push_back(std::move(call));
    // Recorded after the push, so the last index is the new call. A repeated id then refers to the
    // latest call.
    if (call_id) st.calls[*call_id] = CallSlot{idx, list->size() - 1};
    return;
  }
  if (kind == "function_call_output" || kind == "custom_tool_call_output" || kind == "tool_search_output") {
    const auto* out = payload.find("output");
    json::Value output = out ? *out : json::Value();
    if (const std::string* call_id = string_member(payload, "call_id")) {
      auto it = st.calls.find(*call_id);
      if (it != st.calls.end() && it->second.turn < st.turns.size()) {
        auto& turn = st.turns[it->second.turn];
        if (turn.tool_calls && it->second.call < turn.tool_calls->size()) {
          (*turn.tool_calls)[it->second.call].result = std::move(output);
          // The next agent item must open a new turn once a result is in. For call A, call B,
          // output A, output B, message, both calls and outputs share one turn and the message
          // begins the next. A result for an earlier turn leaves the open one as it is.
          if (st.current && *st.current == it->second.turn) st.new_turn_needed = true;
          return;
        }
      }
    }
    // No recorded call matches, so the output becomes an observation on an agent turn. Passing no
    // id lets it join the open turn whatever id that has.
    std::size_t idx = ensure_agent_turn(st, std::nullopt);
    json::Object obs;
    obs.set("results", json::Value(json::Array{std::move(output)}));
    st.turns[idx].observation = json::Value(std::move(obs));
    return;
  }
  st.unknown[event_pointer(st.line)] = payload;
}

// user_message and agent_message events have no effect, since turns are built from response_item
// lines alone.
void handle_event_msg(RolloutState& st, const json::Value& payload) {
  const std::string* type = string_member(payload, "type");
  std::string_view kind = type ? std::string_view(*type) : std::string_view();
  if (kind == "token_count") {
    // A count with no open agent turn or without a positive number is ignored, so a zero count
    // cannot replace a real one. After a tool result `current` still points at the calling turn,
    // which therefore receives the count.
    if (st.current && has_positive_token_count(payload)) st.turns[*st.current].metrics = prune_json_nulls(payload);
  } else if (kind == "task_complete") {
    st.task_complete = true;
  } else if (kind == "user_message" || kind == "agent_message") {
  } else {
    st.unknown[event_pointer(st.line)] = payload;
  }
}

void handle_line(RolloutState& st, const json::Value& line) {
  const std::string* type = string_member(line, "type");
  std::string_view kind = type ? std::string_view(*type) : std::string_view();
  const auto* p = line.find("payload");
  // Stands in for a missing payload; it must live as long as the reference bound to it below.
  json::Value null_payload;
  const json::Value& payload = p ? *p : null_payload;
  if (kind == "session_meta") {
    // Replaces the file stem that the decoder put in as the initial session id.
    if (const auto* id = string_member(payload, "id")) st.session_id = *id;
    if (const auto* cwd = string_member(payload, "cwd")) st.cwd = *cwd;
    if (const auto* v = string_member(payload, "cli_version")) st.cli_version = *v;
    if (const auto* parent = string_member(payload, "parent_id"); parent && !parent->empty()) st.parent_id = *parent;
    // The presence of `subagent` is enough; its value is not examined.
    if (const auto* source = payload.find("source"); source && source->is_object() && source->find("subagent"))
      st.agent_name = "codex-subagent";
  } else if (kind == "turn_context") {
    if (const auto* m = string_member(payload, "model")) st.model = *m;
  } else if (kind == "response_item") {
    handle_response_item(st, payload);
  } else if (kind == "event_msg") {
    handle_event_msg(st, payload);
  } else {
    // Keeps the whole line rather than its payload, so the unrecognised type and the timestamp
    // survive too.
    st.unknown[event_pointer(st.line)] = line;
  }
}

InputIssue issue_from_error(const Error& e) { return invalid_input(e.message()); }

}  // namespace codex_rollout_impl

std::expected<std::vector<StorylineDocument>, InputIssue> decode_codex_rollout(const LineSource& lines,
                                                                               std::string_view source_path,
                                                                               const InputWarningSink& warnings) {
  using namespace codex_rollout_impl;
  std::string path(source_path);
  for (auto& c : path)
    if (c == '\\') c = '/';
  RolloutState st;
  st.session_id = path_file_stem_text(path);
  auto read = for_each_jsonl_object(lines, [&](std::size_t line, const json::Value& object) {
    st.line = line;
    if (is_codex_rollout_record(object)) st.fingerprint = true;
    // Cleared for each line, so that a line without a readable timestamp does not pass the
    // previous line's time to a turn it opens.
    st.line_ts.reset();
    if (const auto* ts = string_member(object, "timestamp")) {
      if (auto t = parse_timestamp_text(*ts)) {
        st.line_ts = *t;
        if (!st.first_ts) st.first_ts = *t;
        st.last_ts = *t;
      }
    }
    handle_line(st, object);
    ++st.processed;
  }, path, warnings);
  if (!read) return std::unexpected(read.error());

  StorylineDocument doc;
  doc.origin = StorylineOrigin{"codex", std::nullopt, path};
  // Input without any object gives an empty document instead of an error. This has to come before
  // the fingerprint test, which such input could not pass.
  if (st.processed == 0) {
    doc.session = st.session_id;
    doc.agent.id = "codex";
    doc.agent.name = "codex";
    if (auto v = validate_storyline_document(doc); !v) return std::unexpected(v.error());
    return std::vector<StorylineDocument>{std::move(doc)};
  }
  // One recognised line is enough. A log of turn_context lines alone fails, because the recogniser
  // does not accept that type.
  if (!st.fingerprint) return std::unexpected(invalid_input("codex JSONL has no session/transcript fingerprint"));
  doc.session = st.session_id;
  doc.agent.id = st.agent_name;
  doc.agent.name = st.agent_name;
  doc.agent.ver = st.cli_version;
  // The last model seen, which may differ from the model stored on earlier turns.
  doc.agent.model = st.model;
  if (st.parent_id) {
    StoryLink link;
    link.psid = *st.parent_id;
    link.rel = "spawn";
    doc.parent = std::move(link);
  }
  if (st.cwd || st.task_complete) {
    StorylineTask task;
    if (st.cwd) {
      StorylineEnv env;
      env.name = st.cwd;
      task.env = std::move(env);
    }
    if (st.task_complete) {
      StorylineTaskResult result;
      result.status = "complete";
      task.result = std::move(result);
    }
    doc.task = std::move(task);
  }
  doc.prompt = storyline_prompt_from_parts(st.system_text, "");
  doc.started_at = st.first_ts;
  doc.finished_at = st.last_ts;
  doc.turns = std::move(st.turns);
  // Runs before the final validation, so that the check covers the unknown fields as well; the
  // first failed insertion abandons the document.
  for (auto& [pointer, value] : st.unknown) {
    if (auto s = unknown_fields_insert(doc.unknown_fields, "codex", path, pointer, std::move(value)); !s)
      return std::unexpected(issue_from_error(s.error()));
  }
  if (auto v = refresh_and_validate_storyline_document(doc); !v) return std::unexpected(v.error());
  return std::vector<StorylineDocument>{std::move(doc)};
}

Result<std::size_t> decode_codex_rollout_bytes(std::string_view bytes, std::string_view source_path,
                                               const StorylineSink& sink, const InputWarningSink& warnings) {
  auto docs = decode_codex_rollout(memory_line_source(bytes), source_path, warnings);
  // Converts the decoder's InputIssue into the Error type that the codec form returns; the sink is
  // not called in that case.
  if (!docs) return fail(input_issue_error(docs.error()));
  return deliver_documents(*docs, sink);
}

}  // namespace corvane::tessaly
