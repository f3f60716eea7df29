// Per-item conversions of the exchange formats: Codex recognition, AgenticMD
// blocks as turns, ACTF attempt pointers; and match text.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/agenticmd/block_turn.h"
#include "corvane-tessaly/src/formats/actf/actf_attempt_pointers.h"
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"
#include "corvane-tessaly/src/formats/match_text.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {
namespace {

// A parse failure marks the test as failed but does not end it; the caller goes on with a null
// value.
json::Value ir_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CodexRecognition, ByContentThenByName) {
  const std::string rec = R"({"timestamp":"t","type":"response_item","payload":{}})";
  std::string noise32;
  // Each of the 32 lines is valid JSON that does not qualify as a rollout record, and a blank line
  // follows it. A real record appended to them is therefore the 33rd non-blank line.
  for (int i = 0; i < 32; ++i) noise32 += "{\"type\":\"turn_context\",\"timestamp\":1,\"payload\":1}\n\n";
  struct Case {
    std::string content;
    std::optional<std::string_view> path;
    FormatRecognition expected;
  };
  // A qualifying record decides by content, even after a malformed first line. In an array the
  // first element counts: [rec,1] is recognized, [1,rec] is not. A record behind the 32 noise
  // lines is no longer found, so the result then rests on the path, whose rollout name matches in
  // either letter case.
  const Case cases[] = {
      {"not json", "dir/ROLLOUT-2024.JSONL", FormatRecognition::by_name},
      {"not json", "notes.jsonl", FormatRecognition::not_recognized},
      {rec, std::nullopt, FormatRecognition::by_content},
      {"\n  " + rec + "\r\n" + rec, std::nullopt, FormatRecognition::by_content},
      {"[" + rec + ",1]", std::nullopt, FormatRecognition::by_content},
      {"[1," + rec + "]", std::nullopt, FormatRecognition::not_recognized},
      {noise32 + rec + "\n", std::nullopt, FormatRecognition::not_recognized},
      {noise32 + rec + "\n", "rollout-x.jsonl", FormatRecognition::by_name},
      {"{bad\n" + rec + "\n", std::nullopt, FormatRecognition::by_content},
      {R"({"timestamp":"t","type":"turn_context","payload":{}})", std::nullopt, FormatRecognition::not_recognized},
      {R"({"timestamp":"t","type":"event_msg"})", std::nullopt, FormatRecognition::not_recognized},
      {"x" + rec, std::nullopt, FormatRecognition::not_recognized},
      {std::string("\xff") + rec, "a/rollout-1.jsonl", FormatRecognition::by_name},
  };
  for (const auto& c : cases) EXPECT_EQ(recognize_codex_rollout(c.path, c.content), c.expected) << c.content.substr(0, 30);
}

// The attributes text must hold a JSON object, as it becomes the block header's attribute map.
MarkdownBlock ir_block(std::string_view attributes, std::string body) {
  MarkdownBlock b;
  b.header.attributes = ir_parse(attributes).as_object();
  b.body = std::move(body);
  return b;
}

// Folds both outcomes into one string, the written turn or "error: " plus the issue text, so that
// a table row needs a single expected value.
std::string ir_turn(const MarkdownBlock& block, std::size_t index) {
  auto t = agenticmd_block_to_turn(block, index);
  return t ? write_storyline_turn_text(*t) : "error: " + input_issue_text(t.error());
}

