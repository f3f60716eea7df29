// Helpers shared by the exchange-format tests: fixture files and decoding
// into vectors.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly::formats_test {

inline std::string fixture_path(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/" + name;
}

// Binary mode keeps line endings as stored. A file that cannot be opened yields an empty string,
// not a failure.
inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null stands for both a parse error and the literal text null, so callers cannot tell the two
// apart.
inline json::Value parse_json_or_null(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

}  // namespace corvane::tessaly::formats_test
