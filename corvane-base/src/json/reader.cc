/*
 * Two readers offer the same pull interface for decoding: TextReader takes values straight from
 * JSON text, and ValueReader takes them from a Value tree it owns. A caller peeks at the kind of
 * the next value and calls the matching read function, or opens a container and calls next_key or
 * next_element until it returns false, reading or skipping one value after each true. TextReader
 * tracks open containers with `first_` and `depth_left_`, ValueReader with `frames_`. ValueReader
 * moves strings and containers out as it goes, so its tree can be walked once.
 */
#include "corvane-base/src/json/reader.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"

namespace corvane::json {

// ---- TextReader ----

Next TextReader::peek() {
  int c = s_.peek_non_ws();
  switch (c) {
    case -1: return Next::end;
    case 'n': return Next::null;
    case 't':
    case 'f': return Next::boolean;
    case '"': return Next::string;
    case '[': return Next::array;
    case '{': return Next::object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Next::number;
      // A byte that starts no value also reports `end`, so `end` alone does not prove that the
      // text is finished; invalid_type tells the two cases apart.
      return Next::end;
  }
}

namespace {

// The error for a byte that starts no value (or for the end of the input).
CodecError text_reader_bad_start(const Scanner& s, int c) {
  if (c == -1) return CodecError{s.peek_error("EOF while parsing a value").message(), true};
  return CodecError{s.peek_error("expected value").message(), true};
}

}  // namespace

CodecStatus TextReader::read_null() {
  if (auto st = s_.read_literal("null"); !st) return std::unexpected(from(st.error()));
  return {};
}

CodecStatus TextReader::read_bool(bool& out) {
  int c = s_.peek_non_ws();
  // Whatever does not start with 't' is tried as "false", so a wrong byte gets its error from
  // read_literal. `out` is set only on success.
  auto st = s_.read_literal(c == 't' ? "true" : "false");
  if (!st) return std::unexpected(from(st.error()));
  out = c == 't';
  return {};
}

CodecStatus TextReader::read_number_text(std::string& out) {
  s_.peek_non_ws();
  if (auto st = s_.read_number(out); !st) return std::unexpected(from(st.error()));
  return {};
}

CodecStatus TextReader::read_string(std::string& out) {
  s_.peek_non_ws();
  out.clear();  // replaces a default the field may hold
  if (auto st = s_.read_string(out); !st) return std::unexpected(from(st.error()));
  return {};
}

CodecStatus TextReader::read_any(Value& out) {
  // Parse exactly one value from the rest of the input with the budget left.
  int c = s_.peek_non_ws();
  if (c == -1) return std::unexpected(text_reader_bad_start(s_, c));
  // Taken after the white space was skipped, so the slice starts at the value's first byte.
  std::size_t start = s_.offset();
  // Find the value's extent by skipping it, then parse that slice.
  if (auto st = s_.skip_value(depth_left_); !st) return std::unexpected(from(st.error()));
  std::string_view slice = s_.text().substr(start, s_.offset() - start);
  ParseOptions options;
  // parse admits one level fewer than its budget, hence the added one: with 5 left the budget is
  // 6, and the slice may nest 5 levels.
  options.depth_budget = depth_left_ + 1;
  auto parsed = parse(slice, options);
  if (!parsed) return std::unexpected(error(parsed.error().message()));
  out = std::move(*parsed);
  return {};
}

CodecStatus TextReader::skip() {
  if (auto st = s_.skip_value(depth_left_); !st) return std::unexpected(from(st.error()));
  return {};
}

// Takes the next byte as the opening brace without checking it, so peek() must have returned
// `object`. The new entry in `first_` and the lowered `depth_left_` belong together, and next_key
// undoes both at the closing brace. On the depth error neither has changed.
CodecStatus TextReader::begin_object() {
  s_.peek_non_ws();
  s_.advance();
  if (depth_left_ <= 1) return std::unexpected(error("recursion limit exceeded"));
  --depth_left_;
  first_.push_back(true);
  return {};
}

std::expected<bool, CodecError> TextReader::next_key(std::string& key) {
  int c = s_.peek_non_ws();
  // Handled before the comma logic, so it closes an empty object as well as one whose last value
  // has been read. A brace that follows a comma is caught further down as a trailing comma.
  if (c == '}') {
    s_.advance();
    first_.pop_back();
    ++depth_left_;
    return false;
  }
  // A comma is required before every key but the first. For `{,` the flag is still true, so the
  // comma falls through to the "key must be a string" error.
  if (!first_.back()) {
    if (c == ',') {
      s_.advance();
      c = s_.peek_non_ws();
      if (c == '}') return std::unexpected(from(s_.peek_error("trailing comma")));
      if (c == -1) return std::unexpected(from(s_.peek_error("EOF while parsing a value")));
    } else if (c == -1) {
      return std::unexpected(from(s_.peek_error("EOF while parsing an object")));
    } else {
      return std::unexpected(from(s_.peek_error("expected `,` or `}`")));
    }
  } else if (c == -1) {
    return std::unexpected(from(s_.peek_error("EOF while parsing an object")));
  }
  first_.back() = false;
  if (c != '"') return std::unexpected(from(s_.peek_error("key must be a string")));
  key.clear();
  if (auto st = s_.read_string(key); !st) return std::unexpected(from(st.error()));
  c = s_.peek_non_ws();
  if (c == -1) return std::unexpected(from(s_.peek_error("EOF while parsing an object")));
  if (c != ':') return std::unexpected(from(s_.peek_error("expected `:`")));
  // The colon is consumed here, so the caller must read or skip exactly one value before asking
  // for the next key.
  s_.advance();
  return true;
}

CodecStatus TextReader::begin_array() {
  s_.peek_non_ws();
  s_.advance();
  if (depth_left_ <= 1) return std::unexpected(error("recursion limit exceeded"));
  --depth_left_;
  first_.push_back(true);
  return {};
}

// Works like next_key but does not look at the element itself. For `[,1]` the first call returns
// true, and the comma is then found by the caller, whose peek() gives `end`.
std::expected<bool, CodecError> TextReader::next_element() {
  int c = s_.peek_non_ws();
  if (c == ']') {
    s_.advance();
    first_.pop_back();
    ++depth_left_;
    return false;
  }
  if (!first_.back()) {
    if (c == ',') {
      s_.advance();
      c = s_.peek_non_ws();
      if (c == ']') return std::unexpected(from(s_.peek_error("trailing comma")));
      if (c == -1) return std::unexpected(from(s_.peek_error("EOF while parsing a value")));
    } else if (c == -1) {
      return std::unexpected(from(s_.peek_error("EOF while parsing a list")));
    } else {
      return std::unexpected(from(s_.peek_error("expected `,` or `]`")));
    }
  } else if (c == -1) {
    return std::unexpected(from(s_.peek_error("EOF while parsing a list")));
  }
  first_.back() = false;
  return true;
}

CodecError TextReader::error(std::string_view message) const { return from(s_.error(message)); }

// Arrays and objects are reported at their opening byte without being read. A scalar is read so
// that the message can describe its value, which consumes it; if the scalar is itself malformed,
// that error is returned instead.
CodecError TextReader::invalid_type(std::string_view expected) {
  int c = s_.peek_non_ws();
  std::string found;
  switch (peek()) {
    case Next::end:
      return text_reader_bad_start(s_, c);
    case Next::array:
      return CodecError{s_.peek_error(fmt::format("invalid type: sequence, expected {}", expected)).message(), true};
    case Next::object:
      return CodecError{s_.peek_error(fmt::format("invalid type: map, expected {}", expected)).message(), true};
    default: {
      Value v;
      if (auto st = read_any(v); !st) return st.error();
      return error(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected));
    }
  }
}

