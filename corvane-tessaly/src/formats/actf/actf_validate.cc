/*
 * Parses ACTF text into checked documents and recognises ACTF content for format detection.
 * Parsing goes from text to a JSON value to a record, then normalises `solved_at` and the tool
 * calls, and validates last, so the checks see the adjusted record. Validation stops at the first
 * problem and returns it as an issue. Recognition is separate and looser: it looks at the JSON
 * shape, then at marker substrings, then at the file name, without decoding a record.
 */
#include "corvane-tessaly/src/formats/actf/actf_validate.h"

#include <set>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/common/json_sanitize.h"

namespace corvane::tessaly {

namespace actf_validate_impl {

bool metric_ok(const json::Value& v) { return v.is_null() || v.is_number(); }

// Step-level `tools` win as a whole; the two lists are not merged. The result refers into `step`,
// which must outlive it.
const std::vector<ActfToolCall>& effective_calls(const ActfStep& step) {
  return step.tools.empty() ? step.assistant_content.tool_calls : step.tools;
}

// Issues leave here without a location, because only the caller knows the attempt id.
IssueStatus validate_trajectory(const ActfTrajectory& t) {
  if (t.schema_version != kActfSchemaVersion)
    return std::unexpected(InputIssue{InputIssue::Kind::unsupported,
                                      fmt::format("unsupported ACTF schema_version '{}'; expected {}",
                                                  t.schema_version, kActfSchemaVersion),
                                      std::nullopt});
  // Tests for empty, not blank. Event-log trajectories skip the time filling done for objects, so
  // an event whose `timestamp` is "" can still bring an empty time here.
  if (t.started_at.empty() || t.finished_at.empty())
    return std::unexpected(invalid_input("ACTF trajectory started_at and finished_at are required"));
  // Unset until the first step has been seen, so any non-negative id may come first. Gaps are
  // allowed: 0, 2, 5 passes, while 0, 2, 2 fails at the third step.
  std::optional<std::int64_t> previous;
  for (const auto& step : t.steps) {
    if (step.step_id < 0)
      return std::unexpected(invalid_input(fmt::format("ACTF step_id must be non-negative, got {}", step.step_id)));
    if (previous && step.step_id <= *previous)
      return std::unexpected(invalid_input(fmt::format("ACTF step_id {} is not strictly increasing", step.step_id)));
    previous = step.step_id;
    if (step.started_at.empty() || step.finished_at.empty())
      return std::unexpected(
          invalid_input(fmt::format("ACTF step {} requires started_at and finished_at", step.step_id)));
    const auto& m = step.metric;
    if (!metric_ok(m.prompt_tokens_len) || !metric_ok(m.completion_tokens_len) || !metric_ok(m.llm_infer_ms) ||
        !metric_ok(m.env_action_ms))
      return std::unexpected(
          invalid_input(fmt::format("ACTF step {} token and latency metrics must be numbers or null", step.step_id)));
    // Rebuilt for each step, so an observation can only refer to a call of its own step. A call
    // without an id gets one from its zero-based position: the second call of step 3 becomes
    // "step-3-tool-1".
    std::set<std::string> ids;
    const auto& calls = effective_calls(step);
    for (std::size_t i = 0; i < calls.size(); ++i)
      ids.insert(calls[i].id.empty() ? fmt::format("step-{}-tool-{}", step.step_id, i) : calls[i].id);
    for (const auto& obs : step.observation) {
      const json::Value* named = obs.other_members.find("tool_use_id");
      // `id` is consulted only when `tool_use_id` is absent. A `tool_use_id` that is present but
      // not a string skips the check instead of falling back.
      if (!named) named = obs.other_members.find("id");
      if (!named || !named->is_string()) continue;
      if (!ids.contains(named->as_string()))
        return std::unexpected(invalid_input(fmt::format("ACTF step {} observation references unknown tool id '{}'",
                                                         step.step_id, named->as_string())));
    }
  }
  return {};
}

// A cheap shape test for recognition, looser than validation: any `schema_version` starting with
// `ACTF_` passes here, though `validate_trajectory` accepts only the exact supported one. Arrays
// must hold objects only, and an empty array passes.
bool trajectory_shape_ok(const json::Value& t) {
  if (t.is_null()) return true;
  if (const auto* o = t.if_object()) {
    if (o->empty()) return true;
    const auto* sv = o->find("schema_version");
    return sv && sv->is_string() && sv->as_string().starts_with("ACTF_");
  }
  if (const auto* s = t.if_string()) {
    std::string_view v = *s;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
      v.remove_prefix(1);
    return v.starts_with("Trajectory(") || s->find("ACTF_") != std::string::npos;
  }
  if (const auto* a = t.if_array()) {
    for (const auto& e : *a)
      if (!e.is_object()) return false;
    return true;
  }
  return false;
}

}  // namespace actf_validate_impl

IssueStatus validate_actf_document(const ActfDocument& d) {
  using namespace actf_validate_impl;
  if (d.task_id.empty()) return std::unexpected(invalid_input("ACTF task_id is required"));
  if (d.category.empty()) return std::unexpected(invalid_input("ACTF category is required"));
  if (!d.solved_at.is_null() && !d.solved_at.is_string())
    return std::unexpected(invalid_input("ACTF solved_at must be a string or null"));
  if (d.k == 0) return std::unexpected(invalid_input("ACTF k must be positive"));
  if (d.attempts.empty()) return std::unexpected(invalid_input("ACTF attempts must not be empty"));
  if (d.attempts_tried != d.attempts.size())
    return std::unexpected(invalid_input(fmt::format("ACTF attempts_tried={} does not match attempts length {}",
                                                     d.attempts_tried, d.attempts.size())));
  // With the equality above, this also bounds the number of attempts by `k`: two attempts with
  // `attempts_tried` 2 pass for `k` 3 and fail for `k` 1.
  if (d.attempts_tried > d.k)
    return std::unexpected(
        invalid_input(fmt::format("ACTF attempts_tried={} exceeds k={}", d.attempts_tried, d.k)));
  for (const auto& [key, attempt] : d.attempts) {
    if (key.empty()) return std::unexpected(invalid_input("ACTF attempt id must not be empty"));
    if (auto st = validate_trajectory(attempt.trajectory); !st) {
      InputIssue issue = st.error();
      // For attempt "a1" the location reads "attempts.a1.trajectory". Attempts are visited in id
      // order, so the issue reported belongs to the lowest failing id.
      issue.location = fmt::format("attempts.{}.trajectory", key);
      return std::unexpected(std::move(issue));
    }
  }
  return {};
}

// Maps true to "true", false to null and a number to its text, so 3 becomes "3". Strings and null
// stay as they are; arrays and objects also pass through and are rejected by validation.
void normalize_actf_solved_at(json::Value& solved_at) {
  if (auto b = solved_at.if_bool()) {
    solved_at = *b ? json::Value("true") : json::Value();
  } else if (const auto* n = solved_at.if_number()) {
    solved_at = json::Value(n->text);
  }
}

void actf_prefer_step_tools(ActfDocument& document) {
  for (auto& [key, attempt] : document.attempts) {
    for (auto& step : attempt.trajectory.steps) {
      auto& calls = step.assistant_content.tool_calls;
      // Overwrites only when both lists are filled and differ. An empty `tool_calls` stays empty,
      // and without step tools the assistant's own calls remain.
      if (!step.tools.empty() && !calls.empty() && calls != step.tools) calls = step.tools;
    }
  }
}

std::expected<json::Value, InputIssue> parse_actf_json(std::string_view text) {
  auto sanitized = sanitize_json_non_finite(text);
  // `source` may view into `sanitized`, which therefore has to live until parsing is done.
  std::string_view source = sanitized ? std::string_view(*sanitized) : text;
  json::ParseOptions options;
  // The attempts map would keep the later of two equal ids, so repeats have to be refused while
  // the text is being parsed.
  options.reject_duplicate_keys = true;
  auto value = json::parse(source, options);
  if (!value) return std::unexpected(invalid_input(value.error().message()));
  return std::move(*value);
}

std::expected<ActfDocument, InputIssue> parse_actf_document(std::string_view text) {
  auto value = parse_actf_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return parse_actf_document_value(std::move(*value));
}

std::expected<ActfDocument, InputIssue> parse_actf_document_value(json::Value value) {
  auto document = read_actf_document_value(std::move(value));
  if (!document) return std::unexpected(invalid_input(document.error().message()));
  // Has to precede validation, which accepts only a string or null in `solved_at`.
  normalize_actf_solved_at(document->solved_at);
  actf_prefer_step_tools(*document);
  if (auto st = validate_actf_document(*document); !st) return std::unexpected(st.error());
  return std::move(*document);
}

bool looks_like_actf_document(const json::Value& value) {
  if (!value.find("task_id")) return false;
  const auto* attempts = value.find("attempts");
  if (!attempts || !attempts->is_object() || attempts->as_object().empty()) return false;
  for (const auto& [key, attempt] : attempts->as_object()) {
    const auto* t = attempt.find("trajectory");
    // An attempt without a trajectory does not count against the document, although decoding
    // requires that member.
    if (!t) continue;
    if (!actf_validate_impl::trajectory_shape_ok(*t)) return false;
  }
  return true;
}

FormatRecognition actf_sniff(std::string_view bytes, std::optional<std::string_view> path) {
  if (valid_utf8_for_sniff(bytes)) {
    auto sanitized = sanitize_json_non_finite(bytes);
    std::string_view text = sanitized ? std::string_view(*sanitized) : bytes;
    if (json_content_matches(text, looks_like_actf_document)) return FormatRecognition::by_content;
    std::string_view trimmed = trim_ascii_whitespace(text);
    // A textual fallback for content that failed the structural match, such as a document cut off
    // midway: an opening bracket and the marker substrings are enough. The single-quoted marker
    // covers versions quoted inside a dump string.
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[') &&
        text.find("\"task_id\"") != std::string_view::npos && text.find("\"attempts\"") != std::string_view::npos &&
        (text.find("\"ACTF_") != std::string_view::npos || text.find("'ACTF_") != std::string_view::npos))
      return FormatRecognition::by_content;
  }
  // Reached also when the bytes are not valid UTF-8. Only the part after the last slash counts, in
  // any letter case, so "runs/A.ACTF.JSON" is recognised by name.
  if (path) {
    std::string_view name = *path;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_valid_utf8(name) && ascii_lower(name).ends_with(".actf.json")) return FormatRecognition::by_name;
  }
  return FormatRecognition::not_recognized;
}

}  // namespace corvane::tessaly
