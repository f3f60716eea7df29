// Value to JSON text.
//
// Strings escape '"', '\\', \b \t \n \f \r and every other byte below 0x20 as
// \u00xx (lower-case hex); everything else, non-ASCII included, is written as
// is. Numbers are written as their text ("-0" as "0").
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::json {

// Compact form: no white space between tokens.
std::string to_string(const Value& v);
// Pretty form: two-space indent, "key": value, LF line ends, empty containers
// as {} and [], no trailing newline.
std::string to_pretty_string(const Value& v);

// Appends the quoted, escaped form of `s` to `out`.
void append_quoted(std::string& out, std::string_view s);

// Incremental writer for records that write their keys in declaration order
// without building a Value first. Calls must form one well-nested value.
// The writer owns its buffer; take() hands it over.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes a key inside an object; the next call writes its value.
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number_text(std::string_view text);
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);
  void string(std::string_view s);
  void value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  bool pretty_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace corvane::json
