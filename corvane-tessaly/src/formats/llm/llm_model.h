// The provider-neutral model of one LLM call: the request a client sent, the
// response that came back, and the two canonical-event payloads that pair
// each with the wire protocol it was captured in.
//
// Every record is a plain owned value (copy, compare, move freely). The JSON
// form is always produced through a json::Value, so printed members are
// sorted by key; keys a record does not know are dropped on read (the
// `extensions` member is an ordinary member, never a catch-all). All
// functions are pure and thread-safe on distinct arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

enum class LlmRole : std::uint8_t { system, developer, user, assistant, tool };
enum class LlmToolChoiceMode : std::uint8_t { auto_, none, required, tool };
enum class LlmProtocol : std::uint8_t { chat_completions, messages, responses, gemini, unknown };

// Where an image comes from; tagged by `type` ("url", "data", "file").
struct LlmImageUrl {
  std::string url;
  bool operator==(const LlmImageUrl&) const = default;
};
struct LlmImageData {
  std::string data;
  bool operator==(const LlmImageData&) const = default;
};
struct LlmImageFile {
  std::string uri;  // the "file" variant's location lives under `uri`
  bool operator==(const LlmImageFile&) const = default;
};
using LlmImageSource = std::variant<LlmImageUrl, LlmImageData, LlmImageFile>;

// The content parts of a message; tagged by `type`.
struct LlmTextPart {
  std::string text;
  std::optional<json::Value> cache_control;
  bool operator==(const LlmTextPart&) const = default;
};
struct LlmImagePart {
  LlmImageSource source;
  std::optional<std::string> media_type;
  std::optional<std::string> detail;
  bool operator==(const LlmImagePart&) const = default;
};
struct LlmReasoningPart {
  std::optional<std::string> text;
  std::optional<std::string> signature;
  bool operator==(const LlmReasoningPart&) const = default;
};
struct LlmToolCallPart {
  std::string id;
  std::string name;
  json::Value arguments;
  std::optional<std::string> signature;
  bool operator==(const LlmToolCallPart&) const = default;
};
struct LlmToolResultPart {
  std::string call_id;
  std::optional<std::string> name;
  json::Value content;
  std::optional<bool> is_error;
  std::optional<json::Value> cache_control;
  bool operator==(const LlmToolResultPart&) const = default;
};
// Provider content the converters do not model: `kind` names it.
struct LlmUnknownPart {
  std::string kind;
  json::Value value;
  bool operator==(const LlmUnknownPart&) const = default;
};
using LlmContentPart =
    std::variant<LlmTextPart, LlmImagePart, LlmReasoningPart, LlmToolCallPart, LlmToolResultPart, LlmUnknownPart>;

struct LlmMessage {
  LlmRole role = LlmRole::user;
  std::vector<LlmContentPart> parts;
  std::optional<std::string> name;
  json::Object extensions;
  bool operator==(const LlmMessage&) const = default;
};

struct LlmToolDefinition {
  std::string kind = "function";
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;
  std::optional<bool> strict;
  json::Object extensions;
  bool operator==(const LlmToolDefinition&) const = default;
};

struct LlmToolChoice {
  LlmToolChoiceMode mode = LlmToolChoiceMode::auto_;
  std::optional<std::string> name;
  std::optional<bool> parallel;
  json::Object extensions;
  bool operator==(const LlmToolChoice&) const = default;
};

struct LlmGenerationParams {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<std::uint64_t> max_output_tokens;
  std::vector<std::string> stop_sequences;
  std::optional<std::int64_t> seed;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::uint64_t> candidate_count;
  std::optional<json::Value> reasoning_effort;
  std::optional<std::int64_t> thinking_budget;
  json::Object extensions;
  bool operator==(const LlmGenerationParams&) const = default;
};

struct LlmResponseFormat {
  std::string kind;
  std::optional<std::string> name;
  std::optional<json::Value> schema;
  std::optional<bool> strict;
  json::Object extensions;
  bool operator==(const LlmResponseFormat&) const = default;
};

struct LlmRequest {
  std::optional<std::string> model;
  std::vector<LlmMessage> system;  // system instructions, apart from the conversation
  std::vector<LlmMessage> messages;
  std::vector<LlmToolDefinition> tools;
  std::optional<LlmToolChoice> tool_choice;
  LlmGenerationParams generation;
  std::optional<LlmResponseFormat> response_format;
  bool stream = false;
  std::optional<json::Value> metadata;
  json::Object extensions;
  bool operator==(const LlmRequest&) const = default;
};

struct LlmUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  bool operator==(const LlmUsage&) const = default;
};

struct LlmCandidate {
  std::uint64_t index = 0;
  LlmMessage message;
  std::optional<std::string> finish_reason;
  json::Object extensions;
  bool operator==(const LlmCandidate&) const = default;
};

struct LlmResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<LlmCandidate> candidates;
  std::optional<LlmUsage> usage;
  json::Object extensions;
  bool operator==(const LlmResponse&) const = default;
};

struct LlmRequestEventPayload {
  LlmProtocol input_format = LlmProtocol::unknown;
  LlmRequest request;
  bool operator==(const LlmRequestEventPayload&) const = default;
};

struct LlmResponseEventPayload {
  LlmProtocol output_format = LlmProtocol::unknown;
  LlmResponse response;
  bool operator==(const LlmResponseEventPayload&) const = default;
};

// The wire names: "system", "auto", "chat_completions", ...
std::string_view llm_role_name(LlmRole role);
std::string_view llm_tool_choice_mode_name(LlmToolChoiceMode mode);
std::string_view llm_protocol_name(LlmProtocol protocol);

// From a parsed JSON value (taken over): the record, or the first error with
// the JSON reader's message ("missing field `role`", "unknown variant ...",
// "invalid type: ..., expected struct LlmMessage"). Records also accept the
// positional array form.
Result<LlmRequest> read_llm_request(json::Value value);
Result<LlmResponse> read_llm_response(json::Value value);
Result<LlmMessage> read_llm_message(json::Value value);
Result<LlmContentPart> read_llm_content_part(json::Value value);
Result<LlmRequestEventPayload> read_llm_request_event_payload(json::Value value);
Result<LlmResponseEventPayload> read_llm_response_event_payload(json::Value value);

// To a JSON value (members sorted, absent optionals and empty collections
// left out as the model's write rules say). Cannot fail.
json::Value llm_request_json(const LlmRequest& request);
json::Value llm_response_json(const LlmResponse& response);
json::Value llm_message_json(const LlmMessage& message);
json::Value llm_content_part_json(const LlmContentPart& part);
json::Value llm_request_event_payload_json(const LlmRequestEventPayload& payload);
json::Value llm_response_event_payload_json(const LlmResponseEventPayload& payload);

}  // namespace corvane::tessaly
