/*
 * Checks UTF-8 handling from two sides. A table of good and broken texts is given to the prefix,
 * validity and message functions, which have to agree on where the first error lies. A second test
 * walks a text character by character and encodes what it decoded, which must give back the same
 * bytes.
 */
#include "corvane-base/src/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

struct Utf8Case {
  std::string name;
  std::string text;
  // Counted in bytes, not characters; for well-formed text it is the whole size.
  std::size_t valid_prefix;
  std::string message;  // empty for well-formed text
};

TEST(Utf8, FirstBadByteAndMessage) {
  // The reported length covers the bytes that could still begin a character. After e2 82 the
  // letter y breaks a sequence that was fine so far, hence 2 bytes; if the text ends there, it is
  // incomplete instead. In e0 80 the second byte is already impossible after e0, hence 1.
  const std::vector<Utf8Case> cases = {
      {"ascii and two-byte", "a\xc3\xa9z", 4, ""},
      {"four-byte", "\xf0\x9f\x98\x80", 4, ""},
      {"empty", "", 0, ""},
      // A search that assumes every prefix of valid text is valid stops at 0 here.
      {"bad byte after two characters", "\xc3\xa9\xc3\xa9\xff", 4, "invalid utf-8 sequence of 1 bytes from index 4"},
      {"lone continuation", "ab\x80", 2, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut three-byte before a letter", "x\xe2\x82y", 1, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"text ends inside a character", "x\xe2\x82", 1, "incomplete utf-8 byte sequence from index 1"},
      {"overlong", "\xc0\xaf", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xe0\x80\xaf", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xed\xa0\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, "invalid utf-8 sequence of 1 bytes from index 0"},
      // Long ASCII runs are skipped in blocks: a bad byte or a character at
      // and around a block's edge must still be found.
      {"ascii run then bad byte", std::string(16, 'a') + "\xff", 16, "invalid utf-8 sequence of 1 bytes from index 16"},
      {"bad byte last of a block", std::string(15, 'a') + "\xff" + std::string(20, 'b'), 15,
       "invalid utf-8 sequence of 1 bytes from index 15"},
      {"character across blocks then bad byte", std::string(15, 'a') + "\xc3\xa9" + std::string(31, 'b') + "\x80", 48,
       "invalid utf-8 sequence of 1 bytes from index 48"},
      {"long valid mixed text", std::string(40, 'a') + "\xe4\xb8\xad" + std::string(17, 'c'), 60, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_prefix_length(c.text), c.valid_prefix) << c.name;
    EXPECT_EQ(is_valid_utf8(c.text), c.message.empty()) << c.name;
    EXPECT_EQ(utf8_error_message(c.text), c.message) << c.name;
  }
}

TEST(Utf8, DecodeStepsAndEncodesBack) {
  // Characters of one to four bytes start at 0, 1, 3 and 6, and the bad byte is at 10, the last
  // index.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  std::vector<char32_t> seen;
  std::string encoded;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = utf8_decode_at(text, at);
    seen.push_back(ch.code_point);
    // An invalid byte is returned as its own value, here 0xFF. Without this check it would be
    // encoded as the character U+00FF, in two bytes.
    if (ch.valid) append_utf8(encoded, ch.code_point);
    EXPECT_EQ(ch.valid, at + 1 != text.size()) << at;
    // The length must be at least 1 for a bad byte too, or the loop would not end.
    at += ch.length;
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00e9', U'\u20ac', U'\U0001F600', 0xFF}));
  EXPECT_EQ(encoded, text.substr(0, text.size() - 1));
}

}  // namespace
}  // namespace corvane
