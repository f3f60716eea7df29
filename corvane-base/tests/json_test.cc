#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvane-base/src/utf8.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/pointer.h"
#include "corvane-base/src/json/write.h"

namespace corvane::json {
namespace {

TEST(JsonParse, RoundTripKeepsNumberTextAndSortsKeys) {
  struct Case {
    const char* input;
    const char* compact;
  };
  const Case cases[] = {
      {R"({"b":1.50,"a":[1E3,-0,123456789012345678901234567890]})",
       R"({"a":[1E3,0,123456789012345678901234567890],"b":1.50})"},
      {R"(  {"z":{"y":true,"x":null},"é":"\u00e9\n\t\"\\\/"} )", R"({"z":{"x":null,"y":true},"é":"é\n\t\"\\/"})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().to_string();
    EXPECT_EQ(to_string(*v), c.compact) << c.input;
  }
}

TEST(JsonParse, ErrorsNameTheFailureAndPosition) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\n\n  @", "expected value at line 3 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().message(), c.message) << c.input;
  }
}

// Every special byte (quote, escape, control, each UTF-8 length, each kind
// of ill-formed sequence) placed at every offset around the 16-byte blocks
// the string scan reads, checked against the byte-wise UTF-8 decoder.
TEST(JsonParse, StringScanAgreesAtEveryOffset) {
  struct Piece {
    std::string source;   // as written inside the JSON string
    std::string decoded;  // expected text, or empty when the string is invalid
    const char* error;    // expected message prefix when invalid
  };
  const Piece pieces[] = {
      {"\\n", "\n", nullptr},
      {"\\\"", "\"", nullptr},
      {"\\u00e9", "\xC3\xA9", nullptr},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", nullptr},
      {"\xC3\xA9", "\xC3\xA9", nullptr},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", nullptr},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF", nullptr},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", nullptr},
      {"\xE0\x80\x80", "", "invalid unicode code point"},   // overlong
      {"\xED\xA0\x80", "", "invalid unicode code point"},   // surrogate
      {"\xF4\x90\x80\x80", "", "invalid unicode code point"},  // past U+10FFFF
      {"\xC0\xAF", "", "invalid unicode code point"},
      {"\xE4\xB8", "", "invalid unicode code point"},  // cut short by the quote
      {"\x7F", "\x7F", nullptr},
      {"\x1F", "", "control character"},
  };
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after : {0, 1, 15, 16, 17}) {
        std::string input = "\"";
        input.append(before, 'a').append(piece.source).append(after, 'b').push_back('"');
        auto v = parse(input);
        if (piece.error) {
          ASSERT_FALSE(v) << before << " " << after << " " << piece.source;
          EXPECT_EQ(v.error().message().rfind(piece.error, 0), 0u) << v.error().message();
          // The position names the first bad byte, as the byte-wise decoder finds it.
          const std::string column = "column " + std::to_string(before + 2);
          EXPECT_NE(v.error().message().find(column), std::string::npos) << v.error().message();
        } else {
          ASSERT_TRUE(v) << before << " " << after << " " << piece.source << ": " << v.error().to_string();
          std::string expected(before, 'a');
          expected.append(piece.decoded).append(after, 'b');
          EXPECT_EQ(v->as_string(), expected);
          EXPECT_TRUE(is_valid_utf8(v->as_string()));
        }
      }
    }
  }
  // A string the input ends inside, at every length.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string input = "\"";
    input.append(n, 'x').append("\\\"");
    auto v = parse(input);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().detail(), Detail::unexpected_eof);
  }
}

