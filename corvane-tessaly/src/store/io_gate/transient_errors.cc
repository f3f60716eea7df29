/*
 * Decides from an error's detail and message chain whether a storage failure is transient. The
 * detail is checked first; otherwise each message loses its location words, the rest is joined and
 * lower-cased, and that text is searched for status numbers and marker phrases. No state is kept
 * between calls.
 */
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"

#include <algorithm>
#include <array>

namespace corvane::tessaly {
namespace transient_errors_detail {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A word of an error message that names a place rather than a failure. A
// "key=value" word is judged by its value, so "expected_generation=gen-…" and
// "root=/tmp/…" count as places too.
bool is_location_word(std::string_view word) {
  // For "root=/tmp/x" only "/tmp/x" is judged. Opening quotes and brackets are stripped next, so
  // that "'gen-12" still meets the prefix test at the end.
  if (const std::size_t eq = word.rfind('='); eq != std::string_view::npos) word.remove_prefix(eq + 1);
  while (!word.empty() && (word.front() == '\'' || word.front() == '"' || word.front() == '(' ||
                           word.front() == '[' || word.front() == '<')) {
    word.remove_prefix(1);
  }
  if (word.find("://") != std::string_view::npos) return true;
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
  // Both cases are listed because lower-casing happens only after the location words are gone.
  return word.starts_with("gen-") || word.starts_with("GEN-");
}

std::string without_location_words(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    if (is_blank(message[i])) {
      // Blanks are kept even around a dropped word, so its neighbours never fuse: "open /a/connect
      // failed" becomes "open", two spaces, "failed".
      out.push_back(message[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < message.size() && !is_blank(message[end])) ++end;
    const std::string_view word = message.substr(i, end - i);
    if (!is_location_word(word)) out.append(word);
    i = end;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A status number counts only on its own: "HTTP 503" is transient, a count
// of 15030 documents or a value such as "batch=429" is not.
bool contains_status_number(std::string_view text, std::string_view number) {
  // The search resumes one character after a rejected hit, so a later match still counts: in
  // "15030 docs, http 503" the first "503" follows a digit and is rejected, the second is
  // accepted.
  for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool digit_before = at > 0 && (is_digit(text[at - 1]) || text[at - 1] == '=');
    const bool digit_after = at + number.size() < text.size() && is_digit(text[at + number.size()]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace transient_errors_detail

std::string error_chain_text(const Error& error) {
  std::string joined;
  for (std::size_t i = 0; i < error.chain().size(); ++i) {
    if (i > 0) joined += " | ";
    joined += error.chain()[i];
  }
  return transient_errors_detail::ascii_lower_copy(joined);
}

std::string error_chain_text_without_locations(const Error& error) {
  std::string joined;
  for (std::size_t i = 0; i < error.chain().size(); ++i) {
    // The separator also keeps a phrase from matching across two messages: "timed" and "out" join
    // as "timed | out".
    if (i > 0) joined += " | ";
    joined += transient_errors_detail::without_location_words(error.chain()[i]);
  }
  return transient_errors_detail::ascii_lower_copy(joined);
}

bool is_transient_store_error(const Error& error) {
  if (error.detail() == Detail::timed_out || error.detail() == Detail::rate_limited) return true;
  // Markers must be lower case, since they are compared with lower-cased text. "throttl" covers
  // both "throttled" and "throttling".
  static constexpr std::array<std::string_view, 11> kMarkers = {
      "timeout", "timed out", "error sending request", "connection reset", "connection refused", "broken pipe",
      "temporarily unavailable", "slowdown", "slow down", "throttl", "connect"};
  const std::string text = error_chain_text_without_locations(error);
  if (transient_errors_detail::contains_status_number(text, "503") ||
      transient_errors_detail::contains_status_number(text, "429")) {
    return true;
  }
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

}  // namespace corvane::tessaly
