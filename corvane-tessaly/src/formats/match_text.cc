/*
 * Names the match fields and orders search terms by field name, then by text.
 */
#include "corvane-tessaly/src/formats/match_text.h"

#include <array>

namespace corvane::tessaly {

std::string_view match_text_field_name(MatchTextField field) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "content", "message", "user", "assistant", "system", "reasoning", "observation", "prompt", "model", "env", "all"};
  // Enumerator values index the table directly, so they must run from 0 to 10 in this order.
  return kNames[static_cast<std::size_t>(field)];
}

bool text_term_order(const TextTerm& a, const TextTerm& b) {
  // std::string_view compares with char_traits<char>, which orders bytes as
  // unsigned values.
  const std::string_view an = match_text_field_name(a.field);
  const std::string_view bn = match_text_field_name(b.field);
  // Names decide, not enumerator values: "assistant" sorts before "content".
  if (an != bn) return an < bn;
  return std::string_view(a.text) < std::string_view(b.text);
}

}  // namespace corvane::tessaly
