// Posting lists of an inverted index segment as stored in its invert file:
// one list of blocks per token. A full block holds 128 documents: f32 block
// max score, u32 first doc id, then a bit width byte and 128 doc ids
// delta-packed in the 4-lane (SIMD) bit-packing layout, then a bit width byte
// and the 128 frequencies packed the same way without deltas. The remaining
// documents form a tail block: f32 max score, raw u32 doc ids, raw u32
// frequencies. Doc ids index the segment's docs file. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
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
// Sets bit d % 64 of word d / 64 of `marked` for every d of `docs` (in any
// order; each below marked.size() * 64). Runs of docs sharing a word cost one
// store, so ascending lists mark at a few instructions a doc.
void mark_docs(std::span<const std::uint32_t> docs, std::span<std::uint64_t> marked);

// One posting list held in memory as its blocks are stored, with the first
// doc id of each block: whether it holds a doc is told by decoding the one
// block whose range covers that doc (lists ascend by doc), so a few
// questions cost a few blocks, not the list. Doc ids must be below the
// `doc_limit` it is made with; a block naming one past it fails the
// question that decodes it. A value type; one thread at a time (contains()
// keeps the block it decoded last).
class HeldPostingList {
 public:
  HeldPostingList() = default;
  // Takes a list's blocks: block b is bytes [offsets[b], offsets[b + 1]) of
  // `bytes`, the first `full_blocks` of them full, the rest tail blocks.
  // Checks the framing of every block and that they hold `claimed` entries
  // (as decoding them all would); fails with invalid_data otherwise, the
  // messages naming `token`.
  static Result<HeldPostingList> make(std::string_view token, std::string bytes, std::vector<std::uint64_t> offsets,
                                      std::uint64_t full_blocks, std::uint64_t claimed, std::uint64_t doc_limit);
  // A run of a list's blocks as one page holds them: block b of the run is
  // bytes [offsets[b], offsets[b + 1]) of `bytes`.
  struct Piece {
    std::string bytes;
    std::vector<std::uint64_t> offsets;
  };
  // As make, with the blocks given as consecutive pieces (each kept as it
  // is, none copied into one); block numbers count across the pieces.
  static Result<HeldPostingList> make_from_pieces(std::string_view token, std::vector<Piece> pieces,
                                                  std::uint64_t full_blocks, std::uint64_t claimed,
                                                  std::uint64_t doc_limit);
  // Entries of the list (documents, each once).
  std::uint64_t size() const { return size_; }
  // Whether the list holds `doc`. Should the blocks it decodes turn out not
  // to ascend, the whole list is decoded once and answers from then on.
  Result<bool> contains(std::uint32_t doc);
  // Sets bit d % 64 of word d / 64 of `marked` for every doc d of the list
  // (`marked` holds (doc_limit + 63) / 64 words); on failure some bits may
  // be set.
  Status mark(std::span<std::uint64_t> marked) const;

 private:
  struct Block {
    std::uint64_t begin = 0;  // in pieces_[piece]
    std::uint64_t end = 0;
    std::uint32_t piece = 0;
    bool full = false;
  };
  // The docs of block `b` into `docs` (room for 128); their number.
  Result<std::size_t> decode(std::size_t b, std::uint32_t* docs) const;
  std::string token_;
  std::vector<std::string> pieces_;        // the blocks' bytes
  std::vector<Block> blocks_;              // those holding entries
  std::vector<std::uint32_t> first_docs_;  // of each of blocks_, by the stored first doc
  std::uint64_t size_ = 0;
  std::uint64_t doc_limit_ = 0;
  bool ordered_ = true;                    // first_docs_ ascend strictly
  bool whole_ = false;                     // all_ answers: the blocks do not ascend
  std::vector<std::uint64_t> all_;         // every doc marked, once whole_
  std::size_t cached_ = SIZE_MAX;          // the block in cached_docs_
  std::size_t cached_count_ = 0;
  bool cached_ascends_ = false;            // within the range of its first doc
  std::array<std::uint32_t, kPostingBlockSize> cached_docs_{};
};

}  // namespace corvane::lance::inverted
