// Byte-level helpers for reading JSON string bodies: finding the end of a
// run of bytes that need no decoding, validating UTF-8 sequences, and
// decoding escapes. Internal to the JSON scanner; not part of the public
// JSON API. All functions are pure over the bytes they are given and never
// read at or past `end` (nor, for the 16-byte block helpers, past the 16
// bytes given).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

inline int scanner_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// The length of the well-formed multi-byte UTF-8 sequence at `p` (lead byte
// >= 0x80), or 0 when it is ill-formed or cut off by `end`.
inline std::size_t scanner_utf8_sequence(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (end - p >= 4) {
    // All checks on one load: byte k of the sequence is bits 8k..8k+7 of w.
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if ((w & 0xC0E0u) == 0x80C0u) return (w & 0x1Eu) != 0 ? 2 : 0;  // C0 and C1 are overlong
    if ((w & 0xC0C0F0u) == 0x8080E0u) {
      // The lead's low nibble and bit 5 of the second byte: E0 needs the
      // second byte >= A0 (else overlong), ED needs it below (else a surrogate).
      const std::uint32_t t = w & 0x200Fu;
      return t != 0 && t != 0x200Du ? 3 : 0;
    }
    if ((w & 0xC0C0C0F8u) == 0x808080F0u) {
      const std::uint32_t cp =
          ((w & 0x07u) << 18) | ((w & 0x3F00u) << 4) | ((w >> 10) & 0xFC0u) | ((w >> 24) & 0x3Fu);
      return cp - 0x10000u < 0x100000u ? 4 : 0;  // neither overlong nor past U+10FFFF
    }
    return 0;
  }
#endif
  const auto lead = static_cast<unsigned char>(p[0]);
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t k) { return (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto second = static_cast<unsigned char>(p[1]);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto second = static_cast<unsigned char>(p[1]);
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}


#if defined(__SSE2__)
// Bit i set when byte i of `v` ends a run of bytes copied as they are: a
// quote, a backslash or a control byte (below 0x20).
[[gnu::always_inline]] inline unsigned scanner_stop_mask(__m128i v) {
  const __m128i top3 = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xE0)));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(top3, _mm_setzero_si128()))));
}
#endif

#if defined(__SSE2__)
// Bit i set when byte i of `v` breaks UTF-8 as the continuation of what
// came before, `prev` being the 16 bytes before `v` (zeros at a string's
// start or after an escape, whose bytes are ASCII): a continuation byte
// nothing asks for, a byte that should be a continuation and is not, a lead
// byte that is never valid, or a second byte out of range for its lead.
// Branch-free, so it can run on every block a string scan loads; a
// character still open at the block's end is judged with the next block.
[[gnu::always_inline]] inline unsigned scanner_utf8_errors(__m128i v, __m128i prev) {
  const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0));
  const __m128i prev1 = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(prev, 15));
  const __m128i prev2 = _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(prev, 14));
  const __m128i prev3 = _mm_or_si128(_mm_slli_si128(v, 3), _mm_srli_si128(prev, 13));
  const __m128i need = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(prev1, c0), c0), _mm_cmpeq_epi8(_mm_and_si128(prev2, e0), e0)),
      _mm_cmpeq_epi8(_mm_and_si128(prev3, f0), f0));
  const __m128i top3 = _mm_and_si128(v, e0);
  const __m128i top4 = _mm_and_si128(v, f0);
  const __m128i cont = _mm_cmpeq_epi8(_mm_and_si128(v, c0), _mm_set1_epi8(static_cast<char>(0x80)));
  // C0 and C1 (overlong), F5..FF (past U+10FFFF).
  const __m128i bad_lead = _mm_or_si128(
      _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))), c0),
      _mm_cmpgt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))), _mm_set1_epi8(0x74)));
  // E0 below A0 and F0 below 90 (overlong), ED from A0 (surrogates), F4 from 90 (past U+10FFFF).
  const __m128i low_80 = _mm_cmpeq_epi8(top3, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i from_a0 = _mm_cmpeq_epi8(top3, _mm_set1_epi8(static_cast<char>(0xA0)));
  const __m128i low_90 = _mm_cmpeq_epi8(top4, _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i bad_second = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(prev1, e0), low_80),
                   _mm_and_si128(_mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xED))), from_a0)),
      _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(prev1, f0), low_90),
                   _mm_and_si128(_mm_cmpeq_epi8(prev1, _mm_set1_epi8(static_cast<char>(0xF4))),
                                 _mm_andnot_si128(low_90, cont))));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_xor_si128(need, cont), _mm_or_si128(bad_lead, bad_second))));
}
#endif

inline bool scanner_is_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Where the first ill-formed UTF-8 sequence among the characters of
// [p, stop) begins, or nullptr when there is none. `p` is at a character
// boundary and the byte at `stop` (if any, before `end`) is ASCII, so no
// well-formed sequence crosses it; sequences are read up to `end` exactly
// as the byte-wise decoder reads them.
inline const char* scanner_first_bad_utf8(const char* p, const char* stop, const char* end) {
  while (p < stop) {
#if defined(__SSE2__)
    if (stop - p >= 16) {
      const auto high =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      if (high == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(high);
    }
#endif
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = scanner_utf8_sequence(p, end);
    if (n == 0) return p;
    p += n;
  }
  return nullptr;
}

// What each byte after a backslash stands for: the decoded byte for the
// one-letter escapes, 'u' marks a \u escape, 0 an invalid escape.
inline constexpr std::array<char, 256> kScannerEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  t['u'] = 'u';
  return t;
}();

// Writes `cp` (a scalar value, not a surrogate) as UTF-8; returns the bytes written.
inline std::size_t scanner_put_utf8(char* dst, std::uint32_t cp) {
  if (cp < 0x80) {
    dst[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    dst[0] = static_cast<char>(0xC0 | (cp >> 6));
    dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    dst[0] = static_cast<char>(0xE0 | (cp >> 12));
    dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  dst[0] = static_cast<char>(0xF0 | (cp >> 18));
  dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Each byte's value as a hex digit, or -1.
inline constexpr std::array<std::int8_t, 256> kScannerHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::int8_t>(10 + i);
    t['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}();

// Reads the 4 hex digits of a \u escape at `p`, advancing past what it
// consumed: 0 when read, 1 when the input ended, 2 after a non-hex byte.
[[gnu::always_inline]] inline int scanner_hex4(const char*& p, const char* end, std::uint32_t& v) {
  if (end - p >= 4) {
    const int a = kScannerHexDigits[static_cast<unsigned char>(p[0])];
    const int b = kScannerHexDigits[static_cast<unsigned char>(p[1])];
    const int c = kScannerHexDigits[static_cast<unsigned char>(p[2])];
    const int d = kScannerHexDigits[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) >= 0) {
      v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
      p += 4;
      return 0;
    }
  }
  // Cut short or not hex: find where, byte by byte.
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return 1;
    const int h = scanner_hex_value(*p++);
    if (h < 0) return 2;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return 0;
}

// Room kept after the write position while decoding: one 16-byte block
// store plus the longest escape's output, with margin.
inline constexpr std::size_t kScannerRoom = 64;

}  // namespace corvane::json
