// Lexical splitting of local paths into parent and final name, with the
// rules the storage layer relies on: trailing '/' and "." components are
// ignored, a path ending in ".." or naming the root has no final name, and
// a bare name has the empty parent (the current directory). Pure; thread
// safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

struct LocalPathParts {
  std::optional<std::string> name;                  // final file name, if any
  std::optional<std::filesystem::path> parent;      // absent for the root; "" for a bare name
};

LocalPathParts split_local_path(const std::filesystem::path& path);

// `path` without trailing '/' and "/." (keeping a lone "/"), so that a
// symbolic link at its end is seen as the link, not as its target.
std::filesystem::path strip_trailing_separators(const std::filesystem::path& path);

// The parent to open for a path: "." when the parent is empty.
std::filesystem::path parent_or_current(const std::filesystem::path& parent);

}  // namespace corvane
