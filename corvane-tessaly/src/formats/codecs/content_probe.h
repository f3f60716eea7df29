// The content test shared by the JSON trajectory formats' sniffs. Pure;
// thread-safe.
#pragma once

#include <functional>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// A leading UTF-8 byte-order mark is skipped. True when `bytes` are valid
// UTF-8 that start, after white space, with '{'
// or '[', and either the whole text parses as one JSON value satisfying
// `test`, or one of its first 32 non-blank lines ("\n"-terminated) does.
// Lines that do not parse are skipped. Never fails.
bool json_content_matches(std::string_view bytes, const std::function<bool(const json::Value&)>& test);

// The first element of a non-empty array, else `value` itself.
const json::Value& json_first_record(const json::Value& value);

}  // namespace corvane::tessaly
