/*
 * Parses JSON text into a Value by recursive descent. push_value looks at the next byte that is
 * not white space and either reads a scalar or hands over to push_array or push_object, which call
 * it again for what they contain. A successful push_value leaves exactly one more value on
 * `values_` than before, so a container can find its own elements by remembering the stack size at
 * its opening bracket. An error returns straight up through the Status results and leaves both
 * stacks as they stand, so a parser object serves one document.
 */
#include "corvane-base/src/json/parse.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "corvane-base/src/json/scanner.h"

namespace corvane::json {

namespace {

// Byte order of keys, deciding on the first byte without a call when it differs.
inline bool parse_key_less(const std::string& a, const std::string& b) {
  // The casts matter because plain char may be signed: byte 0xC3 would then count as -61 and sort
  // before 'z' (122), while std::string's own comparison puts it after. Both paths have to give
  // the same order or sorting would be inconsistent. An empty string goes to the full comparison.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Values of open arrays and objects wait on two stacks shared by every
// level (`values_`, `keys_`); a container is built once, at its closing
// bracket, with exactly the elements it holds.
class TreeParser {
 public:
  TreeParser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  Result<Value> parse_document() {
    CORVANE_TRY(push_value(options_.depth_budget));
    if (s_.peek_non_ws() != -1) return std::unexpected(s_.peek_error("trailing characters"));
    // The stack started empty and push_value added one value, so back() is the whole document. It
    // is moved out, which leaves nothing useful for a second call.
    return std::move(values_.back());
  }

 private:
  // Parses one value and pushes it onto `values_`.
  Status push_value(std::size_t depth_left) {
    int c = s_.peek_non_ws();
    switch (c) {
      case -1:
        return std::unexpected(s_.peek_error("EOF while parsing a value", Detail::unexpected_eof));
      case '"': {
        auto body = s_.read_string_view();
        if (!body) return std::unexpected(std::move(body).error());
        values_.emplace_back(*body);
        return {};
      }
      case 't':
        CORVANE_TRY(s_.read_literal("true"));
        values_.emplace_back(true);
        return {};
      case 'f':
        CORVANE_TRY(s_.read_literal("false"));
        values_.emplace_back(false);
        return {};
      case 'n':
        CORVANE_TRY(s_.read_literal("null"));
        values_.emplace_back();
        return {};
      case '[':
        return push_array(depth_left);
      case '{':
        return push_object(depth_left);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string text;
          CORVANE_TRY(s_.read_number(text));
          // The digits are handed on as text rather than converted, so a long number is not
          // rounded at this step.
          values_.push_back(Value::number_text(std::move(text)));
          return {};
        }
        return std::unexpected(s_.peek_error("expected value"));
    }
  }

  // Moves values_[base..] into one array value that replaces them.
  void close_array(std::size_t base) {
    // For `[1,[2,3]]` the inner array has base 1 and closes while the stack holds 1, 2, 3. It
    // takes the last two, cuts the stack back to one and pushes itself, so the outer array with
    // base 0 finds two elements. The moves must come before resize, which destroys the slots.
    Array items(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(values_.end()));
    values_.resize(base);
    values_.emplace_back(std::move(items));
  }

  Status push_array(std::size_t depth_left) {
    s_.advance();
    // The outermost container gets the full budget and each nested one gets one less. With 128,
    // the 127th level sees 2 and passes, and the 128th sees 1 and fails. Checking before the
    // recursion bounds the depth of the call stack.
    if (depth_left <= 1) return std::unexpected(s_.error("recursion limit exceeded"));
    const std::size_t base = values_.size();
    int c = s_.peek_non_ws();
    if (c == ']') {
      s_.advance();
      values_.emplace_back(Array());
      return {};
    }
    for (;;) {
      // This can hold only on the first pass, for text that stops right after `[`, since the comma
      // branch rules out -1 before it continues.
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a list", Detail::unexpected_eof));
      CORVANE_TRY(push_value(depth_left - 1));
      c = s_.peek_non_ws();
      if (c == ',') {
        s_.advance();
        c = s_.peek_non_ws();
        if (c == ']') return std::unexpected(s_.peek_error("trailing comma"));
        if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a value", Detail::unexpected_eof));
        continue;
      }
      if (c == ']') {
        s_.advance();
        close_array(base);
        return {};
      }
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a list", Detail::unexpected_eof));
      return std::unexpected(s_.peek_error("expected `,` or `]`"));
    }
  }

  // Pairs keys_[key_base..] with values_[value_base..] into one object value
  // that replaces them.
  void close_object(std::size_t key_base, std::size_t value_base) {
    const std::size_t n = keys_.size() - key_base;
    std::vector<Object::Member> members;
    members.reserve(n);
    // 32 is also the length of `order`, whose entries are single bytes. Raising the limit means
    // enlarging the array, and going past 256 members would need a wider entry type.
    const bool ordered_here = n <= 32;
    if (ordered_here) {
      // Small objects: order the member positions by key (stably, so the
      // last of equal keys stays last) and move each member once, into
      // place, keeping only the last of equal keys.
      std::uint8_t order[32];
      for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = i;
        // An insertion sort of positions. The strict comparison stops at an equal key, which keeps
        // duplicates in text order: keys b, a, b give positions 1, 0, 2. The loop after it then
        // skips position 0, because position 2 has the same key, and keeps a and the second b.
        while (j > 0 && parse_key_less(keys_[key_base + i], keys_[key_base + order[j - 1]])) {
          order[j] = order[j - 1];
          --j;
        }
        order[j] = static_cast<std::uint8_t>(i);
      }
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        // Looks ahead rather than back, because the keys already placed have been moved from and
        // can no longer be compared.
        if (k + 1 < n && keys_[key_base + i] == keys_[key_base + order[k + 1]]) continue;
        members.emplace_back(std::move(keys_[key_base + i]), std::move(values_[value_base + i]));
      }
    } else {
      for (std::size_t i = key_base, v = value_base; i < keys_.size(); ++i, ++v)
        members.emplace_back(std::move(keys_[i]), std::move(values_[v]));
    }
    // Both stacks return to where this object began before its value is pushed, so the keys and
    // values of an enclosing object still pair up by position.
    keys_.resize(key_base);
    values_.resize(value_base);
    values_.emplace_back(ordered_here ? Object::from_sorted_members(std::move(members))
                                      : Object::from_members(std::move(members)));
  }

