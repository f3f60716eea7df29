// Structured logging to stderr, filtered per target.
//
// Every event names a target ("tessaly.serve", "tessaly.object_store_gate")
// and is written as one line:
//   <RFC 3339 UTC time> <LEVEL> <target>: <message> key=value ...
// e.g. "2024-05-01T09:30:12.345678Z INFO tessaly.serve: request done status=200".
// A field value is written bare unless it is empty or holds white space, '"',
// '=' or control characters; then it is double-quoted with C-style escapes.
//
// Which events pass is decided by filter directives: a default level plus
// per-target levels. A target directive "a.b=debug" covers the target "a.b"
// and every target below it ("a.b.c"); the longest matching directive wins.
// Until init_logging runs, every target logs at info.
//
// Thread safety: every function here may be called from any thread at any
// time; lines from concurrent events never interleave.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "corvane-base/src/error.h"

namespace corvane::log {

// Ordered from most to least severe; a filter at level L passes L and every
// more severe level.
enum class LogLevel : std::uint8_t { error, warn, info, debug };

// "error", "warn", "info" or "debug".
std::string_view level_name(LogLevel level);
// Parses one of the names above (ASCII case-insensitive); fails with
// ErrorKind::invalid_request otherwise.
Result<LogLevel> parse_level(std::string_view text);

// Resets the filter so every target logs at `level` and drops all target
// directives.
void init_logging(LogLevel level);

// Layers directives over the current filter. `directives` is a comma-separated
// list of "target=level" (sets that target's level, replacing an earlier
// directive for the same target) and a bare "level" (sets the default);
// levels are the names above or "off". White space around items is ignored.
// On a malformed item nothing changes and the error names the item.
Status apply_directives(std::string_view directives);

// Whether an event of `level` for `target` would be written now.
bool enabled(std::string_view target, LogLevel level);

// One key=value pair of an event. The key is borrowed and must outlive the
// call it is passed to (string literals, as intended); the value is copied.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

// Writes one event with an already formatted message, if the filter passes it.
void write(LogLevel level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

namespace log_detail {
template <class... Args>
void emit(LogLevel level, std::string_view target, std::initializer_list<Field> fields,
          fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(target, level)) return;  // skip formatting when filtered out
  write(level, target, fmt::vformat(format, fmt::make_format_args(args...)), fields);
}
}  // namespace log_detail

// log::info("tessaly.serve", "listening on {}", addr);
// log::info("tessaly.serve", {{"status", 200}, {"path", path}}, "request done");
// Arguments are formatted only when the event passes the filter.
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::error, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::error, target, fields, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::warn, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, std::initializer_list<Field> fields,
          fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::warn, target, fields, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::info, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, std::initializer_list<Field> fields,
          fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::info, target, fields, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::debug, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, std::initializer_list<Field> fields,
           fmt::format_string<Args...> format, Args&&... args) {
  log_detail::emit(LogLevel::debug, target, fields, format, std::forward<Args>(args)...);
}

}  // namespace corvane::log
