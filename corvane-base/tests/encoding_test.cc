/*
 * Pins down the hex, padded base64 and unpadded base64url conversions through exact texts, byte
 * round trips and malformed input. Encoders are checked against fixed strings and then fed back
 * through their decoders, so a mistake shared by both directions still shows up in the fixed
 * strings. Decoders return either the bytes or an error, and error messages are compared whole:
 * rewording one, or shifting its zero-based offset, fails a test.
 */
#include "corvane-base/src/encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Converting char to an unsigned byte keeps the bit pattern, so "\xfb" becomes 0xfb even where
// char is signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodeDecodeRoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(hex_decode(text).value(), all);
  EXPECT_EQ(hex_encode(std::string_view("\x01\xAB")), "01ab");
  // Decoding takes either letter case, while the encoder writes lower case only.
  EXPECT_EQ(hex_decode("DEADbeef").value(), (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_decode("").value(), std::vector<std::uint8_t>{});
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The last entry passes its length because a plain literal would end at the NUL, leaving one
  // digit and the odd-length error instead.
  const Case cases[] = {
      {"abc", "hex text has an odd number of digits (3)"},
      {"0g", "invalid hex digit `g` at offset 1"},
      {"00 1", "invalid hex digit ` ` at offset 2"},
      {std::string_view("a\0", 2), "invalid hex digit 0x00 at offset 1"},
  };
  for (const Case& c : cases) {
    auto r = hex_decode(c.text);
    // The fatal form leaves the test here on an unexpected success, before error() is called on a
    // result that holds none.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().detail(), Detail::invalid_data);
  }
}

// RFC 4648 section 10 vectors, plus bytes that differ between the alphabets.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view raw;
    std::string_view standard;
    std::string_view url;
  };
  // For example, fb ff splits into the six-bit values 62, 63 and 60: `+/8` in the standard
  // alphabet, `-_8` in the other.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "----"},
      {"\xff\xff\xff", "////", "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.standard);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), bytes(c.raw)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), bytes(c.raw)) << c.url;
  }
}

TEST(Base64, RoundTripsAllLengths) {
  std::vector<std::uint8_t> data;
  for (int len = 0; len < 70; ++len) {
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)).value(), data);
    // Growing after the checks means each pass tests exactly len bytes, 0 to 69, covering every
    // remainder modulo 3.
    data.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

TEST(Base64, StandardDecodeErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // In `Zh==` the `h` is 33, binary 100001; one byte uses only its top two bits, so the low four
  // must be zero, as in `Zg==`.
  const Case cases[] = {
      {"Zg", "invalid base64 length 2: padded base64 is a multiple of 4"},
      {"Zm9vY", "invalid base64 length 5: padded base64 is a multiple of 4"},
      {"Z===", "invalid base64: padding `=` before the end at offset 1"},
      {"Zg==Zg==", "invalid base64: padding `=` before the end at offset 2"},
      {"Zm-v", "invalid base64 symbol `-` at offset 2"},
      {"Zm9\n", "invalid base64 symbol 0x0a at offset 3"},
      {"Zh==", "invalid base64: nonzero unused bits in the last symbol at offset 1"},
      {"Zm9=", "invalid base64: nonzero unused bits in the last symbol at offset 2"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().detail(), Detail::invalid_data);
  }
}

TEST(Base64, UrlDecodeErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Five symbols leave one over after a group of four, and its 6 bits cannot fill a byte.
  const Case cases[] = {
      {"Zg==", "invalid base64url symbol `=` at offset 2"},
      {"+/8", "invalid base64url symbol `+` at offset 0"},
      {"Zm9vY", "invalid base64url length 5: a final group of one symbol"},
      {"Zh", "invalid base64url: nonzero unused bits in the last symbol at offset 1"},
  };
  for (const Case& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace corvane
