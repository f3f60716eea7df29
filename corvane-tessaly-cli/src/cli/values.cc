/*
 * Turns argument text into typed values for the command-line parser. The value_ functions share
 * one signature, so an ArgSpec can point at them; they hand the text to a typed parser or
 * validator and wrap its result in the Value variant, or pass on the reason for failure. Both
 * integer forms rest on parse_unsigned, and gateway addresses on the socket-address parser.
 * Nothing is kept between calls.
 */
#include "corvane-tessaly-cli/src/cli/values.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/units.h"

namespace corvane::tessaly_cli::cli {
namespace values_detail {

// Unsigned decimal digits with an optional leading '+', in the messages the
// standard integer parser of the original tooling used.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view s) {
  // Empty input and a lone '+' fail with different reasons. One sign is stripped, so "++5" fails
  // on its second '+'.
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  // Digits are checked before any arithmetic, so a bad character wins over overflow: thirty nines
  // followed by 'x' report an invalid digit, not a number too large.
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  for (char c : s) {
    // The builtins return true when the result does not fit. 18446744073709551615 passes, while a
    // last digit of 6 overflows in the addition.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return v;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view s) {
  // Five characters keep v at 99999 or less, so it cannot wrap before the range check below.
  // "65536" fails there, "00080" gives 80 and "000080" is already too long.
  if (s.empty() || s.size() > 5) return std::unexpected(std::string("invalid socket address syntax"));
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid socket address syntax"));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::unexpected(std::string("invalid socket address syntax"));
  return static_cast<std::uint16_t>(v);
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The <= lets the empty segment after a trailing slash be looked at; start then becomes size + 1
  // and the loop ends. Whole segments are compared, so "a/../b" matches and "a/..b" does not.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace values_detail

std::string SocketAddress::to_string() const {
  return is_v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" without a port is not read past its end.
    // For "[::1]:80" close is 4 and the host is three characters.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(bad);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.is_v6 = true;
  } else {
    // Unbracketed text is always converted as IPv4: "::1:80" splits into "::1" and "80", and
    // inet_pton then refuses the host.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string host_z(host);
  unsigned char buf[16];
  if (inet_pton(out.is_v6 ? AF_INET6 : AF_INET, host_z.c_str(), buf) != 1) {
    return std::unexpected(bad);
  }
  char canonical[INET6_ADDRSTRLEN];
  // Storing the text inet_ntop writes makes "[0:0:0:0:0:0:0:1]:80" and "[::1]:80" compare equal.
  inet_ntop(out.is_v6 ? AF_INET6 : AF_INET, buf, canonical, sizeof canonical);
  out.ip = canonical;
  auto p = values_detail::parse_port(port);
  if (!p) return std::unexpected(p.error());
  out.port = *p;
  return out;
}

std::expected<SocketAddress, std::string> parse_gateway_address(std::string_view text) {
  if (text.size() == 4 && ascii_lower(text) == "auto") return SocketAddress{"127.0.0.1", 0, false};
  auto addr = parse_socket_address(text);
  if (!addr) return std::unexpected(fmt::format("invalid Gateway address '{}': {}", text, addr.error()));
  return addr;
}

std::expected<HomeLink, std::string> parse_home_link(std::string_view text) {
  std::string_view value = trim_unicode_whitespace(text);
  // The first '=' splits, so a path may contain more of them but a label cannot: "A=/x=y" gives
  // "A" and "/x=y".
  std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(fmt::format("home link must be TEXT=PATH, got '{}'", value));
  }
  std::string_view label = trim_unicode_whitespace(value.substr(0, eq));
  std::string_view path = trim_unicode_whitespace(value.substr(eq + 1));
  if (label.empty()) return std::unexpected(std::string("home link text must not be empty"));
  if (path.empty()) return std::unexpected(std::string("home link path must not be empty"));
  // Either form can name another host: one carries a scheme, and browsers read "//h/x" as host h.
  if (path.find("://") != std::string_view::npos || path.starts_with("//")) {
    return std::unexpected(fmt::format("home link path must be a same-origin relative path, got '{}'", path));
  }
  if (path.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(fmt::format("home link path must not include a query or fragment, got '{}'", path));
  }
  // The slash is added before the segment check and skipped again by substr(1), so "docs/.." and
  // "/docs/.." are judged alike.
  std::string normalized = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (values_detail::has_dot_segment(std::string_view(normalized).substr(1))) {
    return std::unexpected(fmt::format("home link path must not contain '.' or '..' segments, got '{}'", path));
  }
  return HomeLink{std::string(label), std::move(normalized)};
}

std::expected<std::string, std::string> validate_question(std::string_view text) {
  if (trim_unicode_whitespace(text).empty()) return std::unexpected(std::string("QUESTION must not be empty"));
  // The limit counts bytes of the untrimmed text, so outer whitespace counts too, and 8193
  // two-byte letters (16386 bytes) are too many.
  if (text.size() > kMaxQuestionBytes) {
    return std::unexpected(fmt::format("QUESTION must not exceed {} UTF-8 bytes", kMaxQuestionBytes));
  }
  return std::string(text);
}

ValueResult value_count(std::string_view text) {
  auto v = values_detail::parse_unsigned(text);
  if (!v) return std::unexpected(v.error());
  return Value(*v);
}

ValueResult value_u64(std::string_view text) { return value_count(text); }

ValueResult value_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = text.front() == '-';
  std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
  // parse_unsigned would accept another '+', so "-+5" has to be stopped here.
  if (digits.empty() || digits.front() == '+') return std::unexpected(std::string("invalid digit found in string"));
  auto magnitude = values_detail::parse_unsigned(digits);
  if (!magnitude) {
    // parse_unsigned does not know the sign, so its overflow reason is recognised by its wording
    // and reworded for negatives. Changing that message there breaks this test.
    if (magnitude.error().starts_with("number too large")) {
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
    }
    return std::unexpected(magnitude.error());
  }
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ull;
  if (!negative && *magnitude > kMaxPositive) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with '-' and refused
  // without it.
  if (negative && *magnitude > kMaxPositive + 1) {
    return std::unexpected(std::string("number too small to fit in target type"));
  }
  // Negating as unsigned avoids signed overflow: for the smallest value, 0 - 2^63 wraps to 2^63,
  // which the cast turns into -2^63.
  std::int64_t v = negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
  return Value(v);
}

ValueResult value_duration(std::string_view text) {
  auto v = parse_duration_seconds(text);
  if (!v) return std::unexpected(v.error().message());
  return Value(*v);
}

ValueResult value_byte_size(std::string_view text) {
  auto v = parse_byte_size(text);
  if (!v) return std::unexpected(v.error().message());
  return Value(*v);
}

ValueResult value_socket_address(std::string_view text) {
  auto v = parse_socket_address(text);
  if (!v) return std::unexpected(v.error());
  return Value(std::move(*v));
}

ValueResult value_gateway_address(std::string_view text) {
  auto v = parse_gateway_address(text);
  if (!v) return std::unexpected(v.error());
  return Value(std::move(*v));
}

ValueResult value_home_link(std::string_view text) {
  auto v = parse_home_link(text);
  if (!v) return std::unexpected(v.error());
  return Value(std::move(*v));
}

ValueResult value_question(std::string_view text) {
  auto v = validate_question(text);
  if (!v) return std::unexpected(v.error());
  return Value(std::move(*v));
}

}  // namespace corvane::tessaly_cli::cli
