/*
 * Scores whether a file is a Codex rollout, trying its content first and its name only when that
 * fails. The content must be UTF-8 and open with a bracket before it is parsed, then one matching
 * record is enough. Parses go through the sniff memo, so an active scope shares them with other
 * recognizers.
 */
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"

#include <string>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly {

// `timestamp` and `payload` need only be present; `type` must be one of three exact strings.
bool is_codex_rollout_record(const json::Value& value) {
  if (!value.is_object() || !value.find("timestamp") || !value.find("payload")) return false;
  const json::Value* type = value.find("type");
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  return t == "session_meta" || t == "response_item" || t == "event_msg";
}

namespace codex_recognition_detail {

bool codex_content_matches(std::string_view text) {
  if (auto whole = parse_for_sniff(text)) {
    const json::Value* first = &*whole;
    // An array is judged by its first element; an empty one is tested itself and fails as a
    // non-object.
    if (const auto* arr = whole->if_array(); arr && !arr->empty()) first = &arr->front();
    if (is_codex_rollout_record(*first)) return true;
  }
  std::size_t examined = 0;
  std::size_t start = 0;
  while (start < text.size() && examined < 32) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) continue;
    // Blank lines are not counted, but lines that fail to parse use up the limit.
    ++examined;
    if (auto v = parse_for_sniff(line); v && is_codex_rollout_record(*v)) return true;
  }
  return false;
}

}  // namespace codex_recognition_detail

FormatRecognition recognize_codex_rollout(std::optional<std::string_view> path, std::string_view content) {
  content = strip_utf8_bom(content);
  if (valid_utf8_for_sniff(content)) {
    std::string_view rest = trim_unicode_whitespace(content);
    if (!rest.empty() && (rest.front() == '{' || rest.front() == '[') &&
        codex_recognition_detail::codex_content_matches(content)) {
      return FormatRecognition::by_content;
    }
  }
  // Reached after any content mismatch, so an empty "rollout-1.jsonl" still scores by_name.
  if (path) {
    std::string_view name = *path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_valid_utf8(name)) {
      std::string lower = ascii_lower(name);
      if (lower.starts_with("rollout-") && lower.ends_with(".jsonl")) return FormatRecognition::by_name;
    }
  }
  return FormatRecognition::not_recognized;
}

}  // namespace corvane::tessaly
