/*
 * Turns a failed command into one stderr line and an exit status. Both are taken from the same
 * kind, so the bracketed code and the number agree.
 */
#include "corvane-tessaly-cli/src/errors.h"

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli {

Error cli_boundary_error(ErrorKind kind, std::string_view message) {
  return Error(kind, fmt::format("{}: {}", error_kind_name(kind), message));
}

std::string_view error_code(const Error& error) { return error_kind_name(error.kind_or_internal()); }

std::uint8_t exit_status(const Error& error) {
  switch (error.kind_or_internal()) {
    case ErrorKind::invalid_request:
    case ErrorKind::unsupported: return 2;
    case ErrorKind::not_found: return 3;
    case ErrorKind::conflict: return 4;
    case ErrorKind::resource_exhausted: return 5;
    case ErrorKind::unavailable: return 6;
    case ErrorKind::internal: return 1;
  }
  // Reached only for a value outside the listed kinds, which then counts as internal.
  return 1;
}

std::string render_error(const Error& error, bool full_chain) {
  std::string message = full_chain ? error.to_string() : error.message();
  std::string prefix = fmt::format("{}: ", error_code(error));
  // A not_found error reading "not_found: no such row" prints as "error[not_found]: no such row".
  // In a full chain, a code that follows outer context stays.
  if (message.starts_with(prefix)) message.erase(0, prefix.size());
  return message;
}

std::string error_line(const Error& error, bool full_chain) {
  return fmt::format("error[{}]: {}\n", error_code(error), render_error(error, full_chain));
}

void write_error_line(Writer& stderr_writer, const Error& error, bool full_chain) {
  (void)stderr_writer.write(error_line(error, full_chain));
}

}  // namespace corvane::tessaly_cli
