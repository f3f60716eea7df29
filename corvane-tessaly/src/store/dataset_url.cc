/*
 * Parses URL text into a ParsedUrl along the lines of the WHATWG URL rules, and turns file URLs
 * into local paths. parse_url cleans the input, reads the scheme, cuts off fragment and query, and
 * then takes one of four routes: file URL, URL with an authority, rooted path or opaque path. The
 * host and path helpers check, encode and normalize the pieces, and they share no state. Paths
 * stay percent-encoded in the result until file_url_to_path decodes them.
 */
#include "corvane-tessaly/src/store/dataset_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvane::tessaly {

namespace dataset_url_detail {

// Plain range checks do not depend on the locale and take negative char values, for which
// std::isalpha is undefined.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::unexpected<Error> url_failure(std::string message) {
  return std::unexpected<Error>(Error(Detail::invalid_data, std::move(message)));
}

// Being special changes four things in parse_url: a backslash separates like '/', the authority
// may lack its slashes, the host is checked as a domain, and an empty path becomes "/". A scheme
// such as "s3" gets none of this.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// '%' is left out, so existing escapes are not encoded twice: "a b" becomes "a%20b", and "a%20b"
// stays as it is.
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Pred>
std::string percent_encode(std::string_view text, Pred in_set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the set checks and the
    // two hex digits come out right.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Runs on decoded text, so a '%' seen here is a literal one and is refused. Opaque hosts are not
// decoded and may keep their escapes.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Parses the "[...]" form loosely: only hex digits, ':' and '.' inside.
Result<std::string> parse_ipv6_host(std::string_view host) {
  // The size check rejects "[" and "[]". The brackets remain part of the returned host.
  if (host.size() < 3 || host.back() != ']') return url_failure("invalid IPv6 host");
  std::string out = "[";
  for (char c : host.substr(1, host.size() - 2)) {
    if (!is_ascii_hex(c) && c != ':' && c != '.') return url_failure("invalid IPv6 host");
    out += lower_ascii(c);
  }
  out += ']';
  return out;
}

// Host of a special URL: percent-decoded, ASCII only, lower-cased; a host
// whose last label is numeric must be a dotted-decimal IPv4 address.
Result<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) return parse_ipv6_host(input);
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused just like a
  // plain '/'.
  const std::string decoded = url_percent_decode(input);
  std::string host;
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return url_failure("non-ASCII hosts are not supported");
    if (forbidden_domain_code_point(c)) return url_failure(fmt::format("invalid domain character in host '{}'", input));
    host += lower_ascii(ch);
  }
  std::string_view view = host;
  // One trailing dot is ignored for the numeric check only; the returned host keeps it.
  if (view.ends_with('.')) view.remove_suffix(1);
  const auto last_dot = view.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? view : view.substr(last_dot + 1);
  const bool numeric_tail = !last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit);
  if (numeric_tail) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const auto dot = view.find('.', start);
      parts.push_back(view.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 4) return url_failure(fmt::format("invalid IPv4 host '{}'", input));
    for (std::string_view p : parts) {
      // The tests for length and digits come first, so std::stoi sees one to three digits and
      // cannot throw.
      if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_ascii_digit) || std::stoi(std::string(p)) > 255) {
        return url_failure(fmt::format("invalid IPv4 host '{}'", input));
      }
    }
  }
  return host;
}

// Host of a non-special URL: kept as written, C0 controls and non-ASCII
// bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) return parse_ipv6_host(input);
  for (char ch : input) {
    if (forbidden_host_code_point(static_cast<unsigned char>(ch))) {
      return url_failure(fmt::format("invalid host character in '{}'", input));
    }
  }
  return percent_encode(input, in_c0_control_set);
}

