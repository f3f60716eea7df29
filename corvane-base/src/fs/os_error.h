// Operating-system failures as Error values for the storage layer.
// Pure functions; thread safe.
#pragma once

#include <string>
#include <system_error>

#include "corvane-base/src/error.h"

namespace corvane {

// The Detail for `errno_value`: not_found (ENOENT, ENOTDIR), already_exists,
// is_a_directory, permission_denied (EACCES, EPERM), else io. The one errno
// mapping of the code base.
Detail errno_detail(int errno_value);
// Whether `errno_value` is worth retrying (EINTR, EAGAIN).
bool errno_is_transient(int errno_value);

// The error for `errno_value`: its system text with the code, e.g. "No such
// file or directory (os error 2)", with errno_detail's Detail and, for a
// transient errno, the kind unavailable.
Error os_error(int errno_value);
// The same for a std::error_code from <filesystem>.
Error os_error(const std::error_code& code);
// os_error(errno_value) wrapped in `context`.
std::unexpected<Error> os_failure(int errno_value, std::string context);
std::unexpected<Error> os_failure(const std::error_code& code, std::string context);

}  // namespace corvane
