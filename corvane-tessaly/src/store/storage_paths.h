// The fixed layout between a canonical event store and its Storyline store,
// and the rule for namespace path components. Pure text functions; they touch
// no file system. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// The relative path of an event Source's table: "." gives "events.lance";
// any other path is returned unchanged.
std::string canonical_event_table_path(std::string_view source_relative_path);

// The Storyline store next to an event table given by its relative path,
// whose last component must be "events.lance": "a/events.lance" gives
// "a/storyline" and "events.lance" gives "storyline". Otherwise fails with
// "canonical source path must end with events.lance".
Result<std::string> storyline_path_for_event_table(std::string_view events_table_path);

// The Storyline location beside an event location. A location containing
// "://" is a URI: trailing '/' are dropped and the last segment must be
// "events.lance" ("s3://b/x/events.lance/" gives "s3://b/x/storyline").
// Anything else is a local path whose final component must be "events.lance"
// ("/d/events.lance/" gives "/d/storyline").
Result<std::string> storyline_location_for_event_location(std::string_view event_location);

// What canonical_event_sources reads of one Source record of a catalog
// Dataset (views into the caller's record).
struct CatalogSourceView {
  std::string_view relative_path;
  std::optional<std::string_view> format;  // format identifier, if recorded
  bool discovery_failed = false;           // the catalog's discovery-failed mark
};

// One canonical event Source of a Dataset: the Dataset's name, its events
// table path and the Storyline path beside it (both relative).
struct CanonicalEventSource {
  std::string dataset;
  std::string events_table_path;
  std::string storyline_path;
  bool operator==(const CanonicalEventSource&) const = default;
};

// The Sources of Dataset `dataset` that carry the discovery-failed mark and
// the format "canonical-event", in record order, with their events table
// path (canonical_event_table_path) and Storyline path
// (storyline_path_for_event_table, whose error ends the walk).
Result<std::vector<CanonicalEventSource>> canonical_event_sources(std::string_view dataset,
                                                                  const std::vector<CatalogSourceView>& sources);

// A namespace path component must be non-empty and made only of ASCII
// letters, digits, '-', '.' and '_'.
Status check_namespace_component(std::string_view component);

}  // namespace corvane::tessaly
