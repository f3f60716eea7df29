/*
 * Converts whole upstream bodies, successes and errors, for the client. A success is parsed, read
 * into the canonical payload and, unless the conversion is none, rendered again from that payload.
 * An error goes through up to two mappings chosen by the conversion, with the HTTP status
 * supplying an error type the body lacks. The functions keep no state between calls.
 */
#include "corvane-gateway/src/conversion/upstream_reply.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-gateway/src/conversion/gemini_native/error.h"
#include "corvane-gateway/src/understanding/json_access.h"
#include "corvane-gateway/src/understanding/response.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {

// Replaces each byte that does not start a valid sequence with U+FFFD and moves on by one byte. A
// body ending in E2 82 gets two replacements: E2 announces three bytes but two are left, and 82
// cannot start a sequence.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string_view status_error_type(std::uint16_t status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
    case 403:
      return "authentication_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      return "api_error";
  }
}

}  // namespace

Result<TranslatedReply> translate_upstream_response(UpstreamConversion conversion, std::string_view body,
                                                    LlmProtocol client_protocol, std::string_view model) {
  auto value = json::parse(body);
  // This comes before the conversion is looked at, so a body that is not JSON fails even when it
  // would be returned unchanged.
  if (!value) return fail(std::move(value.error()).context("parse upstream reply"));
  auto code = static_cast<std::uint8_t>(conversion);
  LlmProtocol reading = code >= 3 && code <= 5   ? LlmProtocol::gemini
                        : code >= 1 && code <= 2 ? LlmProtocol::chat_completions
                                                 : client_protocol;
  CORVANE_ASSIGN_OR_RETURN(LlmResponseEventPayload payload, understand_llm_response(reading, *value));
  std::string out;
  if (conversion != UpstreamConversion::none) {
    // Values beyond the enum's known range are folded into unknown before the renderer sees them.
    if (static_cast<std::uint8_t>(client_protocol) > static_cast<std::uint8_t>(LlmProtocol::gemini)) {
      client_protocol = LlmProtocol::unknown;
    }
    CORVANE_ASSIGN_OR_RETURN(out, render_llm_response(payload.response, client_protocol, model));
  } else {
    out = std::string(body);
  }
  // The payload is moved only now because rendering reads payload.response.
  return TranslatedReply{std::move(out), std::make_shared<const LlmResponseEventPayload>(std::move(payload))};
}

Result<std::string> map_upstream_error(std::string_view body, std::uint16_t status) {
  auto parsed = json::parse(body);
  json::Value value;
  if (parsed) {
    value = std::move(*parsed);
  } else {
    // Wrapping the plain text under "error" lets the lookup below treat it like a JSON error body.
    json::Object inner;
    inner.set("message", lossy_utf8(body));
    json::Object outer;
    outer.set("error", std::move(inner));
    value = json::Value(std::move(outer));
  }
  // e points into value, or at value itself when the fields sit at the top level, so value must
  // stay alive and unmoved until both fields are read.
  const json::Value* e = value.find("error");
  if (!e) e = &value;
  json::Object error;
  // The body's own type wins over the status. With status 429, {"error":{"message":"slow"}} gets
  // type rate_limit_error and keeps the message "slow".
  error.set("type", as_text(e->find("type")).value_or(std::string(status_error_type(status))));
  error.set("message", as_text(e->find("message")).value_or("upstream request failed"));
  json::Object out;
  out.set("type", "error");
  out.set("error", std::move(error));
  return json::to_string(json::Value(std::move(out)));
}

Result<std::string> translate_upstream_error(UpstreamConversion conversion, std::string_view body,
                                             std::uint16_t status) {
  switch (conversion) {
    case UpstreamConversion::messages_to_chat:
      return map_upstream_error(body, status);
    case UpstreamConversion::chat_to_gemini:
    case UpstreamConversion::responses_to_gemini:
      return translate_gemini_error(body);
    case UpstreamConversion::messages_to_gemini: {
      // The Gemini step is not given the status, so the status can only fill in a type during the
      // second step. An error in the first step is returned at once.
      CORVANE_ASSIGN_OR_RETURN(std::string neutral, translate_gemini_error(body));
      return map_upstream_error(neutral, status);
    }
    default:
      return std::string(body);
  }
}

}  // namespace corvane::gateway
