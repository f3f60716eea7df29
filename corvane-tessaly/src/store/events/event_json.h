// A canonical event as a JSON object value (the form the events answers
// print): the same members as its compact text, which lists the identity
// members first, then seq, source, kind, the optional texts and payload,
// held with the members in ascending byte order of their names. Pure.
#pragma once

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/event_record.h"

namespace corvane::tessaly {

// Absent members are left out (never null); payload is always present.
Result<json::Value> event_record_json_value(const EventRecord& event);

}  // namespace corvane::tessaly
