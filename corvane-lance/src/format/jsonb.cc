/*
 * Converts JSON values to binary cells and back. Encoding recurses between jsonb_container, which
 * writes a header and joins entries with payloads, and jsonb_element, which adds one value to
 * both; a nested container is built whole first because its parent's entry records its length.
 * Decoding mirrors this: the entry table is read first, payload positions follow from adding up
 * the lengths, and each entry is then decoded, recursing for containers. Text conversion wraps
 * these two paths with the JSON parser and writer.
 */
#include "corvane-lance/src/format/jsonb.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"

namespace corvane::lance {

namespace {

constexpr std::uint32_t kJsonbArray = 0x80000000u;
constexpr std::uint32_t kJsonbObject = 0x40000000u;
constexpr std::uint32_t kJsonbScalar = 0x20000000u;
// Entry types reuse the bit patterns of the container headers: 0x20000000 is a scalar header but a
// number entry, and 0x40000000 an object header but a true entry. Only the position in the cell
// tells them apart.
constexpr std::uint32_t kJsonbNull = 0x00000000u;
constexpr std::uint32_t kJsonbString = 0x10000000u;
constexpr std::uint32_t kJsonbNumber = 0x20000000u;
constexpr std::uint32_t kJsonbFalse = 0x30000000u;
constexpr std::uint32_t kJsonbTrue = 0x40000000u;
constexpr std::uint32_t kJsonbContainer = 0x50000000u;
constexpr std::uint32_t kJsonbTypeMask = 0x70000000u;
constexpr std::uint32_t kJsonbLenMask = 0x0fffffffu;

void jsonb_put_be32(std::string* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Writes the low `bytes` bytes of `v`, most significant first. A negative integer cut down this
// way keeps its two's complement form, which the decoder sign-extends again.
void jsonb_put_be(std::string* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t jsonb_get_be(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[at + i]);
  return v;
}

// Writes a tag byte and then the smallest of 1, 2, 4 or 8 bytes that holds the integer; zero is
// the tag 0x00 alone. So 300 becomes 50 01 2C and -200, which does not fit in one byte, becomes 40
// FF 38.
std::string jsonb_number(const json::Number& number) {
  std::string out;
  const std::string& t = number.text;
  bool integer = json::is_integer_text(t);
  if (integer) {
    // Unsigned is tried first, so the signed tag is left for integers that do not parse as
    // unsigned.
    if (auto u = json::parse_u64_text(t)) {
      if (*u == 0) return std::string(1, '\0');
      out.push_back(static_cast<char>(0x50));
      int bytes = *u <= 0xff ? 1 : *u <= 0xffff ? 2 : *u <= 0xffffffffull ? 4 : 8;
      jsonb_put_be(&out, *u, bytes);
      return out;
    }
    if (auto i = json::parse_i64_text(t)) {
      out.push_back(static_cast<char>(0x40));
      std::int64_t v = *i;
      int bytes = (v >= INT8_MIN && v <= INT8_MAX) ? 1 : (v >= INT16_MIN && v <= INT16_MAX) ? 2
                  : (v >= INT32_MIN && v <= INT32_MAX) ? 4 : 8;
      jsonb_put_be(&out, static_cast<std::uint64_t>(v), bytes);
      return out;
    }
  }
  // Reached by fractions, exponents and integers too large for 64 bits, which are stored as a
  // double and may lose digits.
  double d = json::Value(json::Number{t}).get_f64().value_or(0.0);
  out.push_back(static_cast<char>(0x60));
  jsonb_put_be(&out, std::bit_cast<std::uint64_t>(d), 8);
  return out;
}

// Appends the entry and payload of one element.
void jsonb_element(const json::Value& v, std::string* entries, std::string* payloads);

// The array [1, "a"] becomes header 80000002, entries 20000002 and 10000001, then payload 50 01
// 61: 15 bytes. A value that is neither array nor object is wrapped in a scalar header with one
// entry, so every cell starts with a header.
std::string jsonb_container(const json::Value& v) {
  std::string entries, payloads, out;
  if (const auto* a = v.if_array()) {
    jsonb_put_be32(&out, kJsonbArray | static_cast<std::uint32_t>(a->size()));
    for (const auto& e : *a) jsonb_element(e, &entries, &payloads);
  } else if (const auto* o = v.if_object()) {
    jsonb_put_be32(&out, kJsonbObject | static_cast<std::uint32_t>(o->size()));
    for (const auto& [k, _] : *o) {
      jsonb_put_be32(&entries, kJsonbString | static_cast<std::uint32_t>(k.size()));
      payloads += k;
    }
    // A second pass over the members puts all value entries and payloads after all keys. Both
    // passes must visit members in the same order, since the decoder pairs key i with entry n + i.
    for (const auto& [_, value] : *o) jsonb_element(value, &entries, &payloads);
  } else {
    jsonb_put_be32(&out, kJsonbScalar | 1);
    jsonb_element(v, &entries, &payloads);
  }
  out += entries;
  out += payloads;
  return out;
}

void jsonb_element(const json::Value& v, std::string* entries, std::string* payloads) {
  switch (v.kind()) {
    // Null and the booleans are complete in their entry and add no payload.
    case json::Kind::null: jsonb_put_be32(entries, kJsonbNull); break;
    case json::Kind::boolean: jsonb_put_be32(entries, v.as_bool() ? kJsonbTrue : kJsonbFalse); break;
    case json::Kind::string:
      jsonb_put_be32(entries, kJsonbString | static_cast<std::uint32_t>(v.as_string().size()));
      *payloads += v.as_string();
      break;
    case json::Kind::number: {
      std::string n = jsonb_number(v.as_number());
      jsonb_put_be32(entries, kJsonbNumber | static_cast<std::uint32_t>(n.size()));
      *payloads += n;
      break;
    }
    case json::Kind::array:
    case json::Kind::object: {
      std::string c = jsonb_container(v);
      jsonb_put_be32(entries, kJsonbContainer | static_cast<std::uint32_t>(c.size()));
      *payloads += c;
      break;
    }
  }
}

std::unexpected<Error> jsonb_invalid(const char* what) {
  return std::unexpected(Error(Detail::invalid_data, std::string("invalid JSONB value: ") + what));
}

// The payload's own length gives the integer width: it is whatever follows the tag byte.
Result<json::Value> jsonb_decode_number(std::string_view p) {
  if (p.empty()) return jsonb_invalid("empty number");
  auto tag = static_cast<std::uint8_t>(p[0]);
  std::size_t n = p.size() - 1;
  if (tag == 0x00) return json::Value(std::int64_t{0});
  if (tag == 0x50 || tag == 0x40) {
    if (n != 1 && n != 2 && n != 4 && n != 8) return jsonb_invalid("integer width");
    std::uint64_t raw = jsonb_get_be(p, 1, static_cast<int>(n));
    if (tag == 0x50) return json::Value(raw);
    // Shifting the value to the top and back copies its sign bit down: for the single byte FF the
    // shift is 56 and the result is -1.
    int shift = 64 - static_cast<int>(n) * 8;
    std::int64_t v = static_cast<std::int64_t>(raw << shift) >> shift;
    return json::Value(v);
  }
  if (tag == 0x60) {
    if (n != 8) return jsonb_invalid("float width");
    double d = std::bit_cast<double>(jsonb_get_be(p, 1, 8));
    // JSON has no infinity or NaN, so these decode to null.
    if (!std::isfinite(d)) return json::Value(nullptr);
    return json::Value(d);
  }
  return jsonb_invalid("unknown number tag");
}

Result<json::Value> jsonb_decode_container(std::string_view data, int depth);

// `depth` is that of the container holding the entry; only a nested container goes one deeper.
Result<json::Value> jsonb_decode_entry(std::uint32_t entry, std::string_view payload, int depth) {
  switch (entry & kJsonbTypeMask) {
    case kJsonbNull: return json::Value(nullptr);
    case kJsonbString: return json::Value(std::string(payload));
    case kJsonbNumber: return jsonb_decode_number(payload);
    case kJsonbFalse: return json::Value(false);
    case kJsonbTrue: return json::Value(true);
    case kJsonbContainer: return jsonb_decode_container(payload, depth + 1);
    default: return jsonb_invalid("unknown entry type");
  }
}

Result<json::Value> jsonb_decode_container(std::string_view data, int depth) {
  // Bounds the recursion, so a deeply nested cell fails with an error instead of exhausting the
  // stack.
  if (depth > 256) return jsonb_invalid("nesting too deep");
  if (data.size() < 4) return jsonb_invalid("short header");
  auto header = static_cast<std::uint32_t>(jsonb_get_be(data, 0, 4));
  std::uint32_t n = header & kJsonbLenMask;
  std::uint32_t kind = header & 0xf0000000u;
  std::size_t entries = kind == kJsonbObject ? 2ull * n : n;
  // Must come before the vectors below, so that their size is limited by the bytes present and not
  // by a count of up to 2^28 - 1.
  if (4 + 4 * entries > data.size()) return jsonb_invalid("entries past the end");
  std::vector<std::uint32_t> e(entries);
  for (std::size_t i = 0; i < entries; ++i) e[i] = static_cast<std::uint32_t>(jsonb_get_be(data, 4 + 4 * i, 4));
  std::size_t pos = 4 + 4 * entries;
  std::vector<std::string_view> payloads(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint32_t type = e[i] & kJsonbTypeMask;
    // Null and boolean entries take no payload, so their length bits are ignored; counting them
    // would shift every later payload.
    std::size_t len = (type == kJsonbString || type == kJsonbNumber || type == kJsonbContainer) ? (e[i] & kJsonbLenMask) : 0;
    if (pos + len > data.size()) return jsonb_invalid("payload past the end");
    payloads[i] = data.substr(pos, len);
    pos += len;
  }
  if (kind == kJsonbScalar) {
    // This check also guarantees that e[0] and payloads[0] exist.
    if (n != 1) return jsonb_invalid("scalar count");
    return jsonb_decode_entry(e[0], payloads[0], depth);
  }
  if (kind == kJsonbArray) {
    json::Array arr;
    arr.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      CORVANE_ASSIGN_OR_RETURN(auto v, jsonb_decode_entry(e[i], payloads[i], depth));
      arr.push_back(std::move(v));
    }
    return json::Value(std::move(arr));
  }
  if (kind == kJsonbObject) {
    std::vector<json::Object::Member> members;
    for (std::size_t i = 0; i < n; ++i) {
      if ((e[i] & kJsonbTypeMask) != kJsonbString) return jsonb_invalid("object key is not a string");
      CORVANE_ASSIGN_OR_RETURN(auto v, jsonb_decode_entry(e[n + i], payloads[n + i], depth));
      members.emplace_back(std::string(payloads[i]), std::move(v));
    }
    return json::Value(json::Object::from_members(std::move(members)));
  }
  return jsonb_invalid("unknown container header");
}

}  // namespace

std::string jsonb_from_value(const json::Value& value) { return jsonb_container(value); }

Result<std::string> jsonb_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  // Bad text is the caller's mistake, so the parser's error is given the kind invalid_request,
  // unlike the invalid_data of a malformed cell.
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("convert JSON text to Lance JSON").with_kind(ErrorKind::invalid_request));
  return jsonb_from_value(*parsed);
}

Result<json::Value> jsonb_to_value(std::string_view cell) { return jsonb_decode_container(cell, 0); }

Result<std::string> jsonb_to_text(std::string_view cell) {
  CORVANE_ASSIGN_OR_RETURN(auto v, jsonb_to_value(cell));
  return json::to_string(v);
}

}  // namespace corvane::lance
