/*
 * Checks settings and address texts before a node is built from them, reporting problems as error
 * values. validate() gathers its findings into one message, while the address helpers stop at the
 * first bad text. The helpers wrap the parser's error with the caller's label so the user can tell
 * which setting was wrong.
 */
#include "ostrand-actor/src/system/config.h"

#include <fmt/format.h>

namespace ostrand {

Status SystemConfig::validate() const {
  std::vector<std::string> issues;
  // Both bounds are inclusive: 16 and 1000000 pass, 15 and 1000001 do not.
  if (mailbox_capacity < 16)
    issues.push_back(fmt::format("Mailbox capacity {} is too small (minimum: {})", mailbox_capacity, 16));
  else if (mailbox_capacity > 1000000)
    issues.push_back(fmt::format("Mailbox capacity {} is too large (maximum: {})", mailbox_capacity, 1000000));
  if (is_head_node && head_addr)
    issues.push_back("Cannot set both head_node mode and head_addr (conflicting options)");
  // A capacity of 8 together with a head conflict yields one error with two bullet lines.
  if (issues.empty()) return {};
  std::string text = "Configuration validation failed:";
  for (const auto& i : issues) text += "\n  - " + i;
  return fail(other_error(std::move(text)));
}

Result<SocketAddr> check_address(std::string_view label, std::string_view text) {
  auto a = SocketAddr::parse(text);
  if (!a) return fail(other_error(fmt::format("Invalid {}: {}", label, a.error())));
  return *a;
}

Result<std::optional<SocketAddr>> check_optional_address(std::string_view label,
                                                         std::optional<std::string_view> text) {
  // An absent text is a success holding an empty optional, distinct from a text that fails to
  // parse.
  if (!text) return std::optional<SocketAddr>();
  auto a = check_address(label, *text);
  if (!a) return fail(a.error());
  return std::optional<SocketAddr>(*a);
}

Result<std::vector<SocketAddr>> check_address_list(std::string_view label, const std::vector<std::string>& texts) {
  std::vector<SocketAddr> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Parses directly instead of through check_address so that the message can carry the
    // zero-based index.
    auto a = SocketAddr::parse(texts[i]);
    if (!a) return fail(other_error(fmt::format("Invalid {} at index {}: {}", label, i, a.error())));
    out.push_back(*a);
  }
  return out;
}

}  // namespace ostrand