// Once a string has an escape, the rest of it is decoded block by block:
// every piece after an escape, at every distance from it, decodes (or fails
// at the right column) the same way.
TEST(JsonParse, StringDecodingAfterAnEscapeAgreesAtEveryDistance) {
  struct Piece {
    std::string source;
    std::string decoded;
    const char* error;  // message prefix when invalid
  };
  const Piece pieces[] = {
      {"\\\\", "\\", nullptr},
      {"\\/", "/", nullptr},
      {"\\b\\f\\r", "\b\f\r", nullptr},
      {"\\u0000", std::string(1, '\0'), nullptr},
      {"\\u07FF\\uFFFF", "\xDF\xBF\xEF\xBF\xBF", nullptr},
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF", nullptr},
      {"\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD", nullptr},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
      {"\x7F", "\x7F", nullptr},
      {"\xED\xA0\x80", "", "invalid unicode code point"},
      {"\x80", "", "invalid unicode code point"},
      {"\x1F", "", "control character"},
      {"\\x", "", "invalid escape"},
      {"\\u12G4", "", "invalid escape"},
      {"\\udc00", "", "invalid unicode code point"},
      {"\\ud800\\u0041", "", "lone leading surrogate in hex escape"},
  };
  for (const auto& piece : pieces) {
    for (std::size_t before : {0, 1, 14, 15, 16, 17}) {
      for (std::size_t gap = 0; gap < 40; ++gap) {
        for (std::size_t after : {0, 1, 16}) {
          std::string input = "\"";
          input.append(before, 'a').append("\\\"").append(gap, 'g').append(piece.source).append(after, 'b');
          input.push_back('"');
          auto v = parse(input);
          if (piece.error) {
            ASSERT_FALSE(v) << before << " " << gap << " " << piece.source;
            EXPECT_EQ(v.error().message().rfind(piece.error, 0), 0u) << v.error().message();
            if (piece.source[0] != '\\') {
              // A bad byte is named by its own column.
              const std::string column = "column " + std::to_string(before + gap + 4);
              EXPECT_NE(v.error().message().find(column), std::string::npos) << v.error().message();
            }
          } else {
            ASSERT_TRUE(v) << before << " " << gap << " " << piece.source << ": " << v.error().to_string();
            std::string expected(before, 'a');
            expected.append("\"").append(gap, 'g').append(piece.decoded).append(after, 'b');
            EXPECT_EQ(v->as_string(), expected);
          }
        }
      }
    }
  }
  // Cut off right after an escape, at every distance from it.
  for (std::size_t gap = 0; gap < 40; ++gap) {
    for (const char* tail : {"", "\\", "\\u00", "\xE4\xB8"}) {
      std::string input = "\"\\n";
      input.append(gap, 'g').append(tail);
      auto v = parse(input);
      ASSERT_FALSE(v) << gap << " " << tail;
      if (tail[0] == '\xE4') {
        EXPECT_EQ(v.error().message().rfind("invalid unicode code point", 0), 0u) << v.error().message();
      } else {
        EXPECT_EQ(v.error().detail(), Detail::unexpected_eof) << v.error().message();
      }
    }
  }
}

// Long strings with escapes throughout, next to short ones, in one document:
// each keeps its own text however the decoding buffer grows and is reused.
TEST(JsonParse, LongEscapedStringsKeepTheirOwnText) {
  std::string input = "[";
  std::vector<std::string> expected;
  for (std::size_t length : {1u, 300u, 5u, 5000u, 2u, 70000u, 17u}) {
    std::string source;
    std::string decoded;
    for (std::size_t i = 0; decoded.size() < length; ++i) {
      switch (i % 7) {
        case 0: source += "\\n"; decoded += '\n'; break;
        case 1: source += "\\u00e9"; decoded += "\xC3\xA9"; break;
        case 2: source += "\xE4\xB8\xAD"; decoded += "\xE4\xB8\xAD"; break;
        case 3: source += "\\\""; decoded += '"'; break;
        default:
          source.append(i % 23, 'x');
          decoded.append(i % 23, 'x');
      }
    }
    if (input.size() > 1) input.push_back(',');
    input.append("\"").append(source).append("\"");
    expected.push_back(decoded);
  }
  input.push_back(']');
  auto v = parse(input);
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->as_array().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(v->as_array()[i].as_string(), expected[i]) << i;
}

