/*
 * Keeps a set of 64-bit row addresses as chunks sorted by the address's high bits, with the low
 * bits held in a chunk either as an ascending list of rows or as a bitset. Insertions, erasures
 * and look-ups find their chunk through find or find_or_add, which remember the last position in
 * last_, so runs of nearby addresses skip the search. The set operations walk two sorted chunk
 * vectors in step and build a new bitmap. All of them rely on ascending chunk keys, ascending
 * listed rows and a count that matches the rows held.
 */
#include "corvane-lance/src/index/row_bitmap.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace corvane::lance {

namespace {

// Rows a new list has room for: what the smallest heap block holds anyway.
constexpr std::size_t kFirstListRoom = 12;

std::size_t set_bits(const std::vector<std::uint64_t>& words) {
  std::size_t n = 0;
  for (const std::uint64_t word : words) n += static_cast<std::size_t>(std::popcount(word));
  return n;
}

}  // namespace

// Row 130, for example, is bit 2 of word 2 in a bitset; a list is bisected, so it must stay
// ascending.
bool RowBitmap::Chunk::holds(std::uint16_t row) const {
  if (dense()) return (words[row / 64] >> (row % 64)) & 1;
  return std::binary_search(rows.begin(), rows.end(), row);
}

// Leaves count alone, since the same rows are held afterwards; a caller adding a row must still
// count it.
void RowBitmap::Chunk::make_dense() {
  words.assign(kChunkWords, 0);
  for (const std::uint16_t row : rows) words[row / 64] |= std::uint64_t{1} << (row % 64);
  rows = {};
}

// Needs an up-to-date count, which decides the form and sizes the list. The rows are visited while
// the words are still there, in ascending order, so the new list comes out sorted.
void RowBitmap::Chunk::make_sparse_if_small() {
  if (!dense() || count > kMostListedRows) return;
  rows.reserve(count);
  for_each_row([&](std::uint16_t row) { rows.push_back(row); });
  words = {};
}

// A list takes new rows until it holds kMostListedRows; the next new row turns it into a bitset
// and falls through to the bit code. Adding a row already present changes nothing, even in a full
// list.
void RowBitmap::Chunk::add(std::uint16_t row) {
  if (!dense()) {
    // Rows mostly come in order: appended without a search.
    if (rows.empty() || rows.back() < row) {
      if (rows.size() < kMostListedRows) {
        if (rows.empty()) rows.reserve(kFirstListRoom);
        rows.push_back(row);
        ++count;
        return;
      }
    } else {
      const auto at = std::lower_bound(rows.begin(), rows.end(), row);
      // The dereference is valid because this branch has rows.back() >= row, so lower_bound cannot
      // return end().
      if (*at == row) return;
      if (rows.size() < kMostListedRows) {
        rows.insert(at, row);
        ++count;
        return;
      }
    }
    make_dense();
  }
  std::uint64_t& word = words[row / 64];
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  // Counted before the bit is set, so a row already present adds 0.
  count += (word & bit) == 0;
  word |= bit;
}

