// Stands in for the inverted index factory in builds without full-text
// indexes; the full-text library provides the real one.
#include "corvane-lance/src/index/segment_builder.h"

namespace corvane::lance {

Result<std::unique_ptr<IndexSegmentBuilder>> make_inverted_segment_builder(const arrow::Field&, std::string_view) {
  return std::unexpected(Error(ErrorKind::unsupported, "inverted indexes are not available"));
}

}  // namespace corvane::lance