bool single_dot_segment(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot_segment(std::string_view s) {
  // The accepted spellings run from ".." (2 characters) to "%2e%2e" (6), so longer segments skip
  // the lower-cased copy.
  if (s.size() < 2 || s.size() > 6) return false;
  const std::string lower = [&] {
    std::string out;
    for (char c : s) out += lower_ascii(c);
    return out;
  }();
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves the path text that follows the authority (or the scheme) into
// the serialized path: segments percent-encoded, dot segments applied.
std::string parse_path(std::string_view text, bool special) {
  auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (text.empty()) return std::string();  // no path at all ("s3://bucket")
  // Dropped because the output loop puts a '/' before every segment; otherwise a rooted path would
  // begin with an extra empty one.
  if (is_separator(text.front())) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const bool at_end = end >= text.size();
    const std::string segment = percent_encode(text.substr(start, end - start), in_path_set);
    if (double_dot_segment(segment)) {
      // A ".." with nothing left to pop is ignored, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so an empty segment keeps the trailing slash:
      // "/a/b/.." becomes "/a/".
      if (at_end) segments.emplace_back();
    } else if (single_dot_segment(segment)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (at_end) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace dataset_url_detail

bool ParsedUrl::special() const { return dataset_url_detail::special_scheme(scheme); }

// Makes a single pass: "%2541" becomes "%41" and is not decoded further. A '%' without two hex
// digits after it is copied as it is, so this cannot fail.
std::string url_percent_decode(std::string_view text) {
  using namespace dataset_url_detail;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<ParsedUrl> parse_url(std::string_view input) {
  using namespace dataset_url_detail;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // wherever they are.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  ParsedUrl url;
  std::size_t pos = 0;
  // A scheme starts with a letter, so a plain path such as "/data/x" fails here.
  if (text.empty() || !is_ascii_alpha(text[0])) return url_failure("relative URL without a base");
  while (pos < text.size() && (is_ascii_alpha(text[pos]) || is_ascii_digit(text[pos]) || text[pos] == '+' ||
                               text[pos] == '-' || text[pos] == '.')) {
    url.scheme += lower_ascii(text[pos]);
    ++pos;
  }
  if (pos >= text.size() || text[pos] != ':') return url_failure("relative URL without a base");
  ++pos;
  std::string_view rest = std::string_view(text).substr(pos);

  // Fragment and query end the URL wherever they start.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut first, so a '?' after the '#' belongs to the fragment and does not start
    // a query. Both parts are stored without encoding.
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool special = url.special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool has_authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);

  if (url.scheme == "file") {
    if (has_authority) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end])) ++end;
      const std::string_view host_text = rest.substr(0, end);
      rest.remove_prefix(end);
      if (!host_text.empty()) {
        CORVANE_ASSIGN_OR_RETURN(std::string host, parse_special_host(host_text));
        // "localhost" means the local machine and is stored as no host, which lets
        // file_url_to_path accept the URL.
        if (host != "localhost" && !host.empty()) url.host = std::move(host);
      }
    }
    url.path = parse_path(rest, true);
    if (url.path.empty()) url.path = "/";
    return url;
  }

  if (!has_authority && special) {
    // Special URLs take their authority even when slashes are missing.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (has_authority) {
    rest.remove_prefix(2);
  }

  if (has_authority || special) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto colon = credentials.find(':');
      url.username = percent_encode(credentials.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) {
        std::string password = percent_encode(credentials.substr(colon + 1), in_userinfo_set);
        // An empty password, as in "user:@host", is stored as none.
        if (!password.empty()) url.password = std::move(password);
      }
      if (authority.empty()) return url_failure("credentials without a host");
    }
    // The port follows the last ':' that is outside an IPv6 literal.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // In "[::1]:9000" the last ':' comes after the ']', so the port is 9000. In "[::1]" it lies
    // inside the brackets, and the whole text is the host.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
    if (host_text.empty()) {
      if (special) return url_failure("empty host");
      if (port_text && !port_text->empty()) return url_failure("port without a host");
    } else {
      CORVANE_ASSIGN_OR_RETURN(std::string host, special ? parse_special_host(host_text) : parse_opaque_host(host_text));
      if (!host.empty()) url.host = std::move(host);
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t value = 0;
      for (char c : *port_text) {
        if (!is_ascii_digit(c)) return url_failure(fmt::format("invalid port number '{}'", *port_text));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot overflow, however
        // long the text is.
        if (value > 65535) return url_failure(fmt::format("invalid port number '{}'", *port_text));
      }
      // A port equal to the scheme's default is left unset: 443 is dropped for https but kept for
      // http. A scheme without a default keeps any port.
      if (default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(value))) {
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    url.path = parse_path(rest, special);
    if (special && url.path.empty()) url.path = "/";
    return url;
  }

  if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, false);
    return url;
  }
  // Without a leading '/' there are no segments to resolve, so "x:a/../b" keeps its path "a/../b".
  url.opaque_path = true;
  url.path = percent_encode(rest, in_c0_control_set);
  return url;
}

Result<std::string> file_url_to_path(const ParsedUrl& url) {
  if (url.scheme != "file") return dataset_url_detail::url_failure("not a file URL");
  if (url.host) return dataset_url_detail::url_failure("file URL has a host");
  std::string path = url_percent_decode(url.path);
  // An escape such as "%00" decodes to NUL, where C file calls would end the path early and act on
  // a shorter name.
  if (path.find('\0') != std::string::npos) return dataset_url_detail::url_failure("file URL path holds a NUL byte");
  return path;
}

}  // namespace corvane::tessaly
