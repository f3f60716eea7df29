/*
 * Reads the primitive values of the binary encoding and checks texts for UTF-8. Integers, lengths,
 * tags and counts go through le, which checks the bytes left before it moves pos_, and failures
 * come back as Result values. Bytes consumed before a failure stay consumed, so a failed read of a
 * larger value does not rewind to its start.
 */
#include "ostrand-actor/src/actor/codec.h"

#include <fmt/format.h>

namespace ostrand {
namespace {
OstrandError eof() { return runtime_error(ActorErrorKind::Serialization, "io error: unexpected end of file"); }
}  // namespace

std::size_t utf8_valid_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    int len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return i;
    if (i + len > n) return i;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 yields cp 0,
    // which fits in one byte, and ED A0 80 yields 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return n;
}

Result<std::uint64_t> Decoder::le(int n) {
  if (remaining() < static_cast<std::size_t>(n)) return fail(eof());
  std::uint64_t v = 0;
  // The first byte is the lowest: 34 12 with n = 2 gives 0x34 | 0x12 << 8 = 0x1234.
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += n;
  return v;
}
template <class T>
static Result<T> narrow(Result<std::uint64_t> r) {
  if (!r) return fail(r.error());
  return static_cast<T>(*r);
}
Result<std::uint8_t> Decoder::u8() { return narrow<std::uint8_t>(le(1)); }
Result<std::uint16_t> Decoder::u16() { return narrow<std::uint16_t>(le(2)); }
Result<std::uint32_t> Decoder::u32() { return narrow<std::uint32_t>(le(4)); }
Result<std::uint64_t> Decoder::u64() { return le(8); }
Result<unsigned __int128> Decoder::u128() {
  auto lo = le(8);
  if (!lo) return fail(lo.error());
  auto hi = le(8);
  if (!hi) return fail(hi.error());
  return (static_cast<unsigned __int128>(*hi) << 64) | *lo;
}
Result<std::string> Decoder::text() {
  auto n = le(8);
  if (!n) return fail(n.error());
  // Compared as 64 bits before the cast and the copy, so an oversized length fails here instead of
  // reading past the span or allocating.
  if (*n > remaining()) return fail(eof());
  std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(*n));
  pos_ += *n;
  if (!is_utf8(s)) return fail(ActorErrorKind::Serialization, "invalid value: string is not valid UTF-8");
  return s;
}
Result<bool> Decoder::option_tag() {
  auto t = u8();
  if (!t) return fail(t.error());
  if (*t > 1) return fail(ActorErrorKind::Serialization, fmt::format("invalid tag for Option: {}", *t));
  return *t == 1;
}
Result<std::uint32_t> Decoder::variant(std::uint32_t count, std::string_view expectation) {
  auto v = u32();
  if (!v) return fail(v.error());
  if (*v >= count)
    return fail(ActorErrorKind::Serialization,
                fmt::format("invalid value: integer `{}`, expected {}", *v, expectation));
  return *v;
}
// The count is not checked against the bytes left; reserve_for is what bounds a caller's up-front
// allocation.
Result<std::uint64_t> Decoder::count() { return le(8); }

}  // namespace ostrand
