/*
 * Turns a recorded Source revision into one text that can be compared to detect a change.
 */
#include "corvane-tessaly/src/store/source_revision.h"

#include <fmt/format.h>

namespace corvane::tessaly {

std::string storyline_generation_token(std::uint64_t generation) {
  return fmt::format("storyline:generation:{}", generation);
}

std::string lance_version_token(std::uint64_t version) { return fmt::format("lance:version:{}", version); }

std::optional<std::string> source_change_token_string(const std::optional<CatalogSourceRevision>& revision) {
  if (!revision) return std::nullopt;
  // std::visit needs a call for every alternative, so a type added to CatalogSourceRevision will
  // not compile until it has an overload here.
  struct TokenOf {
    std::string operator()(const StorylineSourceRevision& r) const { return r.generation; }
    std::string operator()(const LocalFileSourceRevision& r) const { return r.fingerprint; }
    std::string operator()(const EventsSourceRevision& r) const {
      // fact_version and fact_rows do not enter the token.
      return fmt::format("manifest-revision:{}", r.layout_revision);
    }
    std::string operator()(const ObjectSourceRevision& r) const {
      // A version that is present but empty still wins over the etag.
      if (r.version) return fmt::format("version:{}", *r.version);
      if (r.etag) return fmt::format("etag:{}", *r.etag);
      return fmt::format("object:{}:{}:{}", r.size_bytes, r.last_modified, r.location);
    }
  };
  return std::visit(TokenOf{}, *revision);
}

}  // namespace corvane::tessaly
