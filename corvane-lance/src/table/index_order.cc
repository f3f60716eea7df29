#include "corvane-lance/src/table/index_order.h"

#include <algorithm>
#include <set>

#include "corvane-lance/src/index/scalar_segment.h"

namespace corvane::lance {

Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      std::span<const std::uint64_t> rows,
                                                                      std::uint64_t count,
                                                                      std::uint64_t max_index_rows) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  CORVANE_ASSIGN_OR_RETURN(auto indices, table.list_indices());
  std::vector<const IndexInfo*> segments;
  for (const IndexInfo& info : indices) {
    if (info.type() != IndexType::btree || info.columns.size() != 1 || info.columns[0] != column) continue;
    if (!segments.empty() && segments.front()->name != info.name) continue;  // the first index answers
    segments.push_back(&info);
  }
  if (segments.empty()) return Found();
  std::set<std::uint32_t> covered;
  for (const IndexInfo* segment : segments) covered.insert(segment->fragment_ids.begin(), segment->fragment_ids.end());
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint64_t fragment = rows[i] >> 32;
    if (!covered.contains(static_cast<std::uint32_t>(fragment))) return Found();
    // The next fragment's first row.
    i = static_cast<std::size_t>(std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(),
                                                  (fragment + 1) << 32) -
                                 rows.begin());
  }
  // Each segment is in value order on its own. The first rows of all of
  // them together are among the first rows of each: a row whose value sorts
  // no later than the `count`-th overall has fewer than `count` rows before
  // it in its own segment too.
  std::vector<std::uint64_t> out;
  for (const IndexInfo* segment : segments) {
    CORVANE_ASSIGN_OR_RETURN(auto found, btree_segment_first_rows(table.store(), "_indices/" + segment->uuid, rows,
                                                                  count, max_index_rows));
    if (!found) return Found();
    out.insert(out.end(), found->begin(), found->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Found(std::move(out));
}

}  // namespace corvane::lance
