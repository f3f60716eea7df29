#include "corvane-base/src/json/write.h"

#include <charconv>

namespace corvane::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

namespace {

void write_number_text(std::string& out, std::string_view text) {
  if (text == "-0") {
    out += '0';
  } else {
    out += text;
  }
}

void write_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::number: write_number_text(out, v.as_number().text); return;
    case Kind::string: append_quoted(out, v.as_string()); return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, item);
      }
      out += ']';
      return;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        write_compact(out, item);
      }
      out += '}';
      return;
    }
  }
}

void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::array: {
      const Array& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        write_pretty(out, item, indent + 1);
      }
      newline(indent);
      out += ']';
      return;
    }
    case Kind::object: {
      const Object& members = v.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        append_quoted(out, key);
        out += ": ";
        write_pretty(out, item, indent + 1);
      }
      newline(indent);
      out += '}';
      return;
    }
    default:
      write_compact(out, v);
  }
}

}  // namespace

std::string to_string(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(open_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back(false);
}

void Writer::end_object() {
  bool had_members = open_.back();
  open_.pop_back();
  if (pretty_ && had_members) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
}

void Writer::end_array() {
  bool had_items = open_.back();
  open_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number_text(std::string_view text) {
  before_value();
  write_number_text(out_, text);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) { value(Value(v)); }

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Value& v) {
  before_value();
  if (pretty_) {
    write_pretty(out_, v, open_.size());
  } else {
    write_compact(out_, v);
  }
}

}  // namespace corvane::json
