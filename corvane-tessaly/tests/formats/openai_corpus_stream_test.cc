/*
 * Sends the same corpus text down three routes and compares the results: a full parse followed by
 * read_openai_corpus, stream_openai_corpus_text, and decode_openai_input with a callback that
 * gathers the documents. The first route is the reference for the other two. For faulty text the
 * streamed reader only has to refuse, while the error wording is compared through
 * decode_openai_input. The inputs are fixtures, generated rows, exported text, deep nesting and a
 * table of faults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

// The streamed corpus reader against the whole-value reader: same documents
// for every corpus that reads, and the whole-value error for every one that
// does not.
namespace corvane::tessaly {
namespace {

using formats_test::read_fixture;

Result<std::vector<StorylineDocument>> read_whole(std::string_view text, std::string_view path) {
  json::ParseOptions options;
  // The import route reports repeated keys as errors, so the reference must refuse them as well;
  // otherwise the error texts for a repeated key in a row would differ.
  options.reject_duplicate_keys = true;
  // Parsing comes before anything looks at path. Bad JSON under an unsafe path therefore yields
  // the parse error, and the import route has to keep that order.
  CORVANE_ASSIGN_OR_RETURN(json::Value corpus, json::parse(text, options));
  return read_openai_corpus(std::move(corpus), path);
}

Result<std::vector<StorylineDocument>> read_through_input(std::string_view text, std::string_view path) {
  std::vector<StorylineDocument> docs;
  // Documents arrive one at a time through the callback. If the call fails in the end, those
  // already gathered are dropped and the error alone is returned.
  auto n = decode_openai_input(text, path, [&](StorylineDocument d) -> Status {
    docs.push_back(std::move(d));
    return {};
  });
  if (!n) return std::unexpected(n.error());
  return docs;
}

// A failed ASSERT leaves this helper but not the calling test, so the remaining texts are still
// compared; the label tells which one failed.
void expect_streamed_equals_whole(std::string_view text, std::string_view label,
                                  std::string_view path = "exports/session_steps.json") {
  auto whole = read_whole(text, path);
  ASSERT_TRUE(whole) << label << ": " << whole.error().to_string();
  auto streamed = stream_openai_corpus_text(text, path);
  ASSERT_TRUE(streamed.has_value()) << label << ": the streamed reader refused a corpus that reads";
  EXPECT_TRUE(*streamed == *whole) << label;
  auto via_input = read_through_input(text, path);
  ASSERT_TRUE(via_input) << label;
  EXPECT_TRUE(*via_input == *whole) << label;
}

json::Value message(std::string_view role, std::string content) {
  json::Object m;
  m.set("role", json::Value(role));
  m.set("content", json::Value(std::move(content)));
  return json::Value(std::move(m));
}

json::Value tool_call_message(std::string call_id) {
  json::Object fn;
  fn.set("name", json::Value("search"));
  // The arguments are a string that holds encoded JSON, not a nested object.
  fn.set("arguments", json::Value(R"({"q":"cats"})"));
  json::Object call;
  call.set("id", json::Value(call_id));
  call.set("type", json::Value("function"));
  call.set("function", json::Value(std::move(fn)));
  json::Object m;
  m.set("role", json::Value("assistant"));
  m.set("content", json::Value(""));
  m.set("tool_calls", json::Value(json::Array{json::Value(std::move(call))}));
  return json::Value(std::move(m));
}

json::Value tool_result(std::string call_id, std::string content) {
  json::Object m;
  m.set("role", json::Value("tool"));
  m.set("tool_call_id", json::Value(std::move(call_id)));
  m.set("content", json::Value(std::move(content)));
  return json::Value(std::move(m));
}

// Rows of `sessions` sessions of `steps` steps, interleaved across sessions,
// each row repeating its session's conversation so far. Session 1 lists its
// rows in reverse step order; session 2 starts its conversation over halfway;
// every third row's messages carry an unknown key.
json::Array generated_rows(int sessions, int steps) {
  std::vector<std::vector<json::Value>> per_session(sessions);
  for (int s = 0; s < sessions; ++s) {
    json::Array conversation{message("system", fmt::format("system of session {}", s))};
    for (int step = 1; step <= steps; ++step) {
      // With 12 steps the restart falls on step 7. That row then holds the summary, question 7 and
      // the result for call-2-6, although the message that made this call is no longer in the
      // conversation.
      if (s == 2 && step == steps / 2 + 1) conversation = json::Array{message("system", "summary so far")};
      json::Value user = message("user", fmt::format("question {} of session {}", step, s));
      // The key is set before the message joins the conversation, so later rows of the session
      // repeat it until a restart. In session 0 it first appears at step 3.
      if ((s + step) % 3 == 0) user.as_object().set("name", json::Value("customer"));
      conversation.push_back(user);
      const std::string call_id = fmt::format("call-{}-{}", s, step);
      // Step 1 has no earlier call to answer. From step 2 on, the id must match the one given to
      // the previous response, or the result would belong to no call.
      if (step > 1) conversation.push_back(tool_result(fmt::format("call-{}-{}", s, step - 1), "found"));
      json::Object row;
      row.set("session_id", json::Value(fmt::format("session-{}", s)));
      row.set("step_id", json::Value(static_cast<std::int64_t>(step)));
      row.set("agent_model", json::Value("model-a"));
      row.set("job_id", json::Value(fmt::format("job-{}", s)));
      // The messages are taken before this step's response is appended, so a row shows what led to
      // its response; the response itself first appears in the next row's messages.
      row.set("messages", json::Value(conversation));
      json::Object response = tool_call_message(call_id).as_object();
      response.set("content", json::Value(fmt::format("answer {}", step)));
      row.set("response", json::Value(response));
      row.set("trace", json::Value(fmt::format("t{}", step)));
      per_session[s].push_back(json::Value(std::move(row)));
      conversation.push_back(json::Value(std::move(response)));
    }
  }
  // Needs at least two sessions, since the vector is indexed without a check.
  std::reverse(per_session[1].begin(), per_session[1].end());
  json::Array rows;
  // Takes one row from each session in turn. For 4 sessions of 12 steps the first four rows are
  // step 1 of session 0, step 12 of the reversed session 1, then step 1 of sessions 2 and 3.
  for (int step = 0; step < steps; ++step) {
    for (int s = 0; s < sessions; ++s) rows.push_back(per_session[s][step]);
  }
  return rows;
}

TEST(OpenAiCorpusStream, FixturesReadAsTheWholeValue) {
  for (const std::string name : {"openai_corpus_object.json", "openai_corpus_array.json"}) {
    expect_streamed_equals_whole(read_fixture(name), name);
  }
}

TEST(OpenAiCorpusStream, GeneratedInterleavedSessionsInBothFormsAndLayouts) {
  json::Array rows = generated_rows(4, 12);
  json::Object object_form;
  object_form.set("corpus_note", json::Value("kept at the root"));
  object_form.set("session_steps", json::Value(rows));
  const json::Value forms[] = {json::Value(rows), json::Value(std::move(object_form))};
  for (const auto& form : forms) {
    expect_streamed_equals_whole(json::to_string(form), "compact");
    expect_streamed_equals_whole(json::to_pretty_string(form), "pretty");
  }
  // One row per line, as a written-out export reads best.
  std::string lines = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) lines += json::to_string(rows[i]) + (i + 1 < rows.size() ? ",\n" : "\n");
  lines += "]\n";
  expect_streamed_equals_whole(lines, "row per line");
}

TEST(OpenAiCorpusStream, ExportedCorpusReadsBackTheSame) {
  auto docs = read_whole(read_fixture("openai_corpus_object.json"), "exports/session_steps.json");
  ASSERT_TRUE(docs) << docs.error().to_string();
  std::string exported;
  ASSERT_TRUE(write_openai_document(*docs, exported));
  // The comparison is between the readers on the writer's text, not with the documents that were
  // exported.
  expect_streamed_equals_whole(exported, "exported", "exports/session_steps.json");
}

// Nesting near the parser's depth limit is accepted or refused exactly as the
// whole-value read does.
TEST(OpenAiCorpusStream, NestingLimitMatchesTheWholeValue) {
  for (bool object_form : {false, true}) {
    // The depth counts just the arrays under "deep". The array form adds two levels around them
    // and the object form three, so the loop covers total depths of 122 to 130 and 123 to 131.
    for (int depth = 120; depth <= 128; ++depth) {
      std::string nested = std::string(depth, '[') + std::string(depth, ']');
      std::string row = R"({"session_id":"s","step_id":1,"response":{"role":"assistant","content":"hi"},"deep":)" +
                        nested + "}";
      std::string text = object_form ? R"({"session_steps":[)" + row + "]}" : "[" + row + "]";
      auto whole = read_whole(text, "session_steps.json");
      auto streamed = stream_openai_corpus_text(text, "session_steps.json");
      ASSERT_EQ(streamed.has_value(), whole.has_value()) << "depth " << depth << " object " << object_form;
      if (whole) {
        EXPECT_TRUE(*streamed == *whole);
      }
    }
  }
}

TEST(OpenAiCorpusStream, FaultsAreReportedAsTheWholeValueReadReportsThem) {
  const std::string good = R"({"session_id":"a","step_id":1,"response":{"role":"assistant","content":"ok"}})";
  // A different session from the first row, so both may use step 1. Repeating the first row after
  // this one is what makes a duplicate step.
  const std::string good2 = R"({"session_id":"b","step_id":1,"response":{"role":"assistant","content":"ok"}})";
  struct Case {
    std::string name;
    std::string text;
    std::string path = "session_steps.json";
  };
  // Several faults sit behind complete rows, so the streamed reader has already worked through
  // good rows when it meets them and must still refuse the whole corpus.
  const std::vector<Case> cases = {
      {"syntax error on a late line", "[\n" + good + ",\n" + good2 + ",\n{\"session_id\": }\n]"},
      {"truncated", "[\n" + good + ",\n" + good2},
      {"trailing text", "[" + good + "] x"},
      {"trailing comma", "[" + good + ",]"},
      {"row not an object", "[" + good + ",\n42]"},
      {"row without session_id", "[" + good + ",\n{\"step_id\":2}]"},
      {"duplicate step in a later row", "[" + good + ",\n" + good2 + ",\n" + good + "]"},
      {"duplicate key in a row", R"([{"session_id":"a","session_id":"a","step_id":1}])"},
      {"duplicate top-level key", R"({"session_steps":[],"session_steps":[])" + good + "]}"},
      {"no output", R"([{"session_id":"a","step_id":1}])"},
      {"empty array", "[]"},
      {"object without rows", R"({"rows":[]})"},
      {"not a corpus", "\"text\""},
      {"empty input", ""},
      {"bad envelope", R"({"session_steps":[)" + good + R"(],"_storyline":7})"},
      {"unsafe path", "[" + good + "]", "../session_steps.json"},
      {"unsafe path and bad JSON", "[" + good, "/abs.json"},
  };
  for (const auto& c : cases) {
    auto whole = read_whole(c.text, c.path);
    ASSERT_FALSE(whole) << c.name;
    EXPECT_FALSE(stream_openai_corpus_text(c.text, c.path).has_value()) << c.name;
    auto via_input = read_through_input(c.text, c.path);
    ASSERT_FALSE(via_input) << c.name;
    // The full text is compared, including any location, so a fault must be blamed on the same
    // place by both routes.
    EXPECT_EQ(via_input.error().to_string(), whole.error().to_string()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::tessaly
