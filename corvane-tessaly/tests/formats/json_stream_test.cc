/*
 * Checks how JSON text is split into records, from raw byte source to consumer callback. A source
 * is wrapped in a buffered input, which read_json_stream treats as JSONL, an array or a single
 * value, handing records or the remaining input to the consumer. Other tests drive the line,
 * element, bounded and take-rest readers directly, then the helpers that replace non-finite words
 * and turn scalars into text. Buffer capacities and read sizes are kept small so that tokens
 * straddle chunk borders, and errors are mostly compared by their exact text.
 */
#include "corvane-tessaly/src/formats/common/json_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/common/json_sanitize.h"

namespace corvane::tessaly {
namespace json_stream_test {

// Owns copies of the bytes and the position text, so comparisons after the run do not depend on
// views passed to the callback.
struct SeenRecord {
  std::string bytes;
  std::string position;
  bool operator==(const SeenRecord&) const = default;
};

// The summary holds either the totals or the error; records delivered before a failure are kept
// beside it.
struct StreamRun {
  Result<JsonStreamSummary> summary;
  std::vector<SeenRecord> records;
  std::string single;  // what a Single consumer read
};

// Reads `data` named `name` through a buffer of `capacity` bytes, recording
// every record handed over; a Single stream's consumer reads the rest.
StreamRun run_stream(std::string_view name, std::string_view data, std::uint64_t max_record_bytes,
                     std::size_t capacity = BufferedInput::kDefaultCapacity) {
  StringByteSource source(data);
  BufferedInput input(source, capacity);
  // The summary given here is a placeholder that read_json_stream's result replaces. Both
  // callbacks capture run by reference, so it has to exist before they are set up.
  StreamRun run{JsonStreamSummary{}, {}, {}};
  JsonStreamConsumer consumer;
  consumer.record = [&run](std::string_view bytes, JsonRecordPosition position) -> Status {
    run.records.push_back({std::string(bytes), position.text()});
    return {};
  };
  consumer.single = [&run](BufferedInput& in) -> Status { return in.read_to_end(run.single); };
  run.summary = read_json_stream(name, input, max_record_bytes, consumer);
  return run;
}

struct StreamCase {
  std::string label;
  std::string name;
  std::string data;
  std::uint64_t max_record_bytes;
  std::vector<SeenRecord> records;  // expected records (also those before a failure)
  std::string error;                // "" for success
  Detail detail = Detail::none;
};

TEST(JsonStream, StreamsTable) {
  const std::vector<StreamCase> cases = {
      {"jsonl with blank lines and CRLF", "a.jsonl", "{\"a\":1}\n\n  \n{\"b\":2}\r\n", 1024,
       {{"{\"a\":1}", "JSONL line 1"}, {"{\"b\":2}", "JSONL line 4"}}, "", Detail::none},
      {"ndjson name in upper case", "dir.x/B.NDJSON", "{}\n{}", 1024,
       {{"{}", "JSONL line 1"}, {"{}", "JSONL line 2"}}, "", Detail::none},
      {"jsonl of blank lines", "a.jsonl", "\n  \n", 1024, {}, "JSON input contains no objects",
       Detail::invalid_data},
      {"jsonl empty", "a.jsonl", "", 1024, {}, "JSON input contains no objects", Detail::invalid_data},
      {"empty", "a.json", "", 1024, {}, "JSON input is empty", Detail::unexpected_eof},
      {"only white space", "a.json", " \t\r\n\f", 1024, {}, "JSON input is empty", Detail::unexpected_eof},
      {"byte-order mark", "a.json", "\xEF\xBB\xBF{}", 1024, {}, "unsupported JSON stream start byte 0xef",
       Detail::invalid_data},
      {"vertical tab is not white space", "a.json", "\v{}", 1024, {},
       "unsupported JSON stream start byte 0x0b", Detail::invalid_data},
      {"letter", "a.json", "x", 1024, {}, "unsupported JSON stream start byte 0x78", Detail::invalid_data},
      {"empty array", "a.json", "[]", 1024, {}, "JSON array contains no objects", Detail::invalid_data},
      {"one empty object", "a.json", "[{}]", 1024, {{"{}", "array element 1"}}, "", Detail::none},
      {"white space around", "a.json", " [ {\"a\":[1,{}]} ,\n{} ] \n", 1024,
       {{"{\"a\":[1,{}]}", "array element 1"}, {"{}", "array element 2"}}, "", Detail::none},
      {"trailing comma", "a.json", "[{},]", 1024, {{"{}", "array element 1"}},
       "JSON array element must be an object, found byte 0x5d", Detail::invalid_data},
      {"missing comma", "a.json", "[{} {}]", 1024, {{"{}", "array element 1"}},
       "JSON array expected ',' or ']', found byte 0x7b", Detail::invalid_data},
      {"trailing letter", "a.json", "[{}]x", 1024, {{"{}", "array element 1"}},
       "trailing content after JSON array", Detail::invalid_data},
      {"no closing bracket", "a.json", "[{}", 1024, {{"{}", "array element 1"}},
       "unterminated JSON array", Detail::unexpected_eof},
      {"open bracket only", "a.json", "[ ", 1024, {}, "unterminated JSON array", Detail::unexpected_eof},
      {"number element", "a.json", "[1]", 1024, {},
       "JSON array element must be an object, found byte 0x31", Detail::invalid_data},
      {"unterminated element", "a.json", "[{\"a\":1", 1024, {}, "unterminated JSON object in array",
       Detail::unexpected_eof},
      {"array closes an object", "a.json", "[{\"a\":1]", 1024, {},
       "JSON array element must be a JSON object", Detail::invalid_data},
      {"brackets and quotes inside strings", "a.json",
       R"([{"s":"}]","t":"\"}","u":"\\"},{"v":"]"}])", 1024,
       {{R"({"s":"}]","t":"\"}","u":"\\"})", "array element 1"}, {R"({"v":"]"})", "array element 2"}}, "",
       Detail::none},
      // The per-record limit: 10 bytes.
      {"jsonl line at the limit", "a.jsonl", "{\"a\":123}\n", 10, {{"{\"a\":123}", "JSONL line 1"}}, "",
       Detail::none},
      {"jsonl line over the limit", "a.jsonl", "{\"a\":1234}\n", 10, {},
       "JSONL record exceeded max_record_bytes 10", Detail::invalid_data},
      {"element at the limit", "a.json", "[{\"a\":1234}]", 10, {{"{\"a\":1234}", "array element 1"}}, "",
       Detail::none},
      {"element over the limit", "a.json", "[{\"a\":12345}]", 10, {},
       "JSON array record exceeded max_record_bytes 10", Detail::invalid_data},
  };
  for (const StreamCase& c : cases) {
    // Small buffers make records span chunks; the results must not change.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, BufferedInput::kDefaultCapacity}) {
      SCOPED_TRACE(c.label + " / capacity " + std::to_string(capacity));
      const StreamRun run = run_stream(c.name, c.data, c.max_record_bytes, capacity);
      // Compared before the outcome is looked at, so failing cases also prove which records were
      // delivered ahead of the error.
      EXPECT_EQ(run.records, c.records);
      if (c.error.empty()) {
        ASSERT_TRUE(run.summary.has_value()) << run.summary.error().to_string();
        EXPECT_EQ(run.summary->records, c.records.size());
        std::uint64_t largest = 0;
        // The reported maximum leaves out the line end: for {"a":123} followed by a newline it is
        // 9, although the limit check counted 10.
        for (const SeenRecord& r : c.records) largest = std::max<std::uint64_t>(largest, r.bytes.size());
        EXPECT_EQ(run.summary->max_record_bytes, largest);
      } else {
        ASSERT_FALSE(run.summary.has_value());
        EXPECT_EQ(run.summary.error().to_string(), c.error);
        // The detail separates input that ended too early (unexpected_eof) from input with wrong
        // content (invalid_data).
        EXPECT_EQ(run.summary.error().detail(), c.detail);
      }
    }
  }
}

