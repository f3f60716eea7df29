/*
 * Computes a seeded 64-bit hash of a byte string, taking a different mixing path for lengths 0,
 * 1-3, 4-8, 9-16, 17-128, 129-240 and longer. Paths up to 240 bytes blend the seed straight into
 * words of the secret table as they read the input. Longer input goes to long_hash, which gathers
 * 64-byte stripes into eight lanes and receives the seed through a derived secret instead. The
 * hash table takes bucket positions from the result, so changing a constant or an offset makes
 * existing table files unreadable by key.
 */
#include "delvix-memtable/src/memh/xxh3.h"

#include <cstring>

namespace delvix {
namespace {
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u32 P32_1 = 0x9E3779B1U, P32_2 = 0x85EBCA77U, P32_3 = 0xC2B2AE3DU;
constexpr u64 P64_1 = 0x9E3779B185EBCA87ULL, P64_2 = 0xC2B2AE3D27D4EB4FULL, P64_3 = 0x165667B19E3779F9ULL,
              P64_4 = 0x85EBCA77C2B2AE63ULL, P64_5 = 0x27D4EB2F165667C5ULL;
constexpr u64 PMX1 = 0x165667919E3779F9ULL, PMX2 = 0x9FB21C651E98DF25ULL;

// Must stay 192 bytes long: scramble reads the last 64 of them, and 192 gives 16 stripes per block
// in long_hash.
constexpr u8 kSecret[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

// memcpy allows unaligned input. The bytes are taken in host order, so results assume a
// little-endian machine.
u64 r64(const u8* p) { u64 v; std::memcpy(&v, p, 8); return v; }
u32 r32(const u8* p) { u32 v; std::memcpy(&v, p, 4); return v; }
// r must be 1 to 63, since 0 would shift by 64, which is undefined.
u64 rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }
// The XOR of the two halves keeps the high bits of the 128-bit product, which a plain 64-bit
// multiply would drop.
u64 fold(u64 a, u64 b) { u128 m = static_cast<u128>(a) * b; return static_cast<u64>(m) ^ static_cast<u64>(m >> 64); }
u64 avalanche(u64 x) { x ^= x >> 37; x *= PMX1; x ^= x >> 32; return x; }
u64 avalanche64(u64 x) { x ^= x >> 33; x *= P64_2; x ^= x >> 29; x *= P64_3; x ^= x >> 32; return x; }
u64 mix16(const u8* in, const u8* sec, u64 seed) { return fold(r64(in) ^ (r64(sec) + seed), r64(in + 8) ^ (r64(sec + 8) - seed)); }

void accumulate(u64* acc, const u8* stripe, const u8* sec) {
  for (int i = 0; i < 8; ++i) {
    u64 v = r64(stripe + 8 * i);
    u64 k = v ^ r64(sec + 8 * i);
    // The raw word goes to the neighbouring lane, so input still counts when one half of k is zero
    // and the product below vanishes.
    acc[i ^ 1] += v;
    acc[i] += (k & 0xFFFFFFFFULL) * (k >> 32);
  }
}
void scramble(u64* acc, const u8* sec) {
  for (int i = 0; i < 8; ++i) {
    u64 a = acc[i];
    a ^= a >> 47;
    a ^= r64(sec + 8 * i);
    a *= P32_1;
    acc[i] = a;
  }
}

u64 long_hash(const u8* in, std::size_t len, const u8* sec, std::size_t sec_len) {
  u64 acc[8] = {P32_3, P64_1, P64_2, P64_3, P64_4, P32_2, P64_5, P32_1};
  std::size_t stripes = (sec_len - 64) / 8, block = 64 * stripes;
  // Using len - 1 leaves at least one byte for the tail: 1024 bytes give 0 full blocks, 1025 give
  // 1.
  std::size_t blocks = (len - 1) / block;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t s = 0; s < stripes; ++s) accumulate(acc, in + b * block + s * 64, sec + s * 8);
    scramble(acc, sec + sec_len - 64);
  }
  std::size_t last = len - blocks * block;
  const u8* lb = in + blocks * block;
  std::size_t full = (last - 1) / 64;
  for (std::size_t s = 0; s < full; ++s) accumulate(acc, lb + s * 64, sec + s * 8);
  // The final stripe is the last 64 bytes of the input and may overlap data already read. With
  // 2100 bytes, two blocks end at 2048, full is 0, and this stripe covers 2036 to 2099.
  accumulate(acc, in + len - 64, sec + sec_len - 71);
  u64 result = static_cast<u64>(len) * P64_1;
  for (int i = 0; i < 4; ++i) result += fold(acc[2 * i] ^ r64(sec + 11 + 16 * i), acc[2 * i + 1] ^ r64(sec + 11 + 16 * i + 8));
  return avalanche(result);
}
}  // namespace

