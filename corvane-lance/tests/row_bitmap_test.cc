/*
 * Checks a bitmap of 64-bit row addresses against std::set, which serves as the model of the right
 * answer. A shared table of named row sets feeds the insert, erase and set-operation tests, and
 * each result goes through one helper that compares listing, count, emptiness, visiting order and
 * membership. The sets are shaped around fragment borders, 65,536-row chunk borders and the
 * 4096-row limit of a short list.
 */
#include "corvane-lance/src/index/row_bitmap.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::lance {
namespace {

// The row must stay below 2^32, or its high bits would be ORed into the fragment. For example,
// address(1, 65'536) is 0x100010000: fragment 1, chunk 1, offset 0.
std::uint64_t address(std::uint64_t fragment, std::uint64_t row) { return (fragment << 32) | row; }

RowBitmap bitmap_of(const std::set<std::uint64_t>& rows) {
  RowBitmap out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.insert(*it);  // out of order on purpose
  return out;
}

std::vector<std::uint64_t> listed(const std::set<std::uint64_t>& rows) { return {rows.begin(), rows.end()}; }

void expect_holds(const RowBitmap& bitmap, const std::set<std::uint64_t>& want, const std::string& name) {
  EXPECT_EQ(bitmap.addresses(), listed(want)) << name;
  EXPECT_EQ(bitmap.count(), want.size()) << name;
  EXPECT_EQ(bitmap.empty(), want.empty()) << name;
  std::vector<std::uint64_t> visited;
  bitmap.for_each([&](std::uint64_t a) { visited.push_back(a); });
  EXPECT_EQ(visited, listed(want)) << name;
  for (std::uint64_t probe : want) EXPECT_TRUE(bitmap.contains(probe)) << name << " " << probe;
  // Fixed probes also test for false positives: fragment 9 is in none of the sets, and rows 65'535
  // and 65'536 sit on either side of a chunk border.
  for (std::uint64_t probe : {address(0, 1), address(1, 65'535), address(1, 65'536), address(3, 0), address(9, 7)}) {
    EXPECT_EQ(bitmap.contains(probe), want.contains(probe)) << name << " " << probe;
  }
}

// Sets spread over fragments and over the 65,536-row chunks inside one.
const std::vector<std::pair<std::string, std::set<std::uint64_t>>>& cases() {
  // Built once on first call, so the returned reference stays valid for the whole run.
  static const std::vector<std::pair<std::string, std::set<std::uint64_t>>> all = [] {
    std::set<std::uint64_t> dense;
    for (std::uint64_t r = 0; r < 200'000; r += 3) dense.insert(address(1, r));
    std::set<std::uint64_t> every_other_chunk;
    for (std::uint64_t r = 0; r < 300'000; r += 7) {
      if ((r >> 16) % 2 == 0) every_other_chunk.insert(address(1, r));
    }
    // A chunk of as many rows as a short list holds, one of a row more, and
    // a thin spread over the chunks of "dense" (lists beside its bitsets).
    std::set<std::uint64_t> full_list, one_past_list, thin;
    // The last row is 4095 * 16 = 65,520, so all 4096 rows fall in chunk 0.
    for (std::uint64_t r = 0; r < 4096; ++r) full_list.insert(address(1, r * 16));
    // The <= yields 4097 rows; the last is 65,536 + 61,440 = 126,976, still inside chunk 1.
    for (std::uint64_t r = 0; r <= 4096; ++r) one_past_list.insert(address(1, 65'536 + r * 15));
    // 291 is 3 * 97, so every thin row is also in "dense": their intersection is "thin" itself,
    // and "thin" minus "dense" is empty.
    for (std::uint64_t r = 0; r < 200'000; r += 291) thin.insert(address(1, r));
    return std::vector<std::pair<std::string, std::set<std::uint64_t>>>{
        {"empty", {}},
        {"full list", full_list},
        {"one past a list", one_past_list},
        {"thin", thin},
        {"one", {address(1, 65'536)}},
        {"chunk edges", {address(0, 0), address(1, 65'535), address(1, 65'536), address(1, 131'071)}},
        {"fragments", {address(0, 1), address(2, 5), address(3, 0), address(0xffffffffu, 0xffffffffu)}},
        {"dense", dense},
        {"every other chunk", every_other_chunk},
    };
  }();
  return all;
}

TEST(RowBitmap, HoldsWhatIsInsertedInAddressOrder) {
  for (const auto& [name, rows] : cases()) {
    RowBitmap bitmap = bitmap_of(rows);
    expect_holds(bitmap, rows, name);
    RowBitmap ascending;
    for (std::uint64_t a : rows) ascending.insert(a);
    expect_holds(ascending, rows, name + " ascending");
    EXPECT_TRUE(ascending == bitmap) << name;
    // Inserting again changes nothing; erasing absent rows changes nothing.
    for (std::uint64_t a : rows) bitmap.insert(a);
    bitmap.erase(address(7, 7));
    // Row 196,611 is chunk 3, offset 3. As a multiple of 3 it is present in "dense", so the model
    // has to drop it too.
    bitmap.erase(address(1, 65'537 * 3));
    std::set<std::uint64_t> want = rows;
    want.erase(address(1, 65'537 * 3));
    expect_holds(bitmap, want, name + " again");
    // Erasing every other member leaves the rest.
    std::set<std::uint64_t> kept;
    // Starting with a drop empties the one-row set, and takes "one past a list" from 4097 rows to
    // 2048, back under the list limit.
    bool drop = true;
    for (std::uint64_t a : want) {
      if (drop) {
        bitmap.erase(a);
      } else {
        kept.insert(a);
      }
      drop = !drop;
    }
    expect_holds(bitmap, kept, name + " halved");
  }
}

TEST(RowBitmap, SetOperationsMatchThoseOfSortedSets) {
  for (const auto& [a_name, a] : cases()) {
    // Every ordered pair is run, a set with itself included, because difference depends on which
    // side is which.
    for (const auto& [b_name, b] : cases()) {
      const std::string name = a_name + " / " + b_name;
      std::set<std::uint64_t> both, only_a, either = a;
      for (std::uint64_t x : a) (b.contains(x) ? both : only_a).insert(x);
      either.insert(b.begin(), b.end());
      const RowBitmap left = bitmap_of(a), right = bitmap_of(b);
      expect_holds(RowBitmap::intersection(left, right), both, name + " and");
      expect_holds(RowBitmap::difference(left, right), only_a, name + " minus");
      expect_holds(RowBitmap::union_of(left, right), either, name + " or");
    }
  }
}

TEST(RowBitmap, KeepsOnlyTheFragmentsAsked) {
  // Fragment 2 holds rows in two chunks, so dropping it has to remove both.
  std::set<std::uint64_t> rows = {address(0, 3), address(1, 70'000), address(2, 1), address(2, 200'000),
                                  address(0xffffffffu, 9)};
  RowBitmap bitmap = bitmap_of(rows);
  bitmap.keep_fragments([](std::uint32_t fragment) { return fragment == 1 || fragment == 0xffffffffu; });
  expect_holds(bitmap, {address(1, 70'000), address(0xffffffffu, 9)}, "kept");
  bitmap.keep_fragments([](std::uint32_t) { return false; });
  expect_holds(bitmap, {}, "none kept");
}

}  // namespace
}  // namespace corvane::lance
