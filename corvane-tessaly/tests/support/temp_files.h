// Temporary directories and files, and the working directory, for tests.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::tessaly {

// A fresh directory under the system temporary directory, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the object's lifetime.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::filesystem::path& dir);
  ~ScopedCurrentDir();

 private:
  std::filesystem::path previous_;
};

// Writes `text` to `path`, creating parent directories.
void write_text_file(const std::filesystem::path& path, const std::string& text);
// The content of `path`, or "<missing>".
std::string read_text_file(const std::filesystem::path& path);

}  // namespace corvane::tessaly
