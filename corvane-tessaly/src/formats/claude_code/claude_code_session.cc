/*
 * Folds one JSON Lines transcript into a single Storyline document by passing its objects, in file
 * order, through one mutable SessionState. handle_line updates the session-wide fields and the
 * line's timestamp first, then sends user and assistant lines to their own handlers and stores
 * other lines whole. Assistant lines build up one open agent turn; the next user line fills in
 * tool results and closes it, so line order decides both turn borders and result matching. After
 * the last line, decode_claude_code_session turns the state into the document, adds the unknown
 * fields and validates it.
 */
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"

#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/pointer.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly {

namespace claude_code_impl {

// Gives nullptr for an absent member and for one that is not a string, so callers treat a wrongly
// typed member as missing instead of failing.
const std::string* str_member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

std::string_view block_type(const json::Value& block) {
  const auto* t = str_member(block, "type");
  return t ? std::string_view(*t) : std::string_view();
}

// "/message/content", else `content`; nullptr when neither.
const json::Value* line_content(const json::Value& line) {
  if (const auto* message = line.find("message")) {
    if (const auto* c = message->find("content")) return c;
  }
  return line.find("content");
}

}  // namespace claude_code_impl

// Serves the decoder as a fingerprint, not as a filter: one matching line is enough for the
// transcript, and lines that don't match are still handled. The `step_id` test keeps out flattened
// ATIF step rows, which carry that key.
bool is_claude_code_session_line(const json::Value& line) {
  const auto* type = claude_code_impl::str_member(line, "type");
  if (!type || (*type != "user" && *type != "assistant" && *type != "system")) return false;
  if (!line.find("sessionId") && !line.find("uuid")) return false;
  return line.find("step_id") == nullptr;
}

FormatRecognition claude_code_sniff(std::string_view bytes) {
  bool hit = json_content_matches(
      bytes, [](const json::Value& v) { return is_claude_code_session_line(json_first_record(v)); });
  return hit ? FormatRecognition::by_content : FormatRecognition::not_recognized;
}

