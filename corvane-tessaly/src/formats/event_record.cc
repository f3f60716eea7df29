/*
 * Maps the two event structs to JSON and builds the read, write and check functions on that
 * mapping. The json codec takes key names and member pointers from the Record specializations, so
 * one field list serves both decoding and encoding. The remaining functions work on a decoded
 * event and leave it unchanged.
 */
#include "corvane-tessaly/src/formats/event_record.h"

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/text.h"

namespace corvane::json {

template <>
struct Record<tessaly::EventIdentity> {
  using T = tessaly::EventIdentity;
  static constexpr std::string_view name = "EventIdentity";
  // The tuple order is the key order of the written JSON, so moving an entry changes the output.
  static constexpr auto fields() {
    return std::make_tuple(field("event_id", &T::event_id), field("run_id", &T::run_id),
                           field("attempt_id", &T::attempt_id), field("storyline_id", &T::storyline_id),
                           field("turn_id", &T::turn_id), field("timestamp_unix_ms", &T::timestamp_unix_ms),
                           field("producer", &T::producer));
  }
};

template <>
struct Record<tessaly::EventRecord> {
  using T = tessaly::EventRecord;
  static constexpr std::string_view name = "EventRecord";
  static constexpr auto fields() {
    // flatten puts the identity keys beside seq and source instead of in a nested object; standing
    // first, they are written first.
    return std::make_tuple(flatten(&T::identity), field("seq", &T::seq), field("source", &T::source),
                           field("kind", &T::kind), field("timestamp", &T::timestamp),
                           field("session_id", &T::session_id), field("agent_id", &T::agent_id),
                           field("parent_uuid", &T::parent_uuid), field("trace_id", &T::trace_id),
                           field("call_id", &T::call_id), field("subagent_id", &T::subagent_id),
                           field("parent_agent_id", &T::parent_agent_id), field("branch", &T::branch),
                           field("parent_call_id", &T::parent_call_id), field("payload", &T::payload));
  }
};

}  // namespace corvane::json

namespace corvane::tessaly {

Result<EventRecord> read_event_record(std::string_view json_text) {
  return json::decode_text<EventRecord>(json_text);
}

Result<EventRecord> read_event_record_value(json::Value value) {
  return json::decode_value<EventRecord>(std::move(value));
}

std::string write_event_record(const EventRecord& event) { return json::encode_text(event); }

Status check_event_required_fields(const EventRecord& event) {
  if (trim_unicode_whitespace(event.source).empty()) return fail("event source is required");
  if (trim_unicode_whitespace(event.kind).empty()) return fail("event kind is required");
  return {};
}

std::optional<std::string> canonical_event_storyline_key(const EventRecord& event) {
  // Each id points to an optional, so *id tests presence and **id is the text. With session_id ""
  // and storyline_id "s1" the result is "s1"; a blank " " is not trimmed and counts as non-empty.
  for (const auto* id : {&event.session_id, &event.identity.storyline_id, &event.identity.run_id}) {
    if (*id && !(*id)->empty()) return **id;
  }
  return std::nullopt;
}

}  // namespace corvane::tessaly
