// Records of the canonical event store's manifest `_manifest.json`: the
// manifest, its segments and the single-writer fence.
//
// Reading accepts any JSON layout and the positional (array) form; keys not
// listed are ignored and not kept; every key is required except `segments`,
// which reads as an empty list when missing (null is refused); a repeated key
// fails with "duplicate field `k`"; negative or fractional numbers and a
// `level` above 255 fail. Writing always writes every key, pretty-printed
// with two-space indentation and no final newline.
//
// All functions are pure and thread-safe; records are plain values.
// Validation of the invariants (fence, row totals, segment ids) belongs to
// the event store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly {

struct EventWriterFence {
  std::uint64_t epoch = 0;
  std::string writer_id;

  bool operator==(const EventWriterFence&) const = default;
};

struct EventSegment {
  std::string id;  // names the dataset "segments/<id>.lance"
  std::uint64_t version = 0;
  std::uint64_t rows = 0;
  std::uint8_t level = 0;
  bool sealed = false;

  bool operator==(const EventSegment&) const = default;
};

struct EventManifest {
  std::uint64_t revision = 0;
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  EventWriterFence active_writer;
  std::vector<EventSegment> segments;  // manifest order

  bool operator==(const EventManifest&) const = default;
};

// Reads a manifest from JSON text or bytes; only white space may follow it.
Result<EventManifest> read_event_manifest(std::string_view json_text);
// The manifest as stored: pretty JSON, keys in declaration order.
std::string write_event_manifest(const EventManifest& manifest);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::EventWriterFence> {
  using T = tessaly::EventWriterFence;
  static constexpr std::string_view name = "EventWriterFence";
  static constexpr auto fields() { return std::make_tuple(field("epoch", &T::epoch), field("writer_id", &T::writer_id)); }
};

template <>
struct Record<tessaly::EventSegment> {
  using T = tessaly::EventSegment;
  static constexpr std::string_view name = "EventSegment";
  static constexpr auto fields() {
    return std::make_tuple(field("id", &T::id), field("version", &T::version), field("rows", &T::rows),
                           field("level", &T::level), field("sealed", &T::sealed));
  }
};

template <>
struct Record<tessaly::EventManifest> {
  using T = tessaly::EventManifest;
  static constexpr std::string_view name = "EventManifest";
  static constexpr auto fields() {
    return std::make_tuple(field("revision", &T::revision), field("fact_version", &T::fact_version),
                           field("fact_rows", &T::fact_rows), field("active_writer", &T::active_writer),
                           field("segments", &T::segments, Presence::defaulted));
  }
};

}  // namespace corvane::json
