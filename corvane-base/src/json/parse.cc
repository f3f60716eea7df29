#include "corvane-base/src/json/parse.h"

#include "corvane-base/src/json/scanner.h"

namespace corvane::json {

namespace {

class TreeParser {
 public:
  TreeParser(std::string_view text, const ParseOptions& options) : s_(text), options_(options) {}

  Result<Value> parse_document() {
    Value v;
    CORVANE_TRY(parse_value(v, options_.depth_budget));
    if (s_.peek_non_ws() != -1) return std::unexpected(s_.peek_error("trailing characters"));
    return v;
  }

  Status parse_value(Value& out, std::size_t depth_left) {
    int c = s_.peek_non_ws();
    switch (c) {
      case -1:
        return std::unexpected(s_.peek_error("EOF while parsing a value", Detail::unexpected_eof));
      case '"': {
        std::string str;
        CORVANE_TRY(s_.read_string(str));
        out = Value(std::move(str));
        return {};
      }
      case 't':
        CORVANE_TRY(s_.read_literal("true"));
        out = Value(true);
        return {};
      case 'f':
        CORVANE_TRY(s_.read_literal("false"));
        out = Value(false);
        return {};
      case 'n':
        CORVANE_TRY(s_.read_literal("null"));
        out = Value();
        return {};
      case '[':
        return parse_array(out, depth_left);
      case '{':
        return parse_object(out, depth_left);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string text;
          CORVANE_TRY(s_.read_number(text));
          out = Value::number_text(std::move(text));
          return {};
        }
        return std::unexpected(s_.peek_error("expected value"));
    }
  }

 private:
  Status parse_array(Value& out, std::size_t depth_left) {
    s_.advance();
    if (depth_left <= 1) return std::unexpected(s_.error("recursion limit exceeded"));
    Array items;
    int c = s_.peek_non_ws();
    if (c == ']') {
      s_.advance();
      out = Value(std::move(items));
      return {};
    }
    for (;;) {
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a list", Detail::unexpected_eof));
      items.emplace_back();
      CORVANE_TRY(parse_value(items.back(), depth_left - 1));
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
        out = Value(std::move(items));
        return {};
      }
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing a list", Detail::unexpected_eof));
      return std::unexpected(s_.peek_error("expected `,` or `]`"));
    }
  }

  Status parse_object(Value& out, std::size_t depth_left) {
    s_.advance();
    if (depth_left <= 1) return std::unexpected(s_.error("recursion limit exceeded"));
    std::vector<Object::Member> members;
    int c = s_.peek_non_ws();
    if (c == '}') {
      s_.advance();
      out = Value(Object());
      return {};
    }
    for (;;) {
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      if (c != '"') return std::unexpected(s_.peek_error("key must be a string"));
      std::string key;
      CORVANE_TRY(s_.read_string(key));
      c = s_.peek_non_ws();
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      if (c != ':') return std::unexpected(s_.peek_error("expected `:`"));
      s_.advance();
      if (options_.reject_duplicate_keys) {
        for (const auto& m : members) {
          if (m.first == key) return std::unexpected(s_.error("duplicate key `" + key + "`"));
        }
      }
      members.emplace_back(std::move(key), Value());
      CORVANE_TRY(parse_value(members.back().second, depth_left - 1));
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
        out = Value(Object::from_members(std::move(members)));
        return {};
      }
      if (c == -1) return std::unexpected(s_.peek_error("EOF while parsing an object", Detail::unexpected_eof));
      return std::unexpected(s_.peek_error("expected `,` or `}`"));
    }
  }

  Scanner s_;
  const ParseOptions& options_;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  TreeParser parser(text, options);
  return parser.parse_document();
}

}  // namespace corvane::json
