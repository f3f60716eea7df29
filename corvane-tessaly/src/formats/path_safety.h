// Source paths: the path of a trajectory file or Dataset Source relative to
// the root it was found under, "/"-separated. A safe path has only normal
// names as components (no root, ".", "..") and every name is valid UTF-8.
//
// Components are read as a file-system path parser splits them: repeated
// separators count as one, a trailing separator adds nothing, an inner "."
// is dropped, while a leading "/" (the root, given as "/"), a leading "." and
// every ".." are components of their own.
//
// Pure functions; thread-safe. Errors carry only the fixed messages, never
// the path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// The components of `path` by the rule above, as views into `path`.
std::vector<std::string_view> split_source_path_components(std::string_view path);

// True when the component is a normal name (not "/", ".", "..", empty).
bool is_normal_path_component(std::string_view component);

// Owned names, or "trajectory source path is not a safe relative path" /
// "trajectory source path is not UTF-8" at the first bad component.
Result<std::vector<std::string>> trajectory_source_components(std::string_view path);
// The same check; the names refer into `path`.
Result<std::vector<std::string_view>> trajectory_source_components_borrowed(std::string_view path);
// Owned names, or "Dataset source path is not safely relative" / "Dataset
// source path is not UTF-8".
Result<std::vector<std::string>> dataset_source_components(std::string_view path);

}  // namespace corvane::tessaly
