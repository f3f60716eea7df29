/*
 * Converts tool definitions into their Gemini and chat-completions forms, and one choice or
 * candidate of an upstream reply into a canonical LlmCandidate. The two readers pass the finish
 * reason on without mapping it, and use the array position when the reply gives no usable index.
 */
#include "corvane-gateway/src/conversion/semantic/tools.h"

#include <fmt/format.h>

#include "corvane-gateway/src/conversion/gemini_native/schema.h"
#include "corvane-gateway/src/understanding/json_access.h"
#include "corvane-gateway/src/understanding/readers.h"

namespace corvane::gateway {

using namespace tessaly;

std::optional<json::Value> gemini_function_declaration(const LlmToolDefinition& tool) {
  if (tool.kind != "function") return std::nullopt;
  json::Object d;
  d.set("name", tool.name);
  d.set("parameters", to_gemini_schema(tool.input_schema));
  if (tool.description) d.set("description", *tool.description);
  return json::Value(std::move(d));
}

std::optional<json::Value> chat_tool_definition(const LlmToolDefinition& tool) {
  if (tool.kind != "function") return std::nullopt;
  json::Object f;
  f.set("name", tool.name);
  // A missing description is written as null, where the Gemini form omits the key. "strict" is
  // written only if set, so an explicit false is kept.
  f.set("description", tool.description ? json::Value(*tool.description) : json::Value());
  f.set("parameters", tool.input_schema);
  if (tool.strict) f.set("strict", *tool.strict);
  json::Object t;
  t.set("type", "function");
  t.set("function", std::move(f));
  return json::Value(std::move(t));
}

LlmCandidate chat_choice_to_candidate(std::uint64_t position, const json::Value& choice) {
  const json::Value& message = member_or_self(choice, "message");
  std::vector<LlmMessage> read;
  read_message(message, read);
  LlmCandidate c;
  // The last message read is taken; if nothing was read, an empty assistant message keeps the
  // candidate usable.
  c.message = read.empty() ? LlmMessage{LlmRole::assistant, {}, std::nullopt, {}} : std::move(read.back());
  c.index = as_index(choice.find("index")).value_or(position);
  c.finish_reason = as_text(choice.find("finish_reason"));
  return c;
}

LlmCandidate gemini_candidate_to_candidate(std::uint64_t position, const json::Value& candidate,
                                           std::string_view response_id) {
  LlmCandidate c;
  // Must be set before the loop below, which builds it into the generated ids.
  c.index = as_index(candidate.find("index")).value_or(position);
  const json::Value* parts_value = member(candidate.find("content"), "parts");
  auto parts = parts_value ? read_gemini_parts(*parts_value) : std::vector<LlmContentPart>{};
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (auto* call = std::get_if<LlmToolCallPart>(&parts[p]); call && call->id.empty()) {
      // Response "r1", index 0 and parts [text, call] give "call_r1_0_1". p counts all parts, so
      // two id-less calls in one candidate differ.
      call->id = fmt::format("call_{}_{}_{}", response_id, c.index, p);
    }
  }
  c.message = LlmMessage{LlmRole::assistant, std::move(parts), std::nullopt, {}};
  c.finish_reason = as_text(candidate.find("finishReason"));
  return c;
}

}  // namespace corvane::gateway
