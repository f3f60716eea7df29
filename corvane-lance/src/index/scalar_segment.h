// Btree and bitmap index segments in the Lance layout: building their files
// and answering scalar queries from them.
//
// Btree: "page_data.lance" (values, ids) sorted by value with nulls first,
// and "page_lookup.lance" (min, max, null_count, page_idx), one row per page
// of kScalarPageRows rows. Bitmap: "bitmap_page_lookup.lance" (keys,
// bitmaps), one row per distinct key (a null key holds the null rows), each
// bitmap a serialized row-address tree map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/type/field.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/row_bitmap.h"
#include "corvane-lance/src/index/scalar_query.h"
#include "corvane-lance/src/index/segment_builder.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

inline constexpr std::uint64_t kScalarPageRows = 4096;

// A builder of a btree or bitmap segment over a column like `field`.
// Unsupported value types fail with invalid_request.
Result<std::unique_ptr<IndexSegmentBuilder>> make_scalar_segment_builder(IndexType type, const arrow::Field& field);

// Row addresses in the segment under `index_dir` whose values satisfy
// `query`, ascending. `fragment_rows` gives the physical row count of each
// live fragment; a bitmap entry covering a whole fragment expands to it.
Result<std::vector<std::uint64_t>> scalar_segment_search(const std::shared_ptr<objstore::ObjectStore>& store,
                                                         std::string_view index_dir, IndexType type,
                                                         const ScalarQuery& query,
                                                         const std::map<std::uint64_t, std::uint64_t>& fragment_rows);

// The rows of `rows` (ascending row addresses) that come first in the value
// order of the btree segment under `index_dir` (nulls first, then ascending):
// the rows the segment holds, in that order, up to and including the whole
// group of equal values in which the `count`-th of them falls. Reads the
// segment's data pages in order, through byte ranges where they allow it,
// and keeps nothing in the caches. nullopt when more than `max_index_rows`
// index rows would have to be read, or when the pages are not in value
// order. Rows the segment does not hold are never seen: the caller checks
// that it covers their fragments. With `keys`, it is set to the value of
// each row returned, in the same order (nullopt for a null). Blocking.
Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir,
    std::span<const std::uint64_t> rows, std::uint64_t count, std::uint64_t max_index_rows,
    std::vector<std::optional<ScalarKey>>* keys = nullptr);
// The same for the rows of `rows`.
Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir, const RowBitmap& rows,
    std::uint64_t count, std::uint64_t max_index_rows, std::vector<std::optional<ScalarKey>>* keys = nullptr);

// Whether a row is in a set; nullopt when the answer cannot be told.
using RowMembership = std::function<std::optional<bool>(std::uint64_t)>;
// The same for the rows for which `is_member` answers true, asked once per
// index row read, in index order; when it answers nullopt the read stops
// and nullopt is returned.
Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir, const RowMembership& is_member,
    std::uint64_t count, std::uint64_t max_index_rows, std::vector<std::optional<ScalarKey>>* keys = nullptr);

// The serialized row-address tree map of `addresses` (any order):
// u32 count, then per fragment u32 id, u32 size and a portable roaring bitmap.
std::string encode_row_address_map(std::vector<std::uint64_t> addresses);
// The addresses a serialized map holds; whole-fragment entries (size 0)
// expand through `fragment_rows` (unknown fragments are skipped).
Result<std::vector<std::uint64_t>> decode_row_address_map(std::string_view bytes,
                                                          const std::map<std::uint64_t, std::uint64_t>& fragment_rows);

}  // namespace corvane::lance