template <class Visit>
void RowBitmap::Chunk::for_each_row(Visit&& visit) const {
  if (!dense()) {
    for (const std::uint16_t row : rows) visit(row);
    return;
  }
  for (std::size_t w = 0; w < kChunkWords; ++w) {
    // word &= word - 1 clears the lowest set bit, so the loop runs once per row held. With w = 2
    // and word = 0b1010 it visits 129, then 131.
    for (std::uint64_t word = words[w]; word != 0; word &= word - 1) {
      visit(static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
}

template <class Visit>
void RowBitmap::visit_addresses(Visit&& visit) const {
  for (const Chunk& chunk : chunks_) {
    const std::uint64_t base = chunk.key << kChunkBits;
    chunk.for_each_row([&](std::uint16_t row) { visit(base + row); });
  }
}

// The remembered position is checked against both size and key, so a stale last_ costs a search,
// not a wrong answer. A miss leaves last_ as it was.
const RowBitmap::Chunk* RowBitmap::find(std::uint64_t key) const {
  if (last_ < chunks_.size() && chunks_[last_].key == key) return &chunks_[last_];
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key,
                             [](const Chunk& c, std::uint64_t k) { return c.key < k; });
  if (it == chunks_.end() || it->key != key) return nullptr;
  last_ = static_cast<std::size_t>(it - chunks_.begin());
  return &*it;
}

// Inserting at the lower bound keeps the chunks sorted. It may move other chunks, so the returned
// reference holds only until the next change to chunks_.
RowBitmap::Chunk& RowBitmap::find_or_add(std::uint64_t key) {
  if (last_ < chunks_.size() && chunks_[last_].key == key) return chunks_[last_];
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key,
                             [](const Chunk& c, std::uint64_t k) { return c.key < k; });
  if (it == chunks_.end() || it->key != key) {
    Chunk fresh;
    fresh.key = key;
    it = chunks_.insert(it, std::move(fresh));
  }
  last_ = static_cast<std::size_t>(it - chunks_.begin());
  return *it;
}

void RowBitmap::insert(std::uint64_t address) { find_or_add(address >> kChunkBits).add(row_in_chunk(address)); }

void RowBitmap::erase(std::uint64_t address) {
  if (!find(address >> kChunkBits)) return;
  // A successful find has just set last_ to the chunk's position, which gives mutable access
  // without a second search.
  Chunk& chunk = chunks_[last_];
  const std::uint16_t row = row_in_chunk(address);
  if (chunk.dense()) {
    std::uint64_t& word = chunk.words[row / 64];
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    // Tested before the bit is cleared, so erasing an absent row leaves the count unchanged. The
    // chunk stays a bitset however few rows remain.
    chunk.count -= (word & bit) != 0;
    word &= ~bit;
    return;
  }
  const auto at = std::lower_bound(chunk.rows.begin(), chunk.rows.end(), row);
  if (at == chunk.rows.end() || *at != row) return;
  chunk.rows.erase(at);
  --chunk.count;
}

bool RowBitmap::contains(std::uint64_t address) const {
  const Chunk* chunk = find(address >> kChunkBits);
  return chunk && chunk->holds(row_in_chunk(address));
}

std::size_t RowBitmap::count() const {
  std::size_t n = 0;
  for (const Chunk& chunk : chunks_) n += chunk.count;
  return n;
}

// Erasing can leave chunks with no rows in place, so having chunks does not mean having addresses.
bool RowBitmap::empty() const {
  return std::all_of(chunks_.begin(), chunks_.end(), [](const Chunk& c) { return c.count == 0; });
}

std::vector<std::uint64_t> RowBitmap::addresses() const {
  std::vector<std::uint64_t> out;
  out.reserve(count());
  visit_addresses([&](std::uint64_t address) { out.push_back(address); });
  return out;
}

void RowBitmap::for_each(const std::function<void(std::uint64_t)>& visit) const { visit_addresses(visit); }

void RowBitmap::keep_fragments(const std::function<bool(std::uint32_t)>& keep) {
  // The two shifts add up to 32, so keep receives the address's upper half: 0x500000007 belongs to
  // fragment 5. It is asked per chunk, so possibly several times for one fragment.
  std::erase_if(chunks_, [&](const Chunk& c) { return !keep(static_cast<std::uint32_t>(c.key >> (32 - kChunkBits))); });
  last_ = 0;
}

RowBitmap RowBitmap::intersection(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t j = 0;
  // j only moves forward, as both sides ascend by key; once b runs out, no later chunk of a can
  // match.
  for (const Chunk& chunk : a.chunks_) {
    while (j < b.chunks_.size() && b.chunks_[j].key < chunk.key) ++j;
    if (j == b.chunks_.size()) break;
    const Chunk& other = b.chunks_[j];
    if (other.key != chunk.key) continue;
    Chunk both;
    both.key = chunk.key;
    if (chunk.dense() && other.dense()) {
      both.words = chunk.words;
      for (std::size_t w = 0; w < kChunkWords; ++w) both.words[w] &= other.words[w];
      both.count = set_bits(both.words);
      both.make_sparse_if_small();
    } else {
      // A list's rows, kept where the other chunk holds them.
      const Chunk& listed = chunk.dense() ? other : chunk;
      const Chunk& probed = chunk.dense() ? chunk : other;
      for (const std::uint16_t row : listed.rows) {
        if (probed.holds(row)) both.rows.push_back(row);
      }
      both.count = both.rows.size();
    }
    if (both.count > 0) out.chunks_.push_back(std::move(both));
  }
  return out;
}

RowBitmap RowBitmap::difference(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t j = 0;
  for (const Chunk& chunk : a.chunks_) {
    while (j < b.chunks_.size() && b.chunks_[j].key < chunk.key) ++j;
    // Unlike in intersection, running out of b does not end the loop: the remaining chunks of a
    // belong to the result.
    if (j == b.chunks_.size() || b.chunks_[j].key != chunk.key) {
      if (chunk.count > 0) out.chunks_.push_back(chunk);
      continue;
    }
    const Chunk& other = b.chunks_[j];
    Chunk rest;
    rest.key = chunk.key;
    if (chunk.dense()) {
      rest.words = chunk.words;
      if (other.dense()) {
        for (std::size_t w = 0; w < kChunkWords; ++w) rest.words[w] &= ~other.words[w];
      } else {
        for (const std::uint16_t row : other.rows) rest.words[row / 64] &= ~(std::uint64_t{1} << (row % 64));
      }
      rest.count = set_bits(rest.words);
      rest.make_sparse_if_small();
    } else {
      for (const std::uint16_t row : chunk.rows) {
        if (!other.holds(row)) rest.rows.push_back(row);
      }
      rest.count = rest.rows.size();
    }
    if (rest.count > 0) out.chunks_.push_back(std::move(rest));
  }
  return out;
}

RowBitmap RowBitmap::union_of(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t i = 0, j = 0;
  while (i < a.chunks_.size() || j < b.chunks_.size()) {
    // The end checks come first so that neither index is read past its vector. A key found on one
    // side alone has its chunk copied as it is, even if it holds no rows.
    if (j == b.chunks_.size() || (i < a.chunks_.size() && a.chunks_[i].key < b.chunks_[j].key)) {
      out.chunks_.push_back(a.chunks_[i++]);
    } else if (i == a.chunks_.size() || b.chunks_[j].key < a.chunks_[i].key) {
      out.chunks_.push_back(b.chunks_[j++]);
    } else {
      const Chunk& x = a.chunks_[i++];
      const Chunk& y = b.chunks_[j++];
      Chunk either;
      either.key = x.key;
      if (!x.dense() && !y.dense()) {
        either.rows.reserve(x.rows.size() + y.rows.size());
        std::set_union(x.rows.begin(), x.rows.end(), y.rows.begin(), y.rows.end(), std::back_inserter(either.rows));
        either.count = either.rows.size();
        // Two lists can together exceed the list limit, though shared rows are merged first, so
        // the merged size decides.
        if (either.count > kMostListedRows) either.make_dense();
      } else {
        // The bitset of one, with the other's rows set in it.
        const Chunk& dense = x.dense() ? x : y;
        const Chunk& other = x.dense() ? y : x;
        either.words = dense.words;
        if (other.dense()) {
          for (std::size_t w = 0; w < kChunkWords; ++w) either.words[w] |= other.words[w];
        } else {
          for (const std::uint16_t row : other.rows) either.words[row / 64] |= std::uint64_t{1} << (row % 64);
        }
        // Recounted from the words, because adding the two counts would count shared rows twice.
        either.count = set_bits(either.words);
      }
      out.chunks_.push_back(std::move(either));
    }
  }
  return out;
}

}  // namespace corvane::lance