// Long runs of multi-byte characters cross many 16-byte blocks, with
// characters split across block ends at every offset; one bad sequence
// anywhere in such a run is reported at its own first byte, whether or not
// an escape came before it.
TEST(JsonParse, LongMultiByteRunsAreCheckedAtEveryPlace) {
  const std::string chars[] = {"\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "a", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  std::string run;
  for (std::size_t i = 0; i < 40; ++i) run += chars[(i * 7) % 6];
  // Overlong, surrogate, past U+10FFFF, stray continuations, cut short, and
  // leads followed by a control byte or the closing quote.
  const char* const bad[] = {"\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xC1\xBF",
                             "\x80", "\xBF\xBF", "\xE4\xB8", "\xF5\x80\x80\x80", "\xFF", "\xC3\x1F", "\xC3\""};
  for (const char* prefix : {"", "\\n"}) {
    const std::string prefix_decoded = prefix[0] != '\0' ? "\n" : "";
    for (std::size_t lead = 0; lead < 17; ++lead) {
      // Valid: the run as it is, shifted by `lead` bytes.
      std::string input = "\"";
      input.append(prefix).append(lead, 'a').append(run).push_back('"');
      auto v = parse(input);
      ASSERT_TRUE(v) << lead << ": " << v.error().to_string();
      EXPECT_EQ(v->as_string(), prefix_decoded + std::string(lead, 'a') + run);
      // Invalid: a bad sequence cut into the run at each character boundary.
      for (std::size_t at = 0; at <= run.size(); ++at) {
        if (at < run.size() && (static_cast<unsigned char>(run[at]) & 0xC0) == 0x80) continue;
        for (const char* b : bad) {
          std::string broken = run;
          broken.insert(at, b);
          std::string text = "\"";
          text.append(prefix).append(lead, 'a').append(broken).push_back('"');
          auto w = parse(text);
          ASSERT_FALSE(w) << lead << " " << at;
          // The first byte of the bad sequence, 1-based after the opening quote.
          const std::size_t column = 1 + std::string_view(prefix).size() + lead + at + 1;
          EXPECT_EQ(w.error().message(), "invalid unicode code point at line 1 column " + std::to_string(column))
              << lead << " " << at;
        }
      }
    }
  }
}

// Escapes of every kind, alone and next to raw multi-byte text or bad bytes:
// the exact decoded text, or the exact message and column of the first fault
// in reading order (a bad byte before a bad escape is reported first, and
// the other way round).
TEST(JsonParse, EscapesDecodeExactlyAndFaultsNameTheFirstBadByte) {
  struct Case {
    std::string body;      // between the quotes, as written
    std::string expected;  // decoded text, or the full error message
    bool ok;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t", true},
      {R"(\u0000\u001F\u0020\u007f)", std::string("\0\x1F \x7F", 4), true},
      {R"(\u0080\u07FF\u0800\uFFFF)", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", true},
      {R"(\uD83D\uDE00\ud800\udc00\uDBFF\uDFFF)", "\xF0\x9F\x98\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"\xC3\xA9\\n\xE4\xB8\xAD\\u00e9\xF0\x9F\x98\x80\\t", "\xC3\xA9\n\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80\t", true},
      {R"(\\u0041)", "\\u0041", true},
      {R"(a\x)", "invalid escape at line 1 column 4", false},
      {R"(\U0041)", "invalid escape at line 1 column 3", false},
      {R"(\u12G4)", "invalid escape at line 1 column 6", false},
      {R"(\u12")", "invalid escape at line 1 column 6", false},
      {R"(\udc00)", "invalid unicode code point at line 1 column 7", false},
      {R"(\ud800)", "lone leading surrogate in hex escape at line 1 column 7", false},
      {R"(\ud800\n)", "lone leading surrogate in hex escape at line 1 column 7", false},
      {R"(\ud800\u0041)", "lone leading surrogate in hex escape at line 1 column 13", false},
      {R"(\ud800\ud800)", "lone leading surrogate in hex escape at line 1 column 13", false},
      {R"(\ud800\uZZ00)", "invalid escape at line 1 column 10", false},
      {"\xFF\\n", "invalid unicode code point at line 1 column 2", false},
      {"\\n\xFF", "invalid unicode code point at line 1 column 4", false},
      {"\xC3\\n", "invalid unicode code point at line 1 column 2", false},
      {"\xFF\\x", "invalid unicode code point at line 1 column 2", false},
      {"\\x\xFF", "invalid escape at line 1 column 3", false},
      {"\\\xC3\xA9", "invalid escape at line 1 column 3", false},
      {"\xE4\xB8\\u4e2d", "invalid unicode code point at line 1 column 2", false},
      {"\xC3\xA9\x01\\n", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4", false},
      {"\\n\xED\xA0\x80\\n", "invalid unicode code point at line 1 column 4", false},
      {"\xFF\x01", "invalid unicode code point at line 1 column 2", false},
  };
  // Each case alone, after a run that puts it at every offset of a 16-byte
  // block, and after an escape that sends the rest through the decoder.
  for (const auto& c : cases) {
    for (const char* before : {"", "\\/"}) {
      const std::string before_decoded = before[0] != '\0' ? "/" : "";
      for (std::size_t pad = 0; pad < 34; ++pad) {
        std::string input = "\"";
        input.append(before).append(pad, 'p').append(c.body).append("\"");
        auto v = parse(input);
        if (c.ok) {
          ASSERT_TRUE(v) << input << ": " << v.error().to_string();
          EXPECT_EQ(v->as_string(), before_decoded + std::string(pad, 'p') + c.expected) << input;
        } else {
          ASSERT_FALSE(v) << input;
          // Columns in the table are for the body right after the quote.
          const std::size_t shift = std::string_view(before).size() + pad;
          const std::size_t at = c.expected.rfind("column ") + 7;
          const std::string message =
              c.expected.substr(0, at) + std::to_string(std::stoul(c.expected.substr(at)) + shift);
          EXPECT_EQ(v.error().message(), message) << input;
        }
      }
    }
  }
}

// Long strings with escapes packed back to back and spread thin, with raw
// multi-byte text between them, decode to exactly their text.
TEST(JsonParse, DenseAndSparseEscapesInLongStrings) {
  struct Escape {
    const char* source;
    const char* decoded;
  };
  const Escape escapes[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\t", "\t"},
                            {"\\u00e9", "\xC3\xA9"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}};
  for (std::size_t spacing : {0u, 1u, 7u, 15u, 16u, 17u, 1000u}) {
    std::string source = "\"";
    std::string decoded;
    for (std::size_t i = 0; decoded.size() < 40000; ++i) {
      const Escape& e = escapes[(i * 5) % 6];
      source.append(e.source);
      decoded.append(e.decoded);
      for (std::size_t k = 0; k < spacing; ++k) {
        const char* filler = (k + i) % 9 == 0 ? "\xE4\xB8\xAD" : "x";
        source.append(filler);
        decoded.append(filler);
      }
    }
    source.push_back('"');
    auto v = parse(source);
    ASSERT_TRUE(v) << spacing << ": " << v.error().to_string();
    EXPECT_EQ(v->as_string(), decoded) << spacing;
  }
}

// What a document holding one string decodes to, read one byte at a time
// the plain way: the text, or the message of the first fault with its column.
struct ReferenceString {
  bool ok = false;
  std::string text;
  std::string message;
};

std::size_t reference_utf8_length(const std::string& s, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  const unsigned b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  const unsigned lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (in(b0, 0xE0, 0xEF)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xF0, 0xF4)) return in(b1, lo, hi) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

ReferenceString reference_decode(const std::string& input) {
  ReferenceString r;
  auto fail = [&](const char* message, std::size_t column) {
    r.message = std::string(message) + " at line 1 column " + std::to_string(column);
    return r;
  };
  const char* const eof = "EOF while parsing a string";
  std::size_t i = 1;
  auto hex4 = [&](std::uint32_t& v) -> const char* {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i >= input.size()) return eof;
      const char c = input[i++];
      const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return "invalid escape";
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return nullptr;
  };
  for (;;) {
    if (i >= input.size()) return fail(eof, i);
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '"') break;
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
    if (c >= 0x80) {
      const std::size_t n = reference_utf8_length(input, i);
      if (n == 0) return fail("invalid unicode code point", i + 1);
      r.text.append(input, i, n);
      i += n;
      continue;
    }
    if (c != '\\') {
      r.text.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= input.size()) return fail(eof, input.size());
    const char e = input[i + 1];
    i += 2;
    const std::string singles = "\"\\/bfnrt";
    const std::string decoded = "\"\\/\b\f\n\r\t";
    if (auto k = singles.find(e); k != std::string::npos) {
      r.text.push_back(decoded[k]);
      continue;
    }
    if (e != 'u') return fail("invalid escape", i);
    std::uint32_t cp;
    if (const char* m = hex4(cp)) return fail(m, i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i >= input.size()) return fail(eof, i);
      if (i + 1 >= input.size() || input[i] != '\\' || input[i + 1] != 'u')
        return fail("lone leading surrogate in hex escape", i);
      i += 2;
      std::uint32_t low;
      if (const char* m = hex4(low)) return fail(m, i);
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", i);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    std::string utf8;
    if (cp < 0x80) {
      utf8.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
              static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    r.text += utf8;
  }
  // A quote before the input's end closes the string: what follows must be
  // white space only.
  for (std::size_t j = i + 1; j < input.size(); ++j) {
    if (std::string_view(" \n\t\r").find(input[j]) == std::string_view::npos) return fail("trailing characters", j + 1);
  }
  r.ok = true;
  return r;
}

// Random strings built from good and bad pieces, ending inside or outside
// 16-byte blocks and at or before the input's end, agree with the plain
// byte-at-a-time reading on the text or on the first fault and its column.
TEST(JsonParse, RandomStringsAgreeWithAPlainReading) {
  const char* const good[] = {"a", "word ", "xxxxxxxxxxxxxxxxx", "\\n", "\\\"", "\\\\", "\\/", "\\b\\f\\r\\t",
                              "\\u00e9", "\\u0041", "\\uFFFF", "\\ud83d\\ude00", "\xC3\xA9", "\xE4\xB8\xAD",
                              "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\x7F"};
  const char* const bad[] = {"\\x", "\\u12G4", "\\udc00", "\\ud800", "\\ud800\\u0041", "\\u00", "\\",
                             "\xED\xA0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xC1\xBF", "\xC3", "\xE4\xB8",
                             "\xF0\x9F\x98", "\x80", "\xFF", "\x01", "\x1F"};
  std::mt19937 rng(27);
  for (int trial = 0; trial < 20000; ++trial) {
    std::string input = "\"";
    const std::size_t pieces = 1 + rng() % 30;
    for (std::size_t k = 0; k < pieces; ++k) {
      if (rng() % 40 == 0) {
        input += bad[rng() % std::size(bad)];
      } else {
        input += good[rng() % std::size(good)];
      }
    }
    if (rng() % 8 != 0) input.push_back('"');
    const ReferenceString expected = reference_decode(input);
    if (expected.ok && rng() % 2 == 0) input.append(rng() % 40, ' ');
    auto v = parse(input);
    if (expected.ok) {
      ASSERT_TRUE(v) << trial << " " << input << ": " << v.error().to_string();
      EXPECT_EQ(v->as_string(), expected.text) << trial << " " << input;
    } else {
      ASSERT_FALSE(v) << trial << " " << input;
      EXPECT_EQ(v.error().message(), expected.message) << trial << " " << input;
    }
  }
}

TEST(JsonParse, ObjectsOfAnySizeSortKeysAndKeepTheLastRepeat) {
  for (int members : {1, 2, 23, 24, 25, 60}) {
    std::string input = "{";
    std::map<std::string, int> expected;
    for (int i = 0; i < members; ++i) {
      // Descending keys with repeats, so both sorting paths move members.
      std::string key = "k";
      key.append(std::to_string((members - i) % 17));
      if (i) input.push_back(',');
      input.append("\"").append(key).append("\":").append(std::to_string(i));
      expected[key] = i;
    }
    input += "}";
    auto v = parse(input);
    ASSERT_TRUE(v) << input;
    const Object& o = v->as_object();
    ASSERT_EQ(o.size(), expected.size()) << input;
    auto it = expected.begin();
    for (const auto& [key, value] : o) {
      EXPECT_EQ(key, it->first);
      EXPECT_EQ(value.get_i64(), it->second) << key;
      ++it;
    }
  }
}

TEST(JsonParse, NestingBudgetAdmits127Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, EndOfInputIsTaggedForCallers) {
  EXPECT_EQ(parse("[1,").error().detail(), Detail::unexpected_eof);
  EXPECT_EQ(parse("[1,x").error().detail(), Detail::invalid_data);
}

TEST(JsonParse, DuplicateKeysCanBeRejected) {
  ParseOptions options;
  options.reject_duplicate_keys = true;
  auto v = parse(R"({"a":1,"a":2})", options);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "duplicate key `a` at line 1 column 11");
}

TEST(JsonWrite, PrettyFormMatchesByteForByte) {
  auto v = parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_pretty_string(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\"\n"
            "}");
}

TEST(JsonWrite, WriterKeepsDeclarationOrderInBothForms) {
  for (bool pretty : {false, true}) {
    Writer w(pretty);
    w.begin_object();
    w.key("z");
    w.u64(1);
    w.key("a");
    w.begin_array();
    w.string("x");
    w.null();
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    if (pretty) {
      EXPECT_EQ(w.str(), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    null\n  ],\n  \"e\": {}\n}");
    } else {
      EXPECT_EQ(w.str(), R"({"z":1,"a":["x",null],"e":{}})");
    }
  }
}

// The measured and directly written compact forms agree with to_string, for
// escapes of every kind, nesting, "-0" and empty containers; a counting
// Writer counts what the same calls write.
TEST(JsonWrite, SizesAndDirectWritesMatchTheCompactText) {
  const std::string controls = std::string("a\0b", 3) + "\x01\x1f\b\t\n\f\r\"\\/\x7f" + "\xc3\xa9";
  const Value cases[] = {
      Value(),
      Value(true),
      Value(false),
      Value::number_text("-0"),
      Value::number_text("-1.50e+3"),
      Value(std::string_view("")),
      Value(std::string_view(controls)),
      Value(Array{}),
      Value(Object{}),
      *parse(R"({"k\"ey":[1,{"c":[]},null,"\u0001x"],"a":{},"d":"x\ny","e":-0})"),
      Value(Array{Value(std::string_view(controls)), Value(Object::from_members({{controls, Value(Array{})}}))}),
  };
  for (const Value& v : cases) {
    const std::string text = to_string(v);
    EXPECT_EQ(compact_size(v), text.size()) << text;
    std::string direct(compact_size(v) + 4, '#');
    char* end = write_compact_to(direct.data() + 2, v);
    EXPECT_EQ(static_cast<std::size_t>(end - direct.data()), text.size() + 2);
    EXPECT_EQ(direct, "##" + text + "##");
    std::string appended = "pre";
    append_compact(appended, v);
    EXPECT_EQ(appended, "pre" + text);
    if (const std::string* str = v.if_string()) {
      EXPECT_EQ(quoted_size(*str), text.size());
    }

    Writer written;
    Writer counted = Writer::counting();
    for (Writer* w : {&written, &counted}) {
      w->begin_array();
      w->value(v);
      w->string(controls);
      w->begin_object();
      w->key(controls);
      w->i64(-12);
      w->key("b");
      w->number_text("-0");
      w->end_object();
      w->boolean(false);
      w->end_array();
    }
    EXPECT_EQ(counted.size(), written.str().size()) << written.str();
    EXPECT_TRUE(counted.str().empty());
  }
}

