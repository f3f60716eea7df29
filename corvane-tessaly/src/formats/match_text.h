// The text fields a `--match` text term may be restricted to, their canonical
// names, and the order text terms are sorted in before de-duplication.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::tessaly {

enum class MatchTextField : std::uint8_t {
  content = 0,
  message = 1,
  user = 2,
  assistant = 3,
  system = 4,
  reasoning = 5,
  observation = 6,
  prompt = 7,
  model = 8,
  env = 9,
  all = 10,
};

struct TextTerm {
  std::string text;
  MatchTextField field = MatchTextField::all;
  bool operator==(const TextTerm&) const = default;
};

// "content", "message", "user", ... "all".
std::string_view match_text_field_name(MatchTextField field);

// True when `a` sorts strictly before `b`: by field name bytewise, then by
// text bytewise (a prefix first).
bool text_term_order(const TextTerm& a, const TextTerm& b);

}  // namespace corvane::tessaly
