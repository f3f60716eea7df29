/*
 * Turns value trees into JSON text, compact or indented, for several kinds of output: a growing
 * string, a caller's buffer, a fixed window handed over piece by piece, and a streaming Writer
 * that can count bytes instead of storing them. The escaping helpers and number_text_of are
 * shared, which keeps the compact forms identical. The buffer writers check no bounds, so the size
 * functions have to agree with them byte for byte. Tree walks recurse once per nesting level, so
 * stack use grows with the depth of the value.
 */
#include "corvane-base/src/json/write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

namespace {

// Bytes each input byte takes inside a quoted string: 1, 2 for '"', '\\'
// and the short escapes, 6 for the other control bytes (\u00xx).
constexpr std::array<std::uint8_t, 256> kQuotedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (std::size_t c = 0; c < 256; ++c) width[c] = c < 0x20 ? 6 : 1;
  // Has to follow the loop above, since five of these bytes are control bytes that it has just set
  // to 6. Bytes from 0x80 up stay at 1, so UTF-8 text passes through unchanged.
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) width[c] = 2;
  return width;
}();

char* copy_to(char* out, const char* from, std::size_t n) {
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n != 0) std::memcpy(out, from, n);
  return out + n;
}

// True when one of the eight bytes at `p` is a control byte, '"' or '\\'
// (the bytes that are escaped); text is mostly free of them, eight bytes at
// a time.
bool has_escaped_byte(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t w;
  // memcpy allows a read from any alignment.
  std::memcpy(&w, p, sizeof w);
  // The XOR turns a matching byte into 0. Subtracting 1 from that byte then gives 0xFF, whose high
  // bit marks the match.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // 0x0A - 0x20 wraps to 0xEA, high bit set; 0x41 - 0x20 is 0x21, high bit clear. The mask with ~w
  // drops bytes from 0x80 up. A borrow can mark a neighbouring byte falsely, but it starts only at
  // a real match, so the answer for the whole word stays exact.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighs) != 0;
}

// The first byte at or after `p` that may need escaping: plain text is
// passed over 16 bytes at a time (SSE2) where the bytes are, then 8 at a
// time. What is left, fewer than 8 bytes or a block holding such a byte, is
// for the caller to walk byte by byte.
const char* skip_unescaped(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned byte comparison, so "at most 0x1F" is tested as min(v, 0x1F) == v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
    // first byte to escape.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8 && !has_escaped_byte(p)) p += 8;
  return p;
}

// Writes the escape sequence of byte `c` (one kQuotedWidth[c] > 1 names) at
// `out`; returns the end of it.
char* write_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"': *out++ = '"'; break;
    case '\\': *out++ = '\\'; break;
    case '\b': *out++ = 'b'; break;
    case '\t': *out++ = 't'; break;
    case '\n': *out++ = 'n'; break;
    case '\f': *out++ = 'f'; break;
    case '\r': *out++ = 'r'; break;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
  }
  return out;
}

}  // namespace

namespace {

// Writes the escaped form of `s` (without quotes) at `out`; returns its end.
char* write_escaped_to(char* out, std::string_view s) {
  // `run` marks the start of the bytes passed over but not yet copied. They are copied in one
  // piece before each escape and once more at the end: ab"c is written as ab, then \", then c. The
  // caller must provide room for the escaped length.
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p) {
    p = skip_unescaped(p, end);
    // Nothing is left to read, and `end` itself must not be dereferenced.
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    // The skip can stop at a plain byte, in a short tail or ahead of a match, so the table
    // decides. A plain byte simply stays in the run.
    if (kQuotedWidth[c] == 1) continue;
    out = copy_to(out, run, static_cast<std::size_t>(p - run));
    run = p + 1;
    out = write_escape(out, c);
  }
  return copy_to(out, run, static_cast<std::size_t>(end - run));
}

}  // namespace

// Needs quoted_size(s) bytes at `out` and adds no terminating null.
char* write_quoted_to(char* out, std::string_view s) {
  *out++ = '"';
  out = write_escaped_to(out, s);
  *out++ = '"';
  return out;
}

namespace {

// Only the exact text "-0" is changed; "-0.0" stays as it is. Measuring and writing both go
// through here, so their lengths agree.
std::string_view number_text_of(std::string_view text) { return text == "-0" ? std::string_view("0") : text; }

char* write_text_to(char* out, std::string_view text) { return copy_to(out, text.data(), text.size()); }

}  // namespace