// Texts are joined with no separator, so "text" blocks "ab" and "cd" give "abcd". The result is
// never an empty string: blocks without usable text are skipped, and nullopt is returned if none
// is left.
std::optional<std::string> content_blocks_text(const json::Value& content, std::string_view type) {
  const auto* blocks = content.if_array();
  if (!blocks) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& block : *blocks) {
    if (claude_code_impl::block_type(block) != type) continue;
    const std::string* text = nullptr;
    if (type == "thinking") {
      text = claude_code_impl::str_member(block, "thinking");
      // An empty `thinking` counts as missing, so that the block's `text` still gets its chance
      // below.
      if (text && text->empty()) text = nullptr;
    }
    if (!text) text = claude_code_impl::str_member(block, "text");
    if (text && !text->empty()) {
      joined += *text;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> claude_content_text(const json::Value& content) {
  if (const auto* s = content.if_string()) {
    if (s->empty()) return std::nullopt;
    return *s;
  }
  if (content.is_array()) return content_blocks_text(content, "text");
  return std::nullopt;
}

std::vector<std::tuple<std::string, std::string, json::Value>> claude_tool_use_blocks(const json::Value& content) {
  std::vector<std::tuple<std::string, std::string, json::Value>> out;
  if (const auto* blocks = content.if_array()) {
    for (const auto& b : *blocks) {
      if (claude_code_impl::block_type(b) != "tool_use") continue;
      const auto* id = claude_code_impl::str_member(b, "id");
      const auto* name = claude_code_impl::str_member(b, "name");
      const auto* input = b.find("input");
      out.emplace_back(id ? *id : std::string(), name ? *name : std::string("tool"), input ? *input : json::Value());
    }
  }
  return out;
}

std::vector<std::pair<std::string, json::Value>> claude_tool_result_blocks(const json::Value& content) {
  std::vector<std::pair<std::string, json::Value>> out;
  if (const auto* blocks = content.if_array()) {
    for (const auto& b : *blocks) {
      if (claude_code_impl::block_type(b) != "tool_result") continue;
      const auto* id = claude_code_impl::str_member(b, "tool_use_id");
      const auto* c = b.find("content");
      out.emplace_back(id ? *id : std::string(), c ? *c : json::Value());
    }
  }
  return out;
}

namespace claude_code_impl {

// Position of a tool call as indexes into the turns and that turn's calls. Pointers would dangle,
// because both vectors can reallocate as later lines add to them.
struct ToolSlot {
  std::size_t turn = 0;
  std::size_t call = 0;
};

struct SessionState {
  std::uint64_t line = 0;
  std::uint64_t processed = 0;
  bool fingerprint = false;
  std::string session_id;
  std::optional<std::string> agent_id;
  std::string agent_name = "claude-code";
  std::optional<std::string> version, cwd, parent_session, spawn_tool_use, model;
  std::optional<Timestamp> first_ts, last_ts, line_ts;
  std::vector<StorylineTurn> turns;
  // Index of the agent turn still being built. Set by the first assistant line of a run and
  // cleared by a user line; lines of other types leave it alone, so they don't split a run.
  std::optional<std::size_t> current;
  std::unordered_map<std::string, ToolSlot> tool_uses;
  std::map<std::string, json::Value> unknown;
};

// The id is the current turn count plus one, so the result must be appended before the next call:
// with two turns stored the new one gets id 3, and a second call before the append would give 3
// again.
StorylineTurn new_turn(const SessionState& st, std::string src, std::string text, std::optional<std::string> model,
                       bool sidechain) {
  StorylineTurn turn;
  turn.id = static_cast<std::int64_t>(st.turns.size() + 1);
  turn.src = std::move(src);
  // Empty when the current line has no parsable timestamp; the time of an earlier line is not
  // borrowed.
  turn.ts = st.line_ts;
  turn.msg = json::Value(std::move(text));
  turn.model = std::move(model);
  if (turn.src == "agent") turn.nllm = 1;
  if (sidechain) {
    json::Object extra;
    extra.set("isSidechain", json::Value(true));
    turn.extra = json::Value(std::move(extra));
  }
  return turn;
}

bool is_sidechain(const json::Value& line) {
  const auto* s = line.find("isSidechain");
  return s && s->if_bool().value_or(false);
}

void user_line(SessionState& st, const json::Value& line) {
  const json::Value* c = line_content(line);
  json::Value null_content;
  const json::Value& content = c ? *c : null_content;
  // Results are matched by tool use id through the recorded slots, so a result can reach a call in
  // an earlier turn as well as one in the open turn. This has to run before the open turn is
  // cleared below, since the fallback needs it.
  for (auto& [id, result] : claude_tool_result_blocks(content)) {
    auto it = st.tool_uses.find(id);
    bool placed = false;
    if (it != st.tool_uses.end() && it->second.turn < st.turns.size()) {
      auto& turn = st.turns[it->second.turn];
      if (turn.tool_calls && it->second.call < turn.tool_calls->size()) {
        (*turn.tool_calls)[it->second.call].result = result;
        placed = true;
      }
    }
    // An id with no recorded call leaves its result on the open agent turn, wrapped as an object
    // whose `results` array holds that one value.
    if (!placed && st.current) {
      json::Object obs;
      obs.set("results", json::Value(json::Array{result}));
      st.turns[*st.current].observation = json::Value(std::move(obs));
    }
  }
  // Any user line ends the run, even one that adds no turn of its own. Example: an assistant line
  // opens turn 1 with call "t1", a user line holding only the result of "t1" fills that call, and
  // the next assistant line opens turn 2.
  st.current.reset();
  if (auto text = claude_content_text(content))
    st.turns.push_back(new_turn(st, "user", std::move(*text), std::nullopt, is_sidechain(line)));
}

void assistant_line(SessionState& st, const json::Value& line) {
  const json::Value* c = line_content(line);
  json::Value null_content;
  const json::Value& content = c ? *c : null_content;
  // Only the line that opens the turn gives it its timestamp, model and sidechain mark; further
  // assistant lines add just text, reasoning and tool calls.
  if (!st.current) {
    st.turns.push_back(new_turn(st, "agent", std::string(), st.model, is_sidechain(line)));
    st.current = st.turns.size() - 1;
  }
  std::size_t idx = *st.current;
  // Taken after the push_back above, which may reallocate the turns and would invalidate an
  // earlier reference.
  auto& turn = st.turns[idx];
  if (auto text = content_blocks_text(content, "text")) codex_append_message_text(turn, text);
  // Reasoning of separate lines is joined with a newline, whereas blocks within one line are
  // joined directly.
  if (auto thinking = content_blocks_text(content, "thinking"))
    turn.reason = turn.reason ? *turn.reason + "\n" + *thinking : *thinking;
  for (auto& [id, name, input] : claude_tool_use_blocks(content)) {
    if (!turn.tool_calls) turn.tool_calls.emplace();
    StorylineToolCall call;
    call.tcid = id;
    call.fn = std::move(name);
    call.args = std::move(input);
    turn.tool_calls->push_back(std::move(call));
    // The call was just appended, so its index is the size minus one. A repeated id points at the
    // newest call, and later results go there.
    st.tool_uses[id] = ToolSlot{idx, turn.tool_calls->size() - 1};
  }
}

void content_unknown_fields(SessionState& st, const json::Value& line) {
  const json::Value* c = line_content(line);
  if (!c || !c->is_array()) return;
  const auto& blocks = c->as_array();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string_view t = block_type(blocks[i]);
    if (t != "text" && t != "thinking" && t != "tool_use" && t != "tool_result")
      st.unknown[fmt::format("/events/{}/content/{}", st.line, i)] = blocks[i];
  }
}

// The members of a user or assistant line besides the content the turns take
// (usage, uuids, request id, branch, tool results, cwd, ...), each at
// /events/{line}/{member}; members of `message` at /events/{line}/message/{member}.
void line_member_unknown_fields(SessionState& st, const json::Value& line) {
  const std::string base = fmt::format("/events/{}", st.line);
  const json::Value* message = line.find("message");
  // Decides which `content` the turns consumed, following the same preference as line_content. If
  // `message` has one, a top-level `content` was not used and must be kept as an unknown field;
  // otherwise it was used and is left out. A `message` that is not an object is kept whole.
  const bool content_in_message = message && message->find("content");
  for (const auto& [key, value] : line.as_object()) {
    if (key == "message" && value.is_object()) {
      const std::string message_base = json::pointer_append(base, "message");
      for (const auto& [member, member_value] : value.as_object()) {
        if (member != "content") st.unknown[json::pointer_append(message_base, member)] = member_value;
      }
      continue;
    }
    if (key == "content" && !content_in_message) continue;
    st.unknown[json::pointer_append(base, key)] = value;
  }
}

void handle_line(SessionState& st, const json::Value& line) {
  // Session id, agent id, version and model follow the last line that names them, while cwd,
  // parent session and spawning tool use keep the first value found. These updates come before the
  // dispatch below because new turns read the model and timestamp from the state.
  if (const auto* s = str_member(line, "sessionId")) st.session_id = *s;
  if (const auto* a = str_member(line, "agentId")) {
    st.agent_id = *a;
    st.agent_name = *a;
  }
  if (const auto* v = str_member(line, "version")) st.version = *v;
  if (const auto* cwd = str_member(line, "cwd"); cwd && !st.cwd) st.cwd = *cwd;
  if (const auto* p = str_member(line, "parentSessionId"); p && !st.parent_session) st.parent_session = *p;
  if (!st.spawn_tool_use) {
    if (const auto* meta = line.find("meta")) {
      if (const auto* t = str_member(*meta, "toolUseId")) st.spawn_tool_use = *t;
    }
  }
  // Cleared for each line so that a missing or unparsable timestamp doesn't leave the previous
  // line's time on a new turn. The first and last times follow file order, not the smallest and
  // largest value, and lines of every type count.
  st.line_ts.reset();
  if (const auto* ts = str_member(line, "timestamp")) {
    if (auto t = parse_timestamp_text(*ts)) {
      st.line_ts = *t;
      if (!st.first_ts) st.first_ts = *t;
      st.last_ts = *t;
    }
  }
  const std::string* model = nullptr;
  if (const auto* message = line.find("message")) model = str_member(*message, "model");
  if (!model) model = str_member(line, "model");
  if (model) st.model = *model;
  const auto* type = str_member(line, "type");
  if (type && *type == "user") {
    line_member_unknown_fields(st, line);
    content_unknown_fields(st, line);
    user_line(st, line);
  } else if (type && *type == "assistant") {
    line_member_unknown_fields(st, line);
    content_unknown_fields(st, line);
    assistant_line(st, line);
  } else {
    st.unknown[fmt::format("/events/{}", st.line)] = line;
  }
}

}  // namespace claude_code_impl

std::expected<std::vector<StorylineDocument>, InputIssue> decode_claude_code_session(const LineSource& lines,
                                                                                     std::string_view source_path,
                                                                                     const InputWarningSink& warnings) {
  using namespace claude_code_impl;
  std::string path(source_path);
  // Normalised before use, because the path supplies the fallback session id, the document's
  // origin and the source id of its unknown fields.
  for (auto& c : path)
    if (c == '\\') c = '/';
  SessionState st;
  st.session_id = path_file_stem_text(path);
  auto read = for_each_jsonl_object(lines, [&](std::size_t line, const json::Value& object) {
    st.line = line;
    if (is_claude_code_session_line(object)) st.fingerprint = true;
    handle_line(st, object);
    ++st.processed;
  }, path, warnings);
  if (!read) return std::unexpected(read.error());
  StorylineDocument doc;
  doc.origin = StorylineOrigin{"claude-code", std::nullopt, path};
  // Input without a single object is accepted: it yields a document with no turns, named after the
  // file stem, and skips the fingerprint check, which could not pass here.
  if (st.processed == 0) {
    doc.session = st.session_id;
    doc.agent.id = "claude-code";
    doc.agent.name = "claude-code";
    if (auto v = validate_storyline_document(doc); !v) return std::unexpected(v.error());
    return std::vector<StorylineDocument>{std::move(doc)};
  }
  if (!st.fingerprint) return std::unexpected(invalid_input("claude-code JSONL has no session/transcript fingerprint"));
  // An agent id makes this a subagent transcript: the agent id becomes the document's session, and
  // the session id seen on its lines (or the file stem) becomes the parent. `parentSessionId`
  // matters only when there is no agent id.
  if (st.agent_id) {
    doc.session = *st.agent_id;
    StoryLink link;
    link.psid = st.session_id;
    link.scid = st.spawn_tool_use;
    doc.parent = std::move(link);
  } else {
    doc.session = st.session_id;
    if (st.parent_session) {
      StoryLink link;
      link.psid = *st.parent_session;
      link.scid = st.spawn_tool_use;
      doc.parent = std::move(link);
    }
  }
  doc.agent.id = st.agent_name;
  doc.agent.name = st.agent_name;
  doc.agent.ver = st.version;
  doc.agent.model = st.model;
  if (st.cwd) {
    StorylineTask task;
    StorylineEnv env;
    env.name = st.cwd;
    task.env = std::move(env);
    doc.task = std::move(task);
  }
  doc.started_at = st.first_ts;
  doc.finished_at = st.last_ts;
  doc.turns = std::move(st.turns);
  // The map yields pointers in text order, not line order: /events/10 comes before /events/2.
  for (auto& [pointer, value] : st.unknown) {
    if (auto s = unknown_fields_insert(doc.unknown_fields, "claude-code", path, pointer, std::move(value)); !s)
      return std::unexpected(invalid_input(s.error().message()));
  }
  if (auto v = refresh_and_validate_storyline_document(doc); !v) return std::unexpected(v.error());
  return std::vector<StorylineDocument>{std::move(doc)};
}

Result<std::size_t> decode_claude_code_bytes(std::string_view bytes, std::string_view source_path,
                                             const StorylineSink& sink, const InputWarningSink& warnings) {
  // The whole transcript is decoded and validated before delivery, so the sink receives nothing
  // when any line or check fails.
  auto docs = decode_claude_code_session(memory_line_source(bytes), source_path, warnings);
  if (!docs) return fail(input_issue_error(docs.error()));
  return deliver_documents(*docs, sink);
}

}  // namespace corvane::tessaly
