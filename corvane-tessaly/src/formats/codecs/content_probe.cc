#include "corvane-tessaly/src/formats/codecs/content_probe.h"

#include <optional>
#include <vector>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly {

// Answers are keyed by where a text lies in the subject, so two recognizers
// trimming a line the same way share one parse. A sniff looks at the whole text
// and up to 32 lines per recognizer, so a short list searched linearly is enough.
struct SniffMemoScope::Memo {
  std::string_view subject;
  struct Parsed {
    const char* data;
    std::size_t size;
    std::shared_ptr<const json::Value> value;
  };
  struct Utf8 {
    const char* data;
    std::size_t size;
    bool valid;
  };
  std::vector<Parsed> parsed;
  std::vector<Utf8> utf8;

  bool holds(std::string_view text) const {
    return !subject.empty() && text.data() >= subject.data() &&
           text.data() + text.size() <= subject.data() + subject.size();
  }
};

namespace {
thread_local SniffMemoScope::Memo* active_sniff_memo = nullptr;
}  // namespace

SniffMemoScope::SniffMemoScope(std::string_view subject) : memo_(std::make_unique<Memo>()), outer_(active_sniff_memo) {
  memo_->subject = subject;
  active_sniff_memo = memo_.get();
}

SniffMemoScope::~SniffMemoScope() { active_sniff_memo = outer_; }

std::shared_ptr<const json::Value> parse_for_sniff(std::string_view text) {
  text = trim_json_whitespace(text);
  auto parse_now = [&]() -> std::shared_ptr<const json::Value> {
    auto parsed = json::parse(text);
    if (!parsed) return nullptr;
    return std::make_shared<const json::Value>(std::move(*parsed));
  };
  SniffMemoScope::Memo* memo = active_sniff_memo;
  if (!memo || !memo->holds(text)) return parse_now();
  for (const auto& entry : memo->parsed)
    if (entry.data == text.data() && entry.size == text.size()) return entry.value;
  auto value = parse_now();
  memo->parsed.push_back({text.data(), text.size(), value});
  return value;
}

bool valid_utf8_for_sniff(std::string_view text) {
  SniffMemoScope::Memo* memo = active_sniff_memo;
  if (!memo || !memo->holds(text)) return is_valid_utf8(text);
  for (const auto& entry : memo->utf8)
    if (entry.data == text.data() && entry.size == text.size()) return entry.valid;
  bool valid = is_valid_utf8(text);
  memo->utf8.push_back({text.data(), text.size(), valid});
  return valid;
}

bool json_content_matches(std::string_view bytes, const std::function<bool(const json::Value&)>& test) {
  bytes = strip_utf8_bom(bytes);
  if (!valid_utf8_for_sniff(bytes)) return false;
  std::string_view trimmed = trim_json_whitespace(bytes);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return false;
  if (auto whole = parse_for_sniff(trimmed); whole && test(*whole)) return true;
  int lines_seen = 0;
  std::size_t pos = 0;
  while (pos < bytes.size() && lines_seen < 32) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = trim_json_whitespace(bytes.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty()) continue;
    ++lines_seen;
    if (auto parsed = parse_for_sniff(line); parsed && test(*parsed)) return true;
  }
  return false;
}

const json::Value& json_first_record(const json::Value& value) {
  if (const auto* array = value.if_array(); array && !array->empty()) return array->front();
  return value;
}

}  // namespace corvane::tessaly
