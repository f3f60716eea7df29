// The `_storyline` envelope: unknown fields of formats other than the one a
// document is exported as travel inside the exported document under this
// reserved key and come back when that document is imported again.
//
// Pure functions over caller-owned values; thread-safe on distinct arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Where one trajectory lies in an exchange document (a JSON Pointer, the
// carrier) and which Storyline document (by position) it is.
struct CarrierBinding {
  std::string carrier;
  std::size_t index = 0;
};

// Inserts every entry of `object` into the document's `unknown_fields` (see
// the store overload in unknown_fields.h).
inline Status unknown_fields_insert_object_entries(StorylineDocument& doc, std::string_view source,
                                                   std::string_view source_document_id,
                                                   std::string_view parent_pointer, const json::Object& object) {
  return unknown_fields_insert_object_entries(doc.unknown_fields, source, source_document_id, parent_pointer, object);
}

using EnvelopeUnknownFields = std::map<std::string, StorylineUnknownFields>;  // carrier -> fields

// Removes `_storyline` from an object document and returns its carriers'
// fields; a document without one (or not an object) gives an empty map.
// Errors: "invalid _storyline envelope: {}", "unsupported _storyline
// unknown_fields version {}; expected 1", or a pointer error; on any error
// the document keeps its `_storyline` key.
Result<EnvelopeUnknownFields> take_storyline_envelope(json::Value& document);

// Carrier -> Storyline index. Errors: "carrier '{}' references missing
// Storyline index {}", "duplicate carrier binding '{}'", pointer errors.
Result<std::map<std::string, std::size_t>> build_carrier_bindings(const std::vector<CarrierBinding>& bindings,
                                                                  std::size_t document_count);

// Merges an envelope into the documents it is bound to, then sets each
// document's `unknown_fields` and `unknown_key_counts` (checking the limits).
// Either every document is updated or none is.
Status merge_storyline_envelope_unknown_fields(SourceFormat target, const EnvelopeUnknownFields& envelope,
                                               const std::vector<CarrierBinding>& bindings,
                                               std::vector<StorylineDocument>& documents,
                                               std::uint64_t field_limit = kNoUnknownFieldLimit,
                                               std::uint64_t byte_limit = kNoUnknownFieldLimit);

// Writes the documents' unknown fields of every source other than `target`
// into `document` under `_storyline`, one carrier per binding. Nothing is
// written when no such field exists.
Status write_storyline_envelope(SourceFormat target, json::Value& document,
                                const std::vector<StorylineDocument>& documents,
                                const std::vector<CarrierBinding>& bindings);

}  // namespace corvane::tessaly
