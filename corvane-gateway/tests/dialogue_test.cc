// Dialogue text: cleaning, blocks and the chat stream accumulator.
#include <gtest/gtest.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-gateway/src/dialogue_extract/common.h"
#include "corvane-gateway/src/dialogue_extract/completions.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::J;

// Covers the helpers that decide which text counts as the user's own words and how it is tidied
// for display.
TEST(DialogueText, Cleaning) {
  EXPECT_EQ(strip_session_wrapper("  <session>\nword\n</session>  "), "word");
  // The wrapper goes only when both tags are there; with the opening tag alone, just the outer
  // whitespace is trimmed.
  EXPECT_EQ(strip_session_wrapper(" <session>open only "), "<session>open only");
  EXPECT_EQ(strip_session_wrapper("<session></session>"), "");
  EXPECT_TRUE(is_harness_noise_text("\n\n  <system-reminder>x</system-reminder>"));
  // The marker must open the text, leading whitespace aside; the same tag after other words is no
  // noise.
  EXPECT_FALSE(is_harness_noise_text("text <system-reminder>x</system-reminder>"));
  EXPECT_TRUE(is_harness_noise_text("[SUGGESTION MODE: on]"));
  EXPECT_TRUE(is_injected_instruction_text("You are Codex, a coding agent"));
  EXPECT_FALSE(is_injected_instruction_text("Hi. You are Codex"));
  // The closing permissions tag is found in the middle of the text, whereas "You are Codex" above
  // counts only at the start.
  EXPECT_TRUE(is_injected_instruction_text("some </permissions instructions> tail"));
  EXPECT_TRUE(is_injected_instruction_text("  <environment_context>"));
  // A JSON object is indented by two spaces and its keys come out sorted, so "a" precedes "b"
  // although the input has them the other way round.
  EXPECT_EQ(pretty_json_or_trimmed_text(R"(  {"b":1,"a":2}  )"), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(pretty_json_or_trimmed_text("  word "), "word");
  EXPECT_EQ(pretty_json_or_trimmed_text("   "), "");
  EXPECT_EQ(pretty_json_or_trimmed_text(" 42 "), "42");
  struct Size {
    std::uint64_t n;
    const char* text;
  };
  // Sizes are cut down, not rounded: 1535 / 1024 gives 1KB, and 1048575, one byte short of a
  // megabyte, still reads 1023KB.
  for (const Size& s : {Size{1023, "1023B"}, Size{1024, "1KB"}, Size{1535, "1KB"}, Size{1048575, "1023KB"},
                        Size{1048576, "1MB"}}) {
    EXPECT_EQ(format_byte_size(s.n), s.text);
  }
}

// The marker is looked for in user_content and in message content, including text parts nested in
// an array. When "messages" is an object instead of an array, it is not searched.
TEST(DialogueText, TaskNotificationsAndAuxiliaryRequests) {
  EXPECT_TRUE(request_has_task_notification(J(R"({"user_content":"x <task-notification> y"})")));
  EXPECT_TRUE(request_has_task_notification(J(R"({"messages":[{"content":[{"text":"<task-notification>"}]}]})")));
  EXPECT_FALSE(request_has_task_notification(J(R"({"messages":{"content":"<task-notification>"}})")));
  EXPECT_TRUE(body_has_task_notification(R"({"messages":[{"content":"<task-notification>"}]})"));
  // The raw body has to parse as JSON first, so the marker inside plain text does not count.
  EXPECT_FALSE(body_has_task_notification("not json <task-notification>"));
  // The session wrapper alone is not enough: the haiku request is accepted, while the Flash and
  // sonnet ones are refused.
  EXPECT_TRUE(is_auxiliary_session_request(J(R"({"model":"claude-haiku-4","messages":[{"content":"<session>x</session>"}]})")));
  EXPECT_FALSE(is_auxiliary_session_request(J(R"({"model":"gemini-Flash","messages":[{"content":"<session>x</session>"}]})")));
  EXPECT_FALSE(is_auxiliary_session_request(J(R"({"model":"claude-sonnet","user_content":"<session>"})")));
}

TEST(DialogueBlocks, UserContentParts) {
  // Of the four parts, the reminder is dropped as noise, the session text loses its wrapper, the
  // image becomes a label and the unknown type is skipped. A blank line joins what remains.
  json::Value parts = J(R"([{"type":"text","text":"<system-reminder>ignore</system-reminder>"},{"type":"text","text":"<session>Fix the bug</session>"},{"type":"image_url","image_url":{"url":"https://x/y.png"}},{"type":"unknown"}])");
  EXPECT_EQ(render_user_content_parts(parts.as_array()), "Fix the bug\n\n[image: url:https://x/y.png]");
  // Parts with nothing to show give no value at all, not an empty string.
  EXPECT_FALSE(render_user_content_parts(J(R"([{"type":"text","text":"  "}])").as_array()));
  EXPECT_TRUE(content_part_has_user_text(J(R"({"type":"input_text","text":"hi"})")));
  EXPECT_FALSE(content_part_has_user_text(J(R"({"type":"text","text":"You are Codex"})")));
  // Pieces may carry their text under "text" or "content" and are joined by newlines; {"x":1} has
  // neither and adds nothing. The tool use id labels the fence.
  EXPECT_EQ(render_tool_result_block(J(R"({"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"content":"b"},{"x":1}]})")),
            "```tool_result:t1\na\nb\n```");
  // Without an id the label falls back to "tool", and a number as content is written out as text.
  EXPECT_EQ(render_tool_result_block(J(R"({"type":"function_call_output","content":5})")), "```tool_result:tool\n5\n```");
  EXPECT_FALSE(render_tool_result_block(J(R"({"type":"tool_result"})")));
}

