/*
 * Turns error values into text. An OstrandError adds a prefix and hands over to the actor or
 * runtime error it holds; a runtime error then looks up its kind in one table that supplies both
 * the display template and the field names of the debug form.
 */
#include "ostrand-actor/src/actor/error.h"

#include <fmt/format.h>

namespace ostrand {

std::string ActorCodeError::to_string() const {
  // The last branch takes whatever is not matched above, which is Unsupported. Business details
  // and the System recoverable flag do not appear in the text.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Business>) {
          return fmt::format("Business error [{}]: {}", e.code, e.message);
        } else if constexpr (std::is_same_v<T, System>) {
          return fmt::format("System error: {}", e.error);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return fmt::format("Timeout: operation '{}' timed out after {}ms", e.operation, e.duration_ms);
        } else {
          return fmt::format("Unsupported operation: {}", e.operation);
        }
      },
      v);
}

namespace {
struct KindInfo {
  const char* name;
  const char* format;  // positional {0} {1} {2}; {3} = number
  const char* fields[3];
};
// Indexed by the numeric value of ActorErrorKind, so rows must keep the enum's order:
// MessageTypeMismatch is 6 and finds the seventh row. A row inserted in only one of the two places
// would shift the texts of the kinds after it.
constexpr KindInfo kKinds[] = {
    {"ActorNotFound", "Actor not found: {0}", {"name"}},
    {"ActorAlreadyExists", "Actor already exists: {0}", {"name"}},
    {"ActorNotLocal", "Actor is not local: {0}", {"name"}},
    {"ActorStopped", "Actor stopped: {0}", {"name"}},
    {"ActorMailboxFull", "Actor mailbox full: {0}", {"name"}},
    {"InvalidActorPath", "Invalid actor path: {0}", {"path"}},
    {"MessageTypeMismatch", "Message type mismatch: expected {0}, got {1}", {"expected", "actual"}},
    {"ActorSpawnFailed", "Failed to spawn actor: {0}", {"reason"}},
    {"ConnectionFailed", "Connection failed to {0}: {1}", {"addr", "reason"}},
    {"ConnectionClosed", "Connection closed: {0}", {"reason"}},
    {"RequestTimeout", "Request timeout after {3}ms", {}},
    {"InvalidResponse", "Invalid response: {0}", {"reason"}},
    {"TlsError", "TLS error: {0}", {"reason"}},
    {"ProtocolError", "Protocol error: {0}", {"reason"}},
    {"ClusterNotInitialized", "Cluster not initialized", {}},
    {"NodeNotFound", "Node not found: {0}", {"node_id"}},
    {"NamedActorNotFound", "Named actor not found: {0}", {"path"}},
    {"NoHealthyInstances", "No healthy instances for: {0}", {"path"}},
    {"JoinFailed", "Failed to join cluster: {0}", {"reason"}},
    {"GossipError", "Gossip error: {0}", {"reason"}},
    {"InvalidConfigValue", "Invalid configuration: {0} = {1} ({2})", {"field", "value", "reason"}},
    {"MissingRequiredConfig", "Missing required configuration: {0}", {"field"}},
    {"ConflictingConfig", "Conflicting configuration: {0}", {"reason"}},
    {"InvalidAddress", "Invalid address '{0}': {1}", {"addr", "reason"}},
    {"Io", "I/O error: {0}", {}},
    {"Serialization", "Serialization error: {0}", {}},
    {"Other", "{0}", {}},
};

std::string quoted(const std::string& s) { return fmt::format("{:?}", s); }
}  // namespace

std::string ActorError::to_string() const {
  const KindInfo& k = kKinds[static_cast<int>(kind)];
  // The same four arguments are passed for every kind, and fmt ignores those the template does not
  // name. The template is picked at run time, so a bad placeholder shows up only when that kind is
  // printed.
  return fmt::format(fmt::runtime(k.format), a, b, c, number);
}

std::string ActorError::debug_string() const {
  const KindInfo& k = kKinds[static_cast<int>(kind)];
  switch (kind) {
    case ActorErrorKind::ClusterNotInitialized: return k.name;
    case ActorErrorKind::Io:
    case ActorErrorKind::Serialization:
    case ActorErrorKind::Other: return fmt::format("{}({})", k.name, quoted(a));
    case ActorErrorKind::RequestTimeout: return fmt::format("{} {{ timeout_ms: {} }}", k.name, number);
    default: break;
  }
  std::string out = fmt::format("{} {{ ", k.name);
  const std::string* values[3] = {&a, &b, &c};
  // A null name ends the loop. ConnectionFailed with a = n1 and b = down gives ConnectionFailed {
  // addr: "n1", reason: "down" } and never reaches c.
  for (int i = 0; i < 3 && k.fields[i]; ++i) {
    if (i) out += ", ";
    out += fmt::format("{}: {}", k.fields[i], quoted(*values[i]));
  }
  return out + " }";
}

std::string OstrandError::to_string() const {
  if (auto* a = actor()) return "Actor error: " + a->to_string();
  // With actor() null the variant holds an ActorError, so runtime() can be dereferenced.
  return "Runtime error: " + runtime()->to_string();
}

// Leaves number at 0; request_timeout copies the result to set it.
OstrandError runtime_error(ActorErrorKind kind, std::string a, std::string b, std::string c) {
  ActorError e;
  e.kind = kind;
  e.a = std::move(a);
  e.b = std::move(b);
  e.c = std::move(c);
  return OstrandError(std::move(e));
}

}  // namespace ostrand
