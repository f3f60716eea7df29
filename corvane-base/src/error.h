// Errors as values.
//
// An Error is a chain of messages, outermost context first, ending in the root
// cause, plus an optional ErrorKind that decides exit codes and HTTP statuses,
// and an optional Detail that lower layers use to tell apart failures a caller
// may want to react to (end of input, an object that already exists, ...).
// Errors are plain values: copy, move and compare them freely. Nothing in this
// code base throws across a library boundary; functions that can fail return
// Result<T> (std::expected<T, Error>).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The kinds every failure of a command or request is classified by.
enum class ErrorKind : std::uint8_t {
  invalid_request,
  not_found,
  conflict,
  unsupported,
  resource_exhausted,
  unavailable,
  internal,
};

// Returns "invalid_request", "not_found", ... for `kind`.
std::string_view error_kind_name(ErrorKind kind);

// Finer classification set by the layer that created the error. It survives
// added context, so a caller several layers up can still test it.
enum class Detail : std::uint8_t {
  none,
  unexpected_eof,     // input ended inside a value or record
  invalid_data,       // malformed input
  already_exists,     // create-only write found an existing object
  condition_not_met,  // If-Match precondition failed
  not_found,          // object or file absent
  is_a_directory,
  permission_denied,
  rate_limited,
  timed_out,
  io,                 // any other operating-system failure
};

class Error {
 public:
  // An error with one message and no kind.
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message);
  Error(Detail detail, std::string message);

  // Wraps this error in an outer context message: "context: <this>".
  Error&& context(std::string message) &&;
  Error& context(std::string message) &;
  // Sets the kind (replacing any earlier one) and returns *this.
  Error&& with_kind(ErrorKind kind) &&;
  Error& with_kind(ErrorKind kind) &;
  Error&& with_detail(Detail detail) &&;

  // The kind, if any layer set one.
  std::optional<ErrorKind> kind() const { return kind_; }
  // The kind, or internal when none was set.
  ErrorKind kind_or_internal() const { return kind_.value_or(ErrorKind::internal); }
  Detail detail() const { return detail_; }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // The innermost (root cause) message.
  const std::string& root_message() const { return chain_.back(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined with ": ", outermost first.
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // never empty
  std::optional<ErrorKind> kind_;
  Detail detail_ = Detail::none;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("bad {}", x);` is spelled
// `return fail(fmt::format(...))` by callers that format.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace corvane

// Propagates a failed Result/Status out of the enclosing function, which must
// itself return a Result or Status. Evaluates to nothing.
#define CORVANE_TRY(expr)                                        \
  do {                                                           \
    auto&& corvane_try_result_ = (expr);                         \
    if (!corvane_try_result_) {                                  \
      return std::unexpected(std::move(corvane_try_result_).error()); \
    }                                                            \
  } while (0)

// Declares `lhs` from the value of a successful Result, or returns its error.
#define CORVANE_ASSIGN_OR_RETURN(lhs, expr)                                \
  CORVANE_ASSIGN_OR_RETURN_IMPL_(CORVANE_CONCAT_(corvane_r_, __LINE__), lhs, expr)
#define CORVANE_CONCAT_INNER_(a, b) a##b
#define CORVANE_CONCAT_(a, b) CORVANE_CONCAT_INNER_(a, b)
#define CORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  lhs = std::move(*tmp)
