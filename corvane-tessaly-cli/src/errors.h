// How a failed `tessaly` command is reported: the error line on stderr and the
// exit status chosen by the error's kind.
//
// An error "carries a kind" when it was made by cli_boundary_error() (or by a
// lower layer that set one); every other failure is internal. The boundary
// error's message starts with its code ("not_found: Dataset does not exist"),
// so the full chain shows where the kind came from; the printed line strips
// that prefix once when it leads the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly_cli {

class Writer;

// An error of `kind` whose message is "<code>: <message>".
Error cli_boundary_error(ErrorKind kind, std::string_view message);

// "invalid_request", "not_found", ...; "internal" when no kind was set.
std::string_view error_code(const Error& error);
// 2 invalid_request/unsupported, 3 not_found, 4 conflict, 5 resource_exhausted,
// 6 unavailable, 1 internal.
std::uint8_t exit_status(const Error& error);
// The outermost message, or the whole chain joined by ": " when `full_chain`;
// a leading "<code>: " of the error's own code is removed once.
std::string render_error(const Error& error, bool full_chain);
// The one line "error[<code>]: <message>\n" for `error`.
std::string error_line(const Error& error, bool full_chain);
// Writes error_line() with one write; a failure to write is ignored.
void write_error_line(Writer& stderr_writer, const Error& error, bool full_chain);

}  // namespace corvane::tessaly_cli
