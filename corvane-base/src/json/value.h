// The JSON value tree shared by the whole code base.
//
// - Numbers keep the exact text they were read from ("1.50" stays "1.50",
//   30-digit integers stay exact); numeric accessors convert on demand.
// - Object members are kept sorted by the bytes of their keys, with unique
//   keys; building an object from members in any order sorts them and keeps
//   the last value of a repeated key.
// - Values are plain: copying is deep, nothing is shared between copies.
// Thread safety: a Value may be read from several threads at once; mutation
// needs exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::json {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A JSON number held as its source text. `text` is always valid JSON number
// syntax when it came from the parser or from the Value constructors.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Builds an object from members in any order: sorted by key bytes, the last
  // of several equal keys wins.
  static Object from_members(std::vector<Member> members);
  // Takes members the caller has already sorted by key bytes with no key
  // repeated (as a parser that orders each object does), without checking.
  static Object from_sorted_members(std::vector<Member> members);

  // The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces the value under `key`; returns a reference to it,
  // valid until the object is next modified.
  Value& set(std::string key, Value value);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);
  // Removes `key` and returns its value, if present.
  std::optional<Value> take(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;  // sorted by key, unique
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(std::uint64_t v);
  Value(long long v) : Value(static_cast<std::int64_t>(v)) {}
  Value(unsigned long long v) : Value(static_cast<std::uint64_t>(v)) {}
  // A finite double is written in the shortest text that reads back the same
  // ("18.0", "0.25", "1.5e-7", "1e16"); NaN and infinities become null.
  Value(double v);
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A number from text that the caller guarantees to be JSON number syntax.
  static Value number_text(std::string text) { return Value(Number{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Typed views: nullptr (or nullopt) when the value is of another kind.
  std::optional<bool> if_bool() const;
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Unchecked views; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }

  // Numeric conversions of a number value: present only when the text is an
  // integer (no fraction, no exponent) that fits the type.
  std::optional<std::int64_t> get_i64() const;
  std::optional<std::uint64_t> get_u64() const;
  // Any number as the nearest double.
  std::optional<double> get_f64() const;

  // Member lookup on an object; nullptr for other kinds or a missing key.
  const Value* find(std::string_view key) const;

  // Equality: same kind; numbers compare by text (1 and 1.0 differ); objects
  // by sorted members; arrays element-wise.
  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Defined here because the member vector's size needs the complete Value.
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

inline const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

// Shortest round-trip text of a finite double in JSON form, as the Value(double)
// constructor writes it.
std::string format_double(double v);

// Integer parsing of number text; nullopt when the text is not an integer
// literal or does not fit.
std::optional<std::int64_t> parse_i64_text(std::string_view text);
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
// True when `text` is an optional '-' and decimal digits only.
bool is_integer_text(std::string_view text);

// Short description used in "invalid type" messages: `string "x"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`,
// `sequence`.
std::string describe_unexpected(const Value& v);

}  // namespace corvane::json
