// Per-field codecs shared by records whose fields accept more than one JSON
// kind. Use them with json::field_as<Codec>(key, member, presence).
//
//   ScalarAsText: a string, number, boolean or null read as text (numbers and
//     booleans as their JSON text, null as ""); an array or object fails with
//     "expected string, number, bool, or null; got {compact JSON}". Written
//     as a JSON string.
//   TextOrNull: a string, or null read as ""; written as a JSON string.
//
// Stateless; thread-safe.
#pragma once

#include <string>

#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly/src/formats/common/json_sanitize.h"

namespace corvane::tessaly {

struct ScalarAsText {
  template <class R>
  static json::CodecStatus decode(R& r, std::string& out) {
    switch (r.peek()) {
      case json::Next::string: return r.read_string(out);
      case json::Next::number: return r.read_number_text(out);
      case json::Next::null:
        out.clear();
        return r.read_null();
      case json::Next::boolean: {
        bool b = false;
        if (auto st = r.read_bool(b); !st) return st;
        out = b ? "true" : "false";
        return {};
      }
      case json::Next::array:
      case json::Next::object: {
        json::Value v;
        if (auto st = r.read_any(v); !st) return st;
        auto text = json_scalar_text(v);
        if (!text) return std::unexpected(r.error(text.error().message()));
        out = std::move(*text);
        return {};
      }
      case json::Next::end: break;
    }
    return std::unexpected(r.invalid_type("a string"));
  }
  static void encode(json::Writer& w, const std::string& v) { w.string(v); }
};

struct TextOrNull {
  template <class R>
  static json::CodecStatus decode(R& r, std::string& out) {
    if (r.peek() == json::Next::null) {
      out.clear();
      return r.read_null();
    }
    return json::Codec<std::string>::decode(r, out);
  }
  static void encode(json::Writer& w, const std::string& v) { w.string(v); }
};

}  // namespace corvane::tessaly
