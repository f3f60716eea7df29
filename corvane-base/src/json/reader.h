// Pull readers that the record codec decodes from: one over JSON text (with
// line/column positions and a nesting budget) and one over an already parsed
// Value (no positions, no budget). Both expose the same member functions so
// that every record decoder is one template instantiated twice and gives the
// same results and messages from either input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/scanner.h"
#include "corvane-base/src/json/value.h"

namespace corvane::json {

// A decode failure. `positioned` tells whether the message already ends in
// " at line L column C"; the text reader adds the position of the enclosing
// value's end to failures that have none yet.
struct CodecError {
  std::string message;
  bool positioned = false;
};
using CodecStatus = std::expected<void, CodecError>;

// What the next value is, without consuming it.
enum class Next : std::uint8_t { null, boolean, number, string, array, object, end };

class TextReader {
 public:
  // Reads from `text`, which must outlive the reader. `depth_budget` admits
  // depth_budget - 1 open arrays/objects.
  explicit TextReader(std::string_view text, std::size_t depth_budget = 128) : s_(text), depth_left_(depth_budget) {}

  static constexpr bool kFromText = true;
  bool value_number_errors() const { return false; }

  Next peek();
  CodecStatus read_null();
  CodecStatus read_bool(bool& out);
  CodecStatus read_number_text(std::string& out);
  CodecStatus read_string(std::string& out);
  CodecStatus read_any(Value& out);
  CodecStatus skip();

  // Objects: begin, then next_key() until it yields false (the closing brace
  // is consumed then); each true is followed by reading the member's value.
  CodecStatus begin_object();
  std::expected<bool, CodecError> next_key(std::string& key);
  // Arrays: begin, then next_element() until false.
  CodecStatus begin_array();
  std::expected<bool, CodecError> next_element();

  // A failure at the current position.
  CodecError error(std::string_view message) const;
  // Describes the next value for an "invalid type" message, consuming it
  // when it is a scalar.
  CodecError invalid_type(std::string_view expected);
  // Adds the current position to `e` if it has none.
  CodecError fix(CodecError e) const;
  // After the top-level value: only white space may remain.
  CodecStatus finish();
  // The failure for an array with more elements than the record has fields.
  CodecError too_long_array(std::size_t length);

 private:
  CodecError from(const Error& e) const { return CodecError{e.message(), true}; }

  Scanner s_;
  std::size_t depth_left_;
  // One flag per open container: whether an element has been read.
  std::vector<bool> first_;
};

class ValueReader {
 public:
  // Decodes from `root`, taking its strings and nested values over. With
  // `value_number_errors` an integer that does not fit its field reports
  // "invalid number"; without, the type/value messages of text decoding
  // (used where a value was buffered out of text, as for flattened records).
  explicit ValueReader(Value root, bool value_number_errors = true);

  static constexpr bool kFromText = false;
  bool value_number_errors() const { return value_number_errors_; }

  Next peek();
  CodecStatus read_null();
  CodecStatus read_bool(bool& out);
  CodecStatus read_number_text(std::string& out);
  CodecStatus read_string(std::string& out);
  CodecStatus read_any(Value& out);
  CodecStatus skip();
  CodecStatus begin_object();
  std::expected<bool, CodecError> next_key(std::string& key);
  CodecStatus begin_array();
  std::expected<bool, CodecError> next_element();
  CodecError error(std::string_view message) const { return CodecError{std::string(message), false}; }
  CodecError invalid_type(std::string_view expected);
  CodecError fix(CodecError e) const { return e; }
  CodecStatus finish() { return {}; }
  CodecError too_long_array(std::size_t length);

 private:
  struct Frame {
    Value container;
    std::size_t index = 0;
    bool started = false;
  };
  Value* current();
  void consumed();

  Value root_;
  bool value_number_errors_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
};

}  // namespace corvane::json
