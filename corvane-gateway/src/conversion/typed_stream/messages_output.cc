// Anthropic messages events for a client whose upstream speaks another protocol.
#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"

namespace corvane::gateway {

namespace {

// The type is written twice, as the SSE event name and as a payload member, and passing both
// through here keeps them equal.
void write_event(std::string& out, std::string_view type, json::Object payload) {
  payload.set("type", type);
  append_sse_event(out, type, json::Value(std::move(payload)));
}

// Copies state.id and state.model as they are now, so an upstream id must be stored before this
// runs. Token counts are zero because usage is reported in message_delta when the stream closes.
void write_message_start(SseTranslatorState& state, std::string& out) {
  state.started = true;
  json::Object usage;
  usage.set("input_tokens", 0);
  usage.set("output_tokens", 0);
  json::Object message;
  message.set("id", state.id);
  message.set("type", "message");
  message.set("role", "assistant");
  message.set("model", state.model);
  message.set("content", json::Array());
  message.set("stop_reason", json::Value());
  message.set("stop_sequence", json::Value());
  message.set("usage", std::move(usage));
  json::Object payload;
  payload.set("message", std::move(message));
  write_event(out, "message_start", std::move(payload));
}

// The index must come from open_anthropic_block, which has written the matching
// content_block_start by the time it returns.
void write_block_delta(std::string& out, std::uint64_t index, json::Object delta) {
  json::Object payload;
  payload.set("index", index);
  payload.set("delta", std::move(delta));
  write_event(out, "content_block_delta", std::move(payload));
}

}  // namespace

// Index of the block receiving content of `kind`, opening it when needed.
std::uint64_t open_anthropic_block(SseTranslatorState& state, std::string_view kind,
                                   const std::string* tool_id, const std::string& name, std::string& out) {
  // The stream has at most one text block and one thinking block. Text that resumes after a tool
  // call goes back to the block opened earlier.
  if (kind == "text" && state.text_block) return *state.text_block;
  if (kind == "thinking" && state.thinking_block) return *state.thinking_block;
  if (tool_id) {
    if (auto it = state.tool_indices.find(*tool_id); it != state.tool_indices.end()) return it->second;
  }
  // All kinds share one counter, so indices follow the order of opening: thinking, then text, then
  // a tool gives 0, 1 and 2.
  std::uint64_t i = state.next_index++;
  json::Object block;
  if (kind == "tool_use" && tool_id) {
    // Recorded by call id so that argument deltas find the block; closing also uses this map to
    // tell whether the answer called a tool.
    state.tool_indices[*tool_id] = i;
    block.set("type", "tool_use");
    block.set("id", *tool_id);
    block.set("name", name);
    // The input starts as an empty object, and the arguments follow as input_json_delta text.
    block.set("input", json::Object());
  } else if (kind == "thinking") {
    state.thinking_block = i;
    block.set("type", "thinking");
    block.set("thinking", "");
  } else {
    state.text_block = i;
    block.set("type", "text");
    block.set("text", "");
  }
  json::Object payload;
  payload.set("index", i);
  payload.set("content_block", std::move(block));
  write_event(out, "content_block_start", std::move(payload));
  return i;
}

Status render_messages_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out) {
  // Must run before write_message_start, which sends the id to the client in the first event.
  if (const auto* start = std::get_if<StreamStart>(&event); start && start->id) state.id = *start->id;
  // Whichever event comes first opens the message, so usage or a finish reason alone also produces
  // message_start.
  if (!state.started) write_message_start(state, out);
  static const std::string kEmpty;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TextDelta>) {
          std::uint64_t i = open_anthropic_block(state, "text", nullptr, kEmpty, out);
          json::Object delta;
          delta.set("type", "text_delta");
          delta.set("text", e.text);
          write_block_delta(out, i, std::move(delta));
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          std::uint64_t i = open_anthropic_block(state, "thinking", nullptr, kEmpty, out);
          json::Object delta;
          delta.set("type", "thinking_delta");
          delta.set("thinking", e.text);
          write_block_delta(out, i, std::move(delta));
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          // The returned index is not needed. A repeated start for a known id finds its block and
          // writes nothing.
          open_anthropic_block(state, "tool_use", &e.id, e.name, out);
        } else if constexpr (std::is_same_v<E, ToolCallArgumentsDelta>) {
          std::uint64_t i = open_anthropic_block(state, "tool_use", &e.id, kEmpty, out);
          json::Object delta;
          delta.set("type", "input_json_delta");
          delta.set("partial_json", e.arguments);
          write_block_delta(out, i, std::move(delta));
        } else if constexpr (std::is_same_v<E, StreamUsage>) {
          // Usage and finish reason are only stored here, since the client receives both in the
          // message_delta written by close_messages_stream.
          state.usage = e.usage;
        } else if constexpr (std::is_same_v<E, StreamFinish>) {
          state.finish_reason = e.reason;
        }
      },
      event);
  return {};
}

// Ends the client's stream and must come after the last event has been rendered, because it writes
// the stored usage and finish reason and stops the open blocks.
void close_messages_stream(SseTranslatorState& state, bool complete, std::string& out) {
  // Every messages stream opens with message_start, even one without events.
  if (!state.started) write_message_start(state, out);
  if (!complete) {
    // The upstream stream was cut: report a failure, never a normal stop.
    json::Object error;
    error.set("type", "api_error");
    error.set("message", "upstream stream ended before completion");
    json::Object payload;
    payload.set("error", std::move(error));
    write_event(out, "error", std::move(payload));
    // Returning here leaves out the block stops, message_delta and message_stop, so the client
    // cannot take the partial answer for a finished one.
    return;
  }
  // Blocks stay open until this point, and next_index counts the ones opened. With next_index 3,
  // stops are written for 0, 1 and 2; with no blocks the loop writes none.
  for (std::uint64_t i = 0; i < state.next_index; ++i) {
    json::Object payload;
    payload.set("index", i);
    write_event(out, "content_block_stop", std::move(payload));
  }
  json::Object delta;
  delta.set("stop_reason", anthropic_stop_reason(state.finish_reason, !state.tool_indices.empty()));
  delta.set("stop_sequence", json::Value());
  json::Object usage;
  usage.set("input_tokens", state.usage.input_tokens);
  usage.set("output_tokens", state.usage.output_tokens);
  usage.set("cache_read_input_tokens", state.usage.cache_read_tokens);
  // Cache writes are reported only when there were some, whereas cache reads are sent even when
  // zero.
  if (state.usage.cache_write_tokens != 0) usage.set("cache_creation_input_tokens", state.usage.cache_write_tokens);
  json::Object payload;
  payload.set("delta", std::move(delta));
  payload.set("usage", std::move(usage));
  write_event(out, "message_delta", std::move(payload));
  write_event(out, "message_stop", json::Object());
}

}  // namespace corvane::gateway
