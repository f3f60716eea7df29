/*
 * Binds the LLM model to the JSON codec: each function here instantiates a generic codec template
 * for one type, and the templates take keys, wire names and write rules from the specialisations
 * in llm_model_json.h. A change to a record's JSON form is therefore made in that header, not
 * here. Keeping the instantiations in this source file lets callers include llm_model.h without
 * pulling in the codec declarations.
 */
#include "corvane-tessaly/src/formats/llm/llm_model.h"

#include "corvane-tessaly/src/formats/llm/llm_model_json.h"

namespace corvane::tessaly {

std::string_view llm_role_name(LlmRole role) { return json::enum_name(role); }
std::string_view llm_tool_choice_mode_name(LlmToolChoiceMode mode) { return json::enum_name(mode); }
std::string_view llm_protocol_name(LlmProtocol protocol) { return json::enum_name(protocol); }

// The readers move their argument into the codec, so a caller that needs the value afterwards has
// to pass a copy.
Result<LlmRequest> read_llm_request(json::Value value) { return json::decode_value<LlmRequest>(std::move(value)); }
Result<LlmResponse> read_llm_response(json::Value value) { return json::decode_value<LlmResponse>(std::move(value)); }
Result<LlmMessage> read_llm_message(json::Value value) { return json::decode_value<LlmMessage>(std::move(value)); }
Result<LlmContentPart> read_llm_content_part(json::Value value) {
  return json::decode_value<LlmContentPart>(std::move(value));
}
Result<LlmRequestEventPayload> read_llm_request_event_payload(json::Value value) {
  return json::decode_value<LlmRequestEventPayload>(std::move(value));
}
Result<LlmResponseEventPayload> read_llm_response_event_payload(json::Value value) {
  return json::decode_value<LlmResponseEventPayload>(std::move(value));
}

json::Value llm_request_json(const LlmRequest& request) { return json::encode_value(request); }
json::Value llm_response_json(const LlmResponse& response) { return json::encode_value(response); }
json::Value llm_message_json(const LlmMessage& message) { return json::encode_value(message); }
json::Value llm_content_part_json(const LlmContentPart& part) { return json::encode_value(part); }
json::Value llm_request_event_payload_json(const LlmRequestEventPayload& payload) {
  return json::encode_value(payload);
}
json::Value llm_response_event_payload_json(const LlmResponseEventPayload& payload) {
  return json::encode_value(payload);
}

}  // namespace corvane::tessaly
