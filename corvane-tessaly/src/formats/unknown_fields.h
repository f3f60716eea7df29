// Unknown-field preservation: the keys of an imported source document that
// the canonical model has no field for, kept as (JSON Pointer, value) pairs
// per source format, with the count and byte limits that bound them, the
// key-pattern counts stored beside them, and the JSON Pointer operations
// used to put them back on export.
//
// All functions are pure over caller-owned values; no shared state. Callers
// may run them for different documents on different threads.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/pointer.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// The unknown fields one source document contributed to a Storyline document.
struct SourceUnknownFields {
  std::string source_document_id;
  std::map<std::string, json::Value> fields;  // JSON Pointer -> value
  bool operator==(const SourceUnknownFields&) const = default;
};

// A Storyline document's `unknown_fields`: source format identifier -> entry.
struct StorylineUnknownFields {
  std::map<std::string, SourceUnknownFields> sources;
  bool operator==(const StorylineUnknownFields&) const = default;
};

// A Storyline document's `unknown_key_counts`: source -> key pattern -> count.
using UnknownKeyCounts = std::map<std::string, std::map<std::string, std::uint64_t>>;

constexpr std::uint64_t kNoUnknownFieldLimit = std::numeric_limits<std::uint64_t>::max();

// True when no source holds a field.
bool unknown_fields_empty(const StorylineUnknownFields& store);

// ---- JSON Pointer texts (RFC 6901) ----

// Parsing, escaping and joining pointers: corvane-base/src/json/pointer.h.

// Puts `value` at `pointer` inside `document` without creating parents.
// Replaces an existing member or array element only when `replace_existing`;
// never appends to arrays. On failure `document` is unchanged. Messages name
// the whole pointer, e.g. "JSON Pointer '/a/b' has a missing object parent".
Status insert_at_json_pointer(json::Value& document, std::string_view pointer, json::Value value,
                              bool replace_existing);

// `text` as the body of a JSON string literal (escaped, without the quotes).
std::string json_escape_unquoted(std::string_view text);

// ---- the store ----

// Files `value` under `pointer` for `source`. The first insert for a source
// fixes its document id; a later one with another id fails with "unknown
// fields source '{}' cannot change source_document_id" and changes nothing.
// The last insert at one pointer wins.
Status unknown_fields_insert(StorylineUnknownFields& store, std::string_view source,
                             std::string_view source_document_id, std::string_view pointer, json::Value value);
// Inserts every entry of `object` at json::pointer_append(parent, key), in key
// order; stops at the first error (earlier entries stay).
Status unknown_fields_insert_object_entries(StorylineUnknownFields& store, std::string_view source,
                                            std::string_view source_document_id, std::string_view parent_pointer,
                                            const json::Object& object);

// Fails with "unknown field limit must be positive" / "unknown byte limit
// must be positive" for zero limits.
Status validate_unknown_field_limits(std::uint64_t field_limit, std::uint64_t byte_limit);

