/*
 * Turns errno values and std::error_code into Error values. Both os_failure overloads add context
 * to what os_error builds, and os_error takes its Detail from errno_detail, so the mapping lives
 * in one switch.
 */
#include "corvane-base/src/fs/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane {

Detail errno_detail(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    // A path that runs through a non-directory cannot exist, so it counts as missing.
    case ENOTDIR: return Detail::not_found;
    case EEXIST: return Detail::already_exists;
    case EISDIR: return Detail::is_a_directory;
    case EACCES:
    case EPERM: return Detail::permission_denied;
    default: return Detail::io;
  }
}

bool errno_is_transient(int errno_value) { return errno_value == EINTR || errno_value == EAGAIN; }

Error os_error(int errno_value) {
  Error error(errno_detail(errno_value), fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
  if (errno_is_transient(errno_value)) error.with_kind(ErrorKind::unavailable);
  return error;
}

Error os_error(const std::error_code& code) {
  // Only these two categories hold errno numbers here; another category's value 2 need not mean
  // ENOENT, so its text is kept under Detail::io.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return os_error(code.value());
  }
  return Error(Detail::io, code.message());
}

std::unexpected<Error> os_failure(int errno_value, std::string context) {
  return std::unexpected<Error>(os_error(errno_value).context(std::move(context)));
}

std::unexpected<Error> os_failure(const std::error_code& code, std::string context) {
  return std::unexpected<Error>(os_error(code).context(std::move(context)));
}

}  // namespace corvane