std::size_t quoted_size(std::string_view s) {
  // Counts the quotes and one byte per input byte; the loop adds what escapes take beyond that.
  // For the three bytes a, newline, 0x01: 5, then 1 more, then 5 more, which makes 11.
  std::size_t size = 2 + s.size();
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    p = skip_unescaped(p, end);
    if (p == end) break;
    // A plain byte adds 0, so stopping at one does no harm.
    size += kQuotedWidth[static_cast<unsigned char>(*p++)] - 1u;
  }
  return size;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p) {
    p = skip_unescaped(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (kQuotedWidth[c] == 1) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    char escape[6];
    out.append(escape, static_cast<std::size_t>(write_escape(escape, c) - escape));
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

std::size_t compact_size(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return 4;
    case Kind::boolean: return v.as_bool() ? 4 : 5;
    case Kind::number: return number_text_of(v.as_number().text).size();
    case Kind::string: return quoted_size(v.as_string());
    case Kind::array: {
      const Array& items = v.as_array();
      // Two brackets and a comma between neighbours: three items start at 4. The empty case is
      // separate because size() - 1 would wrap around.
      std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const auto& item : items) size += compact_size(item);
      return size;
    }
    case Kind::object: {
      const Object& members = v.as_object();
      std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
      // The 1 is the colon.
      for (const auto& [key, item] : members) size += quoted_size(key) + 1 + compact_size(item);
      return size;
    }
  }
  return 0;
}

// Needs compact_size(v) bytes at `out` and returns the position just after them. Any change to the
// layout has to be made in compact_size too.
char* write_compact_to(char* out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: return write_text_to(out, "null");
    case Kind::boolean: return write_text_to(out, v.as_bool() ? "true" : "false");
    case Kind::number: return write_text_to(out, number_text_of(v.as_number().text));
    case Kind::string: return write_quoted_to(out, v.as_string());
    case Kind::array: {
      *out++ = '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) *out++ = ',';
        first = false;
        out = write_compact_to(out, item);
      }
      *out++ = ']';
      return out;
    }
    case Kind::object: {
      *out++ = '{';
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) *out++ = ',';
        first = false;
        out = write_quoted_to(out, key);
        *out++ = ':';
        out = write_compact_to(out, item);
      }
      *out++ = '}';
      return out;
    }
  }
  return out;
}

// One pass, the string growing as it goes: measuring first and writing in
// place costs more than the growth for whole documents of many small values.
void append_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::number: out += number_text_of(v.as_number().text); return;
    case Kind::string: append_quoted(out, v.as_string()); return;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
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
        append_compact(out, item);
      }
      out += '}';
      return;
    }
  }
}

// The window is borrowed, so its memory must outlive this object. Text waiting to be handed over
// lies between begin_ and out_.
CompactTextChunks::CompactTextChunks(std::span<char> window, Flush flush)
    : begin_(window.data()), out_(window.data()), end_(window.data() + window.size()), flush_(std::move(flush)) {}

void CompactTextChunks::flush() {
  if (out_ == begin_) return;
  // The view points into the window, which is reused as soon as the callback returns, so the
  // callback must use or copy the text before then.
  flush_(std::string_view(begin_, static_cast<std::size_t>(out_ - begin_)));
  out_ = begin_;
}

void CompactTextChunks::raw(std::string_view text) {
  while (!text.empty()) {
    if (room() == 0) flush();
    // Text longer than the free space is split: with 4 bytes free, a 10-byte text puts 4 here and
    // the rest after a flush.
    const std::size_t n = std::min(room(), text.size());
    out_ = copy_to(out_, text.data(), n);
    text.remove_prefix(n);
  }
}

void CompactTextChunks::raw(char c) {
  // Flushing waits until the next byte needs room, so a full window can stay pending until then.
  if (room() == 0) flush();
  *out_++ = c;
}

// room() is checked against 2 first because the unsigned subtraction would otherwise wrap. With
// 100 bytes free, strings of up to 98 / 6 = 16 bytes take the direct path.
void CompactTextChunks::quoted(std::string_view s) {
  // An escape takes at most six bytes: a string with room for six times its
  // length (and its quotes) is written in one go, unmeasured.
  if (room() >= 2 && s.size() <= (room() - 2) / 6) {
    out_ = write_quoted_to(out_, s);
    return;
  }
  raw('"');
  // Escaping is byte by byte, so a string may be cut anywhere: each piece
  // takes as many bytes as certainly fit, and the window is handed over once
  // less than a quarter of it is free.
  const std::size_t low = static_cast<std::size_t>(end_ - begin_) / 4;
  while (!s.empty()) {
    if (room() < low) flush();
    // Dividing by 6 assumes that each byte needs the widest escape: 1024 free bytes take a piece
    // of 170, at most 1020 written. The window needs at least 24 bytes, so that `low` is 6 or more
    // and each pass takes at least one byte.
    const std::size_t n = std::min(s.size(), room() / 6);
    out_ = write_escaped_to(out_, s.substr(0, n));
    s.remove_prefix(n);
  }
  raw('"');
}

