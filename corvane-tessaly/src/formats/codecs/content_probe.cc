#include "corvane-tessaly/src/formats/codecs/content_probe.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly {

bool json_content_matches(std::string_view bytes, const std::function<bool(const json::Value&)>& test) {
  bytes = strip_utf8_bom(bytes);
  if (!is_valid_utf8(bytes)) return false;
  std::string_view trimmed = trim_json_whitespace(bytes);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return false;
  if (auto whole = json::parse(trimmed); whole && test(*whole)) return true;
  int lines_seen = 0;
  std::size_t pos = 0;
  while (pos < bytes.size() && lines_seen < 32) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = trim_json_whitespace(bytes.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    ++lines_seen;
    if (auto parsed = json::parse(line); parsed && test(*parsed)) return true;
  }
  return false;
}

const json::Value& json_first_record(const json::Value& value) {
  if (const auto* array = value.if_array(); array && !array->empty()) return array->front();
  return value;
}

}  // namespace corvane::tessaly
