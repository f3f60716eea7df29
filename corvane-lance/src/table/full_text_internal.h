// What the full-text query code shares between its files: the inverted
// index segments a process has opened, and the parts of FullTextMatches.
// Segments never change once written (each lives under its own uuid), so an
// opened segment is kept for later queries, with what its reader keeps of
// it (list offsets, pieces of the address column).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/table/full_text_matches.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {
namespace full_text_search_detail {

// An opened segment; its reader is used under `mutex`.
struct CachedSegment {
  std::mutex mutex;
  std::unique_ptr<inverted::SegmentReader> reader;
};

// The segment under `dir` of `store`, opened (without its document table)
// on first use and kept. Thread safe.
Result<std::shared_ptr<CachedSegment>> open_cached_segment(const std::shared_ptr<objstore::ObjectStore>& store,
                                                           const std::string& dir);

// Whether the row at `address` is live: its fragment is among those
// `deleted` lists (every fragment of the table version) and it is not
// deleted.
bool live_row(const std::map<std::uint64_t, std::set<std::uint32_t>>& deleted, std::uint64_t address);

}  // namespace full_text_search_detail

struct FullTextMatches::Parts {
  // The matching documents of one segment, when a list of them would be
  // long: the query tokens' posting lists, held as read, a document matching
  // when any of them holds it. A look-up decodes only the blocks it needs.
  struct SegmentDocuments {
    std::shared_ptr<full_text_search_detail::CachedSegment> segment;
    std::vector<inverted::HeldPostingList> lists;  // none empty
    std::uint64_t lower_count = 0;  // documents held at least: the longest list's
    std::uint64_t upper_count = 0;  // and at most: the lists' lengths summed, within the segment
    std::set<std::uint64_t> fragments;  // those the segment covers
    std::size_t column = 0;             // the query column whose index it belongs to
    // Whether a list holds `doc`; fails when a block it decodes is corrupt.
    Result<bool> holds(std::uint32_t doc);
    // Every matching document as bits (bit d % 64 of word d / 64, one word
    // per 64 documents of the segment), and how many.
    Result<std::pair<std::vector<std::uint64_t>, std::size_t>> marked() const;
  };
  std::vector<SegmentDocuments> documents;
  std::vector<std::string> columns;  // the query's, in its order (SegmentDocuments::column indexes them)
  RowBitmap rows;  // the other matches: live rows, by address
  std::map<std::uint64_t, std::set<std::uint32_t>> deleted;  // the deleted rows of each live fragment
  std::uint64_t live_rows = 0;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  // Sets `lower` and `upper` from the rest.
  void bound_count();
  // Drops from `rows` those of fragments the table no longer has and its
  // deleted rows.
  void keep_live(RowBitmap& rows) const;
};

}  // namespace corvane::lance
