/*
 * Carries unknown fields of foreign formats between Storyline documents and the reserved
 * `_storyline` key of a JSON document. On import, take_storyline_envelope lifts the key out into a
 * map by carrier, and merge_storyline_envelope_unknown_fields folds that map into the bound
 * documents. On export, write_storyline_envelope builds the same structure from the documents.
 * Merging and writing both resolve carriers through build_carrier_bindings. Each operation
 * finishes its checks before it changes the caller's data.
 */
#include "corvane-tessaly/src/formats/storyline/envelope.h"

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/pointer.h"

namespace corvane::tessaly {

Result<EnvelopeUnknownFields> take_storyline_envelope(json::Value& document) {
  EnvelopeUnknownFields result;
  auto* obj = document.if_object();
  if (!obj) return result;
  const json::Value* raw = obj->find("_storyline");
  if (!raw) return result;
  auto wire = json::decode_value<StorylineEnvelopeWire>(*raw);
  if (!wire) return fail(fmt::format("invalid _storyline envelope: {}", wire.error().message()));
  if (wire->unknown_fields.version != 1) {
    return fail(fmt::format("unsupported _storyline unknown_fields version {}; expected 1",
                            wire->unknown_fields.version));
  }
  // Fields are moved out of the decoded wire record, not out of the document, so a pointer error
  // part way through leaves the document's envelope whole.
  for (auto& [carrier, carrier_wire] : wire->unknown_fields.by_trajectory) {
    CORVANE_TRY(json::pointer_validate(carrier));
    StorylineUnknownFields fields;
    for (auto& [source, source_wire] : carrier_wire.sources) {
      fields.sources.emplace(source, SourceUnknownFields{std::move(source_wire.source_document_id),
                                                         std::move(source_wire.fields)});
    }
    // The counts are dropped here; the merge counts again, since a document may already hold
    // fields of its own.
    CORVANE_TRY(collect_unknown_fields(fields));  // validates every field pointer
    result.emplace(carrier, std::move(fields));
  }
  // Must stay after the last error return, so that a failed call keeps the key. `raw` points into
  // this object and must not be used afterwards.
  obj->erase("_storyline");
  return result;
}

// Only the carrier must be unique; several carriers may share an index. With one document, "/a" ->
// 0 and "/b" -> 0 is accepted, while index 1 fails.
Result<std::map<std::string, std::size_t>> build_carrier_bindings(const std::vector<CarrierBinding>& bindings,
                                                                  std::size_t document_count) {
  std::map<std::string, std::size_t> out;
  for (const auto& b : bindings) {
    CORVANE_TRY(json::pointer_validate(b.carrier));
    if (b.index >= document_count) {
      return fail(fmt::format("carrier '{}' references missing Storyline index {}", b.carrier, b.index));
    }
    if (!out.emplace(b.carrier, b.index).second) {
      return fail(fmt::format("duplicate carrier binding '{}'", b.carrier));
    }
  }
  return out;
}

Status merge_storyline_envelope_unknown_fields(SourceFormat target, const EnvelopeUnknownFields& envelope,
                                               const std::vector<CarrierBinding>& bindings,
                                               std::vector<StorylineDocument>& documents, std::uint64_t field_limit,
                                               std::uint64_t byte_limit) {
  CORVANE_TRY(validate_unknown_field_limits(field_limit, byte_limit));
  CORVANE_ASSIGN_OR_RETURN(auto bound, build_carrier_bindings(bindings, documents.size()));
  const std::string target_source(source_format_identifier(target));
  std::vector<StorylineUnknownFields> working;
  working.reserve(documents.size());
  // Merging works on copies, so an error in a later carrier cannot leave earlier documents half
  // updated.
  for (const auto& doc : documents) working.push_back(doc.unknown_fields);

  for (const auto& [carrier, fields] : envelope) {
    CORVANE_TRY(json::pointer_validate(carrier));
    // Presence alone is enough to fail, even if the entry holds no fields.
    if (fields.sources.contains(target_source)) {
      return fail(fmt::format("_storyline envelope must not carry target source '{}'", target_source));
    }
    // The check runs one way: an envelope carrier needs a binding, but a binding without an
    // envelope entry is fine.
    auto binding = bound.find(carrier);
    if (binding == bound.end()) {
      return fail(fmt::format("_storyline envelope carrier '{}' is not bound to a trajectory", carrier));
    }
    // Carriers bound to the same index share this store, so the conflict checks below also apply
    // between them.
    auto& into = working[binding->second];
    for (const auto& [source, entry] : fields.sources) {
      auto existing = into.sources.find(source);
      if (existing == into.sources.end()) {
        into.sources.emplace(source, entry);
        continue;
      }
      // One source entry has a single document id for all its fields, so fields from another id
      // cannot join it.
      if (existing->second.source_document_id != entry.source_document_id) {
        return fail(fmt::format("unknown fields source '{}' cannot change source_document_id", source));
      }
      for (const auto& [pointer, value] : entry.fields) {
        // emplace keeps the stored value. If "/x" holds 1, an incoming 1 passes and an incoming 2
        // is a conflict, so merging the same envelope twice changes nothing.
        auto [slot, inserted] = existing->second.fields.emplace(pointer, value);
        if (!inserted && !(slot->second == value)) {
          return fail(fmt::format("unknown fields source '{}' has conflicting values at '{}'", source, pointer));
        }
      }
    }
  }
  // Limits are applied to each merged store, covering the fields a document already had as well as
  // the new ones.
  std::vector<UnknownKeyCounts> counts;
  counts.reserve(working.size());
  for (const auto& w : working) {
    CORVANE_ASSIGN_OR_RETURN(auto c, collect_unknown_fields(w, field_limit, byte_limit));
    counts.push_back(std::move(c));
  }
  // No error return follows this point; working[i] and counts[i] both belong to documents[i].
  for (std::size_t i = 0; i < documents.size(); ++i) {
    documents[i].unknown_fields = std::move(working[i]);
    documents[i].unknown_key_counts = std::move(counts[i]);
  }
  return {};
}

namespace envelope_detail {

// Entries without fields do not count, matching the filter write_storyline_envelope uses when it
// fills a carrier.
bool has_foreign_fields(const StorylineDocument& doc, const std::string& target_source) {
  for (const auto& [source, entry] : doc.unknown_fields.sources) {
    if (source != target_source && !entry.fields.empty()) return true;
  }
  return false;
}

}  // namespace envelope_detail

Status write_storyline_envelope(SourceFormat target, json::Value& document,
                                const std::vector<StorylineDocument>& documents,
                                const std::vector<CarrierBinding>& bindings) {
  const std::string target_source(source_format_identifier(target));
  // Fails even when there would be nothing to write, so an existing envelope is never overwritten.
  if (const auto* obj = document.if_object(); obj && obj->contains("_storyline")) {
    return fail("target document already contains reserved key '_storyline'");
  }
  CORVANE_ASSIGN_OR_RETURN(auto bound, build_carrier_bindings(bindings, documents.size()));
  for (const auto& [carrier, index] : bound) {
    if (!json::pointer_get(document, carrier)) {
      return fail(fmt::format("carrier JSON Pointer '{}' does not exist in target document", carrier));
    }
  }
  // Without this check, foreign fields of an unbound document would be lost silently. Unbound
  // documents with nothing foreign pass.
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (!envelope_detail::has_foreign_fields(documents[i], target_source)) continue;
    bool named = false;
    for (const auto& b : bindings) named = named || b.index == i;
    if (!named) return fail(fmt::format("Storyline at index {} has foreign unknown fields but no carrier binding", i));
  }
  StorylineEnvelopeWire wire;
  for (const auto& b : bindings) {
    UnknownFieldsCarrierWire carrier;
    // The index is in range because build_carrier_bindings has already checked it. A document
    // bound to two carriers is written under both.
    for (const auto& [source, entry] : documents[b.index].unknown_fields.sources) {
      if (source == target_source || entry.fields.empty()) continue;
      for (const auto& [pointer, value] : entry.fields) CORVANE_TRY(json::pointer_validate(pointer));
      carrier.sources.emplace(source, SourceUnknownFieldsWire{entry.source_document_id, entry.fields});
    }
    if (!carrier.sources.empty()) wire.unknown_fields.by_trajectory.emplace(b.carrier, std::move(carrier));
  }
  // Comes before the object test, so an array root is accepted as long as there is nothing foreign
  // to store.
  if (wire.unknown_fields.by_trajectory.empty()) return {};
  auto* obj = document.if_object();
  if (!obj) return fail("foreign unknown fields require an object document root");
  obj->set("_storyline", json::encode_value(wire));
  return {};
}

}  // namespace corvane::tessaly
