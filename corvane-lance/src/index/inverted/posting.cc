#include "corvane-lance/src/index/inverted/posting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::lance::inverted {

namespace posting_detail {

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
template <class T>
T get_le(std::string_view in, std::size_t at) {
  T v{};
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

std::unexpected<Error> bad_block(std::string_view why) {
  return std::unexpected(Error(Detail::invalid_data, "invalid posting block: " + std::string(why)));
}

}  // namespace posting_detail

namespace pdt = posting_detail;

std::uint8_t bits_needed(std::span<const std::uint32_t> values) {
  std::uint32_t all = 0;
  for (auto v : values) all |= v;
  return static_cast<std::uint8_t>(32 - std::countl_zero(all));
}

namespace posting_detail {

// Packs 128 values into `Bits` bits each (Bits * 16 bytes at `out`), the
// inverse of unpack4x_fixed: value k of lane l goes to bit k * Bits of that
// lane's stream of words. With the width fixed every shift is a constant.
template <std::size_t Bits>
void pack4x_fixed(const std::uint32_t* values, char* out) {
  if constexpr (Bits > 0) {
    constexpr std::uint32_t kMask = Bits == 32 ? 0xFFFFFFFFu : ((1u << Bits) - 1);
    std::uint32_t words[Bits * 4] = {};
#pragma GCC unroll 32
    for (std::size_t k = 0; k < kPostingBlockSize / 4; ++k) {
      const std::size_t bit = k * Bits, word = bit / 32, shift = bit % 32;
#pragma GCC unroll 4
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const std::uint32_t v = values[k * 4 + lane] & kMask;
        words[word * 4 + lane] |= v << shift;
        if constexpr (Bits < 32) {
          if (shift + Bits > 32) words[(word + 1) * 4 + lane] |= v >> (32 - shift);
        }
      }
    }
    // Little-endian words, as unpacking reads them.
    for (std::size_t w = 0; w < Bits * 4; ++w) {
      const std::uint32_t v = words[w];
      out[w * 4] = static_cast<char>(v);
      out[w * 4 + 1] = static_cast<char>(v >> 8);
      out[w * 4 + 2] = static_cast<char>(v >> 16);
      out[w * 4 + 3] = static_cast<char>(v >> 24);
    }
  }
}

using Pack4x = void (*)(const std::uint32_t*, char*);

constexpr std::array<Pack4x, 33> kPackers = []<std::size_t... Bits>(std::index_sequence<Bits...>) {
  return std::array<Pack4x, 33>{&pack4x_fixed<Bits>...};
}(std::make_index_sequence<33>{});

}  // namespace posting_detail

void bitpack4x(std::span<const std::uint32_t, kPostingBlockSize> values, std::uint8_t bits, std::string& out) {
  if (bits == 0) return;
  // Wider than 32 packs as 32: no value holds more bits.
  const std::size_t width = std::min<std::size_t>(bits, 32);
  const std::size_t at = out.size();
  out.resize(at + width * 16);
  pdt::kPackers[width](values.data(), out.data() + at);
}

namespace posting_detail {

// Unpacks 128 values of `Bits` bits from `in` (Bits * 16 bytes): value k of
// lane l starts at bit k * Bits of that lane's stream of words, word w of
// lane l being the (w * 4 + l)-th word of the block. With the width fixed
// every shift is a constant, and the four lanes of a step the same
// operation on adjacent words.
template <std::size_t Bits>
void unpack4x_fixed(const char* in, std::uint32_t* out) {
  if constexpr (Bits == 0) {
    std::fill_n(out, kPostingBlockSize, 0u);
  } else {
    constexpr std::uint32_t kMask = Bits == 32 ? 0xFFFFFFFFu : ((1u << Bits) - 1);
    std::uint32_t words[Bits * 4];
    std::memcpy(words, in, sizeof words);
    // Fully unrolled, so that each step's word, shift and carry are constants.
#pragma GCC unroll 32
    for (std::size_t k = 0; k < kPostingBlockSize / 4; ++k) {
      const std::size_t bit = k * Bits, word = bit / 32, shift = bit % 32;
#pragma GCC unroll 4
      for (std::size_t lane = 0; lane < 4; ++lane) {
        std::uint32_t v = words[word * 4 + lane] >> shift;
        if (shift + Bits > 32) v |= words[(word + 1) * 4 + lane] << (32 - shift);
        out[k * 4 + lane] = v & kMask;
      }
    }
  }
}

using Unpack4x = void (*)(const char*, std::uint32_t*);

constexpr std::array<Unpack4x, 33> kUnpackers = []<std::size_t... Bits>(std::index_sequence<Bits...>) {
  return std::array<Unpack4x, 33>{&unpack4x_fixed<Bits>...};
}(std::make_index_sequence<33>{});

}  // namespace posting_detail

