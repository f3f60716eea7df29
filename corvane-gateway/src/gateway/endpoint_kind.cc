/*
 * Maps endpoint kinds to their names and classifies request paths by suffix, so a path may carry
 * any prefix before the part that is recognised.
 */
#include "corvane-gateway/src/gateway/endpoint_kind.h"

#include <array>

namespace corvane::gateway {

std::string_view endpoint_kind_name(EndpointKind kind) {
  // Indexed by the enumerator's value, so the order and number of names must follow EndpointKind.
  static constexpr std::array<std::string_view, 9> kNames = {
      "chat_completions", "messages", "responses", "gemini", "embeddings",
      "count_tokens",     "realtime", "detect",    "unknown"};
  return kNames[static_cast<std::size_t>(kind)];
}

EndpointKind detect_endpoint_kind(std::string_view path) {
  // Without a '?' find returns npos and substr keeps the whole path. "/v1/messages/?beta=true"
  // becomes "/v1/messages/" and, after the slash is removed, matches messages.
  path = path.substr(0, path.find('?'));
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(":countTokens") || path.ends_with("/messages/count_tokens")) return EndpointKind::count_tokens;
  if (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent")) return EndpointKind::gemini;
  if (path.ends_with("/chat/completions")) return EndpointKind::chat_completions;
  if (path.ends_with("/messages")) return EndpointKind::messages;
  if (path.ends_with("/responses")) return EndpointKind::responses;
  if (path.ends_with("/embeddings")) return EndpointKind::embeddings;
  if (path.ends_with("/realtime")) return EndpointKind::realtime;
  return EndpointKind::unknown;
}

}  // namespace corvane::gateway
