/*
 * Formats and measures text for display and quoting. Counting and truncation work on UTF-8 bytes
 * and find character starts by their bit pattern, so both agree on what one character is and a cut
 * falls between characters.
 */
#include "corvane-tessaly-cli/src/render/text.h"

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly_cli::render {

std::string quote_sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string json_cell_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (const std::string* s = value->if_string()) return *s;
  return json::to_string(*value);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string truncate_text(std::string_view text, std::size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  if (max_chars == 0) return {};
  // Byte offset of the (max_chars - 1)-th character boundary.
  std::size_t keep = max_chars - 1;
  std::size_t seen = 0;
  std::size_t cut = 0;
  // For "abcdef" and a limit of 4, keep is 3: the loop stops at the start of "d", cut is 3, and
  // the result is "abc…".
  for (; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so 2048 TiB prints as "2048.0 TiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace corvane::tessaly_cli::render