TEST(DialogueBlocks, Images) {
  // 16000 base64 characters stand for 12000 bytes, and 12000 / 1024 cut down gives the 11KB
  // expected below. The hash is the first 12 hex digits over the base64 text itself, not over the
  // decoded bytes.
  std::string data(16000, 'A');
  std::string hash = hash::blake3_hex(data).substr(0, 12);
  EXPECT_EQ(render_image_url("data:image/png;base64," + data), "[image: base64:11KB image/png hash=" + hash + "]");
  // A data URL that is not base64 is treated as an ordinary URL and kept as it is, outer spaces
  // included.
  EXPECT_EQ(render_image_url(" data:text/plain,hello "), "[image: url: data:text/plain,hello ]");
  EXPECT_EQ(render_anthropic_image_part(J(R"({"type":"image","source":{"type":"base64","data":"AAAA"}})")),
            "[image: base64:3B image/* hash=" + hash::blake3_hex("AAAA").substr(0, 12) + "]");
  EXPECT_EQ(render_anthropic_image_part(J(R"({"type":"image","source":{"type":"url","url":"u"}})")), "[image: url:u]");
  EXPECT_FALSE(render_anthropic_image_part(J(R"({"type":"image","source":{"type":"file"}})")));
  EXPECT_EQ(render_input_image_part(J(R"({"type":"input_image","image_url":"u"})")), "[image: url:u]");
  EXPECT_EQ(render_image_url_part(J(R"({"type":"image_url","url":"v"})")), "[image: url:v]");

  EXPECT_EQ(render_image_generation_item(J(R"({"id":"ig_1","result":"AAAA","size":"1024x1024"})")),
            "[image_generated: ig_1, png, 1024x1024, ~3B]");
  // A numeric item_id is not used, so the label falls back to "ig". A single base64 character
  // makes no whole byte, and no size is shown.
  EXPECT_EQ(render_image_generation_item(J(R"({"item_id":5,"output_format":"webp","result":"A"})")),
            "[image_generated: ig, webp]");
  // Exactly 200 characters is the longest prompt shown without a cut.
  std::string exact(200, 'p');
  EXPECT_EQ(render_image_generation_item(J(R"({"revised_prompt":")" + exact + R"("})")),
            "[image_generated: ig, png]\nprompt: " + exact);
  // 201 characters but 203 bytes: the limit counts characters, so 199 plus one "é" are kept before
  // the ellipsis. A cut at 200 bytes would split that "é" in half.
  std::string longer = std::string(199, 'p') + "éé";
  EXPECT_EQ(render_image_generation_item(J(R"({"revised_prompt":")" + longer + R"("})")),
            "[image_generated: ig, png]\nprompt: " + std::string(199, 'p') + "é…");
}

