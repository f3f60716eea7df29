/*
 * Calls the split-template parser, the partition resolver and the OTLP decoder directly, without
 * starting a server, and compares results and error texts exactly. A parsed template feeds an
 * ingest target, which keeps state between calls, and a decoded trace request feeds the mapping to
 * events. Protobuf bodies are put together by hand from the innermost message outwards, so
 * malformed input can be written as easily as valid input.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly-cli/src/gateway_ingest/otlp.h"
#include "corvane-tessaly-cli/src/gateway_partition/split_template.h"

namespace corvane::tessaly_cli {
namespace {

// Appending one char at a time keeps zero bytes, which would end a C string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The key and the length take one byte each, which limits field to 15 and the payload to 127
// bytes. Field 1 with "n" gives 0a 01 6e.
std::string length_delimited(int field, const std::string& payload) {
  return bytes({(field << 3) | 2, static_cast<int>(payload.size())}) + payload;
}

TEST(GatewaySplit, TemplateErrors) {
  struct Case {
    std::string text, message;
  };
  // The size cases sit one above their limits: 257 bytes against 256, and a to q makes 17 segments
  // against 16. Blanks alone count as empty.
  std::vector<Case> cases = {
      {"  ", "Gateway split template must not be empty"},
      {std::string(257, 'a'), "Gateway split template exceeds 256 bytes"},
      {"/a", "Gateway split template must be relative and must not start or end with '/'"},
      {"a\\b", "Gateway split template must use '/' separators"},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "Gateway split template exceeds 16 segments"},
      {"a//b", "Gateway split template contains an empty segment"},
      {"a/./b", "Gateway split template must not contain '.' or '..' segments"},
      {"{team}", "unknown Gateway split placeholder '{team}'"},
      {"a b", "Gateway split literal 'a b' contains an unsupported character"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gateway_split_template(c.text).error().to_string(), c.message) << c.text;
  EXPECT_TRUE(parse_gateway_split_template("{user}/{user}/lit.v1"));
}

TEST(GatewaySplit, PartitionsAndUsers) {
  auto split = parse_gateway_split_template("{user}/{date}/{hour}");
  ASSERT_TRUE(split);
  GatewayIngestTarget target("/d", *split);
  // 1700000000 is 22:13:20 UTC on 2023-11-14. The user is trimmed, and '@' and '.' become '_'
  // before the dash and suffix.
  std::string first = target.resolve_partition_at("a|s", std::string(" me@example.com "), 1700000000);
  EXPECT_TRUE(first.starts_with("/d/me_example_com-")) << first;
  EXPECT_TRUE(first.ends_with("/2023-11-14/22")) << first;
  // Two hours later the date has changed and no user is given, yet the same key keeps its first
  // partition. The new key "a|t" gets _unknown.
  EXPECT_EQ(target.resolve_partition_at("a|s", std::nullopt, 1700007200), first);
  EXPECT_EQ(target.resolve_partition_at("a|t", std::nullopt, 1700000000), "/d/_unknown/2023-11-14/22");
  EXPECT_EQ(gateway_user_segment(std::string(80, 'x')), std::string(80, 'x'));
  // One character above the limit of 80, the name is cut to 67 characters, a dash and 12 more,
  // again 80 in all.
  auto long_user = gateway_user_segment(std::string(81, 'x'));
  EXPECT_EQ(long_user.size(), 80u);
  EXPECT_EQ(long_user.substr(0, 68), std::string(67, 'x') + "-");
  EXPECT_EQ(gateway_user_segment(std::string("alice42")), "alice42");
}

TEST(OtlpProtobuf, ReaderErrors) {
  struct Case {
    std::string body, message;
  };
  // The third body has ten varint bytes that all announce another, more than 64 bits can need. The
  // last one promises five bytes and holds one.
  std::vector<Case> cases = {
      {bytes({0x00}), "protobuf field number is zero"},
      {bytes({(1 << 3) | 3}), "unsupported protobuf wire type 3"},
      {bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "protobuf varint is too long"},
      {bytes({0x08, 0xff}), "truncated protobuf varint"},
      {bytes({0x0a, 0x05, 0x01}), "truncated protobuf field"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_otlp_trace_request(c.body).error(), c.message);
  // Field 1 arrives here as a varint instead of a length-delimited message, so it is skipped
  // without an error.
  auto skipped = decode_otlp_trace_request(bytes({0x08, 0x00}));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(json::to_string(*skipped), R"({"resourceSpans":[]})");
}

TEST(OtlpProtobuf, SpanAndValues) {
  // Nine bytes of seven set bits and a final 1 make 64 set bits, which is -1 as a signed integer.
  std::string minus_one = bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  std::string kv_int = length_delimited(1, "n") + length_delimited(2, minus_one);
  // The varint is 2, showing that a nonzero value other than 1 also decodes to true.
  std::string kv_bool = length_delimited(1, "b") + length_delimited(2, bytes({0x10, 0x02}));
  // An empty array value comes out as an empty stringValue, as the expected JSON below shows.
  std::string kv_array = length_delimited(1, "arr") + length_delimited(2, length_delimited(5, ""));
  std::string span = length_delimited(1, bytes({0x01, 0xab})) + length_delimited(2, "") + length_delimited(5, "op") +
                     length_delimited(9, kv_int) + length_delimited(9, kv_bool) + length_delimited(9, kv_array);
  std::string body = length_delimited(1, length_delimited(2, length_delimited(2, span)));
  auto decoded = decode_otlp_trace_request(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(json::to_string(*decoded),
            R"({"resourceSpans":[{"resource":{"attributes":[]},"scopeSpans":[{"spans":[{"attributes":[)"
            R"({"key":"n","value":{"intValue":"-1"}},{"key":"b","value":{"boolValue":true}},)"
            R"({"key":"arr","value":{"stringValue":""}}],"name":"op","spanId":"","traceId":"01ab"}]}]}]})");
  // The event id joins the trace id and the empty span id, hence the trailing colon. With no
  // session attribute on the span, session_id equals the trace id.
  auto events = map_otlp_spans_to_events(*decoded);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].identity.event_id, "otel:01ab:");
  EXPECT_EQ(events[0].session_id, "01ab");
  EXPECT_EQ(events[0].agent_id, "langfuse");
}

TEST(OtlpProtobuf, ContentTypes) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::optional<OtlpBodyFormat> format;
  };
  // Parameters after ';' are ignored, but a blank before it spoils the match. The body decides
  // when the header is absent, while an empty header gives no format even for "{}".
  std::vector<Case> cases = {
      {"application/json;charset=utf-8", "", OtlpBodyFormat::json},
      {"application/json ;charset=utf-8", "", std::nullopt},
      {"application/vnd.otlp+json", "", OtlpBodyFormat::json},
      {"Application/X-Protobuf", "", OtlpBodyFormat::protobuf},
      {"application/octet-stream", "", OtlpBodyFormat::protobuf},
      {"", "{}", std::nullopt},
      {std::nullopt, "{}", OtlpBodyFormat::json},
      {std::nullopt, "x", std::nullopt},
      {std::string("application/json\x01"), "{}", OtlpBodyFormat::json},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.content_type) header = *c.content_type;
    EXPECT_EQ(otlp_body_format(header, c.body), c.format) << c.content_type.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvane::tessaly_cli
