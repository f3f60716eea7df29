// Small helpers for JSON produced by other programs: scalar values read as
// text, and the non-standard number words NaN, Infinity and -Infinity turned
// into null before parsing. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// Outside string literals, replaces every "-Infinity", "Infinity" and "NaN"
// with "null" (no check of the surrounding bytes). Returns nullopt when the
// text holds neither "NaN" nor "Infinity" anywhere, meaning: use `text` as is;
// otherwise the rewritten copy (string contents never change).
std::optional<std::string> sanitize_json_non_finite(std::string_view text);

// A JSON scalar as text: null gives "", a boolean "true"/"false", a number its
// JSON text, a string its contents. An array or object fails with
// "expected string, number, bool, or null; got {compact JSON}".
Result<std::string> json_scalar_text(const json::Value& value);

}  // namespace corvane::tessaly
