// TOML files read through the JSON record codec, and the small pieces our own
// TOML writers share. toml++ stays inside toml_text.cc.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// Parses TOML text into a JSON value: tables become objects, arrays arrays,
// strings, integers, booleans and floats their JSON kinds (non-finite floats
// the strings "nan", "inf", "-inf"); dates and times become a one-member
// object so that they fail as the wrong type wherever a record expects a
// string or number. A syntax error fails as "<message> at line L column C"
// (Detail::invalid_data); a repeated key or table reads "duplicate field `k`"
// like every other record reader. Thread-safe.
Result<json::Value> toml_text_to_json(std::string_view text);

// Decodes record T from TOML text with the record's declared rules.
template <class T>
Result<T> decode_toml_record(std::string_view text) {
  CORVANE_ASSIGN_OR_RETURN(json::Value value, toml_text_to_json(text));
  json::ValueReader reader(std::move(value), /*value_number_errors=*/false);
  T out{};
  if (auto st = json::Codec<T>::decode(reader, out); !st) return fail(json::codec_failure(std::move(st.error())));
  return out;
}

// Appends `s` as a TOML basic string: quotes, backslashes and control
// characters escaped.
void append_toml_string(std::string& out, std::string_view s);

}  // namespace corvane::tessaly
