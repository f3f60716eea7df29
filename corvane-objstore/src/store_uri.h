// Parsing of object-store location texts ("scheme://bucket/prefix" or a plain
// local path) into their parts, and the URI normaliser that maps Dataset
// schemes onto the storage layer's scheme names.
//
// All functions are pure (except that relative paths read the working
// directory) and thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::objstore {

// The parts of "scheme://authority/path". `scheme` is lower-cased; `path` is
// the raw (still percent-encoded) text after the authority, without its
// leading '/'.
struct StoreUri {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string path;
};

// True when `text` contains "://" anywhere: the test that decides between
// local file access and an object store.
bool contains_uri_scheme(std::string_view text);

// Splits a text that contains "://". Fails (Detail::invalid_data) when the
// scheme is empty or holds characters other than letters, digits, '+', '-'
// and '.', or does not start with a letter, or when the port is not numeric.
Result<StoreUri> parse_store_uri(std::string_view text);

// Percent-decodes `text`; a malformed escape fails with Detail::invalid_data.
Result<std::string> percent_decode(std::string_view text);

// The storage layer's URI for a location text: "gs" becomes "gcs", "az"
// becomes "azblob", "shared-memory" becomes "memory", other schemes stay; a
// text without "://" becomes "fs://" + the absolute path (relative paths are
// joined to the working directory without canonicalisation). A parse failure
// carries the context "parse object-store URI".
Result<std::string> normalize_object_store_uri(std::string_view text);

}  // namespace corvane::objstore
