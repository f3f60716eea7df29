/*
 * Derives the Storyline path beside an event table by text alone: split off the last component,
 * require it to be "events.lance", and join "storyline" to what is left. Local paths go through
 * split_path_tail and join_path, while URIs are cut separately so that the text before the last
 * segment stays as given. canonical_event_sources applies the relative-path rule to a list of
 * catalog records.
 */
#include "corvane-tessaly/src/store/storage_paths.h"

#include <fmt/format.h>

namespace corvane::tessaly {

namespace storage_paths_detail {

constexpr std::string_view kEventsTable = "events.lance";

// Splits a slash-separated path into (parent, final component), ignoring
// trailing slashes and "." components at the end. The parent keeps a leading
// "/" for paths directly under the root and is empty for a bare name.
struct PathTail {
  std::string_view parent;
  std::string_view name;
};

// Both views point into the text of `path`, which must outlive the result.
PathTail split_path_tail(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      // Removing "/." can bare another slash or dot, so trimming starts over: "a/events.lance/./"
      // becomes "a/events.lance/.", then "a/events.lance".
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  std::string_view parent = path.substr(0, slash);
  // Collapse repeated separators before the name; keep the root itself.
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  // The only slash was the leading one: for "/events.lance" the parent becomes "/", since an empty
  // parent would make the joined result relative.
  if (parent.empty()) parent = path.substr(0, 1);
  return {parent, path.substr(slash + 1)};
}

std::string join_path(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  // The root "/" already ends in a slash, so this gives "/storyline" and not "//storyline".
  if (parent.ends_with('/')) return fmt::format("{}{}", parent, name);
  return fmt::format("{}/{}", parent, name);
}

}  // namespace storage_paths_detail

std::string canonical_event_table_path(std::string_view source_relative_path) {
  if (source_relative_path == ".") return std::string(storage_paths_detail::kEventsTable);
  return std::string(source_relative_path);
}

Result<std::string> storyline_path_for_event_table(std::string_view events_table_path) {
  using namespace storage_paths_detail;
  const PathTail tail = split_path_tail(events_table_path);
  if (tail.name != kEventsTable) {
    return fail(fmt::format("canonical source path must end with {}", kEventsTable));
  }
  return join_path(tail.parent, "storyline");
}

Result<std::string> storyline_location_for_event_location(std::string_view event_location) {
  using namespace storage_paths_detail;
  if (event_location.find("://") != std::string_view::npos) {
    std::string_view uri = event_location;
    while (uri.ends_with('/')) uri.remove_suffix(1);
    const auto slash = uri.rfind('/');
    if (slash == std::string_view::npos) {
      return fail(fmt::format("canonical event URI has no parent: {}", event_location));
    }
    if (uri.substr(slash + 1) != kEventsTable) {
      return fail(fmt::format("canonical event URI must end with /{}: {}", kEventsTable, event_location));
    }
    return fmt::format("{}/storyline", uri.substr(0, slash));
  }
  const PathTail tail = split_path_tail(event_location);
  if (tail.name != kEventsTable) {
    return fail(fmt::format("canonical event path must end with {}: {}", kEventsTable, event_location));
  }
  // A bare "events.lance" has the empty relative path as its parent, so the
  // result is the relative "storyline"; no path ending in that name lacks one.
  return join_path(tail.parent, "storyline");
}

Result<std::vector<CanonicalEventSource>> canonical_event_sources(std::string_view dataset,
                                                                  const std::vector<CatalogSourceView>& sources) {
  std::vector<CanonicalEventSource> out;
  for (const CatalogSourceView& source : sources) {
    // An absent format compares unequal to an engaged optional, so such a Source is skipped.
    if (!source.discovery_failed || source.format != std::optional<std::string_view>("canonical-event")) continue;
    std::string events = canonical_event_table_path(source.relative_path);
    // One path with another last component, say "a/b.lance", fails the whole call and no partial
    // list is returned.
    CORVANE_ASSIGN_OR_RETURN(std::string storyline, storyline_path_for_event_table(events));
    out.push_back(CanonicalEventSource{std::string(dataset), std::move(events), std::move(storyline)});
  }
  return out;
}

Status check_namespace_component(std::string_view component) {
  if (component.empty()) return fail("namespace component must not be empty");
  // Bytes are compared with fixed ASCII ranges, so the result does not depend on the locale, and a
  // multi-byte UTF-8 character is refused at its first byte.
  for (char c : component) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return fail(fmt::format("namespace component '{}' contains unsupported characters", component));
  }
  return {};
}

}  // namespace corvane::tessaly