struct UnknownFieldMeasure {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
// Count of fields and their size: each source's document id, each pointer,
// each value as compact JSON. Fails only on counter overflow.
Result<UnknownFieldMeasure> measure_unknown_fields(const StorylineUnknownFields& store);

// The pointer with the source format's repeating indexes replaced by "*".
Result<std::string> unknown_key_pattern(std::string_view source, std::string_view pointer);

// The limit checks of collect_unknown_fields alone (the limits themselves,
// then count, then bytes), without computing key patterns.
Status check_unknown_field_limits(const StorylineUnknownFields& store, std::uint64_t field_limit,
                                  std::uint64_t byte_limit);

// Checks the limits, then returns the key-pattern counts. Over a limit it
// fails with "unknown field count {} exceeds configured limit {}" or
// "unknown field byte size {} exceeds configured limit {}"; a count equal to
// its limit passes.
Result<UnknownKeyCounts> collect_unknown_fields(const StorylineUnknownFields& store,
                                                std::uint64_t field_limit = kNoUnknownFieldLimit,
                                                std::uint64_t byte_limit = kNoUnknownFieldLimit);

// BLAKE3 (lower-case hex) of the document's compact, key-sorted JSON with any
// top-level `_storyline` member removed.
Result<std::string> source_document_id_of(const json::Value& document);

// The names other parts of the system use for the operations above.
inline std::string json_pointer_append(std::string_view pointer, std::string_view token) {
  return json::pointer_append(pointer, token);
}
inline Status restore_unknown_field_at_pointer(json::Value& target, std::string_view pointer, json::Value value,
                                               bool replace_existing) {
  return insert_at_json_pointer(target, pointer, std::move(value), replace_existing);
}
inline Result<UnknownKeyCounts> count_unknown_keys(const StorylineUnknownFields& store) {
  return collect_unknown_fields(store);
}
inline Result<std::string> source_document_digest(const json::Value& document) {
  return source_document_id_of(document);
}

// Adds `addition` into `target`, saturating at the largest u64.
void merge_unknown_field_counts(UnknownKeyCounts& target, const UnknownKeyCounts& addition);
// "warning: unknown field source={} key={} occurrences={}" per non-zero count,
// sources and patterns in ascending order.
std::vector<std::string> unknown_field_warning_lines(const UnknownKeyCounts& counts);

// ---- the `_storyline` envelope wire records ----

struct SourceUnknownFieldsWire {
  std::string source_document_id;
  std::map<std::string, json::Value> fields;
  bool operator==(const SourceUnknownFieldsWire&) const = default;
};
struct UnknownFieldsCarrierWire {
  std::map<std::string, SourceUnknownFieldsWire> sources;
  bool operator==(const UnknownFieldsCarrierWire&) const = default;
};
struct UnknownFieldsEnvelopeWire {
  std::uint32_t version = 1;
  std::map<std::string, UnknownFieldsCarrierWire> by_trajectory;  // carrier pointer -> carrier
  bool operator==(const UnknownFieldsEnvelopeWire&) const = default;
};
struct StorylineEnvelopeWire {
  UnknownFieldsEnvelopeWire unknown_fields;
  bool operator==(const StorylineEnvelopeWire&) const = default;
};

// JSON text of the store records in declaration order, and their readers
// (missing `sources`, `source_document_id` or `fields` fail; other keys are
// dropped).
std::string write_storyline_unknown_fields(const StorylineUnknownFields& store);
Result<StorylineUnknownFields> read_storyline_unknown_fields(std::string_view json_text);
Result<StorylineUnknownFields> read_storyline_unknown_fields_value(json::Value value);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::SourceUnknownFields> {
  using T = tessaly::SourceUnknownFields;
  static constexpr std::string_view name = "SourceUnknownFields";
  static constexpr auto fields() {
    return std::make_tuple(field("source_document_id", &T::source_document_id), field("fields", &T::fields));
  }
};
template <>
struct Record<tessaly::StorylineUnknownFields> {
  using T = tessaly::StorylineUnknownFields;
  static constexpr std::string_view name = "StorylineUnknownFields";
  static constexpr auto fields() { return std::make_tuple(field("sources", &T::sources)); }
};
template <>
struct Record<tessaly::SourceUnknownFieldsWire> {
  using T = tessaly::SourceUnknownFieldsWire;
  static constexpr std::string_view name = "SourceUnknownFieldsWire";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("source_document_id", &T::source_document_id), field("fields", &T::fields));
  }
};
template <>
struct Record<tessaly::UnknownFieldsCarrierWire> {
  using T = tessaly::UnknownFieldsCarrierWire;
  static constexpr std::string_view name = "UnknownFieldsCarrierWire";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() { return std::make_tuple(field("sources", &T::sources)); }
};
template <>
struct Record<tessaly::UnknownFieldsEnvelopeWire> {
  using T = tessaly::UnknownFieldsEnvelopeWire;
  static constexpr std::string_view name = "UnknownFieldsEnvelopeWire";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("version", &T::version), field("by_trajectory", &T::by_trajectory));
  }
};
template <>
struct Record<tessaly::StorylineEnvelopeWire> {
  using T = tessaly::StorylineEnvelopeWire;
  static constexpr std::string_view name = "StorylineEnvelopeWire";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() { return std::make_tuple(field("unknown_fields", &T::unknown_fields)); }
};

}  // namespace corvane::json
