/*
 * Builds storage errors with a uniform message, sorts them into temporary failures and write
 * conflicts, and checks paths before they reach a backend. The validators return errors as values,
 * and the listing check builds on the object path check.
 */
#include "corvane-objstore/src/store_errors.h"

#include <fmt/core.h>

namespace corvane::objstore {

Error storage_error(Detail detail, std::string_view op, std::string_view path, std::string_view message) {
  return Error(detail, fmt::format("{} {}: {}", op, path.empty() ? std::string_view("<root>") : path, message));
}

Error temporary_storage_error(Detail detail, std::string_view op, std::string_view path,
                              std::string_view message) {
  return storage_error(detail, op, path, message).with_kind(ErrorKind::unavailable);
}

bool is_temporary_error(const Error& error) {
  // These two details count whatever the error's kind, so setting the detail alone is enough to
  // make an error temporary.
  if (error.detail() == Detail::rate_limited || error.detail() == Detail::timed_out) return true;
  return error.kind() == ErrorKind::unavailable;
}

bool is_write_conflict(const Error& error) {
  return error.detail() == Detail::already_exists || error.detail() == Detail::condition_not_met;
}

Status validate_object_path(std::string_view path, bool allow_directory) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(Error(Detail::invalid_data, fmt::format("invalid object path '{}': {}", path, why)));
  };
  // Must come first, since front() and back() need a non-empty path.
  if (path.empty()) return bad("must not be empty");
  if (path.front() == '/') return bad("must not start with '/'");
  if (path.find('\0') != std::string_view::npos) return bad("must not contain NUL");
  std::string_view rest = path;
  if (rest.back() == '/') {
    if (!allow_directory) return bad("names a directory");
    // Only one slash is dropped, so "a//" leaves "a/" and fails on its empty last segment.
    rest.remove_suffix(1);
  }
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty()) return bad("empty segment");
    // Whole segments are compared, so "a..b" passes while "a/../b" does not.
    if (segment == "." || segment == "..") return bad("'.' and '..' segments are not allowed");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Status validate_list_prefix(std::string_view prefix) {
  // The empty prefix means the store root and is accepted here because validate_object_path()
  // would refuse it.
  if (prefix.empty()) return {};
  if (prefix.back() != '/') {
    return std::unexpected(
        Error(Detail::invalid_data, fmt::format("invalid listing prefix '{}': must end in '/'", prefix)));
  }
  return validate_object_path(prefix, true);
}

}  // namespace corvane::objstore
