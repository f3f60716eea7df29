#include "corvane-base/src/fs/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane {

Error os_error(int errno_value) {
  Detail detail = Detail::io;
  switch (errno_value) {
    case ENOENT: detail = Detail::not_found; break;
    case EEXIST: detail = Detail::already_exists; break;
    case EISDIR: detail = Detail::is_a_directory; break;
    case EACCES:
    case EPERM: detail = Detail::permission_denied; break;
    default: break;
  }
  return Error(detail, fmt::format("{} (os error {})", std::strerror(errno_value), errno_value));
}

Error os_error(const std::error_code& code) {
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
