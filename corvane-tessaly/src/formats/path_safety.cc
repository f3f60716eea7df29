/*
 * Splits a slash-separated path into views and accepts it only when every component is a plain
 * name in valid UTF-8. The public checks share one routine and differ in their messages and in
 * whether they return views or copies. Views stay usable only while the caller's path bytes live.
 */
#include "corvane-tessaly/src/formats/path_safety.h"

#include "corvane-base/src/text.h"

namespace corvane::tessaly {

std::vector<std::string_view> split_source_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (path.starts_with('/')) {
    out.push_back(path.substr(0, 1));
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  // False once a root was stored, so "/./a" gives "/" and "a", while "./a" keeps its leading ".".
  bool first = out.empty();
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    // Dropping the inner "." here means "a/./b//" yields just "a" and "b" and passes the later
    // check, whereas ".." is kept so that the check can refuse it.
    if (!name.empty() && !(name == "." && !first)) out.push_back(name);
    if (!name.empty()) first = false;
    pos = end;
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  return out;
}

bool is_normal_path_component(std::string_view c) { return !c.empty() && c != "/" && c != "." && c != ".."; }

namespace path_safety_impl {

Result<std::vector<std::string_view>> checked_components(std::string_view path, const char* unsafe_message,
                                                         const char* utf8_message) {
  std::vector<std::string_view> parts = split_source_path_components(path);
  // The first bad component decides the message, and its name is tested before its encoding. An
  // empty path has no components, so it succeeds with an empty list.
  for (auto c : parts) {
    if (!is_normal_path_component(c)) return fail(Error(ErrorKind::invalid_request, unsafe_message));
    if (!is_valid_utf8(c)) return fail(Error(ErrorKind::invalid_request, utf8_message));
  }
  return parts;
}

std::vector<std::string> owned(const std::vector<std::string_view>& parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

}  // namespace path_safety_impl

Result<std::vector<std::string>> trajectory_source_components(std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(auto parts, trajectory_source_components_borrowed(path));
  return path_safety_impl::owned(parts);
}

Result<std::vector<std::string_view>> trajectory_source_components_borrowed(std::string_view path) {
  return path_safety_impl::checked_components(path, "trajectory source path is not a safe relative path",
                                              "trajectory source path is not UTF-8");
}

Result<std::vector<std::string>> dataset_source_components(std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(auto parts, path_safety_impl::checked_components(path, "Dataset source path is not safely relative",
                                                                           "Dataset source path is not UTF-8"));
  return path_safety_impl::owned(parts);
}

}  // namespace corvane::tessaly