// Escaped bytes at every place of a long clean run (the writer skips clean
// bytes several at a time) come out as a byte-by-byte escaper writes them.
TEST(JsonWrite, EscapedBytesAtEveryPlaceOfALongRun) {
  const auto plain_quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[20] = '\xe9';  // a byte above 0x7f stays as it is
      text[at] = special;
      const std::string expected = plain_quoted(text);
      EXPECT_EQ(to_string(Value(std::string_view(text))), expected) << at;
      EXPECT_EQ(quoted_size(text), expected.size()) << at;
    }
  }
}

// Every way of writing a quoted string agrees with a plain byte-by-byte
// escaper on random text mixing the bytes at the edges of what is escaped
// (0x1f, ' ', 0x7f, 0x80, 0xff beside '"', '\\' and controls), over lengths
// that cross the 8- and 16-byte blocks plain text is skipped in.
TEST(JsonWrite, QuotedFormsAgreeWithAPlainEscaperOnRandomText) {
  const auto plain_quoted = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  const std::string alphabet("ab \x1f\x20\x7f\x80\xff\"\\\n\t\x01\x00z", 15);
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t length = random() % 70;
    std::string text;
    // Mostly plain runs, so that whole blocks are skipped between escapes.
    for (std::size_t i = 0; i < length; ++i) text += random() % 6 == 0 ? alphabet[random() % alphabet.size()] : 'q';
    const std::string expected = plain_quoted(text);
    ASSERT_EQ(quoted_size(text), expected.size()) << round;
    std::string appended = "<";
    append_quoted(appended, text);
    ASSERT_EQ(appended, "<" + expected) << round;
    std::string written(expected.size(), '?');
    ASSERT_EQ(write_quoted_to(written.data(), text), written.data() + written.size()) << round;
    ASSERT_EQ(written, expected) << round;
  }
}

