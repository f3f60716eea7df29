// The partition canonical events are appended to, and the rule that settles
// an event's time and identity before the append.
#pragma once

#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"

namespace corvane::tessaly {

// The append target of canonical events.
struct EventPartition {
  std::string location;  // storage location of the partition directory
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> root_session_id;
};

// Settles an event before it is appended to `partition`: checks the required
// fields, fills absent identity fields from the partition, and makes the RFC
// 3339 `timestamp` and `timestamp_unix_ms` agree (setting the latter from the
// former, or from the wall clock when both are absent). Consumes the event;
// on error it is dropped. Reads the wall clock when the event carries no
// time at all; otherwise pure. Thread-safe.
Result<EventRecord> normalize_event_for_partition(EventRecord event, const EventPartition& partition);

// The partition's event table: its location joined with "events.lance".
std::string canonical_events_table_path(const EventPartition& partition);

}  // namespace corvane::tessaly