void bitunpack4x(std::string_view in, std::uint8_t bits, std::span<std::uint32_t, kPostingBlockSize> out) {
  if (bits > 32) {
    std::fill(out.begin(), out.end(), 0u);
    return;
  }
  pdt::kUnpackers[bits](in.data(), out.data());
}

void append_full_posting_block(std::span<const PostingEntry, kPostingBlockSize> entries, float block_max_score,
                               std::string& bytes) {
  std::uint32_t deltas[kPostingBlockSize], freqs[kPostingBlockSize];
  std::uint32_t prev = entries[0].doc;
  for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
    deltas[i] = entries[i].doc - prev;
    prev = entries[i].doc;
    freqs[i] = entries[i].frequency;
  }
  pdt::put_le(bytes, block_max_score);
  pdt::put_le(bytes, entries[0].doc);
  auto db = bits_needed(deltas);
  bytes.push_back(static_cast<char>(db));
  bitpack4x(deltas, db, bytes);
  auto fb = bits_needed(freqs);
  bytes.push_back(static_cast<char>(fb));
  bitpack4x(freqs, fb, bytes);
}

std::size_t full_posting_block_size(std::string_view bytes) {
  // Max score and first doc, then each width byte and its packed values.
  const std::size_t doc_bits = static_cast<std::uint8_t>(bytes[8]);
  const std::size_t frequency_at = 9 + std::min<std::size_t>(doc_bits, 32) * 16;
  const std::size_t frequency_bits = static_cast<std::uint8_t>(bytes[frequency_at]);
  return frequency_at + 1 + std::min<std::size_t>(frequency_bits, 32) * 16;
}

namespace posting_detail {

void append_tail_block(std::span<const PostingEntry> tail, float block_max_score, std::string& bytes) {
  put_le(bytes, block_max_score);
  for (const auto& e : tail) put_le(bytes, e.doc);
  for (const auto& e : tail) put_le(bytes, e.frequency);
}

}  // namespace posting_detail

void append_posting_blocks(std::span<const PostingEntry> entries, float block_max_score, std::string& bytes,
                           std::vector<std::uint64_t>& ends) {
  std::size_t full = entries.size() / kPostingBlockSize;
  for (std::size_t b = 0; b < full; ++b) {
    append_full_posting_block(entries.subspan(b * kPostingBlockSize).first<kPostingBlockSize>(), block_max_score,
                              bytes);
    ends.push_back(bytes.size());
  }
  auto tail = entries.subspan(full * kPostingBlockSize);
  if (!tail.empty()) {
    pdt::append_tail_block(tail, block_max_score, bytes);
    ends.push_back(bytes.size());
  }
}

void PostingListBuilder::pack_pending(float block_max_score) {
  append_full_posting_block(std::span<const PostingEntry, kPostingBlockSize>(pending_.data(), kPostingBlockSize),
                            block_max_score, packed_);
  ++full_blocks_;
  pending_.clear();
}

void PostingListBuilder::append_blocks(float block_max_score, std::string& bytes,
                                       std::vector<std::uint64_t>& ends) const {
  for (std::size_t at = 0; at < packed_.size();) {
    const std::size_t size = full_posting_block_size(std::string_view(packed_).substr(at));
    bytes.append(packed_, at, size);
    ends.push_back(bytes.size());
    at += size;
  }
  if (!pending_.empty()) {
    pdt::append_tail_block(pending_, block_max_score, bytes);
    ends.push_back(bytes.size());
  }
}

