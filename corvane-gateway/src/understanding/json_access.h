// Lenient accessors over provider JSON: a member of the wrong kind counts as
// absent. Header-only, pure, thread-safe on distinct arguments. Returned
// pointers borrow from the argument and live as long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::gateway {

// Member `key` of `v` when `v` is an object holding it (null members count).
inline const json::Value* member(const json::Value* v, std::string_view key) {
  return v ? v->find(key) : nullptr;
}
inline const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// The member when present, else the value itself ("m or itself").
inline const json::Value& member_or_self(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? *m : v;
}

// `v` as text when it is a JSON string.
inline std::optional<std::string> as_text(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}
inline const std::string* text_ptr(const json::Value* v) { return v ? v->if_string() : nullptr; }
inline std::string text_or_empty(const json::Value* v) {
  const std::string* s = text_ptr(v);
  return s ? *s : std::string();
}
// `v` when it is an unsigned integer.
inline std::optional<std::uint64_t> as_index(const json::Value* v) {
  return v ? v->get_u64() : std::nullopt;
}
inline std::optional<bool> as_bool(const json::Value* v) { return v ? v->if_bool() : std::nullopt; }
inline const json::Array* as_array(const json::Value* v) { return v ? v->if_array() : nullptr; }
inline const json::Object* as_object(const json::Value* v) { return v ? v->if_object() : nullptr; }
// A copy of `v` when present.
inline std::optional<json::Value> copy_of(const json::Value* v) {
  if (v) return *v;
  return std::nullopt;
}
// Sets `key` on an object value (the value must be an object).
inline void put(json::Value& object, std::string key, json::Value value) {
  object.as_object().set(std::move(key), std::move(value));
}
inline json::Value object() { return json::Value(json::Object()); }
inline json::Value array() { return json::Value(json::Array()); }

}  // namespace corvane::gateway
