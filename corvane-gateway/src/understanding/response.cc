/*
 * Turns a provider's complete response body, or the pieces kept from a streamed one, into a single
 * LlmResponse payload. For a body, the protocol picks which member names are read and how the
 * output is cut into candidates: chat and Gemini bodies give one candidate per array element,
 * while messages and Responses bodies fold everything into one. Usage goes through
 * llm_usage_from_json whichever protocol is read. A body that is not an object is the one error
 * raised here; missing members leave their fields empty.
 */
#include "corvane-gateway/src/understanding/response.h"

#include "corvane-gateway/src/conversion/semantic/tools.h"
#include "corvane-gateway/src/understanding/json_access.h"
#include "corvane-gateway/src/understanding/readers.h"
#include "corvane-gateway/src/understanding/usage_readers.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {
// Compares the underlying integers, so a value cast from outside the enum becomes unknown. This
// relies on gemini being the highest enumerator.
LlmProtocol known_protocol(LlmProtocol p) {
  return static_cast<std::uint8_t>(p) > static_cast<std::uint8_t>(LlmProtocol::gemini) ? LlmProtocol::unknown : p;
}

// With no parts, no candidate is added and the finish reason is dropped along with it.
void add_single_candidate(LlmResponse& r, std::vector<LlmContentPart> parts, std::optional<std::string> finish) {
  if (parts.empty()) return;
  LlmCandidate c;
  c.index = 0;
  c.message = LlmMessage{LlmRole::assistant, std::move(parts), std::nullopt, {}};
  c.finish_reason = std::move(finish);
  r.candidates.push_back(std::move(c));
}
}  // namespace

Result<LlmResponseEventPayload> understand_llm_response(LlmProtocol protocol, const json::Value& body) {
  if (!body.is_object()) return fail(ErrorKind::invalid_request, "LLM response must be a JSON object");
  // Must run before the switch, which has no default: an out-of-range value would match no case
  // and give an empty response. The payload also carries this normalized value.
  protocol = known_protocol(protocol);
  LlmResponse r;
  switch (protocol) {
    case LlmProtocol::chat_completions:
    // An unknown protocol is read with the chat completions names, yet the payload still says
    // unknown.
    case LlmProtocol::unknown:
      r.id = as_text(body.find("id"));
      r.model = as_text(body.find("model"));
      r.usage = llm_usage_from_json(body.find("usage"));
      if (const json::Array* choices = as_array(body.find("choices"))) {
        for (std::size_t i = 0; i < choices->size(); ++i) r.candidates.push_back(chat_choice_to_candidate(i, (*choices)[i]));
      }
      break;
    case LlmProtocol::messages: {
      r.id = as_text(body.find("id"));
      r.model = as_text(body.find("model"));
      r.usage = llm_usage_from_json(body.find("usage"));
      const json::Value* content = body.find("content");
      // Absent content is passed on as a default json::Value, so content_to_parts handles both
      // cases.
      add_single_candidate(r, content_to_parts(content ? *content : json::Value()), as_text(body.find("stop_reason")));
      break;
    }
    case LlmProtocol::responses: {
      r.id = as_text(body.find("id"));
      r.model = as_text(body.find("model"));
      r.usage = llm_usage_from_json(body.find("usage"));
      // Collects the parts of all output items in their order, so text, tool calls and reasoning
      // end up in one assistant message.
      std::vector<LlmContentPart> parts;
      if (const json::Array* output = as_array(body.find("output"))) {
        for (const json::Value& item : *output) {
          // An item whose type reads as empty is skipped; a type not handled below is kept whole
          // as an unknown part.
          std::string type = text_or_empty(item.find("type"));
          if (type == "message") {
            const json::Value* content = item.find("content");
            for (auto& p : content_to_parts(content ? *content : json::Value())) parts.push_back(std::move(p));
          } else if (type == "function_call" || type == "custom_tool_call") {
            parts.emplace_back(read_tool_call(item));
          } else if (type == "reasoning") {
            const json::Value* summary = item.find("summary");
            parts.emplace_back(LlmReasoningPart{summary ? value_to_text(*summary) : std::nullopt,
                                                as_text(item.find("encrypted_content"))});
          } else if (!type.empty()) {
            parts.emplace_back(LlmUnknownPart{type, item});
          }
        }
      }
      add_single_candidate(r, std::move(parts), as_text(body.find("status")));
      break;
    }
    case LlmProtocol::gemini: {
      r.id = as_text(body.find("responseId"));
      r.model = as_text(body.find("modelVersion"));
      r.usage = llm_usage_from_json(body.find("usageMetadata"));
      // Handed to each candidate with its index; the fixed word stands in when the body has no
      // response id.
      std::string prefix = r.id.value_or("gemini");
      if (const json::Array* candidates = as_array(body.find("candidates"))) {
        for (std::size_t i = 0; i < candidates->size(); ++i) {
          r.candidates.push_back(gemini_candidate_to_candidate(i, (*candidates)[i], prefix));
        }
      }
      break;
    }
  }
  return LlmResponseEventPayload{protocol, std::move(r)};
}

LlmResponseEventPayload summarize_streamed_response(LlmProtocol protocol, std::string_view model,
                                                    std::string_view visible_text, const TokenUsage& counts) {
  LlmResponse r;
  r.model = std::string(model);
  // Positional initialization, so the order must match the field order of LlmUsage. The total is
  // taken as given, not raised to input + output.
  r.usage = LlmUsage{counts.input_tokens,      counts.output_tokens,      counts.total_tokens,
                     counts.cache_read_tokens, counts.cache_write_tokens, counts.reasoning_tokens};
  r.extensions.set("capture.streaming", true);
  // Without visible text the response has no candidates, only model, usage and the streaming mark.
  if (!visible_text.empty()) {
    LlmCandidate c;
    c.message = LlmMessage{LlmRole::assistant, {LlmTextPart{std::string(visible_text), std::nullopt}}, std::nullopt, {}};
    c.extensions.set("capture.completeness", "visible_text");
    r.candidates.push_back(std::move(c));
  }
  return LlmResponseEventPayload{known_protocol(protocol), std::move(r)};
}

}  // namespace corvane::gateway
