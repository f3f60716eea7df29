/*
 * Judges a SQL string by its text alone, trimming it, dropping one final semicolon, refusing any
 * other, and then comparing the leading words in lower case.
 */
#include "corvane-sql/src/parser/text_gate.h"

#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"

namespace corvane::sql {
namespace text_gate_detail {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const std::string_view trimmed = trim_unicode_whitespace(s);
  if (trimmed.size() == s.size()) return 0;
  // Trimming works on both ends, so this relies on the caller having removed trailing white space;
  // otherwise a space at the end would make an ordinary first character count.
  return utf8_decode_at(s, 0).length;
}

// Needs a whole word: "select 1" matches, "selected" and "select*" do not.
bool keyword_matches(std::string_view lower, std::string_view keyword) {
  if (!lower.starts_with(keyword)) return false;
  const std::string_view rest = lower.substr(keyword.size());
  return rest.empty() || leading_space_length(rest) > 0;
}

std::string_view trim_leading(std::string_view s) {
  while (std::size_t n = leading_space_length(s)) s.remove_prefix(n);
  return s;
}

}  // namespace text_gate_detail

Status check_read_only_sql_text(std::string_view sql) {
  using namespace text_gate_detail;
  std::string_view text = trim_unicode_whitespace(sql);
  if (text.ends_with(';')) text.remove_suffix(1);
  // Trims again for white space before the semicolon; a lone ; becomes empty here.
  text = trim_unicode_whitespace(text);
  if (text.empty() || text.find(';') != std::string_view::npos) {
    return fail(ErrorKind::invalid_request, "exactly one read-only SQL statement is required");
  }
  const std::string lower = ascii_lower(trim_leading(text));
  if (keyword_matches(lower, "select") || keyword_matches(lower, "with")) return {};
  if (keyword_matches(lower, "explain")) {
    // 7 is the length of "explain".
    const std::string_view rest = trim_leading(std::string_view(lower).substr(7));
    if (keyword_matches(rest, "select") || keyword_matches(rest, "with")) return {};
  }
  return fail(ErrorKind::unsupported, "only SELECT, WITH, EXPLAIN SELECT, and EXPLAIN WITH are allowed");
}

}  // namespace corvane::sql
