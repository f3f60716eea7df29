// The canonical event: one observation of an agent run in a provider-neutral
// envelope, and the identity fields every canonical event may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// Identity of a canonical event; written flat at the top level of the event's
// JSON object. Every member is optional and omitted from JSON when absent.
struct EventIdentity {
  std::optional<std::string> event_id;
  std::optional<std::string> run_id;
  std::optional<std::string> attempt_id;
  std::optional<std::string> storyline_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint64_t> timestamp_unix_ms;
  std::optional<std::string> producer;

  bool operator==(const EventIdentity&) const = default;
};

struct EventRecord {
  EventIdentity identity;
  std::uint64_t seq = 0;
  std::string source;
  std::string kind;
  std::optional<std::string> timestamp;  // event time as text, normally RFC 3339
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> parent_uuid;
  std::optional<std::string> trace_id;
  std::optional<std::string> call_id;
  std::optional<std::string> subagent_id;
  std::optional<std::string> parent_agent_id;
  std::optional<std::string> branch;
  std::optional<std::string> parent_call_id;
  json::Value payload;

  bool operator==(const EventRecord&) const = default;
};

// Reads an event from JSON text. Unknown keys are dropped. Does not run the
// required-field check.
Result<EventRecord> read_event_record(std::string_view json_text);
// Reads an event from a parsed value (taken over).
Result<EventRecord> read_event_record_value(json::Value value);
// Compact JSON with the keys in the canonical order: identity keys, seq,
// source, kind, the optional texts, payload.
std::string write_event_record(const EventRecord& event);
// Fails with "event source is required" or "event kind is required" when the
// field is empty after trimming Unicode white space.
Status check_event_required_fields(const EventRecord& event);
// session_id, else storyline_id, else run_id: the first that is non-empty.
std::optional<std::string> canonical_event_storyline_key(const EventRecord& event);

}  // namespace corvane::tessaly
