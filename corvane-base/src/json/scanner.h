// Low-level JSON scanning over an in-memory buffer, shared by the tree parser
// and the record codec's text reader. Not part of the public JSON API.
//
// A Scanner allocates only to hold decoded string or number text: strings
// with escapes are decoded into one buffer it owns and reuses.
// Positions are reported the way users read them: 1-based line, and the
// column of the last byte consumed (or, for "peek" errors, of the byte that
// was looked at but not consumed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::json {

// The 1-based line and the column of byte offset `consumed` in `text`: the
// column counts the bytes of that line up to offset `consumed`.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_at(std::string_view text, std::size_t consumed);

// "<message> at line L column C".
std::string with_position(std::string_view message, TextPosition pos);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips JSON white space; returns the next byte without consuming it, or
  // -1 at the end of the input.
  [[gnu::always_inline]] int peek_non_ws() {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }
  bool at_end() const { return p_ >= end_; }
  void advance(std::size_t n = 1) { p_ += n; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::string_view text() const { return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)); }
  std::string_view rest() const { return std::string_view(p_, static_cast<std::size_t>(end_ - p_)); }

  // Errors at the last consumed byte / at the next byte.
  Error error(std::string_view message, Detail detail = Detail::invalid_data) const;
  Error peek_error(std::string_view message, Detail detail = Detail::invalid_data) const;

  // Reads a string whose opening quote is the next byte and returns its
  // decoded text, validating UTF-8 and escapes. The view points into the
  // input when the string has no escapes, else into this scanner's buffer;
  // it is valid while the input lives, until this scanner reads another
  // string (read_string*, skip_value) or is destroyed.
  Result<std::string_view> read_string_view();
  // As read_string_view, appending the decoded text to `out`.
  Status read_string(std::string& out);
  // Reads a number starting at the next byte into `out` (its exact text).
  Status read_number(std::string& out);
  // Consumes the literal `word` ("true", "false", "null") starting at the next byte.
  Status read_literal(std::string_view word);
  // Skips one complete value (any kind) without building it. `depth_left`
  // is the remaining nesting budget (fails when an opening bracket finds 1).
  Status skip_value(std::size_t depth_left);

 private:
  // The rest of a string from its first escape (at p_) on; `start` is the
  // first byte of the string's body and `suspect` is nonzero when the bytes
  // before p_ may hold ill-formed UTF-8.
  Result<std::string_view> decode_escaped(const char* start, unsigned suspect);
  // Moves the position to `at` and returns the error there (a fault inside
  // a string, reported at the last byte it consumed).
  Error string_fault(const char* at, std::string_view message, Detail detail = Detail::invalid_data);
  // Grows `scratch_` to at least `size` bytes, keeping its contents.
  void grow_scratch(std::size_t size);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;  // decoded strings with escapes; its size is its usable room
};

}  // namespace corvane::json