std::vector<std::string> encode_posting_blocks(std::span<const PostingEntry> entries, float block_max_score) {
  std::string bytes;
  std::vector<std::uint64_t> ends;
  append_posting_blocks(entries, block_max_score, bytes, ends);
  std::vector<std::string> blocks;
  blocks.reserve(ends.size());
  std::uint64_t begin = 0;
  for (std::uint64_t end : ends) {
    blocks.emplace_back(bytes, begin, end - begin);
    begin = end;
  }
  return blocks;
}

namespace posting_detail {

// Turns the 128 deltas at `values` into doc ids, the first being `first`
// plus the first delta: a running sum, four lanes at a time where the
// target has SSE2.
void prefix_sum_block(std::uint32_t first, std::uint32_t* values) {
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(first));
  for (std::size_t i = 0; i < kPostingBlockSize; i += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), x);
    carry = _mm_shuffle_epi32(x, 0xFF);
  }
#else
  std::uint32_t doc = first;
  for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
    doc += values[i];
    values[i] = doc;
  }
#endif
}

// Checks one block and unpacks its doc ids into `docs` (room for 128; none
// when null, frequencies neither) and,
// `with_frequencies`, its frequencies into `frequencies`; the frequencies'
// bounds are checked either way. The number of entries, or a failure.
Result<std::size_t> decode_block(std::string_view block, bool full_block, bool with_frequencies, std::uint32_t* docs,
                                 std::uint32_t* frequencies) {
  if (block.size() < 4) return bad_block("shorter than its max score");
  std::string_view rest = block.substr(4);
  if (!full_block) {
    if (rest.size() % 8 != 0) return bad_block("tail size is not a multiple of 8");
    return rest.size() / 8;  // the tail is read by the caller
  }
  if (rest.size() < 5) return bad_block("full block too short");
  std::uint32_t doc = get_le<std::uint32_t>(rest, 0);
  auto db = static_cast<std::uint8_t>(rest[4]);
  if (db > 32 || rest.size() < 5 + std::size_t{db} * 16 + 1) return bad_block("doc ids truncated");
  std::size_t at = 5 + std::size_t{db} * 16;
  auto fb = static_cast<std::uint8_t>(rest[at]);
  if (fb > 32 || rest.size() < at + 1 + std::size_t{fb} * 16) return bad_block("frequencies truncated");
  if (docs == nullptr) return kPostingBlockSize;  // only checked
  kUnpackers[db](rest.data() + 5, docs);
  prefix_sum_block(doc, docs);
  if (with_frequencies) kUnpackers[fb](rest.data() + at + 1, frequencies);
  return kPostingBlockSize;
}

}  // namespace posting_detail

Status decode_posting_block(std::string_view block, bool full_block, std::vector<PostingEntry>& out) {
  std::uint32_t docs[kPostingBlockSize], freqs[kPostingBlockSize];
  CORVANE_ASSIGN_OR_RETURN(const std::size_t n, pdt::decode_block(block, full_block, true, docs, freqs));
  const std::size_t base = out.size();
  out.resize(base + n);
  PostingEntry* to = out.data() + base;
  if (!full_block) {
    const std::string_view rest = block.substr(4);
    for (std::size_t i = 0; i < n; ++i) {
      to[i] = {pdt::get_le<std::uint32_t>(rest, 4 * i), pdt::get_le<std::uint32_t>(rest, 4 * (n + i))};
    }
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) to[i] = {docs[i], freqs[i]};
  return {};
}

Status decode_posting_block_docs(std::string_view block, bool full_block, std::vector<std::uint32_t>& docs) {
  const std::size_t base = docs.size();
  if (!full_block) {
    CORVANE_ASSIGN_OR_RETURN(const std::size_t n, pdt::decode_block(block, false, false, nullptr, nullptr));
    docs.resize(base + n);
    if (n > 0) std::memcpy(docs.data() + base, block.data() + 4, n * sizeof(std::uint32_t));
    return {};
  }
  // Unpacked in place; a malformed block leaves `docs` as it was.
  docs.resize(base + kPostingBlockSize);
  auto n = pdt::decode_block(block, true, false, docs.data() + base, nullptr);
  if (!n) {
    docs.resize(base);
    return std::unexpected(std::move(n.error()));
  }
  return {};
}