// Leaves a positioned error alone so that it does not gain a second location. Other errors get the
// scanner's position at the time of the call, so this should run before more input is read.
CodecError TextReader::fix(CodecError e) const {
  if (e.positioned) return e;
  return error(e.message);
}

CodecStatus TextReader::finish() {
  if (s_.peek_non_ws() != -1) return std::unexpected(from(s_.peek_error("trailing characters")));
  return {};
}

CodecError TextReader::too_long_array(std::size_t) { return from(s_.peek_error("trailing characters")); }

// ---- ValueReader ----

ValueReader::ValueReader(Value root, bool value_number_errors)
    : root_(std::move(root)), value_number_errors_(value_number_errors) {}

// Returns the value to read next without consuming it, or nullptr once the root is taken or the
// open container has run out. Inside an object this is the value that goes with the key next_key
// last returned.
Value* ValueReader::current() {
  if (frames_.empty()) return root_done_ ? nullptr : &root_;
  Frame& f = frames_.back();
  if (Array* a = f.container.if_array()) {
    return f.index < a->size() ? &(*a)[f.index] : nullptr;
  }
  Object& o = f.container.as_object();
  return f.index < o.size() ? &(o.begin() + static_cast<std::ptrdiff_t>(f.index))->second : nullptr;
}

// Moves past the current value, so it has to follow the last use of current(). With no container
// open it marks the root as done.
void ValueReader::consumed() {
  if (frames_.empty()) {
    root_done_ = true;
  } else {
    ++frames_.back().index;
  }
}

