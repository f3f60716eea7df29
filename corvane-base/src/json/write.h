// Value to JSON text.
//
// Strings escape '"', '\\', \b \t \n \f \r and every other byte below 0x20 as
// \u00xx (lower-case hex); everything else, non-ASCII included, is written as
// is. Numbers are written as their text ("-0" as "0").
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::json {

// Compact form: no white space between tokens.
std::string to_string(const Value& v);
// The exact byte length of to_string(v), without writing it.
std::size_t compact_size(const Value& v);
// Writes to_string(v) at `out`, which must have room for compact_size(v)
// bytes; returns the end of the written text. Lets callers place the text
// straight into a buffer of their own (several values side by side).
char* write_compact_to(char* out, const Value& v);
// Appends to_string(v) to `out`.
void append_compact(std::string& out, const Value& v);
// Pretty form: two-space indent, "key": value, LF line ends, empty containers
// as {} and [], no trailing newline.
std::string to_pretty_string(const Value& v);

// Appends the quoted, escaped form of `s` to `out`.
void append_quoted(std::string& out, std::string_view s);
// The byte length of the quoted, escaped form of `s`.
std::size_t quoted_size(std::string_view s);
// Writes the quoted, escaped form of `s` at `out`, which must have room for
// quoted_size(s) bytes; returns the end of the written text.
char* write_quoted_to(char* out, std::string_view s);

// Hands compact JSON text to `flush` in pieces through a window the caller
// owns, so that text far longer than the window (a whole document to be
// digested, say) is never held in memory at once. The pieces, joined, are
// the text the same calls on a Writer (or to_string of the values) would
// give; a piece is at most the window's size and, but for the last one,
// rarely much shorter. `window` must outlive the object and hold at least
// 64 bytes. Not thread safe.
class CompactTextChunks {
 public:
  using Flush = std::function<void(std::string_view)>;
  CompactTextChunks(std::span<char> window, Flush flush);

  // Appends `text` as it is.
  void raw(std::string_view text);
  void raw(char c);
  // Appends the quoted, escaped form of `s`.
  void quoted(std::string_view s);
  // Appends to_string(v).
  void value(const Value& v);
  // Hands the bytes still in the window to `flush` (nothing when empty).
  void flush();

 private:
  std::size_t room() const { return static_cast<std::size_t>(end_ - out_); }

  char* begin_;
  char* out_;
  char* end_;
  Flush flush_;
};

// Incremental writer for records that write their keys in declaration order
// without building a Value first. Calls must form one well-nested value.
// The writer owns its buffer; take() hands it over. A counting writer
// (Writer::counting()) writes nothing and only tells the length of the
// compact text the same calls would write (size()).
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}
  static Writer counting() {
    Writer w(false);
    w.counting_ = true;
    return w;
  }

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
  // Bytes written (or counted) so far.
  std::size_t size() const { return counting_ ? counted_ : out_.size(); }

 private:
  void before_value();
  void newline_indent();
  void put(std::string_view text);
  void put(char c);
  void put_quoted(std::string_view s);

  std::string out_;
  bool pretty_;
  bool counting_ = false;
  std::size_t counted_ = 0;
  // One entry per open container: true once it holds an element.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace corvane::json
