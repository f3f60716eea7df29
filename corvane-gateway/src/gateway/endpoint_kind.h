// The endpoint kinds of proxied calls and their names, with the path
// recognition the capture side relies on. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::gateway {

enum class EndpointKind : std::uint8_t {
  chat_completions,
  messages,
  responses,
  gemini,
  embeddings,
  count_tokens,
  realtime,
  detect,
  unknown,
};

// "chat_completions", "messages", ... "unknown".
std::string_view endpoint_kind_name(EndpointKind kind);

// The endpoint kind of a request path (query ignored): ".../chat/completions",
// ".../messages/count_tokens", ".../messages", ".../responses",
// ".../embeddings", ".../realtime", Gemini ":generateContent",
// ":streamGenerateContent" and ":countTokens"; anything else is unknown.
EndpointKind detect_endpoint_kind(std::string_view path);

}  // namespace corvane::gateway