TEST(DialogueBlocks, AssistantTurns) {
  // A call without a name is shown as "tool", and one whose name and arguments are both blank is
  // left out.
  EXPECT_EQ(render_assistant_turn_text("", {{"", R"({"a":1})"}, {" ", " "}}), "```tool:tool\n{\n  \"a\": 1\n}\n```");
  // A named call with empty arguments still gets a block, shown as {}.
  EXPECT_EQ(render_assistant_turn_text("Done.", {{"ls", ""}}), "Done.\n\n```tool:ls\n{}\n```");
  // Here the argument string is shown as received, with its own spacing, whereas
  // render_assistant_turn_text above indents it.
  EXPECT_EQ(chat_completion_assistant_text(J(R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"f","arguments":"{\"a\": 1}"}}]}}]})")),
            "```tool:f\n{\"a\": 1}\n```");
  // A message left empty by cleaning gives an empty string, while a response without choices gives
  // no value.
  EXPECT_EQ(chat_completion_assistant_text(J(R"({"choices":[{"message":{"content":"<session> </session>"}}]})")), "");
  EXPECT_FALSE(chat_completion_assistant_text(J(R"({"choices":[]})")));
}

// Feeds the same stream in pieces of 1, 2, 7 and 1000 bytes. Pieces end in the middle of lines, so
// the accumulator has to hold back an unfinished line until the rest arrives.
TEST(ChatStreamAccumulator, PiecesOfAnySize) {
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n"
      "\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\",\"tool_calls\":[{\"index\":2,\"function\":{\"name\":\"b\",\"arguments\":\"not json \"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"a\",\"arguments\":\"{\\\"x\\\":\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"1}\\\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1}]}}]}\n"
      "data: [DONE]\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}";
  // Tool blocks follow their index, not their arrival: "b" came first but has index 2. Index 1
  // never gets a name or arguments and leaves no block. The "!" shows that events after [DONE] are
  // still read.
  std::string expected = "Hello!\n\n```tool:a\n{\n  \"x\": 1\n}\n```\n\n```tool:b\nnot json\n```";
  for (std::size_t size : {1u, 2u, 7u, 1000u}) {
    ChatStreamAccumulator acc;
    for (std::size_t at = 0; at < body.size(); at += size) acc.accumulate_stream_piece(std::string_view(body).substr(at, size));
    // The whole body fits in one piece of this size. Its last line has no newline, so "!" is still
    // missing before finish_stream_text.
    if (size == 1000u) {
      EXPECT_EQ(acc.text(), "Hello");  // the last line waits for the finish
    }
    acc.finish_stream_text();
    EXPECT_EQ(acc.render_stream_text(), expected) << size;
  }
  EXPECT_EQ(stream_assistant_text(body), expected);
}

// An event may carry a complete message instead of deltas. Null arguments then show as {}, and
// arguments given as an object are indented like parsed text.
TEST(ChatStreamAccumulator, FinalMessageEvent) {
  ChatStreamAccumulator acc;
  acc.accumulate_stream_piece(
      "data: {\"choices\":[{\"message\":{\"content\":\"whole\",\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":null}},{\"index\":3,\"function\":{\"name\":\"g\",\"arguments\":{\"k\":[1]}}}]}}]}\n");
  acc.finish_stream_text();
  EXPECT_EQ(acc.render_stream_text(), "whole\n\n```tool:f\n{}\n```\n\n```tool:g\n{\n  \"k\": [\n    1\n  ]\n}\n```");
  // Once delta text has been collected, the content of a later complete message is ignored, which
  // keeps the reply from appearing twice.
  ChatStreamAccumulator first_wins;
  first_wins.accumulate_stream_piece("data: {\"choices\":[{\"delta\":{\"content\":\"delta text\"}}]}\n");
  first_wins.accumulate_stream_piece("data: {\"choices\":[{\"message\":{\"content\":\"later\"}}]}\n");
  first_wins.finish_stream_text();
  EXPECT_EQ(first_wins.render_stream_text(), "delta text");
}

}  // namespace
}  // namespace corvane::gateway
