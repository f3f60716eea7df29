// What the Dataset catalog records about a discovered Source so that it can
// tell later whether the Source changed, and the change-token text of it.
// Plain values; functions are pure and thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane::tessaly {

struct StorylineSourceRevision {
  std::string generation;
  bool operator==(const StorylineSourceRevision&) const = default;
};
struct EventsSourceRevision {
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  std::uint64_t layout_revision = 0;
  bool operator==(const EventsSourceRevision&) const = default;
};
struct LocalFileSourceRevision {
  std::string fingerprint;
  bool operator==(const LocalFileSourceRevision&) const = default;
};
struct ObjectSourceRevision {
  std::optional<std::string> version;
  std::optional<std::string> etag;
  std::uint64_t size_bytes = 0;
  std::string last_modified;
  std::string location;
  bool operator==(const ObjectSourceRevision&) const = default;
};

using CatalogSourceRevision =
    std::variant<StorylineSourceRevision, EventsSourceRevision, LocalFileSourceRevision, ObjectSourceRevision>;

// "storyline:generation:<n>".
std::string storyline_generation_token(std::uint64_t generation);
// "lance:version:<n>".
std::string lance_version_token(std::uint64_t version);

// The change token of a Source: the generation or fingerprint text as is,
// "manifest-revision:<layout_revision>" for events, and for objects
// "version:<v>", else "etag:<e>", else "object:<size>:<last_modified>:<location>".
// Absent for a Source without a revision.
std::optional<std::string> source_change_token_string(const std::optional<CatalogSourceRevision>& revision);

}  // namespace corvane::tessaly
