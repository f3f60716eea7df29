#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance {

namespace {
std::unexpected<Error> indices_not_ready() {
  return std::unexpected(Error(ErrorKind::unsupported, "table indexes are not available yet"));
}
}  // namespace

Status Dataset::create_index(const IndexRequest&) { return indices_not_ready(); }
Result<std::vector<IndexInfo>> Dataset::list_indices() const { return indices_not_ready(); }
Result<std::vector<IndexInfo>> Dataset::indices_named(std::string_view) const { return indices_not_ready(); }
Status Dataset::drop_index(std::string_view) { return indices_not_ready(); }
Status Dataset::optimize_indices(const OptimizeIndicesOptions&) { return indices_not_ready(); }

}  // namespace corvane::lance
