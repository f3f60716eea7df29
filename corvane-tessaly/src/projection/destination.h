// Inspection of a Storyline destination before the automatic projection
// writes into it, and for status reports: does anything exist there, is a
// generation committed, is that a canonical-events projection owned by the
// expected source, and is it current. Every function only reads (nothing is
// created at the destination); blocking; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"

namespace corvane::tessaly {

struct DestinationInspection {
  // The destination as given when nothing exists there; else the store's
  // normalised root.
  std::string location;
  std::optional<StorylineTablePaths> committed;  // the proven committed snapshot
};

// One destination with the canonical source it should be projected from
// (pinned by the caller) and two texts passed through into the status; the
// first is logged as `source`.
struct ProjectionTarget {
  std::string destination;
  EventFactSnapshot expected_source;
  std::string source_name;
  std::string output_name;
};

struct DestinationNotCommitted {};
struct DestinationCommitted {
  StorylineTablePaths snapshot;
  bool current = false;  // the lineage is fresh for the target's source
};
using AutomaticDestination = std::variant<DestinationNotCommitted, DestinationCommitted>;

enum class ProjectionStatusCode : std::uint8_t { Current = 0, Stale = 1, NotProjected = 2, InspectionFailed = 3 };
std::string_view projection_status_code_name(ProjectionStatusCode code);

struct ProjectionInspectionStatus {
  ProjectionStatusCode code = ProjectionStatusCode::NotProjected;
  std::optional<std::uint64_t> fact_version;  // absent for InspectionFailed
  std::optional<std::uint64_t> fact_rows;
  std::string source_name;
  std::string output_name;
  std::optional<std::string> generation;  // Current and Stale
};

// Local paths exist when the path does; object-store prefixes when a listing
// finds an entry ("inspect Storyline destination prefix" on failure). Only
// then is the committed snapshot opened and proven.
Result<DestinationInspection> inspect_storyline_destination(std::string_view destination);

// Adds the ownership checks: "automatic Storyline destination has no
// canonical lineage", "automatic Storyline destination was not derived from
// canonical events", "automatic Storyline destination does not have
// matching canonical source ownership" (source_uri compared byte for byte).
Result<AutomaticDestination> inspect_automatic_destination(const ProjectionTarget& target);

// Never fails: an inspection error is logged ("Tessaly projection status
// inspection failed" with `error` and `source`) and becomes InspectionFailed.
ProjectionInspectionStatus inspect_projection_status(const ProjectionTarget& target);

}  // namespace corvane::tessaly
