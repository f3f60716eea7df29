/*
 * Implements scoped temporary and working directories, whose destructors undo the change without
 * throwing, and whole-file text helpers.
 */
#include "corvane-tessaly/tests/support/temp_files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace corvane::tessaly {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-store-XXXXXX").native();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer. On failure path_
  // stays empty, and the destructor then removes nothing.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The old directory is recorded before the change; nested objects must end in reverse order.
ScopedCurrentDir::ScopedCurrentDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvane::tessaly
