/*
 * Settles an event against its partition and derives the path of the table that holds the
 * partition's events. Normalizing runs in steps: required fields are checked, absent identity
 * fields are filled, then the time is settled, and the first failure ends it. Values the event
 * already carries are kept, so the partition supplies only defaults.
 */
#include "corvane-tessaly/src/formats/events/event_partition.h"

#include <chrono>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly {

Result<EventRecord> normalize_event_for_partition(EventRecord event, const EventPartition& partition) {
  CORVANE_TRY(check_event_required_fields(event));

  EventIdentity& identity = event.identity;
  // With root "r" and session "s", run_id becomes "r" and storyline_id "s"; without a root both
  // become "s".
  if (!identity.run_id) identity.run_id = partition.root_session_id.value_or(partition.session_id);
  if (!identity.storyline_id) identity.storyline_id = partition.session_id;
  if (!event.session_id) event.session_id = partition.session_id;
  if (!event.agent_id) event.agent_id = partition.agent_id;
  if (!identity.producer) identity.producer = event.source;

  if (event.timestamp) {
    auto parsed = parse_rfc3339_unix_ms(*event.timestamp);
    if (!parsed) {
      return fail(std::move(parsed.error())
                      .context(fmt::format("parse event timestamp '{}' as RFC3339", *event.timestamp)));
    }
    const std::int64_t ms = *parsed;
    // This must come before the unsigned cast, which would turn -1 into 18446744073709551615.
    if (ms < 0) return fail("event timestamp predates Unix epoch");
    const auto computed = static_cast<std::uint64_t>(ms);
    // "1970-01-01T00:00:01Z" gives 1000, so a stored 1000 passes and 1001 fails.
    if (identity.timestamp_unix_ms && *identity.timestamp_unix_ms != computed) {
      return fail(fmt::format("event timestamp conflict: timestamp_unix_ms={}, RFC3339 timestamp={}",
                              *identity.timestamp_unix_ms, computed));
    }
    identity.timestamp_unix_ms = computed;
  } else if (!identity.timestamp_unix_ms) {
    identity.timestamp_unix_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
  }
  return event;
}

std::string canonical_events_table_path(const EventPartition& partition) {
  // "/data/p//" gives "/data/p/events.lance"; a lone "/" survives the trimming and gives
  // "/events.lance".
  std::string_view location = partition.location;
  while (location.size() > 1 && location.ends_with('/')) location.remove_suffix(1);
  if (location.empty()) return "events.lance";
  if (location.ends_with('/')) return std::string(location) + "events.lance";
  return std::string(location) + "/events.lance";
}

}  // namespace corvane::tessaly
