/*
 * Derives an index segment's kind from its recorded details by exact match on the type URL; absent
 * details give nullopt too.
 */
#include "corvane-lance/src/index/index.h"

namespace corvane::lance {

std::optional<IndexType> IndexInfo::type() const {
  if (!details) return std::nullopt;
  if (details->type_url == kBTreeDetailsTypeUrl) return IndexType::btree;
  if (details->type_url == kBitmapDetailsTypeUrl) return IndexType::bitmap;
  if (details->type_url == kInvertedDetailsTypeUrl) return IndexType::inverted;
  return std::nullopt;
}

}  // namespace corvane::lance
