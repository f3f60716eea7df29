/*
 * Turns a trace export request into event records in two stages that meet at an OTLP/JSON value.
 * The protobuf stage runs one ProtobufReader per message level: each length-delimited payload is a
 * view into the caller's bytes and goes to the decoder for the next level, and the first error
 * travels up as text and abandons the whole decode. The mapping stage works on the JSON value
 * alone and passes over parts of an unexpected shape instead of failing. Choosing the body format
 * is separate from both and needs only the header and, at times, the first body byte.
 */
#include "corvane-tessaly-cli/src/gateway_ingest/otlp.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/utf8.h"

namespace corvane::tessaly_cli {
namespace otlp_detail {

using Expected = std::expected<json::Value, std::string>;


// Walks from the last byte to the first, so the result does not depend on the host's byte order:
// bytes 01 02 give 2, then (2 << 8) | 1 = 513. The unsigned char cast stops bytes of 0x80 and
// above from sign-extending over the higher bits.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Returns at the first field it handles, wrapped in an object whose one member is named after the
// value's type; later fields are not read. Other fields are skipped, and a payload that ends
// without a match yields a stringValue member, so success always means an object with exactly one
// member.
Expected decode_any_value(std::string_view payload) {
  ProtobufReader reader(payload);
  while (true) {
    auto field = reader.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const auto& f = **field;
    json::Object member;
    if (f.number == 1 && f.wire_type == 2) {
      auto text = decode_protobuf_string(f.payload);
      if (!text) return std::unexpected(text.error());
      member.set("stringValue", json::Value(std::move(*text)));
    } else if (f.number == 2 && f.wire_type == 0) {
      member.set("boolValue", json::Value(protobuf_varint_value(f.payload) != 0));
    } else if (f.number == 3 && f.wire_type == 0) {
      // A negative int64 arrives as its two's complement, so the cast restores the sign: nine ff
      // bytes and then 01 decode to 2^64 - 1, written as "-1". Decimal text keeps large values
      // exact for JSON readers that hold numbers as doubles.
      member.set("intValue", json::Value(fmt::format("{}", static_cast<std::int64_t>(protobuf_varint_value(f.payload)))));
    } else if (f.number == 4 && f.wire_type == 1) {
      double d;
      std::uint64_t bits = little_endian(f.payload);
      std::memcpy(&d, &bits, sizeof d);
      // JSON has no NaN or infinity, so those become a default json::Value.
      member.set("doubleValue", std::isfinite(d) ? json::Value(d) : json::Value());
    } else if (f.number == 7 && f.wire_type == 2) {
      member.set("bytesValue", json::Value(hex_encode(f.payload)));
    } else {
      continue;
    }
    return json::Value(std::move(member));
  }
  json::Object empty;
  empty.set("stringValue", json::Value(""));
  return json::Value(std::move(empty));
}

// Builds the span object field by field; unhandled fields are skipped, so their data does not
// reach the result. A bad name or attribute fails the whole span, and with it the request.
Expected decode_span(std::string_view payload) {
  ProtobufReader reader(payload);
  json::Object span;
  json::Array attributes;
  while (true) {
    auto field = reader.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const auto& f = **field;
    if (f.wire_type == 2 && (f.number == 1 || f.number == 2 || f.number == 4)) {
      // Ids are raw bytes on the wire but hex text in OTLP/JSON, and the mapping stage reads them
      // only as strings.
      span.set(f.number == 1 ? "traceId" : f.number == 2 ? "spanId" : "parentSpanId", json::Value(hex_encode(f.payload)));
    } else if (f.number == 5 && f.wire_type == 2) {
      auto text = decode_protobuf_string(f.payload);
      if (!text) return std::unexpected(text.error());
      span.set("name", json::Value(std::move(*text)));
    } else if ((f.number == 7 || f.number == 8) && f.wire_type == 1) {
      // Nanosecond times of the present day are above 2^53, so they are kept as decimal text,
      // which start_nanos parses back without loss.
      span.set(f.number == 7 ? "startTimeUnixNano" : "endTimeUnixNano",
               json::Value(fmt::format("{}", little_endian(f.payload))));
    } else if (f.number == 9 && f.wire_type == 2) {
      auto kv = decode_otlp_key_value(f.payload);
      if (!kv) return std::unexpected(kv.error());
      attributes.push_back(std::move(*kv));
    }
  }
  // Set after the loop because attributes arrive one field at a time; a span without any still
  // gets an empty array.
  span.set("attributes", json::Value(std::move(attributes)));
  return json::Value(std::move(span));
}

// Collects every length-delimited field with the given number through `decode`, in wire order,
// into an object with the single member `key`. Fields with another number or wire type are
// skipped, one failed item fails the whole list, and no match leaves an empty array.
Expected decode_repeated(std::string_view payload, std::uint32_t number, const char* key, Expected (*decode)(std::string_view)) {
  ProtobufReader reader(payload);
  json::Array items;
  while (true) {
    auto field = reader.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    if ((*field)->number == number && (*field)->wire_type == 2) {
      auto item = decode((*field)->payload);
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
  }
  json::Object out;
  out.set(key, json::Value(std::move(items)));
  return json::Value(std::move(out));
}

Expected decode_scope_spans(std::string_view payload) { return decode_repeated(payload, 2, "spans", decode_span); }
Expected decode_resource(std::string_view payload) {
  return decode_repeated(payload, 1, "attributes", decode_otlp_key_value);
}

// Joins one resource with its list of scopes. If the resource field occurs twice, the later one
// replaces the earlier instead of being merged with it.
Expected decode_resource_spans(std::string_view payload) {
  ProtobufReader reader(payload);
  std::optional<json::Value> resource;
  json::Array scopes;
  while (true) {
    auto field = reader.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const auto& f = **field;
    if (f.number == 1 && f.wire_type == 2) {
      auto r = decode_resource(f.payload);
      if (!r) return std::unexpected(r.error());
      resource = std::move(*r);
    } else if (f.number == 2 && f.wire_type == 2) {
      auto s = decode_scope_spans(f.payload);
      if (!s) return std::unexpected(s.error());
      scopes.push_back(std::move(*s));
    }
  }
  // A missing resource gets the same shape as one without attributes, so the output has a
  // "resource" member in either case.
  if (!resource) {
    json::Object empty;
    empty.set("attributes", json::Value(json::Array{}));
    resource = json::Value(std::move(empty));
  }
  json::Object out;
  out.set("resource", std::move(*resource));
  out.set("scopeSpans", json::Value(std::move(scopes)));
  return json::Value(std::move(out));
}

// Looks a member up under two spellings, such as "traceId" and "trace_id". The first spelling wins
// whenever it is present, even if its value turns out to have an unusable type; a non-object gives
// nullptr, which lets callers chain lookups.
const json::Value* member(const json::Value& object, std::string_view a, std::string_view b = {}) {
  if (!object.is_object()) return nullptr;
  if (const json::Value* v = object.find(a)) return v;
  if (!b.empty()) return object.find(b);
  return nullptr;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view a, std::string_view b) {
  const json::Value* v = member(object, a, b);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Nanoseconds since the epoch from a span's start time member.
std::optional<__int128> start_nanos(const json::Value* value) {
  // Accepts a decimal string with an optional sign, or a JSON number made of digits only. Anything
  // else gives nullopt, which leaves the event without a time but does not drop it.
  if (!value) return std::nullopt;
  if (value->is_string()) {
    std::string_view text = value->as_string();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // The largest magnitude allowed, 2^127, has 39 digits. Longer text is refused before parsing,
    // even when the extra digits are leading zeros.
    if (text.empty() || text.size() > 39) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      unsigned __int128 next = v * 10 + static_cast<unsigned>(c - '0');
      // A 39-digit value can still wrap 128 bits; dividing back by ten then no longer gives the
      // previous value.
      if (next / 10 != v && v != 0) return std::nullopt;
      v = next;
    }
    constexpr unsigned __int128 kMaxI128 = (static_cast<unsigned __int128>(1) << 127) - 1;
    if (v > kMaxI128 + (negative ? 1 : 0)) return std::nullopt;
    // Subtracting one before the cast and again after it reaches -2^127, whose magnitude does not
    // fit a positive __int128. For "-0" the unsigned wrap makes the cast -1, and -(-1) - 1 is 0
    // again.
    return negative ? -static_cast<__int128>(v - 1) - 1 : static_cast<__int128>(v);
  }
  if (const json::Number* n = value->if_number()) {
    std::string_view text = n->text;
    // The largest uint64 has 20 digits, so the sum below cannot overflow 128 bits and the range
    // check after the loop is enough. A sign, point or exponent in the number's text is refused.
    if (text.empty() || text.size() > 20) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<__int128>(v);
  }
  return std::nullopt;
}

struct SpanTime {
  std::string text;
  std::uint64_t unix_ms = 0;
};

// Derives both time forms from one nanosecond count, so text and milliseconds agree except before
// 1970, where unix_ms is held at 0. Unusable or out-of-range times give nullopt.
std::optional<SpanTime> span_time(const json::Value* value) {
  auto nanos = start_nanos(value);
  if (!nanos) return std::nullopt;
  constexpr __int128 kBillion = 1000000000;
  __int128 seconds = *nanos / kBillion;
  __int128 sub = *nanos % kBillion;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives seconds 0 and
  // sub -1, corrected to -1 and 999999999, which is 23:59:59.999999999 on 1969-12-31.
  if (sub < 0) {
    sub += kBillion;
    seconds -= 1;
  }
  // Years 0000 to 9999 only.
  constexpr __int128 kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr __int128 kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (!gmtime_r(&t, &utc)) return std::nullopt;
  std::string fraction;
  auto ns = static_cast<std::uint32_t>(sub);
  if (ns != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 250000
    // gives ".000250" and 1500 gives ".000001500". Whole seconds get no fraction.
    if (ns % 1000000 == 0) {
      fraction = fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      fraction = fmt::format(".{:06}", ns / 1000);
    } else {
      fraction = fmt::format(".{:09}", ns);
    }
  }
  SpanTime out;
  out.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  __int128 ms = seconds * 1000 + sub / 1000000;
  out.unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  return out;
}

// Folds only A to Z, so the result does not change with the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace otlp_detail

// Takes seven bits per byte, lowest group first, until a byte has its top bit clear: ac 02 gives
// 44 + (2 << 7) = 300. Ten groups are enough for 64 bits, so a tenth byte that still asks for more
// is an error.
std::expected<std::uint64_t, std::string> ProtobufReader::read_varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (position_ >= bytes_.size()) return std::unexpected("truncated protobuf varint");
    auto byte = static_cast<unsigned char>(bytes_[position_++]);
    if (i < 10) value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::unexpected("protobuf varint is too long");
}

std::expected<std::string_view, std::string> ProtobufReader::read_bytes(std::uint64_t count) {
  // Checked before the addition below, since a huge length from the input could wrap position_ +
  // count and slip under the size check.
  if (count > std::numeric_limits<std::size_t>::max() - position_) return std::unexpected("protobuf length overflow");
  if (position_ + count > bytes_.size()) return std::unexpected("truncated protobuf field");
  auto out = bytes_.substr(position_, count);
  position_ += count;
  return out;
}

// An empty optional means the input ended exactly between two fields; ending inside a field is an
// error. The payload points into the reader's input, so that buffer must outlive the field.
std::expected<std::optional<ProtobufField>, std::string> ProtobufReader::read_field() {
  if (position_ >= bytes_.size()) return std::optional<ProtobufField>();
  auto key = read_varint();
  if (!key) return std::unexpected(key.error());
  // The low three bits of the key hold the wire type and the rest the field number: 0x0a is field
  // 1 with type 2, and 0x39 is field 7 with type 1.
  auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return std::unexpected("protobuf field number is zero");
  auto wire = static_cast<std::uint8_t>(*key & 7);
  ProtobufField field{number, wire, {}};
  switch (wire) {
    case 0: {
      std::size_t start = position_;
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      // Keeps the encoded bytes so that every wire type shares one payload form. Reading the
      // varint first finds its end and proves it well formed, which protobuf_varint_value relies
      // on.
      field.payload = bytes_.substr(start, position_ - start);
      break;
    }
    case 1:
    case 5: {
      auto b = read_bytes(wire == 1 ? 8 : 4);
      if (!b) return std::unexpected(b.error());
      field.payload = *b;
      break;
    }
    case 2: {
      auto len = read_varint();
      if (!len) return std::unexpected(len.error());
      auto b = read_bytes(*len);
      if (!b) return std::unexpected(b.error());
      field.payload = *b;
      break;
    }
    default:
      // Without a known wire type the field's length is unknown, so the reader cannot skip ahead
      // and has to fail.
      return std::unexpected(fmt::format("unsupported protobuf wire type {}", wire));
  }
  return std::optional<ProtobufField>(field);
}

// Expects exactly one varint, since it does not look at continuation bits. The limit of ten bytes
// keeps the shift at 63 or less.
std::uint64_t protobuf_varint_value(std::string_view encoded) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < encoded.size() && i < 10; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(encoded[i]) & 0x7f) << (7 * i);
  return value;
}

