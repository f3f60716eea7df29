// Helpers for the object-store tests: temporary directories and free
// loopback ports.
#pragma once

#include <string>

namespace corvane::objstore::testing {

// Creates a new empty directory under the system temp dir and returns its
// absolute path. The directory is left for the OS to clean.
std::string fresh_temp_dir(const std::string& tag);

}  // namespace corvane::objstore::testing