TEST(JsonStream, SingleObjectIsReadByTheConsumer) {
  // Two objects on two lines in a ".json" file are one Single stream.
  const StreamRun run = run_stream("a.json", "  {\"a\":1}\n{\"b\":2}\n", 4);
  ASSERT_TRUE(run.summary.has_value());
  // One record with a largest size of 0: a single stream is not measured, and its 16 bytes pass
  // although the limit given is 4.
  EXPECT_EQ(*run.summary, (JsonStreamSummary{1, 0}));
  EXPECT_TRUE(run.records.empty());
  // Leading white space is consumed while looking for the start byte; from the first brace on, the
  // consumer gets everything, final newline included.
  EXPECT_EQ(run.single, "{\"a\":1}\n{\"b\":2}\n");
}

TEST(JsonStream, EmptyViewWithoutStorageIsEndOfInput) {
  // A default string_view has a null data pointer; the source must not hand it to memcpy.
  StringByteSource source{std::string_view()};
  char buf[4];
  const auto n = source.read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  // Zero bytes read is how a source signals its end, as opposed to an error.
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(decode_document(SourceFormat::atif, std::string_view()).has_value());
}

TEST(JsonStream, ConsumerErrorStopsTheRead) {
  StringByteSource source("{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  BufferedInput input(source);
  int calls = 0;
  JsonStreamConsumer consumer;
  consumer.record = [&calls](std::string_view bytes, JsonRecordPosition position) -> Status {
    ++calls;
    // Failing on the second of three records shows that the consumer's error comes back unchanged
    // and that the third record is never delivered.
    if (position.number == 2) return fail("parse record in " + position.text());
    return {};
  };
  const auto summary = read_json_stream("x.jsonl", input, 100, consumer);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().to_string(), "parse record in JSONL line 2");
  EXPECT_EQ(calls, 2);
}

