// Value syntaxes of the command line: socket addresses, counts, home links and
// the Agent question, plus the parse functions the option declarations use.
// Every function is pure and thread-safe. A parse function returns the parsed
// value or the reason text that the command-line parser shows after the value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::tessaly_cli::cli {

// An IPv4 or IPv6 address with a port, as given on the command line.
struct SocketAddress {
  std::string ip;  // dotted-quad IPv4 text, or IPv6 text without brackets
  std::uint16_t port = 0;
  bool is_v6 = false;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// One `serve --home-link` value: the capsule text and a same-origin path that
// always starts with "/".
struct HomeLink {
  std::string text;
  std::string path;
  bool operator==(const HomeLink&) const = default;
};

// A parsed option value. Text-valued options (and enumerations, kept as their
// accepted string) hold std::string; counts and sizes std::uint64_t.
using Value = std::variant<std::string, std::uint64_t, std::int64_t, SocketAddress, HomeLink>;
using ValueResult = std::expected<Value, std::string>;
// A value parser; a plain function pointer so declaring options costs nothing.
using ValueParser = ValueResult (*)(std::string_view);

// "127.0.0.1:80" or "[::1]:80"; no host names. Fails with
// "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);
// `auto` (any ASCII case) gives 127.0.0.1 port 0; otherwise a socket address.
// Fails with "invalid Gateway address '{text}': {reason}".
std::expected<SocketAddress, std::string> parse_gateway_address(std::string_view text);
// TEXT=PATH of `serve --home-link`, trimmed, with the path checked to be a
// same-origin relative path without query, fragment, "." or ".." segments.
std::expected<HomeLink, std::string> parse_home_link(std::string_view text);
// The Agent question limit: not blank, at most 16384 UTF-8 bytes. Returns the
// text unchanged.
inline constexpr std::size_t kMaxQuestionBytes = 16384;
std::expected<std::string, std::string> validate_question(std::string_view text);

// Value parsers for option declarations.
ValueResult value_count(std::string_view text);      // unsigned decimal, optional '+'
ValueResult value_u64(std::string_view text);        // whole unsigned 64-bit range
ValueResult value_i64(std::string_view text);        // whole signed 64-bit range
ValueResult value_duration(std::string_view text);   // DURATION -> whole seconds
ValueResult value_byte_size(std::string_view text);  // bytes, at least 1
ValueResult value_socket_address(std::string_view text);
ValueResult value_gateway_address(std::string_view text);
ValueResult value_home_link(std::string_view text);
ValueResult value_question(std::string_view text);

}  // namespace corvane::tessaly_cli::cli