void mark_docs(std::span<const std::uint32_t> docs, std::span<std::uint64_t> marked) {
  if (docs.empty()) return;
  // The word being filled stays in a register until a doc of another word
  // comes: no chain of stores and reloads of one word.
  std::uint32_t at = docs[0] >> 6;
  std::uint64_t word = 0;
  for (const std::uint32_t doc : docs) {
    const std::uint32_t w = doc >> 6;
    if (w != at) {
      marked[at] |= word;
      word = 0;
      at = w;
    }
    word |= std::uint64_t{1} << (doc & 63);
  }
  marked[at] |= word;
}

namespace posting_detail {

// Whether any of the `n` docs at `docs` is `limit` or more: four at a time
// where the target has SSE2 (unsigned order by flipping the sign bits).
bool any_at_or_past(const std::uint32_t* docs, std::size_t n, std::uint64_t limit) {
  if (limit > 0xFFFFFFFFu) return false;
  if (limit == 0) return n > 0;
  const auto last = static_cast<std::uint32_t>(limit - 1);  // the largest doc allowed
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i top = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(last)), flip);
  __m128i past = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(docs + i)), flip);
    past = _mm_or_si128(past, _mm_cmpgt_epi32(x, top));
  }
  if (_mm_movemask_epi8(past) != 0) return true;
#endif
  for (; i < n; ++i) {
    if (docs[i] > last) return true;
  }
  return false;
}

std::unexpected<Error> bad_list(std::string_view token, std::string_view why) {
  return std::unexpected(Error(Detail::invalid_data, fmt::format("postings of token {} {}", token, why)));
}

}  // namespace posting_detail

Result<HeldPostingList> HeldPostingList::make(std::string_view token, std::string bytes,
                                              std::vector<std::uint64_t> offsets, std::uint64_t full_blocks,
                                              std::uint64_t claimed, std::uint64_t doc_limit) {
  std::vector<Piece> pieces;
  pieces.push_back({std::move(bytes), std::move(offsets)});
  return make_from_pieces(token, std::move(pieces), full_blocks, claimed, doc_limit);
}

Result<HeldPostingList> HeldPostingList::make_from_pieces(std::string_view token, std::vector<Piece> pieces,
                                                          std::uint64_t full_blocks, std::uint64_t claimed,
                                                          std::uint64_t doc_limit) {
  HeldPostingList list;
  list.token_ = std::string(token);
  list.doc_limit_ = doc_limit;
  if (pieces.size() > UINT32_MAX) return pdt::bad_list(token, "are malformed");
  std::size_t count = 0;
  for (const Piece& piece : pieces) {
    if (piece.offsets.empty()) return pdt::bad_list(token, "have no block offsets");
    count += piece.offsets.size() - 1;
  }
  list.blocks_.reserve(count);
  list.first_docs_.reserve(count);
  std::uint64_t total = 0;
  std::size_t widest_tail = 0;  // entries of the longest tail block
  std::uint64_t b = 0;          // across the pieces
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string& bytes = pieces[p].bytes;
    const std::vector<std::uint64_t>& offsets = pieces[p].offsets;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i, ++b) {
      if (offsets[i] > offsets[i + 1] || offsets[i + 1] > bytes.size()) return pdt::bad_list(token, "are malformed");
      const bool full = b < full_blocks;
      const std::string_view block = std::string_view(bytes).substr(offsets[i], offsets[i + 1] - offsets[i]);
      CORVANE_ASSIGN_OR_RETURN(const std::size_t n, pdt::decode_block(block, full, false, nullptr, nullptr));
      total += n;
      if (!full) widest_tail = std::max(widest_tail, n);
      if (n == 0) continue;
      // A full block's stored first doc, a tail block's first raw doc: no doc
      // of the block is smaller.
      const std::uint32_t first = pdt::get_le<std::uint32_t>(block, 4);
      if (!list.first_docs_.empty() && first <= list.first_docs_.back()) list.ordered_ = false;
      list.blocks_.push_back({offsets[i], offsets[i + 1], static_cast<std::uint32_t>(p), full});
      list.first_docs_.push_back(first);
    }
  }
  if (total != claimed)
    return pdt::bad_list(token, fmt::format("hold {} documents, expected {}", total, claimed));
  if (widest_tail > kPostingBlockSize) return pdt::bad_list(token, "are malformed");
  list.size_ = total;
  list.pieces_.reserve(pieces.size());
  for (Piece& piece : pieces) list.pieces_.push_back(std::move(piece.bytes));
  return list;
}

