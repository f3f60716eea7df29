// Relay of one streamed LLM response: every upstream chunk is decoded, then
// either passed through byte for byte (the upstream speaks the client's
// protocol) or re-rendered as the client's server-sent events (chat
// completions, Anthropic messages, Responses), and the client's stream is
// closed correctly when the upstream body ends.
//
// A TypedStream belongs to the one task that relays the response body; it is
// not thread-safe and needs no lock. Different responses have independent
// streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-gateway/src/conversion/semantic/response_render.h"
#include "corvane-gateway/src/conversion/typed_stream/decoder.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

struct SseTranslatorState {
  std::optional<std::uint64_t> text_block;      // open text block (messages) / message item (Responses)
  std::optional<std::uint64_t> thinking_block;  // open thinking block (messages)
  std::string model;
  std::string id;
  std::string text;  // all text deltas (Responses)
  std::optional<std::string> finish_reason;
  std::unordered_map<std::string, std::uint64_t> tool_indices;
  std::unordered_map<std::string, std::string> tool_names;
  std::unordered_map<std::string, std::string> tool_arguments;
  std::int64_t created = 0;
  std::uint64_t sequence_number = 0;
  TokenUsage usage;
  std::uint64_t next_index = 0;
  bool started = false;
  bool finished = false;
  tessaly::LlmProtocol target = tessaly::LlmProtocol::unknown;
  // The reasoning output item of a Responses client and its summary text.
  std::optional<std::uint64_t> reasoning_block;
  std::string reasoning_text;
};

struct TypedStream {
  StreamDecoderState decoder;
  SseTranslatorState translator;
  bool passthrough = false;
};

// The stream of one response, or nothing for an unknown client protocol.
// `upstream_conversion` is the call's code (0 = pass-through); `model` the
// model named in the client's request.
std::optional<TypedStream> new_typed_stream(std::uint8_t upstream_conversion, tessaly::LlmProtocol client_protocol,
                                            std::string_view model);

// Bytes for the client from one upstream chunk (called for every chunk, in
// order). Pass-through returns the chunk unchanged whatever the decoder
// says; translation returns the decoder's error unchanged.
Result<std::string> process_stream_chunk(TypedStream& stream, std::string_view chunk);

// The closing bytes, once, when the upstream body ends. A body that ended
// without the upstream's own end marker closes the client's stream as
// incomplete: chat clients get no "[DONE]", messages clients an error event
// instead of message_stop, Responses clients "response.incomplete".
Result<std::string> finish_typed_stream(TypedStream& stream);

// Renders `events` for the translator's target, appending framed SSE.
Result<std::string> translate_sse_stream(SseTranslatorState& state, const std::vector<ProviderStreamEvent>& events);

// "event: {name}\ndata: {json}\n\n", or "data: {json}\n\n" without a name.
Result<std::string> format_sse_event(std::optional<std::string_view> name, const json::Value& payload);
void append_sse_event(std::string& out, std::optional<std::string_view> name, const json::Value& payload);

// The chat tool index of `id`, registering an unseen id with the next number.
std::uint64_t tool_call_index(SseTranslatorState& state, const std::string& id);

// The accumulated response, for the capture.
tessaly::LlmResponseEventPayload stream_response_snapshot(const TypedStream& stream);
// Tool-call ids (candidates by index, calls in order) and the concatenated
// reasoning, which is moved out of the candidates.
std::pair<std::vector<std::string>, std::string> take_stream_reasoning(TypedStream& stream);
// The accumulated text, or else the reasoning, or nothing when both are blank.
std::optional<std::string> streamed_assistant_text(const TypedStream& stream);

// Per-target renderers (exposed for tests).
Status render_chat_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out);
Status render_messages_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out);
Status render_responses_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out);
// The index of the Anthropic block receiving content of `kind` ("text",
// "thinking", "tool_use" with `tool_id`), opening it (content_block_start) when needed.
std::uint64_t open_anthropic_block(SseTranslatorState& state, std::string_view kind, const std::string* tool_id,
                                   const std::string& name, std::string& out);
void close_messages_stream(SseTranslatorState& state, bool complete, std::string& out);
void finish_responses_stream(SseTranslatorState& state, bool complete, std::string& out);

}  // namespace corvane::gateway