Next ValueReader::peek() {
  Value* v = current();
  if (!v) return Next::end;
  switch (v->kind()) {
    case Kind::null: return Next::null;
    case Kind::boolean: return Next::boolean;
    case Kind::number: return Next::number;
    case Kind::string: return Next::string;
    case Kind::array: return Next::array;
    case Kind::object: return Next::object;
  }
  return Next::end;
}

CodecStatus ValueReader::read_null() {
  consumed();
  return {};
}

CodecStatus ValueReader::read_bool(bool& out) {
  // Here, as in the number, string and begin functions, current() is dereferenced unchecked, so
  // the caller must have seen the matching kind from peek(). read_any checks for itself.
  out = current()->as_bool();
  consumed();
  return {};
}

CodecStatus ValueReader::read_number_text(std::string& out) {
  out = current()->as_number().text;
  consumed();
  return {};
}

CodecStatus ValueReader::read_string(std::string& out) {
  out = std::move(current()->as_string());
  consumed();
  return {};
}

CodecStatus ValueReader::read_any(Value& out) {
  Value* v = current();
  if (!v) return std::unexpected(error("EOF while parsing a value"));
  out = std::move(*v);
  consumed();
  return {};
}

CodecStatus ValueReader::skip() {
  consumed();
  return {};
}

// Moves the container into its own frame, which leaves a moved-from value in the parent's slot.
// The parent's index stays put until this frame is finished, so the parent cannot advance early.
CodecStatus ValueReader::begin_object() {
  Frame f;
  f.container = std::move(*current());
  frames_.push_back(std::move(f));
  return {};
}

std::expected<bool, CodecError> ValueReader::next_key(std::string& key) {
  Frame& f = frames_.back();
  Object& o = f.container.as_object();
  if (f.index >= o.size()) {
    // The frame must go first: consumed() then advances the parent, or marks the root as done. In
    // the other order it would advance the finished frame and the parent would offer the emptied
    // slot again. `f` and `o` dangle after the pop.
    frames_.pop_back();
    consumed();
    return false;
  }
  // Copies the key without advancing, so a second call before the value is read or skipped returns
  // the same key.
  key = (o.begin() + static_cast<std::ptrdiff_t>(f.index))->first;
  return true;
}

// A frame holds an array or an object alike, so opening is the same for both; current() tells them
// apart later.
CodecStatus ValueReader::begin_array() { return begin_object(); }

std::expected<bool, CodecError> ValueReader::next_element() {
  Frame& f = frames_.back();
  if (f.index >= f.container.as_array().size()) {
    frames_.pop_back();
    consumed();
    return false;
  }
  return true;
}

CodecError ValueReader::invalid_type(std::string_view expected) {
  Value* v = current();
  std::string found = v ? describe_unexpected(*v) : "nothing";
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

CodecError ValueReader::too_long_array(std::size_t) {
  // Reports the array's full length, not the number of elements read so far, and ignores the
  // argument. An open frame must hold an array here.
  std::size_t length = frames_.empty() ? 0 : frames_.back().container.as_array().size();
  return error(fmt::format("invalid length {}, expected fewer elements in array", length));
}

}  // namespace corvane::json
