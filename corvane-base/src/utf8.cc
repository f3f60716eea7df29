#include "corvane-base/src/utf8.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvane {

namespace {

// How many bytes starting at `at` are a prefix of some well-formed sequence
// (at least 1), and whether the text ends while that prefix could still
// become one.
struct Utf8BadRun {
  std::size_t length = 1;
  bool truncated = false;
};

Utf8BadRun utf8_bad_run_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  std::size_t taken = 1;
  for (; taken < need; ++taken) {
    if (at + taken >= text.size()) return {taken, true};
    const auto next = static_cast<unsigned char>(text[at + taken]);
    const bool fits = taken == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) break;
  }
  return {taken, false};
}

}  // namespace

std::size_t utf8_valid_prefix_length(std::string_view text) {
  std::size_t at = 0;
  const char* const data = text.data();
  while (at < text.size()) {
    // Plain ASCII needs no decoding; most text is mostly that, so it is
    // skipped 16 bytes at a time while no byte has its top bit set.
    while (text.size() - at >= 16) {
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      std::memcpy(&low, data + at, 8);
      std::memcpy(&high, data + at + 8, 8);
      if (((low | high) & 0x8080808080808080ull) != 0) break;
      at += 16;
    }
    if (at == text.size()) break;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Char ch = utf8_decode_at(text, at);
    if (!ch.valid) return at;
    at += ch.length;
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix_length(text) == text.size(); }

std::string utf8_error_message(std::string_view text) {
  const std::size_t at = utf8_valid_prefix_length(text);
  if (at == text.size()) return {};
  const Utf8BadRun bad = utf8_bad_run_at(text, at);
  if (bad.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad.length, at);
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace corvane
