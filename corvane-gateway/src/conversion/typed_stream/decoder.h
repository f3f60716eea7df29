// Decoder of provider server-sent-event streams (chat completions, Anthropic
// messages, Responses, Gemini) into provider-neutral stream events, folded
// into an accumulated response and the stream metrics.
//
// A StreamDecoderState belongs to the one task that relays a response body;
// it is not thread-safe and needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-gateway/src/sink/token_usage.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::gateway {

struct StreamStart {
  std::optional<std::string> id;
  std::string model;
  bool operator==(const StreamStart&) const = default;
};
struct TextDelta {
  std::string text;
  std::uint64_t index = 0;
  bool operator==(const TextDelta&) const = default;
};
struct ReasoningDelta {
  std::string text;
  std::uint64_t index = 0;
  bool operator==(const ReasoningDelta&) const = default;
};
struct ToolCallStart {
  std::string id;
  std::string name;
  std::optional<std::string> thought_signature;
  std::uint64_t index = 0;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallArgumentsDelta {
  std::string id;
  std::string arguments;  // a piece of the argument JSON text
  std::uint64_t index = 0;
  bool operator==(const ToolCallArgumentsDelta&) const = default;
};
struct StreamUsage {
  TokenUsage usage;
  bool operator==(const StreamUsage&) const = default;
};
struct StreamFinish {
  std::optional<std::string> reason;
  std::uint64_t index = 0;
  bool operator==(const StreamFinish&) const = default;
};
// `index` is the choice (chat) or candidate (Gemini) index; 0 for messages and Responses.
using ProviderStreamEvent = std::variant<StreamStart, TextDelta, ReasoningDelta, ToolCallStart,
                                         ToolCallArgumentsDelta, StreamUsage, StreamFinish>;

struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<std::string> thought_signature;
};
struct StreamCandidate {
  std::string text;
  std::string reasoning;
  std::vector<StreamToolCall> tool_calls;  // in order of first appearance
  std::optional<std::string> finish_reason;
};

// Unframed bytes above this count fail the chunk.
inline constexpr std::size_t kMaxSseFrameBytes = 2097152;

struct StreamDecoderState {
  StreamDecoderState(tessaly::LlmProtocol protocol, std::string request_model);

  StreamMetrics metrics;
  std::optional<TokenUsage> usage;
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::map<std::uint64_t, StreamCandidate> candidates;
  tessaly::LlmProtocol response_protocol;
  std::string request_model;
  std::string pending;  // received bytes not yet cut into frames
  std::string raw;      // every byte received (the captured upstream body)
  std::chrono::steady_clock::time_point started_at;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> tool_call_ids;
  bool start_emitted = false;
  tessaly::LlmProtocol protocol;
  // The upstream's own end marker was seen ("[DONE]", message_stop, a final
  // Responses event, a Gemini finishReason): a body that ends without it was cut.
  bool terminated = false;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no separator start
};

// Decodes one upstream chunk (in arrival order): the events of every frame it
// completes, already folded into `state`. Errors: "provider SSE frame is not
// UTF-8", "parse provider SSE data", "provider SSE frame exceeds 2097152
// bytes"; on error the events of this call are neither returned nor folded.
Result<std::vector<ProviderStreamEvent>> parse_provider_sse_frame(StreamDecoderState& state, std::string_view chunk);

}  // namespace corvane::gateway