TEST(JsonStream, ReadsFromAFile) {
  const std::string path = std::string(CORVANE_BINARY_DIR) + "/json_stream_test_input.json";
  {
    // The inner scope closes the stream, which flushes the file before it is opened for reading.
    std::ofstream out(path, std::ios::binary);
    out << "[{\"a\":1},{\"b\":\"x\"}]";
  }
  auto source = FdByteSource::open(path);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  // Four bytes is less than either element, so both records have to be assembled from several
  // reads of the file.
  BufferedInput input(*source, 4);
  std::vector<std::string> seen;
  JsonStreamConsumer consumer;
  consumer.record = [&seen](std::string_view bytes, JsonRecordPosition) -> Status {
    auto parsed = json::parse(bytes);
    if (!parsed) return fail(parsed.error());
    seen.emplace_back(bytes);
    return {};
  };
  const auto summary = read_json_stream(path, input, 1 << 20, consumer);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"x\"}"}));
  // Removing the file also sets up the next check, where opening the same path must report
  // not_found.
  std::remove(path.c_str());

  auto missing = FdByteSource::open(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().detail(), Detail::not_found);
}

TEST(JsonStream, ReadJsonlRecordKeepsTheNewline) {
  StringByteSource source("ab\ncd");
  BufferedInput input(source, 2);
  std::string buffer;
  // The limit of 3 covers "ab" and its newline exactly. The last line has no newline and counts 2,
  // and a count of 0 means end of input. The buffer is replaced on each read, not appended to.
  EXPECT_EQ(read_jsonl_record(input, buffer, 3).value(), 3u);
  EXPECT_EQ(buffer, "ab\n");
  EXPECT_EQ(read_jsonl_record(input, buffer, 3).value(), 2u);
  EXPECT_EQ(buffer, "cd");
  EXPECT_EQ(read_jsonl_record(input, buffer, 3).value(), 0u);
}