std::expected<std::string, std::string> decode_protobuf_string(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected("protobuf string is not valid UTF-8");
  return std::string(bytes);
}

// Reads the key and value in either order. An absent key or value does not fail: the output has
// both members, with a default in place of the absent one.
std::expected<json::Value, std::string> decode_otlp_key_value(std::string_view payload) {
  ProtobufReader reader(payload);
  std::string key;
  json::Value value;
  while (true) {
    auto field = reader.read_field();
    if (!field) return std::unexpected(field.error());
    if (!*field) break;
    const auto& f = **field;
    if (f.number == 1 && f.wire_type == 2) {
      auto text = decode_protobuf_string(f.payload);
      if (!text) return std::unexpected(text.error());
      key = std::move(*text);
    } else if (f.number == 2 && f.wire_type == 2) {
      auto v = otlp_detail::decode_any_value(f.payload);
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
  }
  json::Object out;
  out.set("key", json::Value(std::move(key)));
  out.set("value", std::move(value));
  return json::Value(std::move(out));
}

std::expected<json::Value, std::string> decode_otlp_trace_request(std::string_view body) {
  return otlp_detail::decode_repeated(body, 1, "resourceSpans", otlp_detail::decode_resource_spans);
}

// Flattens the key/value list into one object: key "user.id" with value {"stringValue":"u1"}
// becomes "user.id":"u1". Elements that are not objects or lack a string key are dropped; other
// shapes of input give an empty object.
json::Value otlp_attributes_to_map(const json::Value* attributes) {
  json::Object map;
  if (!attributes || !attributes->if_array()) return json::Value(std::move(map));
  for (const auto& element : *attributes->if_array()) {
    if (!element.is_object()) continue;
    const json::Value* key = element.find("key");
    if (!key || !key->is_string()) continue;
    json::Value value;
    const json::Value* v = element.find("value");
    // Takes the first member whatever its type name, so an intValue held as text becomes a plain
    // string here. A missing or empty value still records the key, with a default value.
    if (v && v->is_object() && !v->as_object().empty()) value = v->as_object().begin()->second;
    map.set(key->as_string(), std::move(value));
  }
  return json::Value(std::move(map));
}

// The order of `keys` is the priority. A key whose value is not a string is passed over and the
// next one is tried.
std::optional<std::string> first_string_attribute(const json::Value& map, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const json::Value* v = map.is_object() ? map.find(key) : nullptr;
    if (v && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

std::vector<tessaly::EventRecord> map_otlp_spans_to_events(const json::Value& request) {
  using namespace otlp_detail;
  std::vector<tessaly::EventRecord> events;
  const json::Value* resource_spans = member(request, "resourceSpans", "resource_spans");
  if (!resource_spans || !resource_spans->if_array()) return events;
  // Runs on across all resources and scopes, so each event's seq equals its index in the returned
  // vector.
  std::uint64_t seq = 0;
  for (const auto& rs : *resource_spans->if_array()) {
    const json::Value* resource = member(rs, "resource");
    json::Value resource_map = otlp_attributes_to_map(resource ? member(*resource, "attributes") : nullptr);
    std::string agent = first_string_attribute(resource_map, {"service.name"}).value_or("langfuse");
    const json::Value* scopes = member(rs, "scopeSpans", "scope_spans");
    if (!scopes || !scopes->if_array()) continue;
    for (const auto& scope : *scopes->if_array()) {
      const json::Value* spans = member(scope, "spans");
      if (!spans || !spans->if_array()) continue;
      for (const auto& span : *spans->if_array()) {
        json::Value attributes = otlp_attributes_to_map(member(span, "attributes"));
        tessaly::EventRecord event;
        event.seq = seq++;
        auto trace_id = text_member(span, "traceId", "trace_id");
        auto span_id = text_member(span, "spanId", "span_id");
        auto parent = text_member(span, "parentSpanId", "parent_span_id");
        // Built from the input ids alone, so mapping the same span again gives the same event id.
        // With either id missing it is not set.
        if (trace_id && span_id) event.identity.event_id = fmt::format("otel:{}:{}", *trace_id, *span_id);
        if (auto time = span_time(member(span, "startTimeUnixNano", "start_time_unix_nano"))) {
          event.timestamp = time->text;
          event.identity.timestamp_unix_ms = time->unix_ms;
        }
        event.identity.producer = "langfuse-otel";
        event.source = "langfuse.otel";
        auto type = first_string_attribute(attributes, {"langfuse.observation.type"});
        event.kind = type ? "otel." + *type : "otel.span";
        event.session_id = first_string_attribute(attributes, {"langfuse.session.id", "session.id", "tessaly.session_id"});
        // Spans without a session attribute are grouped by trace; if the trace id is missing too,
        // the session stays unset.
        if (!event.session_id) event.session_id = trace_id;
        event.agent_id = agent;
        event.trace_id = trace_id;
        event.call_id = span_id;
        event.parent_call_id = parent;
        auto model = first_string_attribute(
            attributes, {"langfuse.observation.model.name", "gen_ai.request.model", "gen_ai.response.model"});
        auto user = first_string_attribute(attributes, {"langfuse.user.id", "user.id"});
        json::Object langfuse;
        langfuse.set("user_id", user ? json::Value(*user) : json::Value());
        langfuse.set("attributes", attributes);
        langfuse.set("resource", resource_map);
        json::Object otel;
        otel.set("span", span);
        otel.set("resource", rs);
        otel.set("replayable", json::Value(true));
        json::Object payload;
        payload.set("model", model ? json::Value(*model) : json::Value());
        payload.set("langfuse", json::Value(std::move(langfuse)));
        payload.set("otel", json::Value(std::move(otel)));
        event.payload = json::Value(std::move(payload));
        events.push_back(std::move(event));
      }
    }
  }
  return events;
}

// A usable header decides alone, even when it is empty or names an unknown type; the body is
// consulted only when the header is absent or holds bytes other than tab and printable ASCII.
std::optional<OtlpBodyFormat> otlp_body_format(std::optional<std::string_view> content_type, std::string_view body) {
  using otlp_detail::ascii_iequals;
  bool usable = content_type.has_value();
  if (usable) {
    for (char c : *content_type) {
      auto u = static_cast<unsigned char>(c);
      if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) usable = false;
    }
  }
  if (!usable) {
    // Only the very first byte counts, so leading whitespace before the brace means refusal.
    if (!body.empty() && body.front() == '{') return OtlpBodyFormat::json;
    return std::nullopt;
  }
  // Drops parameters such as "; charset=utf-8"; without a semicolon, find gives npos and the whole
  // header is kept.
  std::string_view media = content_type->substr(0, content_type->find(';'));
  if (ascii_iequals(media, "application/json") || media.ends_with("+json")) return OtlpBodyFormat::json;
  if (ascii_iequals(media, "application/x-protobuf") || ascii_iequals(media, "application/protobuf") ||
      ascii_iequals(media, "application/octet-stream"))
    return OtlpBodyFormat::protobuf;
  return std::nullopt;
}

}  // namespace corvane::tessaly_cli