  Status push_object(std::size_t depth_left) {
    s_.advance();
    if (depth_left <= 1) return std::unexpected(s_.error("recursion limit exceeded"));
    const std::size_t key_base = keys_.size();
    const std::size_t value_base = values_.size();
    int c = s_.peek_non_ws();
    if (c == '}') {
      s_.advance();
      values_.emplace_back(Object());
      return {};
    }
    for (;;) {
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      if (c != '"') return std::unexpected(s_.peek_error("key must be a string"));
      auto key = s_.read_string_view();
      if (!key) return std::unexpected(std::move(key).error());
      keys_.emplace_back(*key);
      c = s_.peek_non_ws();
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      if (c != ':') return std::unexpected(s_.peek_error("expected `:`"));
      s_.advance();
      if (options_.reject_duplicate_keys) {
        // Scans just this object's earlier keys; keys of enclosing objects lie below key_base, and
        // those of nested objects were removed when they closed. The bound `i + 1` keeps the new
        // key from matching itself. The work grows with the square of the member count.
        for (std::size_t i = key_base; i + 1 < keys_.size(); ++i) {
          if (keys_[i] == keys_.back()) return std::unexpected(s_.error("duplicate key `" + keys_.back() + "`"));
        }
      }
      CORVANE_TRY(push_value(depth_left - 1));
      c = s_.peek_non_ws();
      if (c == ',') {
        s_.advance();
        c = s_.peek_non_ws();
        if (c == '}') return std::unexpected(s_.peek_error("trailing comma"));
        if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a value", Detail::unexpected_eof));
        continue;
      }
      if (c == '}') {
        s_.advance();
        close_object(key_base, value_base);
        return {};
      }
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      return std::unexpected(s_.peek_error("expected `,` or `}`"));
    }
  }

  Scanner s_;
  // Held by reference, so the options must outlive the parser.
  const ParseOptions& options_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  TreeParser parser(text, options);
  return parser.parse_document();
}

}  // namespace corvane::json
