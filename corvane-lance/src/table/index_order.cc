#include "corvane-lance/src/table/index_order.h"

#include <algorithm>
#include <optional>
#include <set>

#include "corvane-arrow/src/array/array.h"
#include "corvane-lance/src/index/scalar_segment.h"

namespace corvane::lance {

namespace {

// The first `count` rows of `rows` by the text value of `column`, read for
// each of them (nulls first, ties kept); nullopt for a column not of text.
Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_value(const Dataset& table, std::string_view column,
                                                                      std::span<const std::uint64_t> rows,
                                                                      std::uint64_t count) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, table.take(rows, {std::string(column)}));
  const auto type = batch.column(0).type_id();
  if (type != arrow::TypeId::utf8 && type != arrow::TypeId::large_utf8) return Found();
  const auto values = batch.column(0).as<arrow::AnyBinaryArray>();
  if (!values || batch.num_rows() != static_cast<std::int64_t>(rows.size())) return Found();
  auto key = [&](std::size_t i) {
    const auto r = static_cast<std::int64_t>(i);
    return values->is_null(r) ? std::optional<std::string_view>() : std::optional<std::string_view>(values->view(r));
  };
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::uint64_t> out;
  if (count == 0) return Found(std::move(out));
  if (count < order.size()) {
    // nullopt sorts first, as nulls do.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    const auto last = key(order[count - 1]);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!(last < key(i))) out.push_back(rows[i]);
  } else {
    out.assign(rows.begin(), rows.end());
  }
  return Found(std::move(out));
}

}  // namespace

namespace {

// The segments of the first btree index on `column`.
std::vector<const IndexInfo*> btree_segments(const std::vector<IndexInfo>& indices, std::string_view column) {
  std::vector<const IndexInfo*> segments;
  for (const IndexInfo& info : indices) {
    if (info.type() != IndexType::btree || info.columns.size() != 1 || info.columns[0] != column) continue;
    if (!segments.empty() && segments.front()->name != info.name) continue;  // the first index answers
    segments.push_back(&info);
  }
  return segments;
}

// The fragments the segments cover.
std::set<std::uint64_t> covered_fragments(const std::vector<const IndexInfo*>& segments) {
  std::set<std::uint64_t> covered;
  for (const IndexInfo* segment : segments) covered.insert(segment->fragment_ids.begin(), segment->fragment_ids.end());
  return covered;
}

// `out` together with the first `count` member rows of each segment, as
// btree_segment_first_rows tells them from `members` (sorted rows, a
// RowBitmap or a RowMembership), sorted and distinct; nullopt when a
// segment cannot tell.
template <class Members>
Result<std::optional<std::vector<std::uint64_t>>> with_segments_first_rows(
    const Dataset& table, const std::vector<const IndexInfo*>& segments, const Members& members, std::uint64_t count,
    std::uint64_t max_index_rows, std::vector<std::uint64_t> out) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  // Several segments alone, each with its rows' values: the union holds
  // every row whose value sorts no later than the `count`-th overall, so
  // that value, taken from the union, drops the rows past it that came
  // first only within their own segment.
  const bool trim = out.empty() && segments.size() > 1;
  std::vector<std::optional<ScalarKey>> keys, segment_keys;
  for (const IndexInfo* segment : segments) {
    CORVANE_ASSIGN_OR_RETURN(auto found, btree_segment_first_rows(table.store(), "_indices/" + segment->uuid, members,
                                                                  count, max_index_rows, trim ? &segment_keys : nullptr));
    if (!found) return Found();
    out.insert(out.end(), found->begin(), found->end());
    if (trim) keys.insert(keys.end(), std::make_move_iterator(segment_keys.begin()),
                          std::make_move_iterator(segment_keys.end()));
  }
  if (trim && keys.size() == out.size() && count > 0 && out.size() > count) {
    std::vector<const std::optional<ScalarKey>*> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(&key);
    // nullopt (a null) sorts first, as in the index.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1), order.end(),
                     [](const auto* a, const auto* b) { return *a < *b; });
    const std::optional<ScalarKey> last = *order[count - 1];
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!(last < keys[i])) out[kept++] = out[i];
    }
    out.resize(kept);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Found(std::move(out));
}

// first_rows_by_index over a set given by its rows each fragment lists
// (`for_each_row`, ascending) and by membership (`rows`, which the btree
// segments search).
template <class Rows, class ForEachRow>
Result<std::optional<std::vector<std::uint64_t>>> first_rows_of_set(const Dataset& table, std::string_view column,
                                                                    const Rows& rows, const ForEachRow& for_each_row,
                                                                    std::uint64_t count, std::uint64_t max_index_rows) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  CORVANE_ASSIGN_OR_RETURN(auto indices, table.list_indices());
  const std::vector<const IndexInfo*> segments = btree_segments(indices, column);
  if (segments.empty()) return Found();
  const std::set<std::uint64_t> covered = covered_fragments(segments);
  std::vector<std::uint64_t> unindexed;  // rows of fragments no segment covers yet
  // Rows ascend, so a fragment's rows are adjacent: each is looked up once.
  std::optional<std::uint64_t> fragment;
  bool fragment_covered = false;
  for_each_row([&](std::uint64_t row) {
    if (row >> 32 != fragment) {
      fragment = row >> 32;
      fragment_covered = covered.contains(row >> 32);
    }
    if (!fragment_covered) unindexed.push_back(row);
  });
  if (unindexed.size() > max_index_rows) return Found();
  // Each segment is in value order on its own, and so are the unindexed
  // rows once sorted. The first rows of all of them together are among the
  // first rows of each: a row whose value sorts no later than the
  // `count`-th overall has fewer than `count` rows before it in its own part
  // too.
  std::vector<std::uint64_t> out;
  if (!unindexed.empty()) {
    CORVANE_ASSIGN_OR_RETURN(auto first, first_rows_by_value(table, column, unindexed, count));
    if (!first) return Found();
    out = std::move(*first);
  }
  return with_segments_first_rows(table, segments, rows, count, max_index_rows, std::move(out));
}

}  // namespace

Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      std::span<const std::uint64_t> rows,
                                                                      std::uint64_t count,
                                                                      std::uint64_t max_index_rows) {
  return first_rows_of_set(
      table, column, rows,
      [&](const auto& visit) {
        for (const std::uint64_t row : rows) visit(row);
      },
      count, max_index_rows);
}

Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      const RowBitmap& rows, std::uint64_t count,
                                                                      std::uint64_t max_index_rows) {
  return first_rows_of_set(
      table, column, rows, [&](const auto& visit) { rows.for_each(visit); }, count, max_index_rows);
}

Result<std::optional<std::vector<std::uint64_t>>> first_rows_by_index(const Dataset& table, std::string_view column,
                                                                      const RowMembership& is_member,
                                                                      std::uint64_t count,
                                                                      std::uint64_t max_index_rows) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  CORVANE_ASSIGN_OR_RETURN(auto indices, table.list_indices());
  const std::vector<const IndexInfo*> segments = btree_segments(indices, column);
  if (segments.empty()) return Found();
  // The set's rows are not listed: those of a fragment no segment covers
  // could not be found.
  const std::set<std::uint64_t> covered = covered_fragments(segments);
  for (const auto& fragment : table.manifest().fragments) {
    if (!covered.contains(fragment.id)) return Found();
  }
  return with_segments_first_rows(table, segments, is_member, count, max_index_rows, {});
}

}  // namespace corvane::lance
