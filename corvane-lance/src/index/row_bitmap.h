// A set of row addresses as bitsets over chunks of 65,536 consecutive
// addresses, a chunk held only once one of its rows is in the set. A
// search matching a third of a million rows keeps them in a bit each
// instead of eight bytes each, and a set of a few rows costs a few chunks.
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
  struct Chunk {
    std::uint64_t key = 0;  // address >> kChunkBits
    std::vector<std::uint64_t> words;  // kChunkWords
  };
  static std::uint64_t bit_in_chunk(std::uint64_t address) { return address & ((std::uint64_t{1} << kChunkBits) - 1); }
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
