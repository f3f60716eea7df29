#include "corvane-lance/src/index/row_bitmap.h"

#include <algorithm>
#include <bit>

namespace corvane::lance {

template <class Visit>
void RowBitmap::visit_addresses(Visit&& visit) const {
  for (const Chunk& chunk : chunks_) {
    const std::uint64_t base = chunk.key << kChunkBits;
    for (std::size_t w = 0; w < kChunkWords; ++w) {
      for (std::uint64_t word = chunk.words[w]; word != 0; word &= word - 1) {
        visit(base + w * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
      }
    }
  }
}

const RowBitmap::Chunk* RowBitmap::find(std::uint64_t key) const {
  if (last_ < chunks_.size() && chunks_[last_].key == key) return &chunks_[last_];
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key,
                             [](const Chunk& c, std::uint64_t k) { return c.key < k; });
  if (it == chunks_.end() || it->key != key) return nullptr;
  last_ = static_cast<std::size_t>(it - chunks_.begin());
  return &*it;
}

RowBitmap::Chunk& RowBitmap::find_or_add(std::uint64_t key) {
  if (last_ < chunks_.size() && chunks_[last_].key == key) return chunks_[last_];
  auto it = std::lower_bound(chunks_.begin(), chunks_.end(), key,
                             [](const Chunk& c, std::uint64_t k) { return c.key < k; });
  if (it == chunks_.end() || it->key != key) {
    it = chunks_.insert(it, Chunk{key, std::vector<std::uint64_t>(kChunkWords)});
  }
  last_ = static_cast<std::size_t>(it - chunks_.begin());
  return *it;
}

void RowBitmap::insert(std::uint64_t address) {
  Chunk& chunk = find_or_add(address >> kChunkBits);
  const std::uint64_t bit = bit_in_chunk(address);
  chunk.words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void RowBitmap::erase(std::uint64_t address) {
  const Chunk* found = find(address >> kChunkBits);
  if (!found) return;
  const std::uint64_t bit = bit_in_chunk(address);
  chunks_[last_].words[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

bool RowBitmap::contains(std::uint64_t address) const {
  const Chunk* chunk = find(address >> kChunkBits);
  if (!chunk) return false;
  const std::uint64_t bit = bit_in_chunk(address);
  return (chunk->words[bit / 64] >> (bit % 64)) & 1;
}

std::size_t RowBitmap::count() const {
  std::size_t n = 0;
  for (const Chunk& chunk : chunks_) {
    // Bitmaps of a few rows are mostly zero words: skipping them spares a
    // call per word where the build's target has no population count.
    for (const std::uint64_t word : chunk.words) {
      if (word != 0) n += static_cast<std::size_t>(std::popcount(word));
    }
  }
  return n;
}

bool RowBitmap::empty() const {
  for (const Chunk& chunk : chunks_) {
    for (const std::uint64_t word : chunk.words) {
      if (word != 0) return false;
    }
  }
  return true;
}

std::vector<std::uint64_t> RowBitmap::addresses() const {
  std::vector<std::uint64_t> out;
  out.reserve(count());
  visit_addresses([&](std::uint64_t address) { out.push_back(address); });
  return out;
}

void RowBitmap::for_each(const std::function<void(std::uint64_t)>& visit) const { visit_addresses(visit); }

void RowBitmap::keep_fragments(const std::function<bool(std::uint32_t)>& keep) {
  std::erase_if(chunks_, [&](const Chunk& c) { return !keep(static_cast<std::uint32_t>(c.key >> (32 - kChunkBits))); });
  last_ = 0;
}

RowBitmap RowBitmap::intersection(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t j = 0;
  for (const Chunk& chunk : a.chunks_) {
    while (j < b.chunks_.size() && b.chunks_[j].key < chunk.key) ++j;
    if (j == b.chunks_.size()) break;
    if (b.chunks_[j].key != chunk.key) continue;
    Chunk both{chunk.key, chunk.words};
    bool any = false;
    for (std::size_t w = 0; w < kChunkWords; ++w) {
      both.words[w] &= b.chunks_[j].words[w];
      any = any || both.words[w] != 0;
    }
    if (any) out.chunks_.push_back(std::move(both));
  }
  return out;
}

RowBitmap RowBitmap::difference(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t j = 0;
  for (const Chunk& chunk : a.chunks_) {
    while (j < b.chunks_.size() && b.chunks_[j].key < chunk.key) ++j;
    Chunk rest{chunk.key, chunk.words};
    if (j < b.chunks_.size() && b.chunks_[j].key == chunk.key) {
      for (std::size_t w = 0; w < kChunkWords; ++w) rest.words[w] &= ~b.chunks_[j].words[w];
    }
    out.chunks_.push_back(std::move(rest));
  }
  return out;
}

RowBitmap RowBitmap::union_of(const RowBitmap& a, const RowBitmap& b) {
  RowBitmap out;
  std::size_t i = 0, j = 0;
  while (i < a.chunks_.size() || j < b.chunks_.size()) {
    if (j == b.chunks_.size() || (i < a.chunks_.size() && a.chunks_[i].key < b.chunks_[j].key)) {
      out.chunks_.push_back(a.chunks_[i++]);
    } else if (i == a.chunks_.size() || b.chunks_[j].key < a.chunks_[i].key) {
      out.chunks_.push_back(b.chunks_[j++]);
    } else {
      Chunk both{a.chunks_[i].key, a.chunks_[i].words};
      for (std::size_t w = 0; w < kChunkWords; ++w) both.words[w] |= b.chunks_[j].words[w];
      out.chunks_.push_back(std::move(both));
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace corvane::lance
