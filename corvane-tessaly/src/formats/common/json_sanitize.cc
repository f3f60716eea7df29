/*
 * Turns scalar JSON values into text and rewrites non-finite number words to null in a single pass
 * over the raw bytes, tracking string literals so that their contents stay untouched.
 */
#include "corvane-tessaly/src/formats/common/json_sanitize.h"

#include <array>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {

std::optional<std::string> sanitize_json_non_finite(std::string_view text) {
  // A cheap search avoids the copy for ordinary input. A word found only inside a string still
  // leads to a copy, identical to the input.
  if (text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos) {
    return std::nullopt;
  }
  // Tried in this order at every position outside strings.
  static constexpr std::array<std::string_view, 3> kWords = {"-Infinity", "Infinity", "NaN"};
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    bool replaced = false;
    for (std::string_view word : kWords) {
      if (text.substr(i).starts_with(word)) {
        out.append("null");
        // Skips the whole word, sign included: [-Infinity,1] becomes [null,1].
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

Result<std::string> json_scalar_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return std::string();
    case json::Kind::boolean:
      return std::string(value.as_bool() ? "true" : "false");
    case json::Kind::number:
      return value.as_number().text;
    case json::Kind::string:
      return value.as_string();
    case json::Kind::array:
    case json::Kind::object:
      break;
  }
  return fail(fmt::format("expected string, number, bool, or null; got {}", json::to_string(value)));
}

}  // namespace corvane::tessaly
