// Exchange-format fixtures for tests: fixture files, test directories and
// lenient JSON parsing.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly::formats_test {

// Builds on the CORVANE_SOURCE_DIR macro, so fixtures are found whatever the working directory:
// "a.json" becomes that directory plus "/corvane-tessaly/tests/formats/fixtures/a.json".
inline std::string fixture_path(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/" + name;
}

inline std::string read_fixture(const std::string& name) {
  // A file that cannot be opened raises no error here: the result is an empty string, the same as
  // for an empty fixture.
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory named after the running test (and the process), removed
// again when the test ends.
class TestDirectory {
 public:
  // Build it only while a test is running, since googletest's current_test_info() is null
  // otherwise. Two objects in one test share a path, and the second would empty the first.
  TestDirectory()
      : path_(std::filesystem::temp_directory_path() /
              (std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same pid may have left behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDirectory() { std::filesystem::remove_all(path_); }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline json::Value parse_json_or_null(std::string_view text) {
  // Drops the parse error, so a caller that must tell bad text from a default value has to call
  // json::parse itself.
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

}  // namespace corvane::tessaly::formats_test
