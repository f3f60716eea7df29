#include "corvane-tessaly/src/formats/codecs/content_probe.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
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
    std::shared_ptr<json::Value> value;
    bool strict;  // parsed with repeated keys rejected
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

// The whole subject of the last scope to end on this thread, parsed with
// repeated keys rejected, for the decoder that reads that text next.
// The text is a copy: the subject's bytes may be gone by the time a decoder
// asks, and comparing bytes costs far less than parsing them.
struct SniffHandoff {
  std::string text;
  std::shared_ptr<json::Value> value;
};
thread_local SniffHandoff sniff_handoff;

// `text` parsed as the sniffs read it (a repeated key keeps its last value),
// and whether it parsed with repeated keys rejected too: then the tree is the
// one a strict parse gives.
std::pair<std::shared_ptr<json::Value>, bool> parse_sniffed(std::string_view text) {
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto strict_parse = json::parse(text, strict);
  if (strict_parse) return {std::make_shared<json::Value>(std::move(*strict_parse)), true};
  // Any other fault fails the lenient parse the same way.
  if (!strict_parse.error().message().starts_with("duplicate key `")) return {nullptr, false};
  auto parsed = json::parse(text);
  if (!parsed) return {nullptr, false};
  return {std::make_shared<json::Value>(std::move(*parsed)), false};
}

}  // namespace

SniffMemoScope::SniffMemoScope(std::string_view subject) : memo_(std::make_unique<Memo>()), outer_(active_sniff_memo) {
  memo_->subject = subject;
  active_sniff_memo = memo_.get();
}

SniffMemoScope::~SniffMemoScope() {
  active_sniff_memo = outer_;
  sniff_handoff = {};
  const std::string_view whole = trim_json_whitespace(strip_utf8_bom(memo_->subject));
  for (auto& entry : memo_->parsed) {
    if (entry.data == whole.data() && entry.size == whole.size() && entry.strict && entry.value) {
      sniff_handoff = {std::string(whole), std::move(entry.value)};
      break;
    }
  }
}

std::optional<json::Value> take_sniffed_parse(std::string_view text) {
  text = trim_json_whitespace(text);
  SniffHandoff& handoff = sniff_handoff;
  if (!handoff.value || handoff.text.size() != text.size()) return std::nullopt;
  if (std::memcmp(handoff.text.data(), text.data(), text.size()) != 0) return std::nullopt;
  std::shared_ptr<json::Value> value = std::move(handoff.value);
  handoff = {};
  // Still shared with a sniff's caller: that caller keeps its tree.
  if (value.use_count() == 1) return std::move(*value);
  return *value;
}

void drop_sniffed_parse() { sniff_handoff = {}; }

std::shared_ptr<const json::Value> parse_for_sniff(std::string_view text) {
  text = trim_json_whitespace(text);
  SniffMemoScope::Memo* memo = active_sniff_memo;
  if (!memo || !memo->holds(text)) return parse_sniffed(text).first;
  for (const auto& entry : memo->parsed)
    if (entry.data == text.data() && entry.size == text.size()) return entry.value;
  auto [value, strict] = parse_sniffed(text);
  memo->parsed.push_back({text.data(), text.size(), value, strict});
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
