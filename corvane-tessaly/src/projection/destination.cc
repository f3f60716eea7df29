/*
 * Finds out what a Storyline destination holds without writing to it. A cheap existence test comes
 * first, and a store's committed tables are opened after it succeeds. The result is then checked
 * for lineage, for the kind of source and for the source URI, and last compared with the expected
 * facts to tell current from stale. The status function runs the same chain but turns its errors
 * into a status code.
 */
#include "corvane-tessaly/src/projection/destination.h"

#include <filesystem>

#include "corvane-base/src/log.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {
namespace destination_detail {

// Uses the overload that reports through an error_code, so a filesystem error does not throw; it
// counts as not existing.
bool local_path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

Result<bool> destination_exists(std::string_view destination) {
  // Text without "://" is taken as a filesystem path and tested directly, with no store opened.
  if (destination.find("://") == std::string_view::npos) return local_path_exists(std::filesystem::path(destination));
  CORVANE_ASSIGN_OR_RETURN(StorylineStore store, open_storyline_store(destination));
  const std::string_view root = store.root_uri;
  const std::size_t scheme_end = root.find("://");
  const std::string_view scheme = scheme_end == std::string_view::npos ? std::string_view() : root.substr(0, scheme_end);
  if (scheme_end == std::string_view::npos || scheme == "file" || scheme == "file+uring") {
    return store.local_root && local_path_exists(*store.local_root);
  }
  auto listed = objstore::objstore_root_has_entries(store.objects);
  if (!listed) return fail(std::move(listed.error()).context("inspect Storyline destination prefix"));
  return *listed;
}

}  // namespace destination_detail

std::string_view projection_status_code_name(ProjectionStatusCode code) {
  switch (code) {
    case ProjectionStatusCode::Current: return "current";
    case ProjectionStatusCode::Stale: return "stale";
    case ProjectionStatusCode::NotProjected: return "not_projected";
    case ProjectionStatusCode::InspectionFailed: return "inspection_failed";
  }
  return "unknown";
}

Result<DestinationInspection> inspect_storyline_destination(std::string_view destination) {
  CORVANE_ASSIGN_OR_RETURN(bool exists, destination_detail::destination_exists(destination));
  // Returning here keeps the committed-tables open away from a place that does not exist. The
  // location is the caller's text, as there is no store root to take it from.
  if (!exists) return DestinationInspection{std::string(destination), std::nullopt};
  // The committed snapshot comes back with every pinned table proven.
  CORVANE_ASSIGN_OR_RETURN(auto opened, storyline_open_committed_tables(destination));
  // The destination can exist and still have nothing committed; the optional is then empty, and
  // callers treat it like a missing one.
  return DestinationInspection{opened.first.root_uri, std::move(opened.second)};
}

Result<AutomaticDestination> inspect_automatic_destination(const ProjectionTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(DestinationInspection inspection, inspect_storyline_destination(target.destination));
  if (!inspection.committed) return AutomaticDestination(DestinationNotCommitted{});
  const std::optional<StorylineProjectionLineage>& lineage = inspection.committed->projection;
  if (!lineage) return fail("automatic Storyline destination has no canonical lineage");
  const auto* source = std::get_if<CanonicalEventsSourceSnapshot>(&lineage->source);
  if (source == nullptr) return fail("automatic Storyline destination was not derived from canonical events");
  // Ownership is settled before currency, so a projection of some other source is an error and is
  // not reported as stale.
  if (source->source_uri != target.expected_source.source_uri) {
    return fail("automatic Storyline destination does not have matching canonical source ownership");
  }
  // Must be computed before the return below: `lineage` refers into inspection.committed, which is
  // moved from there.
  const bool current = projection_lineage_status(target.expected_source, lineage);
  return AutomaticDestination(DestinationCommitted{std::move(*inspection.committed), current});
}

ProjectionInspectionStatus inspect_projection_status(const ProjectionTarget& target) {
  ProjectionInspectionStatus status;
  status.source_name = target.source_name;
  status.output_name = target.output_name;
  auto inspected = inspect_automatic_destination(target);
  if (!inspected) {
    log::error("tessaly.projection", {{"error", inspected.error().to_string()}, {"source", target.source_name}},
               "Tessaly projection status inspection failed");
    // Returns before the facts are filled in, so a failed inspection carries no version, row count
    // or generation, just the two names.
    status.code = ProjectionStatusCode::InspectionFailed;
    return status;
  }
  // These are the facts the destination is expected to reach. A stale status therefore shows the
  // source's numbers next to the older generation.
  status.fact_version = target.expected_source.fact_version;
  status.fact_rows = target.expected_source.fact_rows;
  if (const auto* committed = std::get_if<DestinationCommitted>(&*inspected)) {
    status.code = committed->current ? ProjectionStatusCode::Current : ProjectionStatusCode::Stale;
    status.generation = committed->snapshot.generation;
  } else {
    status.code = ProjectionStatusCode::NotProjected;
  }
  return status;
}

}  // namespace corvane::tessaly