// Text handed over through a window, joined, is the compact text, whatever
// the window's size: strings far longer than the window (escapes at the
// cuts included), long number texts and nesting; no piece outgrows the
// window.
TEST(JsonWrite, CompactTextChunksJoinToTheCompactText) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += i % 7 == 0 ? std::string("\"\n\x01") : std::string("line \xc3\xa9 ");
  const Value cases[] = {
      Value(),
      Value(std::string_view("")),
      Value::number_text("-0"),
      Value::number_text("1" + std::string(300, '0')),
      Value(std::string_view(long_text)),
      *parse(R"({"k\"ey":[1,{"c":[]},null,"\u0001x"],"a":{},"d":"x\ny","e":-0,"f":true})"),
      Value(Array{Value(std::string_view(long_text)), Value(Object::from_members({{long_text, Value(Array{})}}))}),
  };
  for (std::size_t window_size : {std::size_t{64}, std::size_t{100}, std::size_t{4096}, std::size_t{1} << 16}) {
    for (const Value& v : cases) {
      std::vector<char> window(window_size);
      std::string joined;
      std::size_t largest = 0;
      CompactTextChunks chunks(window, [&](std::string_view piece) {
        EXPECT_FALSE(piece.empty());
        largest = std::max(largest, piece.size());
        joined += piece;
      });
      chunks.raw('[');
      chunks.value(v);
      chunks.raw(',');
      chunks.quoted(long_text);
      chunks.raw("]");
      chunks.flush();
      chunks.flush();  // nothing left: no empty piece
      EXPECT_EQ(joined, "[" + to_string(v) + "," + to_string(Value(std::string_view(long_text))) + "]")
          << "window " << window_size;
      EXPECT_LE(largest, window_size);
    }
  }
}

