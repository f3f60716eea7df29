// A URL parser for the Dataset URIs: the subset of the WHATWG URL standard
// that location texts need (absolute URLs without a base; special schemes
// http, https, ws, wss, ftp and file; non-special schemes such as s3, gs,
// memory with opaque hosts kept as written). Percent-encoding already present
// in the text is kept; characters of the standard's encode sets are
// percent-encoded; "." and ".." path segments are resolved.
//
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

struct ParsedUrl {
  std::string scheme;    // lower-cased
  std::string username;  // percent-encoded; empty when none
  std::optional<std::string> password;  // present only when non-empty
  // The serialized host: lower-cased for special schemes, as written
  // (percent-encoded) for others. Absent when the URL has no host or an
  // empty one ("s3:///p", "file:///p", "file://localhost/p").
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // absent when empty or the scheme's default
  std::string path;                   // serialized path ("/a/b", "" or an opaque path)
  bool opaque_path = false;           // "scheme:text" without "//"
  std::optional<std::string> query;     // without '?'; present (maybe empty) when '?' was given
  std::optional<std::string> fragment;  // without '#'

  // Whether the scheme is one of the standard's special schemes.
  bool special() const;
};

// Parses `input` as an absolute URL. Failures (no scheme, bad port, bad host)
// carry a short description of the problem and Detail::invalid_data.
Result<ParsedUrl> parse_url(std::string_view input);

// Percent-decodes `text` byte-wise; a '%' not followed by two hex digits is
// kept as is (as the URL standard decodes).
std::string url_percent_decode(std::string_view text);

// The local path of a "file" URL: its path with every segment
// percent-decoded. Fails for a URL with a host or a non-file scheme, and for
// a path that decodes to a NUL byte.
Result<std::string> file_url_to_path(const ParsedUrl& url);

}  // namespace corvane::tessaly
