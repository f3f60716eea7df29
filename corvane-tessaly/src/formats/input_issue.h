// The failure value of exchange-format validators and decoders.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

struct InputIssue {
  enum class Kind : std::uint8_t { invalid, unsupported };
  Kind kind = Kind::invalid;
  std::string message;
  std::optional<std::string> location;  // the failing element inside the input
  bool operator==(const InputIssue&) const = default;
};

using IssueStatus = std::expected<void, InputIssue>;

inline InputIssue invalid_input(std::string message, std::optional<std::string> location = std::nullopt) {
  return InputIssue{InputIssue::Kind::invalid, std::move(message), std::move(location)};
}

// The message, then " (location)" when a location is set.
inline std::string input_issue_text(const InputIssue& issue) {
  return issue.location ? issue.message + " (" + *issue.location + ")" : issue.message;
}

// The issue as an Error: kind invalid_request or unsupported, message as text.
inline Error input_issue_error(const InputIssue& issue) {
  return Error(issue.kind == InputIssue::Kind::unsupported ? ErrorKind::unsupported : ErrorKind::invalid_request,
               input_issue_text(issue));
}

// Receives the warnings of a decode: input the decoder skipped without
// failing (an unfinished last line of a file still being written). Called
// synchronously on the decoding thread.
using InputWarningSink = std::function<void(const InputIssue&)>;

// Hands `issue` to `sink`; without a sink, logs it at warn level under the
// target "tessaly.formats". Thread-safe when the sink is.
void report_input_warning(const InputWarningSink& sink, const InputIssue& issue);

// `bytes` without a leading UTF-8 byte-order mark; a view into `bytes`.
std::string_view strip_utf8_bom(std::string_view bytes);

}  // namespace corvane::tessaly
