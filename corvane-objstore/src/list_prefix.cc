/*
 * Turns a raw listing prefix into a checked directory prefix and puts collected entries into
 * unique path order.
 */
#include "corvane-objstore/src/list_prefix.h"

#include <algorithm>

#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {

Result<std::string> normalize_list_prefix(std::string_view prefix) {
  // Empty means the root, and returning here keeps back() off an empty string.
  if (prefix.empty()) return std::string();
  std::string out(prefix);
  if (out.back() != '/') out.push_back('/');
  CORVANE_TRY(validate_list_prefix(out));
  return out;
}

void sort_listing(std::vector<ObjectMeta>& entries) {
  // Stability decides which duplicate survives: unique keeps the first of equal paths, so the
  // entry added earlier wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ObjectMeta& a, const ObjectMeta& b) { return a.path < b.path; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const ObjectMeta& a, const ObjectMeta& b) { return a.path == b.path; }),
                entries.end());
}

}  // namespace corvane::objstore