TEST(JsonStream, ArrayObjectLeavesWhatFollows) {
  StringByteSource source("{\"a\":{\"b\":[]}},{}");
  BufferedInput input(source, 5);
  std::string buffer;
  // Nested brackets must not end the element early: reading stops at the brace that matches the
  // first one, and the comma behind it stays in the input.
  ASSERT_TRUE(read_json_array_object(input, buffer, 100).has_value());
  EXPECT_EQ(buffer, "{\"a\":{\"b\":[]}}");
  EXPECT_EQ(peek_json_non_whitespace(input).value(), ',');
}

// Drains `reader` with reads of `step` bytes.
Result<std::string> drain_reader(ByteSource& reader, std::size_t step) {
  std::string out;
  // The step must be positive, since an empty buffer gives the reader no room to deliver data.
  std::vector<char> buf(step);
  while (true) {
    // An error returns from here at once and discards the bytes gathered so far.
    CORVANE_ASSIGN_OR_RETURN(const std::size_t got, reader.read(buf.data(), buf.size()));
    if (got == 0) return out;
    out.append(buf.data(), got);
  }
}

TEST(JsonStream, ElementReaderServesExactlyOneElement) {
  struct Case {
    std::string data;
    std::uint64_t limit;
    std::string expected;  // element bytes, or the error text
    bool ok;
  };
  // A brace inside a string does not close the element. The limit is inclusive, so 10 bytes pass
  // and the 11 bytes of {"a":12345} fail. Input that ends before the element starts is plain end
  // of data, but ending inside it is an error.
  const std::vector<Case> cases = {
      {R"({"a":"}"}, {"b":2}])", 100, R"({"a":"}"})", true},
      {"", 100, "", true},  // end of input before the element: end of data
      {"{\"a\":1234}", 10, "{\"a\":1234}", true},
      {"{\"a\":12345}", 10, "JSON array record exceeded max_record_bytes 10", false},
      {"{\"a\":", 100, "unterminated JSON object in array", false},
  };
  for (const Case& c : cases) {
    // Reads smaller and larger than the 3-byte input buffer must give the same result.
    for (std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{64}}) {
      SCOPED_TRACE(c.data + " / step " + std::to_string(step));
      StringByteSource source(c.data);
      BufferedInput input(source, 3);
      JsonArrayElementReader reader(input, c.limit);
      const auto got = drain_reader(reader, step);
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.expected);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), c.expected);
      }
    }
  }
  // After the element the input is positioned right behind its closing brace,
  // and the element parses straight from the reader's bytes.
  StringByteSource source(R"({"x":[1,2]} ,{})");
  BufferedInput input(source, 4);
  JsonArrayElementReader reader(input, 100);
  const auto element = drain_reader(reader, 5);
  ASSERT_TRUE(element.has_value());
  // Holds once the element has been drained; the reader does not go on to the {} that follows.
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(json::parse(*element).has_value());
  EXPECT_EQ(peek_json_non_whitespace(input).value(), ',');
}

// The rest of an input read from memory comes back as a view of that memory,
// the bytes already buffered included, and leaves the input at its end;
// another source's rest is copied into the storage given.
TEST(JsonStream, TakeRestTable) {
  const std::string data = "0123456789abcdefghij";
  // With 20 bytes of data and a capacity of 8, these cover an untouched input, a stop at 3 bytes,
  // one full capacity and the very end. No value may exceed 20, because the loop below would then
  // get empty chunks and never finish.
  for (std::size_t consumed : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{20}}) {
    SCOPED_TRACE("consumed " + std::to_string(consumed));
    StringByteSource source(data);
    BufferedInput input(source, 8);
    std::size_t left = consumed;
    while (left > 0) {
      // fill shows the available bytes without using them up; only consume moves the input
      // forward.
      const std::string_view chunk = input.fill().value();
      const std::size_t n = std::min(left, chunk.size());
      input.consume(n);
      left -= n;
    }
    std::string storage;
    const std::string_view rest = input.take_rest(storage).value();
    EXPECT_EQ(rest, std::string_view(data).substr(consumed));
    // Equal pointers prove that nothing was copied: the view starts inside data itself. At 20
    // consumed it is an empty view at the end of data.
    EXPECT_EQ(rest.data(), data.data() + consumed);
    EXPECT_TRUE(storage.empty());
    EXPECT_TRUE(input.fill().value().empty());

    StringByteSource inner(data);
    // The wrapper hides the memory source, which forces the copying path. Its ceiling equals the
    // data size, so the limit itself does not interfere.
    BoundedByteSource bounded(inner, data.size());
    BufferedInput copied(bounded, 8);
    // Only one fill is made here, so the skip is kept small: 0, 3, 8 and 20 become 0, 3, 5 and 5.
    const std::size_t skipped = std::min<std::size_t>(consumed, 5);
    ASSERT_FALSE(copied.fill().value().empty());
    copied.consume(skipped);
    std::string copy_storage;
    const std::string_view copied_rest = copied.take_rest(copy_storage).value();
    EXPECT_EQ(copied_rest, std::string_view(data).substr(skipped));
    EXPECT_EQ(copied_rest.data(), copy_storage.data());
  }
}

