// Operating-system failures as Error values for the storage layer.
// Pure functions; thread safe.
#pragma once

#include <string>
#include <system_error>

#include "corvane-base/src/error.h"

namespace corvane {

// The error for `errno_value`: its system text with the code, e.g. "No such
// file or directory (os error 2)", with a Detail matching the code
// (not_found, already_exists, is_a_directory, permission_denied, else io).
Error os_error(int errno_value);
// The same for a std::error_code from <filesystem>.
Error os_error(const std::error_code& code);
// os_error(errno_value) wrapped in `context`.
std::unexpected<Error> os_failure(int errno_value, std::string context);
std::unexpected<Error> os_failure(const std::error_code& code, std::string context);

}  // namespace corvane