Result<std::size_t> HeldPostingList::decode(std::size_t b, std::uint32_t* docs) const {
  const Block& at = blocks_[b];
  const std::string_view block = std::string_view(pieces_[at.piece]).substr(at.begin, at.end - at.begin);
  std::size_t n = kPostingBlockSize;
  if (at.full) {
    CORVANE_TRY(pdt::decode_block(block, true, false, docs, nullptr));
  } else {
    // No tail holds more than a full block: make() counted them.
    n = (block.size() - 4) / 8;
    std::memcpy(docs, block.data() + 4, n * sizeof(std::uint32_t));
  }
  if (pdt::any_at_or_past(docs, n, doc_limit_)) {
    const std::uint32_t doc = *std::find_if(docs, docs + n, [&](std::uint32_t d) { return d >= doc_limit_; });
    return pdt::bad_list(token_, fmt::format("name document {} of {}", doc, doc_limit_));
  }
  return n;
}

Status HeldPostingList::mark(std::span<std::uint64_t> marked) const {
  if (marked.size() != (doc_limit_ + 63) / 64)
    return std::unexpected(Error(Detail::invalid_data, "a document set does not match the document table"));
  std::uint32_t docs[kPostingBlockSize];
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    CORVANE_ASSIGN_OR_RETURN(const std::size_t n, decode(b, docs));
    mark_docs(std::span<const std::uint32_t>(docs, n), marked);
  }
  return {};
}

Result<bool> HeldPostingList::contains(std::uint32_t doc) {
  if (ordered_ && !whole_) {
    // Rows asked about in turn tend to share a block: the one decoded last
    // answers when `doc` lies in its range.
    if (cached_ != SIZE_MAX && cached_ascends_ && doc >= first_docs_[cached_] &&
        (cached_ + 1 == first_docs_.size() || doc < first_docs_[cached_ + 1]))
      return std::binary_search(cached_docs_.data(), cached_docs_.data() + cached_count_, doc);
    // The last block starting at or before `doc` is the one that can hold it.
    const auto after = std::upper_bound(first_docs_.begin(), first_docs_.end(), doc);
    if (after == first_docs_.begin()) return false;
    const std::size_t b = static_cast<std::size_t>(after - first_docs_.begin()) - 1;
    if (cached_ != b) {
      cached_ = SIZE_MAX;
      CORVANE_ASSIGN_OR_RETURN(cached_count_, decode(b, cached_docs_.data()));
      cached_ = b;
      // Its docs must ascend within the range its first doc starts.
      const std::uint32_t* docs = cached_docs_.data();
      const std::uint32_t* end = docs + cached_count_;
      cached_ascends_ = std::adjacent_find(docs, end, std::greater_equal<>()) == end && docs[0] >= first_docs_[b] &&
                        (b + 1 == first_docs_.size() || end[-1] < first_docs_[b + 1]);
    }
    if (cached_ascends_) return std::binary_search(cached_docs_.data(), cached_docs_.data() + cached_count_, doc);
  }
  if (!whole_) {
    // Blocks out of order: the whole list answers from now on.
    all_.assign((doc_limit_ + 63) / 64, 0);
    CORVANE_TRY(mark(all_));
    whole_ = true;
  }
  return doc < doc_limit_ && (all_[doc / 64] >> (doc % 64) & 1) != 0;
}

}  // namespace corvane::lance::inverted
