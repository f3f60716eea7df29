// A set of row addresses over chunks of 65,536 consecutive addresses, a
// chunk held only once one of its rows is in the set. A chunk of few rows
// holds them as a short sorted list of their low 16 bits; one of more rows
// than a bitset takes room for holds a bit per address. A search matching a
// third of a million rows keeps them in a bit each instead of eight bytes
// each, and a set of a few rows costs a few small lists, not a bitset each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::lance {

// A value type; one thread at a time, look-ups included (each remembers the
// last chunk it found).
class RowBitmap {
 public:
  // Adds `address`.
  void insert(std::uint64_t address);
  // Removes `address` (nothing when it is absent).
  void erase(std::uint64_t address);
  bool contains(std::uint64_t address) const;
  // How many addresses the set holds.
  std::size_t count() const;
  bool empty() const;
  // Every address, ascending.
  std::vector<std::uint64_t> addresses() const;
  // Calls `visit` with every address, ascending.
  void for_each(const std::function<void(std::uint64_t)>& visit) const;
  // Drops every address whose fragment (address >> 32) `keep` refuses.
  void keep_fragments(const std::function<bool(std::uint32_t)>& keep);

  // The addresses in both, in `a` but not `b`, in either.
  static RowBitmap intersection(const RowBitmap& a, const RowBitmap& b);
  static RowBitmap difference(const RowBitmap& a, const RowBitmap& b);
  static RowBitmap union_of(const RowBitmap& a, const RowBitmap& b);

  bool operator==(const RowBitmap& other) const { return addresses() == other.addresses(); }

 private:
  static constexpr unsigned kChunkBits = 16;
  static constexpr std::size_t kChunkWords = (std::size_t{1} << kChunkBits) / 64;
  // Past this many rows a list would take more room than the bitset.
  static constexpr std::size_t kMostListedRows = kChunkWords * sizeof(std::uint64_t) / sizeof(std::uint16_t);
  // One chunk in one of two forms: `words` empty and `rows` ascending, or
  // `rows` empty and `words` kChunkWords long (bit b % 64 of word b / 64).
  struct Chunk {
    std::uint64_t key = 0;  // address >> kChunkBits
    std::size_t count = 0;  // rows held
    std::vector<std::uint16_t> rows;
    std::vector<std::uint64_t> words;
    bool dense() const { return !words.empty(); }
    bool holds(std::uint16_t row) const;
    // Adds `row`, turning the list into a bitset when it would grow too long.
    void add(std::uint16_t row);
    void make_dense();
    // Turns a bitset of few rows back into a list; `count` must be exact.
    void make_sparse_if_small();
    // Calls `visit` with every row, ascending.
    template <class Visit>
    void for_each_row(Visit&& visit) const;
  };
  static std::uint16_t row_in_chunk(std::uint64_t address) {
    return static_cast<std::uint16_t>(address & ((std::uint64_t{1} << kChunkBits) - 1));
  }
  // Calls `visit` with every address, ascending; for_each and addresses()
  // share it without a call through std::function per address.
  template <class Visit>
  void visit_addresses(Visit&& visit) const;
  // The chunk of `key`, or null; the last one found is tried first, as
  // addresses mostly come in order.
  const Chunk* find(std::uint64_t key) const;
  Chunk& find_or_add(std::uint64_t key);
  std::vector<Chunk> chunks_;  // ascending by key
  mutable std::size_t last_ = 0;
};

}  // namespace corvane::lance