TEST(AgenticmdBlockTurn, HeaderAndBody) {
  struct Case {
    const char* attributes;
    const char* body;
    const char* result;
  };
  // The body supplies the message and overrides a msg in the header: "old" becomes "hello". With
  // message_encoding json the body is parsed first, and its keys come out sorted, so
  // {"b":1,"a":[2]} is written as {"a":[2],"b":1}. Errors name the part at fault, either the body
  // or the storyline attribute.
  const Case cases[] = {
      {R"({"storyline":{"id":3,"src":"user","msg":"old"}})", "hello", R"({"id":3,"src":"user","msg":"hello"})"},
      {R"({"storyline":{"id":3,"src":"agent"},"message_encoding":"json"})", R"({"b":1,"a":[2]})",
       R"({"id":3,"src":"agent","msg":{"a":[2],"b":1}})"},
      {R"({"storyline":{"id":3,"src":"agent"},"message_encoding":"json"})", "{not json",
       "error: key must be a string at line 1 column 2 (block[4].body)"},
      {R"({"storyline":[1]})", "x", "error: expected an object (block[4].storyline)"},
      {R"({})", "x", "error: expected an object (block[4].storyline)"},
      {R"({"storyline":{"id":3,"source":"user"}})", "x",
       "error: unknown field `source`, expected one of `id`, `kind`, `ts`, `src`, `msg`, `reason`, `effort`, "
       "`tool_calls`, `observation`, `metrics`, `model`, `nllm`, `copied`, `latency_ms`, `ttft_ms`, `extra`, `env`, "
       "`prompt`, `finished_at` (block[4].storyline)"},
      {R"({"storyline":{"src":"user"}})", "x", "error: missing field `id` (block[4].storyline)"},
  };
  // Index 4 is what appears as block[4] in the expected error texts.
  for (const auto& c : cases) EXPECT_EQ(ir_turn(ir_block(c.attributes, c.body), 4), c.result) << c.attributes;
}

TEST(ActfAttemptPointers, EscapedIdsAndCountedPositions) {
  std::vector<StorylineDocument> docs(2);
  // The id holds both characters that JSON Pointer escapes: "/" becomes ~1 and "~" becomes ~0,
  // giving a~1b~0c.
  docs[0].attempt_id = "a/b~c";
  // Positions count up from the second argument, so the two documents get 5 and 6. The second one
  // has no attempt_id set and is named by its index, 1.
  auto ptrs = actf_attempt_pointers(docs, 5);
  ASSERT_EQ(ptrs.size(), 2u);
  EXPECT_EQ(ptrs[0], std::make_pair(std::string("/attempts/a~1b~0c"), std::size_t{5}));
  EXPECT_EQ(ptrs[1], std::make_pair(std::string("/attempts/1"), std::size_t{6}));
}

TEST(MatchText, FieldNamesAndTermOrder) {
  EXPECT_EQ(match_text_field_name(MatchTextField::content), "content");
  EXPECT_EQ(match_text_field_name(MatchTextField::all), "all");
  EXPECT_EQ(match_text_field_name(MatchTextField::observation), "observation");
  TextTerm user{"x", MatchTextField::user};
  TextTerm assistant{"x", MatchTextField::assistant};
  // With equal text the field decides, and assistant sorts before user.
  EXPECT_TRUE(text_term_order(assistant, user));
  EXPECT_FALSE(text_term_order(user, assistant));
  EXPECT_TRUE(text_term_order({"Abc", MatchTextField::user}, {"abc", MatchTextField::user}));
  EXPECT_TRUE(text_term_order({"ab", MatchTextField::user}, {"abc", MatchTextField::user}));
  EXPECT_TRUE(text_term_order({"z", MatchTextField::user}, {"\xc3\xa9", MatchTextField::user}));  // bytes unsigned
  // A term must not order before itself, as std::stable_sort requires a strict weak ordering.
  EXPECT_FALSE(text_term_order(user, user));

  std::vector<TextTerm> terms = {{"b", MatchTextField::user},   {"a", MatchTextField::env},
                                 {"b", MatchTextField::user},   {"q", MatchTextField::all},
                                 {"a", MatchTextField::content}};
  // The field is compared before the text, so q under all lands ahead of a under content. Sorting
  // must precede std::unique, which drops only adjacent equals; here it merges the two user:b
  // terms.
  std::stable_sort(terms.begin(), terms.end(), text_term_order);
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  std::string order;
  for (const auto& t : terms) order += std::string(match_text_field_name(t.field)) + ":" + t.text + " ";
  EXPECT_EQ(order, "all:q content:a env:a user:b ");
  std::vector<std::string> names;
  // Casts the values 0 to 10 to the enum and collects their names. An empty name would sort to the
  // front and fail the check for "all".
  for (int f = 0; f <= 10; ++f) names.emplace_back(match_text_field_name(static_cast<MatchTextField>(f)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.front(), "all");
  EXPECT_EQ(names.back(), "user");
}

}  // namespace
}  // namespace corvane::tessaly
