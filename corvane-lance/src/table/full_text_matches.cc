/*
 * Tells which live rows match a finished query, and bounds how many, from rows known by address
 * and from posting lists kept per segment. Dataset::full_text_matches fills the shared Parts and
 * must set `deleted` before it calls keep_live and then bound_count. After that, look_up settles
 * one row, trying the bitmap before any segment, while materialize turns each segment's lists into
 * bits and then into addresses. Segment documents may still include deleted rows, so both paths
 * filter by `deleted`.
 */
#include "corvane-lance/src/table/full_text_matches.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "corvane-lance/src/table/full_text_internal.h"

namespace corvane::lance {

FullTextMatches::FullTextMatches() : parts_(std::make_unique<Parts>()) {}
// Defaulted here because deleting Parts needs its full definition, which the public header lacks.
FullTextMatches::~FullTextMatches() = default;
FullTextMatches::FullTextMatches(FullTextMatches&&) noexcept = default;
FullTextMatches& FullTextMatches::operator=(FullTextMatches&&) noexcept = default;

void FullTextMatches::Parts::bound_count() {
  // Exact for these rows, as keep_live has already run on them.
  lower = upper = rows.count();
  // Per column, the live rows its segments' documents hold at least: they
  // add up where the segments cover distinct fragments, as the segments of
  // one index do.
  std::map<std::size_t, std::uint64_t> column_lower;
  std::map<std::size_t, std::set<std::uint64_t>> column_fragments;
  std::set<std::size_t> overlapping;
  for (const SegmentDocuments& set : documents) {
    upper += set.upper_count;
    // Its deleted rows are the most it can lose; a fragment it covers that
    // is gone may take any number.
    std::uint64_t dead = 0;
    bool covered_live = true;
    for (const std::uint64_t fragment : set.fragments) {
      const auto it = deleted.find(fragment);
      // `deleted` has an entry, perhaps empty, for each live fragment, so a missing one means the
      // fragment is gone.
      if (it == deleted.end()) {
        covered_live = false;
        break;
      }
      dead += it->second.size();
    }
    // The comparison keeps the unsigned subtraction from wrapping: 10 held with 12 dead gives 0,
    // with 3 dead gives 7.
    const std::uint64_t held = covered_live && set.lower_count > dead ? set.lower_count - dead : 0;
    std::set<std::uint64_t>& seen = column_fragments[set.column];
    for (const std::uint64_t fragment : set.fragments) {
      if (!seen.insert(fragment).second) overlapping.insert(set.column);
    }
    std::uint64_t& sum = column_lower[set.column];
    // Segments sure of 7 and 5 rows give 12 when their fragments are distinct; once a fragment
    // repeats, both may hold the same rows, so only 7 is sure.
    sum = overlapping.contains(set.column) ? std::max(sum, held) : sum + held;
  }
  // A row may match in two columns, or be in `rows` too, so the largest figure is taken and not
  // the sum.
  for (const auto& [column, held] : column_lower) lower = std::max(lower, held);
  upper = std::min(upper, live_rows);
  lower = std::min(lower, upper);
}

void FullTextMatches::Parts::keep_live(RowBitmap& rows) const {
  rows.keep_fragments([&](std::uint32_t fragment) { return deleted.contains(fragment); });
  for (const auto& [fragment, dead] : deleted) {
    // An address has the fragment id in its high 32 bits and the row in the low 32: fragment 2,
    // row 5 is 8589934597.
    for (const std::uint32_t row : dead) rows.erase((fragment << 32) | row);
  }
}

Result<bool> FullTextMatches::Parts::SegmentDocuments::holds(std::uint32_t doc) {
  for (inverted::HeldPostingList& list : lists) {
    CORVANE_ASSIGN_OR_RETURN(const bool held, list.contains(doc));
    if (held) return true;
  }
  return false;
}

Result<std::pair<std::vector<std::uint64_t>, std::size_t>> FullTextMatches::Parts::SegmentDocuments::marked() const {
  std::vector<std::uint64_t> bits;
  {
    // Released before returning, since materialize locks this same non-recursive mutex straight
    // after. 130 documents need 3 words.
    std::lock_guard lock(segment->mutex);
    CORVANE_ASSIGN_OR_RETURN(const std::size_t documents, segment->reader->document_count());
    bits.assign((documents + 63) / 64, 0);
  }
  for (const inverted::HeldPostingList& list : lists) CORVANE_TRY(list.mark(bits));
  // Counted after all lists are marked, so a document in two lists counts once.
  std::size_t count = 0;
  for (const std::uint64_t word : bits) count += static_cast<std::size_t>(std::popcount(word));
  return std::pair(std::move(bits), count);
}

std::uint64_t FullTextMatches::lower_bound() const { return parts_->lower; }
std::uint64_t FullTextMatches::upper_bound() const { return parts_->upper; }
std::uint64_t FullTextMatches::live_rows() const { return parts_->live_rows; }

bool FullTextMatches::live(std::uint64_t address) const {
  return full_text_search_detail::live_row(parts_->deleted, address);
}

Result<FullTextMatches::RowLookup> FullTextMatches::look_up(std::uint64_t address) {
  RowLookup out;
  // Checked first because posting lists can still name deleted rows.
  if (!live(address)) return out;
  if (parts_->rows.contains(address)) {
    out.matches = true;
    return out;
  }
  for (Parts::SegmentDocuments& set : parts_->documents) {
    std::optional<std::uint32_t> doc;
    {
      std::lock_guard lock(set.segment->mutex);
      CORVANE_ASSIGN_OR_RETURN(doc, set.segment->reader->document_of_address(address));
    }
    if (!doc) {
      // A row of a fragment the segment covers should be in it unless its
      // cell is null; one it does not cover is not looked for anywhere else
      // in its column.
      if (set.fragments.contains(address >> 32)) {
        // The view points into Parts, which stays in place when this object is moved but dies with
        // it.
        const std::string_view column = parts_->columns.at(set.column);
        if (std::find(out.unplaced_columns.begin(), out.unplaced_columns.end(), column) == out.unplaced_columns.end())
          out.unplaced_columns.push_back(column);
      }
      continue;
    }
    CORVANE_ASSIGN_OR_RETURN(const bool held, set.holds(*doc));
    if (held) {
      out.matches = true;
      // A match in a later segment overrides columns that could not place the row earlier.
      out.unplaced_columns.clear();
      return out;
    }
  }
  return out;
}

Result<std::optional<bool>> FullTextMatches::contains(std::uint64_t address) {
  CORVANE_ASSIGN_OR_RETURN(const RowLookup found, look_up(address));
  if (!found.matches && !found.unplaced_columns.empty()) return std::optional<bool>();
  return std::optional<bool>(found.matches);
}

Result<RowBitmap> FullTextMatches::materialize() const {
  RowBitmap out = parts_->rows;
  for (const Parts::SegmentDocuments& set : parts_->documents) {
    CORVANE_ASSIGN_OR_RETURN(const auto marked, set.marked());
    std::lock_guard lock(set.segment->mutex);
    CORVANE_TRY(set.segment->reader->for_each_row_address_of_marked(
        marked.first, marked.second, [&](std::span<const std::uint64_t> addresses) {
          for (const std::uint64_t address : addresses) out.insert(address);
        }));
  }
  // Must follow the loop, as the segments add addresses of deleted rows and of dropped fragments.
  parts_->keep_live(out);
  return out;
}

}  // namespace corvane::lance
