// The small value types by which actors and nodes are named: ActorId,
// NodeId, ActorPath, StopReason and ActorAddress, with their text, compact
// binary and JSON (decimal) forms. All are plain values, safe to copy and to
// share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrand-actor/src/actor/codec.h"
#include "ostrand-actor/src/actor/error.h"

namespace ostrand {

using u128 = unsigned __int128;

// The value in decimal, 1 to 39 digits.
std::string u128_decimal(u128 v);
// Parses 1 to 39 decimal digits that fit 128 bits.
std::optional<u128> parse_u128_decimal(std::string_view s);

struct ActorId {
  u128 value = 0;
  // A random version-4 UUID read as a big-endian integer.
  static ActorId generate();
  // 32 lowercase hexadecimal digits.
  std::string to_string() const;
  std::string decimal() const { return u128_decimal(value); }
  void encode(Encoder& e) const { e.u128(value); }
  static Result<ActorId> decode(Decoder& d);
  auto operator<=>(const ActorId&) const = default;
};

struct NodeId {
  u128 value = 0;
  static NodeId generate() { return NodeId{ActorId::generate().value}; }
  // 32 lowercase hexadecimal digits; the zero id is "0".
  std::string to_string() const;
  std::string decimal() const { return u128_decimal(value); }
  void encode(Encoder& e) const { e.u128(value); }
  static Result<NodeId> decode(Decoder& d);
  auto operator<=>(const NodeId&) const = default;
};

struct U128Hash {
  std::size_t operator()(u128 v) const {
    std::uint64_t x = static_cast<std::uint64_t>(v) ^ static_cast<std::uint64_t>(v >> 64) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x * 0xBF58476D1CE4E5B9ull);
  }
  std::size_t operator()(ActorId id) const { return (*this)(id.value); }
  std::size_t operator()(NodeId id) const { return (*this)(id.value); }
};

enum class AddressError : std::uint8_t {
  InvalidScheme, InvalidFormat, PathTooShort, EmptySegment, InvalidCharacter, PathTooLong,
  SegmentTooLong, ReservedNamespace,
};
std::string address_error_text(AddressError e);

struct ActorPath {
  std::vector<std::string> segments;

  // Trims slashes, then checks total length (256 bytes), each segment (non-empty,
  // at most 64 bytes, Unicode alphanumerics, '-', '_'), then the count (>= 2).
  static std::expected<ActorPath, AddressError> parse(std::string_view text);
  // parse, then refuses the reserved namespace "system".
  static std::expected<ActorPath, AddressError> parse_user(std::string_view text);
  std::string to_string() const;
  void encode(Encoder& e) const;
  static Result<ActorPath> decode(Decoder& d);
  bool operator==(const ActorPath&) const = default;
};

struct StopReason {
  enum class Kind : std::uint8_t { Normal, Failed, Killed, SystemShutdown };
  Kind kind = Kind::Normal;
  std::string text;  // Failed only

  static StopReason normal() { return {Kind::Normal, {}}; }
  static StopReason failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  static StopReason killed() { return {Kind::Killed, {}}; }
  static StopReason shutdown() { return {Kind::SystemShutdown, {}}; }
  std::string to_string() const;
  void encode(Encoder& e) const;
  static Result<StopReason> decode(Decoder& d);
  bool operator==(const StopReason&) const = default;
};

// The target of a request on a node.
struct ActorAddress {
  struct Name { std::string name; };
  struct Id { ActorId id; };
  struct Named { ActorPath path; };
  std::variant<Name, Id, Named> v;
  // "/actors/{name}", "/actors/{32-hex id}" or "/named/{path}".
  std::string request_path() const;
};

}  // namespace ostrand