std::uint64_t xxh3_64(std::string_view data, std::uint64_t seed) {
  const u8* in = reinterpret_cast<const u8*>(data.data());
  std::size_t len = data.size();
  const u8* s = kSecret;
  // Empty input depends on the seed alone and never touches the data pointer.
  if (len == 0) return avalanche64(seed ^ r64(s + 56) ^ r64(s + 64));
  if (len <= 3) {
    // Packs last byte, length, first byte and middle byte, lowest first: "ab" gives 0x62610262.
    u32 combined = static_cast<u32>(in[len - 1]) | (static_cast<u32>(len) << 8) | (static_cast<u32>(in[0]) << 16) |
                   (static_cast<u32>(in[len >> 1]) << 24);
    u64 v = (static_cast<u64>(r32(s) ^ r32(s + 4)) + seed) ^ combined;
    return avalanche64(v);
  }
  if (len <= 8) {
    // Copies the low seed half, byte-swapped, into the upper half: seed 1 becomes
    // 0x0100000000000001.
    u64 mseed = seed ^ (static_cast<u64>(__builtin_bswap32(static_cast<u32>(seed))) << 32);
    // The two 4-byte reads overlap below 8 bytes, so no byte is missed and none past the end is
    // read.
    u64 combined = static_cast<u64>(r32(in + len - 4)) | (static_cast<u64>(r32(in)) << 32);
    u64 v = ((r64(s + 8) ^ r64(s + 16)) - mseed) ^ combined;
    v ^= rotl64(v, 49) ^ rotl64(v, 24);
    v *= PMX2;
    v ^= (v >> 35) + len;
    v *= PMX2;
    v ^= v >> 28;
    return v;
  }
  if (len <= 16) {
    u64 lo = ((r64(s + 24) ^ r64(s + 32)) + seed) ^ r64(in);
    u64 hi = ((r64(s + 40) ^ r64(s + 48)) - seed) ^ r64(in + len - 8);
    u64 v = len + __builtin_bswap64(lo) + hi + fold(lo, hi);
    return avalanche(v);
  }
  if (len <= 128) {
    u64 acc = len * P64_1;
    // Each round takes 16 bytes from the front and 16 from the back, working outwards. 100 bytes
    // need 4 rounds, and the two sides overlap in the middle.
    std::size_t rounds = ((len - 1) >> 5) + 1;
    for (std::size_t i = rounds; i-- > 0;) {
      acc += mix16(in + 16 * i, s + 32 * i, seed);
      acc += mix16(in + len - 16 * i - 16, s + 32 * i + 16, seed);
    }
    return avalanche(acc);
  }
  if (len <= 240) {
    u64 acc = len * P64_1;
    std::size_t chunks = len >> 4;
    for (std::size_t i = 0; i < 8; ++i) acc += mix16(in + 16 * i, s + 16 * i, seed);
    acc = avalanche(acc);
    for (std::size_t i = 8; i < chunks; ++i) acc += mix16(in + 16 * i, s + 16 * (i - 8) + 3, seed);
    // Covers the tail that len >> 4 cuts off: for 200 bytes the loops stop at 192 and this reads
    // 184 to 199.
    acc += mix16(in + len - 16, s + 119, seed);
    return avalanche(acc);
  }
  // Seed 0 would derive an identical secret, so the copy is skipped.
  if (seed == 0) return long_hash(in, len, s, 192);
  u8 derived[192];
  for (int i = 0; i < 12; ++i) {
    u64 a = r64(s + 16 * i) + seed, b = r64(s + 16 * i + 8) - seed;
    std::memcpy(derived + 16 * i, &a, 8);
    std::memcpy(derived + 16 * i + 8, &b, 8);
  }
  return long_hash(in, len, derived, 192);
}

}  // namespace delvix
