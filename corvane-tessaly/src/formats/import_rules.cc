/*
 * Turns pieces of several exchange formats into Storyline values, and decides whether a file is a
 * Codex rollout. Recognition looks at the content first and falls back to the file name only when
 * the content does not match. The conversions work on one block, call or list at a time and share
 * no state. Where a list of ids is built, one bad element fails the whole list, whereas the search
 * for a tool call passes over unfit items.
 */
#include "corvane-tessaly/src/formats/import_rules.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

bool is_codex_rollout_record(const json::Value& value) {
  if (!value.is_object() || !value.find("timestamp") || !value.find("payload")) return false;
  const json::Value* type = value.find("type");
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  return t == "session_meta" || t == "response_item" || t == "event_msg";
}

namespace import_rules_detail {

// Two passes are needed: parsing the whole text finds a record spread over several lines or
// wrapped in an array, while the line scan finds a record standing on its own line.
bool codex_content_matches(std::string_view text) {
  if (auto whole = json::parse(text)) {
    const json::Value* first = &*whole;
    // An empty array leaves `first` on the array itself, which is not an object and so does not
    // match.
    if (const auto* arr = whole->if_array(); arr && !arr->empty()) first = &arr->front();
    if (is_codex_rollout_record(*first)) return true;
  }
  std::size_t examined = 0;
  std::size_t start = 0;
  while (start < text.size() && examined < 32) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this moves past the end of the text, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) continue;
    // Blank lines do not use up the limit of 32, but lines that fail to parse do.
    ++examined;
    if (auto v = json::parse(line); v && is_codex_rollout_record(*v)) return true;
  }
  return false;
}

}  // namespace import_rules_detail

FormatRecognition recognize_codex_rollout(std::optional<std::string_view> path, std::string_view content) {
  // Content that is not valid UTF-8 is not parsed, yet the file can still be recognized by name.
  if (is_valid_utf8(content)) {
    std::string_view rest = trim_unicode_whitespace(content);
    if (!rest.empty() && (rest.front() == '{' || rest.front() == '[') &&
        import_rules_detail::codex_content_matches(content)) {
      return FormatRecognition::by_content;
    }
  }
  if (path) {
    std::string_view name = *path;
    // "/logs/Rollout-7.JSONL" is reduced to "Rollout-7.JSONL" and matches after lower-casing; a
    // path without a slash is taken whole.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_valid_utf8(name)) {
      std::string lower = ascii_lower(name);
      if (lower.starts_with("rollout-") && lower.ends_with(".jsonl")) return FormatRecognition::by_name;
    }
  }
  return FormatRecognition::not_recognized;
}

std::expected<StorylineTurn, InputIssue> agenticmd_block_to_turn(const MarkdownBlock& block, std::size_t index) {
  const std::string storyline_location = fmt::format("block[{}].storyline", index);
  const json::Value* storyline = block.header.attributes.find("storyline");
  if (!storyline || !storyline->is_object()) {
    return std::unexpected(invalid_input("expected an object", storyline_location));
  }
  // A copy, because the block is const and the turn gets its message added below.
  json::Value turn = *storyline;
  json::Value message;
  const json::Value* encoding = block.header.attributes.find("message_encoding");
  // An absent encoding, or one other than "json", keeps the body as a plain string even if it
  // looks like JSON.
  if (encoding && encoding->is_string() && encoding->as_string() == "json") {
    auto parsed = json::parse(block.body);
    if (!parsed) return std::unexpected(invalid_input(parsed.error().message(), fmt::format("block[{}].body", index)));
    message = std::move(*parsed);
  } else {
    message = json::Value(block.body);
  }
  turn.as_object().set("msg", std::move(message));
  // The message is already merged in, so a message the turn reader refuses is also reported at the
  // storyline location, not at the body.
  auto decoded = read_storyline_turn_value(std::move(turn));
  if (!decoded) return std::unexpected(invalid_input(decoded.error().message(), storyline_location));
  return std::move(*decoded);
}

StorylineToolCall atif_tool_call_to_storyline(const AtifToolCall& call) {
  StorylineToolCall out;
  out.tcid = call.tool_call_id;
  out.fn = call.function_name;
  out.args = call.arguments;
  out.result = call.result;
  out.extra = call.extra;
  if (call.extra) {
    // The value also stays in `out.extra`, which was copied whole.
    if (const json::Value* d = call.extra->find("duration_ms")) out.duration_ms = d->get_i64();
  }
  return out;
}

Result<std::vector<std::string>> atif_subagent_ids(const std::vector<AtifTrajectory>& subagents) {
  std::vector<std::string> ids;
  ids.reserve(subagents.size());
  for (const auto& t : subagents) {
    if (!t.trajectory_id || t.trajectory_id->empty()) return fail("embedded ATIF subagent requires trajectory_id");
    ids.push_back(*t.trajectory_id);
  }
  return ids;
}

std::optional<StorylineToolCall> first_tool_call_item(const json::Value& items) {
  const json::Array* arr = items.if_array();
  if (!arr) return std::nullopt;
  // A missing or non-string member becomes an empty string, which the check at the end of the loop
  // rejects.
  auto text_member = [](const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
  };
  for (const auto& item : *arr) {
    const json::Value* type = item.find("type");
    if (!type || !type->is_string() || type->as_string() != "toolCall") continue;
    StorylineToolCall call;
    call.tcid = text_member(item, "id");
    call.fn = text_member(item, "name");
    const json::Value* args = item.find("arguments");
    call.args = args ? *args : json::Value(json::Object());
    call.kind = "function";
    // An incomplete call does not end the search: with a first "toolCall" lacking a name and a
    // second complete one, the second is returned.
    if (!call.tcid.empty() && !call.fn.empty()) return call;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::size_t>> actf_attempt_pointers(const std::vector<StorylineDocument>& documents,
                                                                       std::size_t start) {
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Documents without an attempt_id share the pointer "/attempts/1" but keep distinct positions:
    // two of them with `start` 5 give 5 and 6.
    const std::string& attempt = documents[i].attempt_id ? *documents[i].attempt_id : std::string("1");
    out.emplace_back(json::pointer_append("/attempts", attempt), start + i);
  }
  return out;
}

Result<std::vector<std::string>> new_event_storyline_ids(const std::vector<EventRecord>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  // Order and duplicates are kept, so the id at position i belongs to event i.
  for (const auto& e : events) {
    auto key = canonical_event_storyline_key(e);
    if (!key) return fail("new canonical event has no Storyline identity");
    ids.push_back(std::move(*key));
  }
  return ids;
}

}  // namespace corvane::tessaly
