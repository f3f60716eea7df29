/*
 * Checks the bit-level routines against a slow reference that reads one bit at a time through
 * `get`, so a fault in a fast path shows up as a mismatch. Inputs come from a seeded generator,
 * which makes a failure repeatable. The builder test spells out its result as a string of ones and
 * zeros.
 */
#include <gtest/gtest.h>

#include <random>

#include "corvane-arrow/src/array/bitmap.h"

namespace corvane::arrow::bits {
namespace {

std::vector<std::uint8_t> random_bits(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(BitmapTest, CopyCountFillAgainstBitByBit) {
  const auto src = random_bits(64, 1);
  struct Case {
    std::int64_t src_offset, dst_offset, length;
  };
  // Congruent offsets (byte copy path), misaligned ones, short and long runs.
  std::vector<Case> cases = {{0, 0, 300}, {3, 11, 200}, {5, 1, 13}, {8, 0, 64},
                             {7, 7, 1},   {1, 2, 0},    {13, 5, 400}, {2, 10, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_offset << " " << c.dst_offset << " " << c.length);
    auto dst = random_bits(64, 2);
    const auto before = dst;
    copy(src.data(), c.src_offset, dst.data(), c.dst_offset, c.length);
    // Walks the whole 64-byte buffer (512 bits), not just the target range, so a copy that spills
    // into neighbouring bits fails. The destination starts out random because spilled zeros would
    // go unnoticed in a zeroed buffer.
    for (std::int64_t i = 0; i < 512; ++i) {
      bool inside = i >= c.dst_offset && i < c.dst_offset + c.length;
      bool want = inside ? get(src.data(), c.src_offset + i - c.dst_offset) : get(before.data(), i);
      ASSERT_EQ(get(dst.data(), i), want) << "bit " << i;
    }
    std::int64_t naive = 0;
    for (std::int64_t i = 0; i < c.length; ++i) naive += get(src.data(), c.src_offset + i);
    EXPECT_EQ(count_set(src.data(), c.src_offset, c.length), naive);
    EXPECT_TRUE(equal(src.data(), c.src_offset, dst.data(), c.dst_offset, c.length));

    // Starts from random bits, so both fills have to change something: after `true` the count
    // equals the length, after `false` it is zero.
    auto filled = before;
    fill(filled.data(), c.dst_offset, c.length, true);
    EXPECT_EQ(count_set(filled.data(), c.dst_offset, c.length), c.length);
    fill(filled.data(), c.dst_offset, c.length, false);
    EXPECT_EQ(count_set(filled.data(), c.dst_offset, c.length), 0);
  }
}

TEST(BitmapTest, BuilderAppends) {
  BitmapBuilder b;
  b.append(true);
  b.append_n(10, false);
  b.append_n(3, true);
  const std::vector<std::uint8_t> src = {0b10110000};
  b.append_bits(src.data(), 4, 4);  // 1, 1, 0, 1
  EXPECT_EQ(b.length(), 18);
  auto bytes = b.finish();
  // 1 + 10 + 3 + 4 = 18 bits need three bytes; the last one holds only bits 16 and 17.
  ASSERT_EQ(bytes.size(), 3u);
  std::string seen;
  for (int i = 0; i < 18; ++i) seen += get(bytes.data(), i) ? '1' : '0';
  EXPECT_EQ(seen, "100000000001111101");
  EXPECT_EQ(bytes[2] >> 2, 0);  // bits past the end stay clear
}

}  // namespace
}  // namespace corvane::arrow::bits
