// OTLP trace import: the protobuf reader that turns an
// ExportTraceServiceRequest into its OTLP/JSON form, and the mapping of
// OTLP/JSON spans to canonical events (one per span). Pure; thread safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/event_record.h"

namespace corvane::tessaly_cli {

struct ProtobufField {
  std::uint32_t number = 0;
  std::uint8_t wire_type = 0;
  std::string_view payload;  // varint: its encoded bytes
};

class ProtobufReader {
 public:
  explicit ProtobufReader(std::string_view bytes) : bytes_(bytes) {}
  // The next field, nullopt at the end, or the error text.
  std::expected<std::optional<ProtobufField>, std::string> read_field();
  std::expected<std::uint64_t, std::string> read_varint();
  std::expected<std::string_view, std::string> read_bytes(std::uint64_t count);

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// The decoded value of a varint payload (as read_field returns it).
std::uint64_t protobuf_varint_value(std::string_view encoded);
std::expected<std::string, std::string> decode_protobuf_string(std::string_view bytes);

// A protobuf ExportTraceServiceRequest as its OTLP/JSON value.
std::expected<json::Value, std::string> decode_otlp_trace_request(std::string_view body);
std::expected<json::Value, std::string> decode_otlp_key_value(std::string_view payload);

// One event per span, in document order; never fails.
std::vector<tessaly::EventRecord> map_otlp_spans_to_events(const json::Value& request);
json::Value otlp_attributes_to_map(const json::Value* attributes);
std::optional<std::string> first_string_attribute(const json::Value& map, std::initializer_list<std::string_view> keys);

// "json", "protobuf" or nullopt (refused), from the Content-Type header and
// the body.
enum class OtlpBodyFormat : std::uint8_t { json, protobuf };
std::optional<OtlpBodyFormat> otlp_body_format(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace corvane::tessaly_cli
