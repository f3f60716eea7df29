#include "corvane-tessaly/src/store/events/event_json.h"

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {

Result<json::Value> event_record_json_value(const EventRecord& event) {
  // Parsing the written text yields an object whose members are sorted.
  return json::parse(write_event_record(event));
}

}  // namespace corvane::tessaly
