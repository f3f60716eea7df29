// Arrow schemas of the Storyline tables `runs`, `steps` and `tool_calls` and
// of the canonical events table. They are the on-disk format: writers build
// batches against exactly these schemas and readers look columns up by these
// names.
//
// Text columns are Utf8, counters Int64, flags Boolean, Storyline instants
// Timestamp(Nanosecond, "UTC") (events: Millisecond). Lance JSON columns are
// LargeBinary fields carrying the single metadata entry
// "ARROW:extension:name" = "lance.json"; no other field and no schema carries
// metadata. Each function returns a shared immutable handle built once; safe
// to call from any thread.
#pragma once

#include <cstdint>

#include "corvane-arrow/src/type/schema.h"

namespace corvane::tessaly {

// Table kinds as they travel as numbers.
enum class StorylineTableKind : std::uint8_t { runs = 0, steps = 1, tool_calls = 2 };

// 27 columns, one row per trajectory document.
const arrow::SchemaPtr& runs_table_schema();
// 27 columns, one row per turn.
const arrow::SchemaPtr& steps_table_schema();
// 14 columns, one row per tool call.
const arrow::SchemaPtr& tool_calls_table_schema();
// 12 columns, one row per canonical event.
const arrow::SchemaPtr& canonical_events_schema();

}  // namespace corvane::tessaly
