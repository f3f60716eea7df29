/*
 * Takes location texts apart and rewrites them for the storage layer. A text with "://" is
 * validated and split by parse_store_uri; normalize_object_store_uri takes only the errors and the
 * lower-cased scheme from that parse, then joins the mapped scheme to the untouched remainder. A
 * text without "://" is a local path and is made absolute first. Paths stay percent-encoded
 * through all of this; percent_decode is a separate step.
 */
#include "corvane-objstore/src/store_uri.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "corvane-base/src/text.h"

namespace corvane::objstore {
namespace store_uri_detail {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad byte switches the whole text to the fallback, so valid multi-byte characters are lost as
// well: "é" followed by the byte FF gives three U+FFFD, one each for C3, A9 and FF.
std::string replace_invalid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // Byte-wise fallback: keep ASCII, replace every other byte by U+FFFD.
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace store_uri_detail

using namespace store_uri_detail;

bool contains_uri_scheme(std::string_view text) { return text.find("://") != std::string_view::npos; }

Result<StoreUri> parse_store_uri(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(Error(Detail::invalid_data, "missing '://' after the scheme"));
  const std::string_view scheme = text.substr(0, sep);
  if (scheme.empty()) return fail(Error(Detail::invalid_data, "empty URI scheme"));
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return fail(Error(Detail::invalid_data, "URI scheme must start with a letter"));
  }
  for (char c : scheme) {
    if (!is_scheme_char(c)) return fail(Error(Detail::invalid_data, "invalid character in URI scheme"));
  }
  StoreUri out;
  out.scheme = ascii_lower(scheme);
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut before the query, so a '?' behind the '#' belongs to the fragment and does
  // not set has_query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.has_query = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
  // The last '@' ends the userinfo, so "a@b@host" leaves "host". Only the flag survives; the
  // userinfo text itself is dropped.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return fail(Error(Detail::invalid_data, "invalid port number"));
    }
    // "host:" with nothing after the colon passes and leaves the port unset.
    if (!port.empty()) out.port = std::string(port);
    authority = authority.substr(0, colon);
  }
  out.host = std::string(authority);
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%'. At i = 0, "%4" has size 2 and fails, while "%41" has
    // size 3 and decodes to 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) {
      return fail(Error(Detail::invalid_data, "truncated percent escape"));
    }
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail(Error(Detail::invalid_data, "invalid percent escape"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<std::string> normalize_object_store_uri(std::string_view text) {
  if (contains_uri_scheme(text)) {
    auto parsed = parse_store_uri(text);
    if (!parsed) return fail(std::move(parsed).error().context("parse object-store URI"));
    std::string scheme = parsed->scheme;
    if (scheme == "gs") scheme = "gcs";
    else if (scheme == "az") scheme = "azblob";
    else if (scheme == "shared-memory") scheme = "memory";
    return scheme + std::string(text.substr(text.find("://")));
  }
  if (!text.empty() && text.front() == '/') return "fs://" + replace_invalid_utf8(text);
  char buffer[4096];
  // A working directory too long for the buffer fails here as an io error; it is not truncated.
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    return fail(Error(Detail::io, fmt::format("read current directory: {}", std::strerror(errno))));
  }
  std::string path = buffer;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(text);
  return "fs://" + replace_invalid_utf8(path);
}

}  // namespace corvane::objstore
