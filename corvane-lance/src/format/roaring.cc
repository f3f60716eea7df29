/*
 * Converts between lists of 32-bit values and serialized roaring bitmaps. Values are split into a
 * 16-bit key, shared by a container, and 16-bit low parts stored inside it. Writing sorts and
 * groups the values, then emits the header, the offset table and the containers. Reading takes two
 * passes: the first checks bounds, locates the containers and totals their values against the
 * limit, and the second expands them without further bounds checks.
 */
#include "corvane-lance/src/format/roaring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace corvane::lance {

namespace {

constexpr std::uint32_t kRoaringCookieNoRun = 12346;
constexpr std::uint32_t kRoaringCookie = 12347;

template <class T>
void roaring_put(std::string* out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out->append(b, sizeof(T));
}
// Does no bounds check: the caller must have made sure that sizeof(T) bytes lie at `at`. Copying
// with memcpy allows unaligned positions.
template <class T>
T roaring_get(std::string_view d, std::size_t at) {
  T v{};
  std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}
std::unexpected<Error> roaring_invalid(const char* what) {
  return std::unexpected(Error(Detail::invalid_data, std::string("invalid roaring bitmap: ") + what));
}

}  // namespace

std::string roaring_serialize(std::vector<std::uint32_t> values) {
  // Grouping below relies on sorted values, and the stored counts on distinct ones.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  struct Group {
    std::uint16_t key;
    std::vector<std::uint16_t> lows;
  };
  std::vector<Group> groups;
  for (auto v : values) {
    auto key = static_cast<std::uint16_t>(v >> 16);
    // Equal keys are adjacent after the sort, so looking at the last group is enough. 0x00020005
    // goes to key 2 as low part 5.
    if (groups.empty() || groups.back().key != key) groups.push_back({key, {}});
    groups.back().lows.push_back(static_cast<std::uint16_t>(v & 0xffff));
  }
  std::string out;
  roaring_put<std::uint32_t>(&out, kRoaringCookieNoRun);
  roaring_put<std::uint32_t>(&out, static_cast<std::uint32_t>(groups.size()));
  for (const auto& g : groups) {
    roaring_put<std::uint16_t>(&out, g.key);
    // Stored as count minus one so that a full container of 65536 fits in 16 bits. A group has at
    // least one value, so this cannot wrap.
    roaring_put<std::uint16_t>(&out, static_cast<std::uint16_t>(g.lows.size() - 1));
  }
  // Offsets count from the start of the output and must also clear the table itself: with two
  // groups, 16 bytes are written so far and the table takes 8, so the first container starts at
  // 24.
  std::uint32_t offset = static_cast<std::uint32_t>(out.size() + 4 * groups.size());
  for (const auto& g : groups) {
    roaring_put<std::uint32_t>(&out, offset);
    // At 4096 values an array takes 8192 bytes, as much as a bitmap. This limit must match the one
    // in the loop below and in the reader, which tells the two forms apart by count alone.
    offset += g.lows.size() > 4096 ? 8192 : static_cast<std::uint32_t>(2 * g.lows.size());
  }
  for (const auto& g : groups) {
    if (g.lows.size() > 4096) {
      std::vector<std::uint64_t> words(1024, 0);
      // Low part 200 sets bit 8 of word 3.
      for (auto l : g.lows) words[l >> 6] |= 1ull << (l & 63);
      for (auto w : words) roaring_put<std::uint64_t>(&out, w);
    } else {
      for (auto l : g.lows) roaring_put<std::uint16_t>(&out, l);
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> roaring_deserialize(std::string_view d, std::uint64_t max_values) {
  if (d.size() < 4) return roaring_invalid("too short");
  std::uint32_t cookie = roaring_get<std::uint32_t>(d, 0);
  std::size_t pos = 4;
  std::uint32_t n = 0;
  std::string_view run_bitmap;
  bool has_offsets = true;
  // The upper half of this cookie carries the container count minus one, so only the lower half is
  // compared.
  if ((cookie & 0xffff) == kRoaringCookie) {
    n = (cookie >> 16) + 1;
    // One bit per container, rounded up to whole bytes: 9 containers take 2.
    std::size_t rb = (n + 7) / 8;
    if (pos + rb > d.size()) return roaring_invalid("run bitmap past the end");
    run_bitmap = d.substr(pos, rb);
    pos += rb;
    // With the run cookie, the offset table is present only from four containers up.
    has_offsets = n >= 4;
  } else if (cookie == kRoaringCookieNoRun) {
    if (d.size() < 8) return roaring_invalid("too short");
    n = roaring_get<std::uint32_t>(d, 4);
    pos = 8;
  } else {
    return roaring_invalid("unknown cookie");
  }
  // Keys have 16 bits, so there can be no more distinct containers than this.
  if (n > 65536) return roaring_invalid("too many containers");
  if (pos + 4ull * n > d.size()) return roaring_invalid("header past the end");
  std::vector<std::uint16_t> keys(n);
  std::vector<std::uint32_t> cards(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    keys[i] = roaring_get<std::uint16_t>(d, pos + 4 * i);
    cards[i] = roaring_get<std::uint16_t>(d, pos + 4 * i + 2) + 1u;
  }
  pos += 4ull * n;
  // The offsets are skipped unread; containers are taken to follow each other in header order. If
  // this moves pos past the end, the first container's bounds check fails.
  if (has_offsets) pos += 4ull * n;
  // First pass: where each container lies and how many values they hold
  // together, so that a few bytes of runs cannot size a huge allocation.
  enum class Kind : std::uint8_t { run, bitmap, array };
  struct Container {
    Kind kind;
    std::size_t at;
    std::uint32_t count;  // runs for run containers
  };
  std::vector<Container> containers;
  containers.reserve(n);
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    bool is_run = !run_bitmap.empty() && ((static_cast<std::uint8_t>(run_bitmap[i / 8]) >> (i % 8)) & 1);
    if (is_run) {
      if (pos + 2 > d.size()) return roaring_invalid("run container past the end");
      std::uint16_t runs = roaring_get<std::uint16_t>(d, pos);
      pos += 2;
      if (pos + 4ull * runs > d.size()) return roaring_invalid("runs past the end");
      for (std::uint16_t r = 0; r < runs; ++r) {
        std::uint32_t start = roaring_get<std::uint16_t>(d, pos + 4 * r);
        std::uint32_t len = roaring_get<std::uint16_t>(d, pos + 4 * r + 2);
        // A run stores its length minus one, and values past 0xffff are cut off as in the second
        // pass: start 65530 with len 10 counts 6 values.
        total += std::min<std::uint32_t>(start + len, 0xffff) - start + 1;
      }
      containers.push_back({Kind::run, pos, runs});
      pos += 4ull * runs;
    } else if (cards[i] > 4096) {
      if (pos + 8192 > d.size()) return roaring_invalid("bitmap container past the end");
      // Counts the bits actually set, not the header's cardinality, because the second pass emits
      // one value per set bit.
      for (std::uint32_t w = 0; w < 1024; ++w) total += std::popcount(roaring_get<std::uint64_t>(d, pos + 8 * w));
      containers.push_back({Kind::bitmap, pos, 0});
      pos += 8192;
    } else {
      if (pos + 2ull * cards[i] > d.size()) return roaring_invalid("array container past the end");
      total += cards[i];
      containers.push_back({Kind::array, pos, cards[i]});
      pos += 2ull * cards[i];
    }
    if (total > max_values)
      return roaring_invalid(fmt::format("holds more than {} values", max_values).c_str());
  }
  std::vector<std::uint32_t> out;
  // The total was counted by the same rules as the loops below, so one allocation suffices.
  out.reserve(total);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t high = static_cast<std::uint32_t>(keys[i]) << 16;
    const Container& c = containers[i];
    switch (c.kind) {
      case Kind::run:
        for (std::uint32_t r = 0; r < c.count; ++r) {
          std::uint32_t start = roaring_get<std::uint16_t>(d, c.at + 4 * r);
          std::uint32_t len = roaring_get<std::uint16_t>(d, c.at + 4 * r + 2);
          // A 32-bit v can step past 0xffff and end the loop, where a 16-bit one would wrap to 0.
          for (std::uint32_t v = start; v <= start + len && v <= 0xffff; ++v) out.push_back(high | v);
        }
        break;
      case Kind::bitmap:
        for (std::uint32_t w = 0; w < 1024; ++w) {
          std::uint64_t word = roaring_get<std::uint64_t>(d, c.at + 8 * w);
          while (word) {
            int bit = __builtin_ctzll(word);
            out.push_back(high | (w * 64 + bit));
            // Clears the lowest set bit, so values come out in ascending order.
            word &= word - 1;
          }
        }
        break;
      case Kind::array:
        for (std::uint32_t k = 0; k < c.count; ++k) out.push_back(high | roaring_get<std::uint16_t>(d, c.at + 2 * k));
        break;
    }
  }
  return out;
}

}  // namespace corvane::lance
