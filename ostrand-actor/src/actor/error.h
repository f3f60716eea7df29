// The framework's error value: errors raised by actor code (ActorCodeError)
// and by the framework itself (ActorError), wrapped in OstrandError.
//
// Display texts are fixed word for word: the retry policy classifies failures
// by the lower-cased text, and peers see the text of a failed request.
// Errors are immutable plain values, safe to move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace ostrand {

struct ActorCodeError {
  struct Business { std::uint32_t code = 0; std::string message; std::optional<std::string> details; };
  struct System { std::string error; bool recoverable = false; };
  struct Timeout { std::string operation; std::uint64_t duration_ms = 0; };
  struct Unsupported { std::string operation; };
  std::variant<Business, System, Timeout, Unsupported> v;

  std::string to_string() const;
};

// Framework errors, in declaration order.
enum class ActorErrorKind : std::uint8_t {
  ActorNotFound, ActorAlreadyExists, ActorNotLocal, ActorStopped, ActorMailboxFull,
  InvalidActorPath, MessageTypeMismatch, ActorSpawnFailed, ConnectionFailed, ConnectionClosed,
  RequestTimeout, InvalidResponse, TlsError, ProtocolError, ClusterNotInitialized, NodeNotFound,
  NamedActorNotFound, NoHealthyInstances, JoinFailed, GossipError, InvalidConfigValue,
  MissingRequiredConfig, ConflictingConfig, InvalidAddress, Io, Serialization, Other,
};

// One framework error. `a`, `b`, `c` hold the variant's text fields in
// declaration order (for example ConnectionFailed: a = addr, b = reason;
// InvalidConfigValue: a = field, b = value, c = reason); `number` holds
// RequestTimeout's timeout_ms.
struct ActorError {
  ActorErrorKind kind = ActorErrorKind::Other;
  std::string a, b, c;
  std::uint64_t number = 0;

  std::string to_string() const;
  // "ActorNotFound { name: \"x\" }", "Other(\"x\")", "ClusterNotInitialized".
  std::string debug_string() const;
};

class OstrandError {
 public:
  OstrandError() = default;
  OstrandError(ActorCodeError e) : v_(std::move(e)) {}
  OstrandError(ActorError e) : v_(std::move(e)) {}

  bool is_actor() const { return v_.index() == 0; }
  bool is_runtime() const { return v_.index() == 1; }
  const ActorCodeError* actor() const { return std::get_if<ActorCodeError>(&v_); }
  const ActorError* runtime() const { return std::get_if<ActorError>(&v_); }
  // The runtime kind, or nullopt for an actor-code error.
  std::optional<ActorErrorKind> kind() const {
    if (auto* r = runtime()) return r->kind;
    return std::nullopt;
  }
  // "Actor error: ..." or "Runtime error: ...".
  std::string to_string() const;

 private:
  std::variant<ActorCodeError, ActorError> v_{ActorError{}};
};

template <class T>
using Result = std::expected<T, OstrandError>;
using Status = std::expected<void, OstrandError>;

// Builders of runtime errors.
OstrandError runtime_error(ActorErrorKind kind, std::string a = {}, std::string b = {},
                           std::string c = {});
inline OstrandError other_error(std::string text) {
  return runtime_error(ActorErrorKind::Other, std::move(text));
}
inline OstrandError request_timeout(std::uint64_t ms) {
  OstrandError e = runtime_error(ActorErrorKind::RequestTimeout);
  ActorError r = *e.runtime();
  r.number = ms;
  return OstrandError(std::move(r));
}
inline std::unexpected<OstrandError> fail(OstrandError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<OstrandError> fail(ActorErrorKind kind, std::string a = {}, std::string b = {}) {
  return std::unexpected(runtime_error(kind, std::move(a), std::move(b)));
}

}  // namespace ostrand
