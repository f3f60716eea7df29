// Posting lists of an inverted index segment as stored in its invert file:
// one list of blocks per token. A full block holds 128 documents: f32 block
// max score, u32 first doc id, then a bit width byte and 128 doc ids
// delta-packed in the 4-lane (SIMD) bit-packing layout, then a bit width byte
// and the 128 frequencies packed the same way without deltas. The remaining
// documents form a tail block: f32 max score, raw u32 doc ids, raw u32
// frequencies. Doc ids index the segment's docs file. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance::inverted {

inline constexpr std::size_t kPostingBlockSize = 128;

struct PostingEntry {
  std::uint32_t doc = 0;
  std::uint32_t frequency = 0;
  bool operator==(const PostingEntry&) const = default;
};

// Packs 128 values with `bits` (at most 32) bits each (4 interleaved lanes
// of 32-bit little-endian words); `bits` * 16 bytes are appended.
void bitpack4x(std::span<const std::uint32_t, kPostingBlockSize> values, std::uint8_t bits, std::string& out);
// Unpacks 128 values of `bits` bits from `in` (at least bits * 16 bytes);
// a width past 32 gives zeros.
void bitunpack4x(std::string_view in, std::uint8_t bits, std::span<std::uint32_t, kPostingBlockSize> out);
// Bits needed for the largest of `values`.
std::uint8_t bits_needed(std::span<const std::uint32_t> values);

// The blocks of one posting list (`entries` ascending by doc, docs distinct).
// Every block starts with `block_max_score`, an upper bound of any score.
std::vector<std::string> encode_posting_blocks(std::span<const PostingEntry> entries, float block_max_score);
// The same blocks appended back to back to `bytes`, the end offset in
// `bytes` of each appended to `ends`: a whole segment's blocks without an
// allocation per block.
void append_posting_blocks(std::span<const PostingEntry> entries, float block_max_score, std::string& bytes,
                           std::vector<std::uint64_t>& ends);
// One full block of exactly 128 entries (ascending by doc, docs distinct),
// appended to `bytes`: append_posting_blocks writes the same bytes for each
// run of 128 entries.
void append_full_posting_block(std::span<const PostingEntry, kPostingBlockSize> entries, float block_max_score,
                               std::string& bytes);
// The size of the full block that starts `bytes` (one that
// append_full_posting_block wrote; at least its first 10 bytes present).
std::size_t full_posting_block_size(std::string_view bytes);

// One posting list as it is built a document at a time: every 128 entries
// are packed into their block as soon as they are in, so a long list is held
// at a fraction of its entries' size and never copied whole while it grows.
// The blocks are those of append_posting_blocks over the same entries. One
// thread at a time.
class PostingListBuilder {
 public:
  // Adds an entry; its doc must exceed every doc added before. A block the
  // entry completes starts with `block_max_score`: every call and
  // append_blocks must pass the same value.
  void add(PostingEntry entry, float block_max_score) {
    pending_.push_back(entry);
    if (pending_.size() == kPostingBlockSize) pack_pending(block_max_score);
  }
  std::size_t size() const { return full_blocks_ * kPostingBlockSize + pending_.size(); }
  // Appends the blocks of every entry added, with the same `block_max_score`
  // as the entries, to `bytes` and their end offsets to `ends`, as
  // append_posting_blocks does.
  void append_blocks(float block_max_score, std::string& bytes, std::vector<std::uint64_t>& ends) const;
  // Bytes append_blocks adds.
  std::size_t encoded_size() const { return packed_.size() + (pending_.empty() ? 0 : 4 + pending_.size() * 8); }

 private:
  void pack_pending(float block_max_score);
  std::vector<PostingEntry> pending_;  // fewer than 128 after add() returns
  std::string packed_;                 // the full blocks, back to back
  std::uint32_t full_blocks_ = 0;
};

// Appends the entries of one block to `out`; a malformed block fails with
// Detail::invalid_data.
Status decode_posting_block(std::string_view block, bool full_block, std::vector<PostingEntry>& out);
// The doc ids alone of one block, appended to `docs`; fails as
// decode_posting_block does.
Status decode_posting_block_docs(std::string_view block, bool full_block, std::vector<std::uint32_t>& docs);

}  // namespace corvane::lance::inverted
