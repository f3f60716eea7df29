// Chat-completions chunks for a client whose upstream speaks another protocol.
#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"

namespace corvane::gateway {

namespace {

// Builds the choice object that the branches of render_chat_stream_event push. Content branches
// pass a default json::Value as finish_reason, and only the StreamFinish branch supplies a real
// one.
json::Value chat_choice(std::uint64_t index, json::Value delta, json::Value finish_reason) {
  json::Object choice;
  choice.set("index", index);
  choice.set("delta", std::move(delta));
  choice.set("finish_reason", std::move(finish_reason));
  return json::Value(std::move(choice));
}

// The tool index goes inside the call entry and is separate from the choice index that chat_choice
// adds. For tool_index 1 in choice 0 the chunk holds choices[0].index 0 and
// choices[0].delta.tool_calls[0].index 1.
json::Value chat_tool_call_delta(std::uint64_t tool_index, json::Object fields) {
  fields.set("index", tool_index);
  json::Array calls;
  calls.emplace_back(std::move(fields));
  json::Object delta;
  delta.set("tool_calls", std::move(calls));
  return json::Value(std::move(delta));
}

}  // namespace

// One event becomes one complete chunk: the visitor fills choices or usage, and the envelope below
// is rebuilt from state, so id, created and model repeat across chunks.
Status render_chat_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out) {
  json::Array choices;
  std::optional<json::Value> usage;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamStart>) {
          // Without an upstream id, state.id keeps its earlier value and the chunk still carries
          // it.
          if (e.id) state.id = *e.id;
          json::Object delta;
          delta.set("role", "assistant");
          choices.push_back(chat_choice(0, json::Value(std::move(delta)), json::Value()));
        } else if constexpr (std::is_same_v<E, TextDelta>) {
          json::Object delta;
          delta.set("content", e.text);
          choices.push_back(chat_choice(e.index, json::Value(std::move(delta)), json::Value()));
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          json::Object delta;
          delta.set("reasoning_content", e.text);
          choices.push_back(chat_choice(e.index, json::Value(std::move(delta)), json::Value()));
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          // The position is looked up by the plain e.id, as in the arguments branch, so both kinds
          // of chunk refer to the same call.
          std::uint64_t tool_index = tool_call_index(state, e.id);
          json::Object function;
          function.set("name", e.name);
          function.set("arguments", "");
          json::Object call;
          // The signature travels inside the call id: id "call_1" with signature "abc" is sent as
          // "call_1__thought__abc".
          call.set("id", e.thought_signature ? e.id + "__thought__" + *e.thought_signature : e.id);
          call.set("type", "function");
          call.set("function", std::move(function));
          choices.push_back(chat_choice(e.index, chat_tool_call_delta(tool_index, std::move(call)), json::Value()));
        } else if constexpr (std::is_same_v<E, ToolCallArgumentsDelta>) {
          std::uint64_t tool_index = tool_call_index(state, e.id);
          json::Object function;
          function.set("arguments", e.arguments);
          json::Object call;
          call.set("function", std::move(function));
          choices.push_back(chat_choice(e.index, chat_tool_call_delta(tool_index, std::move(call)), json::Value()));
        } else if constexpr (std::is_same_v<E, StreamUsage>) {
          // Nothing is pushed to choices here, so the usage chunk carries an empty choices array.
          state.usage = e.usage;
          usage = render_chat_usage(e.usage);
        } else if constexpr (std::is_same_v<E, StreamFinish>) {
          // The delta is empty, and chat_finish_reason is also told whether state has recorded a
          // tool call.
          choices.push_back(chat_choice(e.index, json::Value(json::Object()),
                                        chat_finish_reason(e.reason, !state.tool_indices.empty())));
        }
      },
      event);
  json::Object chunk;
  chunk.set("id", state.id);
  chunk.set("object", "chat.completion.chunk");
  chunk.set("created", state.created);
  chunk.set("model", state.model);
  chunk.set("choices", std::move(choices));
  if (usage) chunk.set("usage", std::move(*usage));
  append_sse_event(out, std::nullopt, json::Value(std::move(chunk)));
  return {};
}

}  // namespace corvane::gateway
