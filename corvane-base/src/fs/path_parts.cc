/*
 * Splits and trims paths purely as text, without touching the file system, so symbolic links and
 * ".." are not resolved.
 */
#include "corvane-base/src/fs/path_parts.h"

namespace corvane {

LocalPathParts split_local_path(const std::filesystem::path& path) {
  std::string s = path.native();
  while (true) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    // Repeats because each cut can expose another suffix: "a/b/./" becomes "a/b/.", then "a/b".
    if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  LocalPathParts parts;
  if (s.empty() || s == "/" || s == ".") {
    if (s == ".") parts.parent = std::filesystem::path();
    return parts;
  }
  const auto slash = s.rfind('/');
  const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (slash == std::string::npos) {
    parts.parent = std::filesystem::path();
  } else {
    // "a//b" gives "a/", trimmed to "a"; "/b" gives an empty string, which must become "/" or it
    // would read as the current directory.
    std::string parent = s.substr(0, slash);
    while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
    if (parent.empty()) parent = "/";
    parts.parent = std::filesystem::path(parent);
  }
  // "a/.." keeps the parent "a" but gets no name.
  if (name != ".." && name != ".") parts.name = name;
  return parts;
}

std::filesystem::path strip_trailing_separators(const std::filesystem::path& path) {
  std::string s = path.native();
  while (true) {
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    return std::filesystem::path(s);
  }
}

// Opening an empty path fails with ENOENT, hence the ".".
std::filesystem::path parent_or_current(const std::filesystem::path& parent) {
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace corvane