TEST(JsonValue, DoublesUseShortestRoundTripText) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {18.0, "18.0"}, {1.5e-7, "1.5e-7"}, {0.25, "0.25"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {-2.5, "-2.5"}, {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(Value(c.v)), c.text);
  EXPECT_TRUE(Value(std::numeric_limits<double>::quiet_NaN()).is_null());
}

TEST(JsonValue, IntegerAccessorsRespectRange) {
  EXPECT_EQ(Value::number_text("18446744073709551615").get_u64(), 18446744073709551615ull);
  EXPECT_FALSE(Value::number_text("18446744073709551616").get_u64());
  EXPECT_FALSE(Value::number_text("-1").get_u64());
  EXPECT_EQ(Value::number_text("-9223372036854775808").get_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(Value::number_text("2.0").get_i64());
  EXPECT_FALSE(Value::number_text("2e0").get_i64());
  EXPECT_EQ(Value::number_text("1E3").get_f64(), 1000.0);
  EXPECT_NE(Value::number_text("1"), Value::number_text("1.0"));
}

TEST(JsonPointer, GetAndInsertWithEscapes) {
  auto doc = parse(R"({"a/b":{"c~d":[10,20]}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(pointer_append("", "a/b"), "/a~1b");
  EXPECT_EQ(pointer_append("/a~1b", "c~d"), "/a~1b/c~0d");
  const Value* v = pointer_get(*doc, "/a~1b/c~0d/1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(to_string(*v), "20");
  EXPECT_EQ(pointer_get(*doc, "/a~1b/c~0d/2"), nullptr);
  EXPECT_EQ(pointer_get(*doc, "/x~2"), nullptr);
  EXPECT_EQ(pointer_get(*doc, ""), &*doc);

  ASSERT_TRUE(pointer_insert(*doc, "/new/deep", Value("x")));
  ASSERT_TRUE(pointer_insert(*doc, "/a~1b/c~0d/-", Value(30)));
  ASSERT_TRUE(pointer_insert(*doc, "/a~1b/c~0d/0", Value(11)));
  EXPECT_EQ(to_string(*doc), R"({"a/b":{"c~d":[11,20,30]},"new":{"deep":"x"}})");
  EXPECT_FALSE(pointer_insert(*doc, "/new/deep/more", Value(1)));
  EXPECT_FALSE(pointer_insert(*doc, "/a~1b/c~0d/7", Value(1)));
  EXPECT_FALSE(pointer_tokens("a/b"));
}

// The check without splitting must agree with the splitter on every pointer,
// and escaping must invert splitting.
TEST(JsonPointer, ValidateAgreesWithTokensAndEscapeRoundTrips) {
  struct Case {
    std::string_view pointer;
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"/a~0b~1c/0", ""},
      {"/~0~1~0", ""},
      {"//x/", ""},
      {"a/b", "JSON Pointer must be empty or start with '/'"},
      {"/a~", "JSON Pointer contains an invalid '~' escape"},
      {"/a~2", "JSON Pointer contains an invalid '~' escape"},
      {"/~~0", "JSON Pointer contains an invalid '~' escape"},
      {"/~0~", "JSON Pointer contains an invalid '~' escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer));
    auto tokens = pointer_tokens(c.pointer);
    auto checked = pointer_validate(c.pointer);
    ASSERT_EQ(tokens.has_value(), c.error.empty());
    ASSERT_EQ(checked.has_value(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(pointer_join(*tokens), c.pointer);
    } else {
      EXPECT_EQ(tokens.error().message(), c.error);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  EXPECT_EQ(pointer_escape("plain"), "plain");
  EXPECT_EQ(pointer_escape("~/a//~"), "~0~1a~1~1~0");
  EXPECT_EQ(pointer_append("/p", ""), "/p/");
}

}  // namespace
}  // namespace corvane::json