// The same walk as append_compact, but through raw and quoted, so one value can span many windows.
// The tail of the text stays in the window until flush() is called.
void CompactTextChunks::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return raw("null");
    case Kind::boolean: return raw(v.as_bool() ? "true" : "false");
    case Kind::number: return raw(number_text_of(v.as_number().text));
    case Kind::string: return quoted(v.as_string());
    case Kind::array: {
      raw('[');
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) raw(',');
        first = false;
        value(item);
      }
      return raw(']');
    }
    case Kind::object: {
      raw('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) raw(',');
        first = false;
        quoted(key);
        raw(':');
        value(item);
      }
      return raw('}');
    }
  }
}

namespace {

// `indent` is the level of the line on which v starts. The caller has already placed that line, so
// only children and the closing bracket get new lines here.
void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::array: {
      const Array& items = v.as_array();
      // Without this case an empty array would be spread over two lines.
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
      // Scalars have no inner layout, so the compact form serves.
      append_compact(out, v);
  }
}

}  // namespace

std::string to_string(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// When counting, only the length is added up and out_ is left alone. Each helper that bypasses put
// has to make the same distinction, or the count and the text would differ.
void Writer::put(std::string_view text) {
  if (counting_) {
    counted_ += text.size();
  } else {
    out_ += text;
  }
}

void Writer::put(char c) {
  if (counting_) {
    ++counted_;
  } else {
    out_ += c;
  }
}

void Writer::put_quoted(std::string_view s) {
  if (counting_) {
    counted_ += quoted_size(s);
  } else {
    append_quoted(out_, s);
  }
}

// The depth is the number of open containers, at two spaces each.
void Writer::newline_indent() {
  put('\n');
  if (counting_) {
    counted_ += open_.size() * 2;
  } else {
    out_.append(open_.size() * 2, ' ');
  }
}

// Runs once before each key and value and decides on the comma and the line break. open_ holds one
// flag per open container, telling whether it already has an element. For {"a":1,"b":2}: key a
// sets the flag, the value 1 only clears after_key_, and key b finds the flag set and writes the
// comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) put(',');
  open_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  put('{');
  open_.push_back(false);
}

void Writer::end_object() {
  // Needs a matching begin_object, since back() on an empty open_ is undefined.
  bool had_members = open_.back();
  // Popped before the line break, so that the closing brace lines up with the line that opened the
  // object.
  open_.pop_back();
  if (pretty_ && had_members) newline_indent();
  put('}');
}

void Writer::begin_array() {
  before_value();
  put('[');
  open_.push_back(false);
}

void Writer::end_array() {
  bool had_items = open_.back();
  open_.pop_back();
  // An array without items closes on the same line, as "[]".
  if (pretty_ && had_items) newline_indent();
  put(']');
}

void Writer::key(std::string_view k) {
  before_value();
  put_quoted(k);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  // Set last, after before_value has handled the comma for this member, so that the value which
  // follows stays on the key's line.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool b) {
  before_value();
  put(b ? "true" : "false");
}

// The text is not checked; the caller must pass valid JSON number syntax.
void Writer::number_text(std::string_view text) {
  before_value();
  put(number_text_of(text));
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Goes through Value so that the text matches format_double and NaN or infinity comes out as null.
// value() already calls before_value; a second call here would write a stray comma inside an
// array.
void Writer::f64(double v) { value(Value(v)); }

void Writer::string(std::string_view s) {
  before_value();
  put_quoted(s);
}

void Writer::value(const Value& v) {
  // Called once for the whole tree; the commas inside it come from the function that writes it.
  before_value();
  if (counting_) {
    counted_ += compact_size(v);
  } else if (pretty_) {
    // Passing the current depth lines the subtree up with its surroundings: inside one open object
    // its children are indented by four spaces and its closing bracket by two.
    write_pretty(out_, v, open_.size());
  } else {
    append_compact(out_, v);
  }
}

}  // namespace corvane::json
