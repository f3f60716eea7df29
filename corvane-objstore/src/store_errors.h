// Error helpers shared by every object-store backend.
//
// Backends classify failures through corvane::Detail (not_found,
// already_exists, condition_not_met, is_a_directory, permission_denied,
// rate_limited, timed_out, io) and mark failures worth retrying as temporary
// by giving them ErrorKind::unavailable (or the rate_limited / timed_out
// details). All functions are pure and thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::objstore {

// An error of `detail` whose message is "<op> <path>: <message>".
Error storage_error(Detail detail, std::string_view op, std::string_view path, std::string_view message);
// The same, marked temporary (ErrorKind::unavailable).
Error temporary_storage_error(Detail detail, std::string_view op, std::string_view path,
                              std::string_view message);

// True when the storage layer marked the error temporary (throttling,
// timeouts, transient network or server failures): the retry layer retries
// exactly these.
bool is_temporary_error(const Error& error);

// The conflict rule of conditional writes: a write lost a race exactly when
// the error's detail is already_exists or condition_not_met.
bool is_write_conflict(const Error& error);

// Checks a store-relative object path: not empty, no leading '/', no empty,
// "." or ".." segment, no NUL byte. A trailing '/' is allowed only when
// `allow_directory` is true. Fails with Detail::invalid_data.
Status validate_object_path(std::string_view path, bool allow_directory);

// Checks a listing prefix: "" or a directory path ending in '/'.
Status validate_list_prefix(std::string_view prefix);

}  // namespace corvane::objstore
