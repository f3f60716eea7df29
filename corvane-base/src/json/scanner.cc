/*
 * Scans JSON held in memory with a single cursor, `p_`, which each read leaves just past what it
 * consumed, so calls follow one another in text order. Strings take a quick path that returns a
 * view of the input; the first backslash hands over to a slower decoder that builds the text in
 * `scratch_`, which later strings reuse. Both paths test UTF-8 cheaply in bulk and walk the source
 * again only when something looks doubtful. Skipping a value runs the same string, number and
 * literal readers, so skipped text is checked by the same rules. A failure takes its line and
 * column from where the cursor stands at that moment.
 */
#include "corvane-base/src/json/scanner.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/json/string_scan.h"

namespace corvane::json {

TextPosition position_at(std::string_view text, std::size_t consumed) {
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = consumed - line_start;
  return pos;
}

std::string with_position(std::string_view message, TextPosition pos) {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

Error Scanner::error(std::string_view message, Detail detail) const {
  return Error(detail, with_position(message, position_at(text(), offset())));
}

// Counts the byte under the cursor as if consumed, without moving `p_`. At the end of input there
// is no such byte, so the column stays at the last real one.
Error Scanner::peek_error(std::string_view message, Detail detail) const {
  std::size_t at = offset() + (p_ < end_ ? 1 : 0);
  return Error(detail, with_position(message, position_at(text(), at)));
}

// The caller must have seen the opening quote, because it is stepped over untested. The scan runs
// on the local `p`, and `p_` moves once the outcome is known: past the closing quote, onto the
// first backslash, or to the fault.
Result<std::string_view> Scanner::read_string_view() {
  ++p_;  // opening quote
  const char* const start = p_;
  const char* const end = end_;
  const char* p = start;
  // Nonzero when the characters passed over may be ill-formed UTF-8; they
  // are then walked again one by one, which finds the exact place, if any.
  unsigned suspect = 0;
#if defined(__SSE2__)
  __m128i prev = _mm_setzero_si128();
  for (;;) {
    // A block load reads 16 bytes, so a shorter remainder is left to the byte loop below rather
    // than read past the end.
    if (end - p < 16) {
      // A character the last block left open is judged by the walk.
      suspect |= static_cast<unsigned>(_mm_movemask_epi8(prev)) & 0xE000u;
      break;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned stops = scanner_stop_mask(v);
    const unsigned errors = scanner_utf8_errors(v, prev);
    if (stops != 0) {
      // Up to and including the stop byte, which must not be owed to a character.
      const auto k = static_cast<unsigned>(__builtin_ctz(stops));
      // Bytes after the stop are outside this run and must not raise suspicion. A stop at k = 3
      // gives the mask 15, bits 0 to 3; k = 15 gives 0xFFFF, the whole block.
      suspect |= errors & ((2u << k) - 1);
      p += k;
      break;
    }
    suspect |= errors;
    prev = v;
    p += 16;
  }
#endif
  while (p < end && !scanner_is_stop(static_cast<unsigned char>(*p))) suspect |= static_cast<unsigned char>(*p++) & 0x80u;
  if (p < end && *p == '\\') {
    p_ = p;
    return decode_escaped(start, suspect);
  }
  if (p < end && *p == '"' && suspect == 0) {
    p_ = p + 1;
    return std::string_view(start, static_cast<std::size_t>(p - start));
  }
  // Comes before the end-of-input and control-byte checks so that an earlier encoding fault is the
  // one reported. Valid non-ASCII text in the byte loop also sets `suspect`; it passes this walk
  // and returns normally below.
  if (const char* bad = scanner_first_bad_utf8(start, p, end))
    return std::unexpected(string_fault(bad + 1, "invalid unicode code point"));
  if (p >= end) return std::unexpected(string_fault(p, "EOF while parsing a string", Detail::unexpected_eof));
  if (*p != '"') {
    return std::unexpected(string_fault(p + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
  }
  p_ = p + 1;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// The move must precede `error`, which reads the position from `p_`.
Error Scanner::string_fault(const char* at, std::string_view message, Detail detail) {
  p_ = at;
  return error(message, detail);
}

Status Scanner::read_string(std::string& out) {
  auto body = read_string_view();
  if (!body) return std::unexpected(std::move(body).error());
  out.append(*body);
  return {};
}

// At least doubling keeps the total copying proportional to the text. With 256 bytes of room and a
// request for 264, the result is the larger of 512 and 520.
void Scanner::grow_scratch(std::size_t size) { scratch_.resize(std::max(2 * scratch_.size(), size + 256)); }

Result<std::string_view> Scanner::decode_escaped(const char* start, unsigned suspect) {
  // The decoded text is never longer than its source, so each step below
  // needs only the fixed room checked before it.
  // The position lives in a local (and the buffer is grown through values,
  // not references): stores through `dst` could otherwise alias it and
  // force it back to memory at every byte.
  const char* p = p_;
  const char* const end = end_;
  // A fault found at the escape or byte at `here` is reported only when the
  // characters before it are well-formed: the first fault in reading order wins.
  auto fail = [this, start, end](const char* here, const char* at, std::string_view message,
                                 Detail detail = Detail::invalid_data) {
    if (const char* bad = scanner_first_bad_utf8(start, here, end))
      return std::unexpected(string_fault(bad + 1, "invalid unicode code point"));
    return std::unexpected(string_fault(at, message, detail));
  };
  const auto prefix = static_cast<std::size_t>(p - start);
  // The buffer is never shrunk here, so later strings reuse its room. Its size, not its capacity,
  // bounds the writes.
  if (scratch_.size() < prefix + kScannerRoom) scratch_.resize(std::max<std::size_t>(prefix + kScannerRoom, 256));
  char* dst = scratch_.data();
  char* limit = dst + scratch_.size();
  // These bytes may still be ill-formed; `suspect` carries that doubt forward to the check at the
  // closing quote.
  std::memcpy(dst, start, prefix);
  dst += prefix;
  // Growing may move the buffer, so the write position is saved as an offset and both pointers are
  // rebuilt afterwards.
  auto keep_room = [&]() __attribute__((always_inline)) {
    if (static_cast<std::size_t>(limit - dst) >= kScannerRoom) return;
    const auto used = static_cast<std::size_t>(dst - scratch_.data());
    grow_scratch(used + kScannerRoom);
    dst = scratch_.data() + used;
    limit = scratch_.data() + scratch_.size();
  };
  for (;;) {
    // p is at a quote, backslash or control byte, or at the end.
    if (p >= end) return fail(p, p, "EOF while parsing a string", Detail::unexpected_eof);
    const char* const here = p;
    if (*p == '\\') {
      keep_room();
      if (end - p < 2) return fail(here, end, "EOF while parsing a string", Detail::unexpected_eof);
      // The single comparison below relies on unsigned wrap-around: 0 becomes 0xFF and 'u' becomes
      // 0x74, both outside the range, while a backslash, the largest plain result, becomes 0x5B
      // and stays inside.
      const char e = kScannerEscapes[static_cast<unsigned char>(p[1])];
      p += 2;
      // One-letter escapes decode to bytes 0x08..0x5C; 'u' and 0 are the rest.
      if (static_cast<unsigned char>(e - 1) < 0x5C) {
        *dst++ = e;
      } else if (e == 0) {
        return fail(here, p, "invalid escape");
      } else {
        std::uint32_t cp;
        // `p` advances even on failure, so it already marks the place to report.
        if (int r = scanner_hex4(p, end, cp); r != 0) {
          return r == 1 ? fail(here, p, "EOF while parsing a string", Detail::unexpected_eof)
                        : fail(here, p, "invalid escape");
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(here, p, "invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
            if (p >= end) return fail(here, p, "EOF while parsing a string", Detail::unexpected_eof);
            return fail(here, p, "lone leading surrogate in hex escape");
          }
          p += 2;
          std::uint32_t low;
          if (int r = scanner_hex4(p, end, low); r != 0) {
            return r == 1 ? fail(here, p, "EOF while parsing a string", Detail::unexpected_eof)
                          : fail(here, p, "invalid escape");
          }
          if (low < 0xDC00 || low > 0xDFFF) return fail(here, p, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        dst += scanner_put_utf8(dst, cp);
      }
    } else if (*p == '"') {
      // The walk covers the source from the start of the body, not the decoded copy, so the fault
      // maps to a position in the input.
      if (suspect != 0) {
        if (const char* bad = scanner_first_bad_utf8(start, p, end))
          return std::unexpected(string_fault(bad + 1, "invalid unicode code point"));
      }
      p_ = p + 1;
      return std::string_view(scratch_.data(), static_cast<std::size_t>(dst - scratch_.data()));
    } else {
      return fail(here, p + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The run up to the next quote, backslash or control byte, copied 16
    // bytes at a time: each block is stored whole and the write position
    // advanced only past the bytes of the run.
#if defined(__SSE2__)
    // The escape's bytes are ASCII: no character is open before the run.
    __m128i prev = _mm_setzero_si128();
    for (;;) {
      if (end - p < 16) {
        // Bits 13 to 15 are the last three bytes of the previous block. A character has at most
        // four bytes, so one still open must have its lead there.
        suspect |= static_cast<unsigned>(_mm_movemask_epi8(prev)) & 0xE000u;
        break;
      }
      // Needed on every round, since the store below writes 16 bytes even when the run ends
      // sooner.
      keep_room();
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
      const unsigned stops = scanner_stop_mask(v);
      const unsigned errors = scanner_utf8_errors(v, prev);
      if (stops != 0) {
        const auto k = static_cast<unsigned>(__builtin_ctz(stops));
        suspect |= errors & ((2u << k) - 1);
        p += k;
        dst += k;
        break;
      }
      suspect |= errors;
      prev = v;
      p += 16;
      dst += 16;
    }
#endif
    // After a block that found a stop, this loop ends at once. Otherwise it copies the short
    // remainder, or the whole run when SSE2 is absent, treating any non-ASCII byte as doubtful.
    while (p < end && !scanner_is_stop(static_cast<unsigned char>(*p))) {
      keep_room();
      suspect |= static_cast<unsigned char>(*p) & 0x80u;
      *dst++ = *p++;
    }
  }
}

// Checks the grammar without converting, so no magnitude can overflow. `out` is replaced only on
// success. What follows is not examined: "12x" yields "12" and leaves the cursor on 'x' for the
// caller.
Status Scanner::read_number(std::string& out) {
  const char* start = p_;
  auto digit = [&]() { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return std::unexpected(error("EOF while parsing a value", Detail::unexpected_eof));
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone before any fraction or exponent: "01" fails at column 2,
    // while "0.5" and "0e1" pass.
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else if (digit()) {
    while (digit()) ++p_;
  } else {
    return std::unexpected(peek_error("invalid number"));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    // A point needs a digit after it: "1." reports the end of input, "1.x" an invalid number at
    // the 'x'.
    if (!digit()) {
      if (p_ >= end_) return std::unexpected(error("EOF while parsing a value", Detail::unexpected_eof));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) {
      if (p_ >= end_) return std::unexpected(error("EOF while parsing a value", Detail::unexpected_eof));
      return std::unexpected(peek_error("invalid number"));
    }
    while (digit()) ++p_;
  }
  out.assign(start, static_cast<std::size_t>(p_ - start));
  return {};
}

// A mismatched byte is consumed before the error is built, so the column names it: "nulx" fails at
// column 4. The byte after a complete word is left unexamined.
Status Scanner::read_literal(std::string_view word) {
  for (char expected : word) {
    if (p_ >= end_) return std::unexpected(error("EOF while parsing a value", Detail::unexpected_eof));
    if (*p_ != expected) {
      ++p_;
      return std::unexpected(error("expected ident"));
    }
    ++p_;
  }
  return {};
}

Status Scanner::skip_value(std::size_t depth_left) {
  int c = peek_non_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value", Detail::unexpected_eof));
    case '"': {
      auto body = read_string_view();
      if (!body) return std::unexpected(std::move(body).error());
      return {};
    }
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case 'n': return read_literal("null");
    case '[':
    case '{': {
      const bool is_object = c == '{';
      // A budget of 3 admits "[[1]]", as the scalar is reached with 1 left, but refuses a third
      // open bracket. This bounds the recursion, and so the stack, on deeply nested input.
      if (depth_left <= 1) {
        advance();
        return std::unexpected(error("recursion limit exceeded"));
      }
      advance();
      bool first = true;
      for (;;) {
        int n = peek_non_ws();
        // Tested before the comma logic so that empty containers close here.
        if (n == (is_object ? '}' : ']')) {
          advance();
          return {};
        }
        if (!first) {
          if (n == ',') {
            advance();
            n = peek_non_ws();
            // Without this check, the closing bracket would be taken for the start of an element
            // or key and get a less fitting message.
            if (n == (is_object ? '}' : ']')) return std::unexpected(peek_error("trailing comma"));
          } else if (n == -1) {
            return std::unexpected(peek_error(is_object ? "EOF while parsing an object" : "EOF while parsing a list",
                                              Detail::unexpected_eof));
          } else {
            return std::unexpected(peek_error(is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
          }
        } else if (n == -1) {
          return std::unexpected(peek_error(is_object ? "EOF while parsing an object" : "EOF while parsing a list",
                                            Detail::unexpected_eof));
        }
        first = false;
        if (is_object) {
          // Reached only after a comma, since the branches above return for the other ways the
          // input can end here.
          if (n == -1) return std::unexpected(peek_error("EOF while parsing a value", Detail::unexpected_eof));
          if (n != '"') return std::unexpected(peek_error("key must be a string"));
          // The key is validated and dropped, so duplicate keys pass unnoticed.
          if (auto key = read_string_view(); !key) return std::unexpected(std::move(key).error());
          int colon = peek_non_ws();
          if (colon == -1) return std::unexpected(peek_error("EOF while parsing an object", Detail::unexpected_eof));
          if (colon != ':') return std::unexpected(peek_error("expected `:`"));
          advance();
        }
        // Siblings each receive the same reduced budget; it limits depth, not the number of
        // elements.
        CORVANE_TRY(skip_value(depth_left - 1));
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        std::string scratch;
        return read_number(scratch);
      }
      return std::unexpected(peek_error("expected value"));
  }
}

}  // namespace corvane::json
