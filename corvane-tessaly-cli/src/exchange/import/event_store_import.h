// Import of an existing canonical event store (a directory or prefix whose
// root holds events.lance/_manifest.json): the pinned events in append order,
// grouped by Storyline key, converted to documents and committed as a
// Storyline store.
//
// Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {

// Whether the input holds a canonical event manifest with visible segments;
// a manifest without any fails with "canonical event manifest has no visible
// segments at {}".
Result<bool> is_canonical_event_input(const tessaly::DatasetLocation& input);

struct EventImportOutcome {
  std::uint64_t trajectories = 0;
  std::uint64_t fact_rows = 0;
};

// Projects the events of `input` into a Storyline store at `root` (local
// path or object-store URI). A root that already holds a committed store
// fails with conflict `already_exists_message`.
Result<EventImportOutcome> project_canonical_events_to_storyline(const tessaly::DatasetLocation& input,
                                                                 const std::string& root,
                                                                 std::string_view already_exists_message);

}  // namespace corvane::tessaly_cli