TEST(JsonStream, BoundedSourceTable) {
  struct Case {
    std::string data;
    std::uint64_t ceiling;
    bool ok;
  };
  // The ceiling is inclusive: 4 bytes pass under 4 and a fifth fails. With a ceiling of 0, empty
  // input still succeeds.
  for (const Case& c : std::vector<Case>{{"abcd", 4, true}, {"abcde", 4, false}, {"", 0, true}, {"a", 0, false}}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
      SCOPED_TRACE(c.data + " / step " + std::to_string(step));
      StringByteSource inner(c.data);
      BoundedByteSource bounded(inner, c.ceiling);
      const auto got = drain_reader(bounded, step);
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, c.data);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().to_string(), "trajectory input exceeded " + std::to_string(c.ceiling) + " bytes");
        EXPECT_EQ(got.error().detail(), Detail::invalid_data);
        // The count stops at the ceiling even on failure, so "abcde" under 4 reports 4 and not 5.
        EXPECT_EQ(bounded.bytes_read(), c.ceiling);
      }
    }
  }
}

TEST(JsonSanitize, NonFiniteWordsTable) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // nullopt: returned unchanged
  };
  // Words are replaced only outside strings, and an escaped quote does not end a string, while the
  // quote after an escaped backslash does. Matching ignores word borders, so NaNa becomes nulla.
  // The minus of -Infinity is replaced along with the word.
  const std::vector<Case> cases = {
      {R"({"a":NaN,"b":-Infinity,"c":"NaN"})", R"({"a":null,"b":null,"c":"NaN"})"},
      {R"({"a":1.5,"b":"x"})", std::nullopt},
      {R"([Infinity,"\"Infinity",NaNa])", R"([null,"\"Infinity",nulla])"},
      {R"({"s":"a\\"} NaN)", R"({"s":"a\\"} null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sanitize_json_non_finite(c.text), c.expected);
  }
}

TEST(JsonSanitize, ScalarTextTable) {
  struct Case {
    std::string json_text;
    std::string expected;
    bool ok;
  };
  // Numbers keep their source spelling, so 1.50e3 is not turned into 1500, and null gives an empty
  // string. Arrays and objects are refused, with the value quoted in compact form: the spaces in {
  // "k" : [ true ] } are gone from the message.
  const std::vector<Case> cases = {
      {"null", "", true},
      {"false", "false", true},
      {"true", "true", true},
      {"1.5", "1.5", true},
      {"1.50e3", "1.50e3", true},
      {R"("a\nb")", "a\nb", true},
      {"[1]", "expected string, number, bool, or null; got [1]", false},
      {R"({ "k" : [ true ] })", R"(expected string, number, bool, or null; got {"k":[true]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_text);
    auto value = json::parse(c.json_text);
    ASSERT_TRUE(value.has_value());
    const auto got = json_scalar_text(*value);
    if (c.ok) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.expected);
    }
  }
}

}  // namespace json_stream_test
}  // namespace corvane::tessaly
