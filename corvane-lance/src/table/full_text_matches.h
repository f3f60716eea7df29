// The live rows of a table that a full-text match query finds, kept where
// they are many as each index segment's set of matching documents: whether
// a row matches is then resolved for that row alone, through a search of
// the segment's address column, instead of turning every matching document
// into its row address first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/row_bitmap.h"

namespace corvane::lance {

// Made by Dataset::full_text_matches. A value type (move only); one thread
// at a time. It keeps the segments it reads open: they may be read by
// other threads meanwhile, each read under the segment's lock.
class FullTextMatches {
 public:
  FullTextMatches();
  ~FullTextMatches();
  FullTextMatches(FullTextMatches&&) noexcept;
  FullTextMatches& operator=(FullTextMatches&&) noexcept;

  // Bounds of the number of matching live rows; equal when every match is
  // known by its address or by documents of one segment without deleted
  // rows.
  std::uint64_t lower_bound() const;
  std::uint64_t upper_bound() const;
  // The live rows of the table (its fragments' rows less deleted ones).
  std::uint64_t live_rows() const;
  // Whether the row at `address` is a live row of the table.
  bool live(std::uint64_t address) const;
  // What a look-up tells of one row.
  struct RowLookup {
    bool matches = false;
    // When it does not match: the query columns (names as the query gave
    // them; views of this object's copies) whose segments cover the row's
    // fragment yet do not hold its address where an ascending address
    // column would (see SegmentReader::document_of_address). In such a
    // column the row is no match when its cell is null: a null cell holds
    // no text, whatever an index holds. Any other cell leaves it untold.
    std::vector<std::string_view> unplaced_columns;
  };
  // Whether the row at `address` matches (false for a row that is not
  // live), and where not, which columns could not place it. Reads the
  // pieces of address columns it needs; the segments keep them for later
  // look-ups. Fails when a segment cannot be read.
  Result<RowLookup> look_up(std::uint64_t address);
  // look_up's answer, nullopt where a column could not place the row: then
  // only materialize() (or the row's cells) can tell.
  Result<std::optional<bool>> contains(std::uint64_t address);
  // Every matching live row, as Dataset::full_text_row_bitmap gives them:
  // the address column of each segment whose matches are kept as documents
  // is streamed for them.
  Result<RowBitmap> materialize() const;

  // What it is made of: defined for the full-text code alone
  // (full_text_internal.h).
  struct Parts;

 private:
  friend class Dataset;
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::lance
