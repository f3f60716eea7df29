// The fixed layout between a canonical event store and its Storyline store,
// and the rule for namespace path components. Pure text functions; they touch
// no file system. Thread-safe.
#pragma once

#include <string>
#include <string_view>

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

// A namespace path component must be non-empty and made only of ASCII
// letters, digits, '-', '.' and '_'.
Status check_namespace_component(std::string_view component);

}  // namespace corvane::tessaly
