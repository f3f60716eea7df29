#include "corvane-base/src/json/scanner.h"

#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"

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

Error Scanner::peek_error(std::string_view message, Detail detail) const {
  std::size_t at = offset() + (p_ < end_ ? 1 : 0);
  return Error(detail, with_position(message, position_at(text(), at)));
}

namespace {

int scanner_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status Scanner::read_string(std::string& out) {
  ++p_;  // opening quote
  for (;;) {
    // Fast path: copy a run of plain bytes.
    const char* run = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) return std::unexpected(error("EOF while parsing a string", Detail::unexpected_eof));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c >= 0x80) {
      const Utf8Char ch = utf8_decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (!ch.valid) {
        ++p_;
        return std::unexpected(error("invalid unicode code point"));
      }
      const std::size_t n = ch.length;
      out.append(p_, n);
      p_ += n;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Escape.
    ++p_;
    if (p_ >= end_) return std::unexpected(error("EOF while parsing a string", Detail::unexpected_eof));
    char e = *p_++;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& v) -> Status {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ >= end_) return std::unexpected(error("EOF while parsing a string", Detail::unexpected_eof));
            int h = scanner_hex_value(*p_++);
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return {};
        };
        std::uint32_t cp;
        CORVANE_TRY(read_hex4(cp));
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("invalid unicode code point"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            if (p_ >= end_) return std::unexpected(error("EOF while parsing a string", Detail::unexpected_eof));
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          p_ += 2;
          std::uint32_t low;
          CORVANE_TRY(read_hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

Status Scanner::read_number(std::string& out) {
  const char* start = p_;
  auto digit = [&]() { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return std::unexpected(error("EOF while parsing a value", Detail::unexpected_eof));
  if (*p_ == '0') {
    ++p_;
    if (digit()) return std::unexpected(peek_error("invalid number"));
  } else if (digit()) {
    while (digit()) ++p_;
  } else {
    return std::unexpected(peek_error("invalid number"));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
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
      std::string scratch;
      return read_string(scratch);
    }
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case 'n': return read_literal("null");
    case '[':
    case '{': {
      const bool is_object = c == '{';
      if (depth_left <= 1) {
        advance();
        return std::unexpected(error("recursion limit exceeded"));
      }
      advance();
      bool first = true;
      for (;;) {
        int n = peek_non_ws();
        if (n == (is_object ? '}' : ']')) {
          advance();
          return {};
        }
        if (!first) {
          if (n == ',') {
            advance();
            n = peek_non_ws();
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
          if (n == -1) return std::unexpected(peek_error("EOF while parsing a value", Detail::unexpected_eof));
          if (n != '"') return std::unexpected(peek_error("key must be a string"));
          std::string scratch;
          CORVANE_TRY(read_string(scratch));
          int colon = peek_non_ws();
          if (colon == -1) return std::unexpected(peek_error("EOF while parsing an object", Detail::unexpected_eof));
          if (colon != ':') return std::unexpected(peek_error("expected `:`"));
          advance();
        }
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
