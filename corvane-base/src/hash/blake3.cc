#include "corvane-base/src/hash/blake3.h"

#include "corvane-base/src/cpu_features.h"
#include "corvane-base/src/encoding.h"

#include <algorithm>
#include <cstring>

namespace corvane::hash {
namespace blake3_detail {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {
    0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u,
};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// Message word order for each of the 7 rounds: round r+1 reads the words of
// round r through the fixed permutation, precomputed so rounds index directly.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::array<std::uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13,
                                                 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}
constexpr auto kSchedule = make_schedule();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void load_block(const std::uint8_t* p, Words16& m) {
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
}

#define CORVANE_BLAKE3_G(a, b, c, d, x, y) \
  do {                                     \
    v[a] = v[a] + v[b] + (x);              \
    v[d] = rotr(v[d] ^ v[a], 16);          \
    v[c] = v[c] + v[d];                    \
    v[b] = rotr(v[b] ^ v[c], 12);          \
    v[a] = v[a] + v[b] + (y);              \
    v[d] = rotr(v[d] ^ v[a], 8);           \
    v[c] = v[c] + v[d];                    \
    v[b] = rotr(v[b] ^ v[c], 7);           \
  } while (0)

// The compression function, truncated to the 8 words that chaining values
// and 32-byte root outputs need.
inline Words8 compress(const Words8& cv, const Words16& m, std::uint64_t counter,
                       std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t v[16] = {
      cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
      cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      block_len, flags,
  };
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    CORVANE_BLAKE3_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    CORVANE_BLAKE3_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    CORVANE_BLAKE3_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    CORVANE_BLAKE3_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    CORVANE_BLAKE3_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    CORVANE_BLAKE3_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    CORVANE_BLAKE3_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    CORVANE_BLAKE3_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  Words8 out;
  for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
  return out;
}

#undef CORVANE_BLAKE3_G

// A node whose compression is deferred until we know whether it is the root.
struct PendingNode {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return compress(cv, block, counter, block_len, flags); }
  Blake3Digest root_digest() const {
    Words8 w = compress(cv, block, 0, block_len, flags | kRoot);
    Blake3Digest out;
    for (std::size_t i = 0; i < 8; ++i) {
      out[4 * i + 0] = static_cast<std::uint8_t>(w[i]);
      out[4 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
      out[4 * i + 2] = static_cast<std::uint8_t>(w[i] >> 16);
      out[4 * i + 3] = static_cast<std::uint8_t>(w[i] >> 24);
    }
    return out;
  }
};

inline PendingNode parent_node(const Words8& left, const Words8& right) {
  PendingNode n{kIv, {}, 0, kBlockLen, kParent};
  std::copy(left.begin(), left.end(), n.block.begin());
  std::copy(right.begin(), right.end(), n.block.begin() + 8);
  return n;
}

inline Words8 parent_cv(const Words8& left, const Words8& right) {
  return parent_node(left, right).chaining_value();
}

// Whole chunks hashed side by side, one chunk per vector lane; the vector
// type is a GCC/Clang extension that compiles to whatever SIMD the target
// has: four lanes on baseline x86-64 (SSE2), eight where the processor has
// AVX2 (a separate function compiled for it, chosen at run time). Chunk j of
// `input` gets counter `counter + j`; none of them may be the root.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kWideLanes = 8;

template <std::size_t L>
struct LaneVector {
  typedef std::uint32_t type __attribute__((vector_size(4 * L)));
};

#define CORVANE_BLAKE3_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define CORVANE_BLAKE3_GV(a, b, c, d, x, y)          \
  do {                                               \
    v[a] = v[a] + v[b] + (x);                        \
    v[d] = CORVANE_BLAKE3_ROTR(v[d] ^ v[a], 16);     \
    v[c] = v[c] + v[d];                              \
    v[b] = CORVANE_BLAKE3_ROTR(v[b] ^ v[c], 12);     \
    v[a] = v[a] + v[b] + (y);                        \
    v[d] = CORVANE_BLAKE3_ROTR(v[d] ^ v[a], 8);      \
    v[c] = v[c] + v[d];                              \
    v[b] = CORVANE_BLAKE3_ROTR(v[b] ^ v[c], 7);      \
  } while (0)

template <std::size_t L>
[[gnu::always_inline]] inline void hash_chunks_lanes(const std::uint8_t* input, std::uint64_t counter,
                                                     std::array<Words8, L>& out) {
  using Lanes = typename LaneVector<L>::type;
  Lanes cv[8];
  for (std::size_t i = 0; i < 8; ++i) cv[i] = Lanes{} + kIv[i];
  Lanes counter_lo, counter_hi;
  for (std::size_t j = 0; j < L; ++j) {
    counter_lo[j] = static_cast<std::uint32_t>(counter + j);
    counter_hi[j] = static_cast<std::uint32_t>((counter + j) >> 32);
  }
  for (std::size_t block = 0; block < kChunkLen / kBlockLen; ++block) {
    Lanes m[16];
    for (std::size_t j = 0; j < L; ++j) {
      const std::uint8_t* p = input + j * kChunkLen + block * kBlockLen;
      for (std::size_t w = 0; w < 16; ++w) m[w][j] = load_le32(p + 4 * w);
    }
    std::uint32_t flags = (block == 0 ? kChunkStart : 0u) |
                          (block == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0u);
    Lanes v[16];
    for (std::size_t i = 0; i < 8; ++i) v[i] = cv[i];
    for (std::size_t i = 0; i < 4; ++i) v[8 + i] = Lanes{} + kIv[i];
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = Lanes{} + static_cast<std::uint32_t>(kBlockLen);
    v[15] = Lanes{} + flags;
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      CORVANE_BLAKE3_GV(0, 4, 8, 12, m[s[0]], m[s[1]]);
      CORVANE_BLAKE3_GV(1, 5, 9, 13, m[s[2]], m[s[3]]);
      CORVANE_BLAKE3_GV(2, 6, 10, 14, m[s[4]], m[s[5]]);
      CORVANE_BLAKE3_GV(3, 7, 11, 15, m[s[6]], m[s[7]]);
      CORVANE_BLAKE3_GV(0, 5, 10, 15, m[s[8]], m[s[9]]);
      CORVANE_BLAKE3_GV(1, 6, 11, 12, m[s[10]], m[s[11]]);
      CORVANE_BLAKE3_GV(2, 7, 8, 13, m[s[12]], m[s[13]]);
      CORVANE_BLAKE3_GV(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
  }
  for (std::size_t j = 0; j < L; ++j) {
    for (std::size_t i = 0; i < 8; ++i) out[j][i] = cv[i][j];
  }
}

void hash_chunks_parallel(const std::uint8_t* input, std::uint64_t counter, std::array<Words8, kLanes>& out) {
  hash_chunks_lanes<kLanes>(input, counter, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_BLAKE3_WIDE 1
[[gnu::target("avx2")]] void hash_chunks_wide(const std::uint8_t* input, std::uint64_t counter,
                                              std::array<Words8, kWideLanes>& out) {
  hash_chunks_lanes<kWideLanes>(input, counter, out);
}

bool wide_lanes_available() { return cpu_has_avx2(); }
#endif

#undef CORVANE_BLAKE3_ROTR
#undef CORVANE_BLAKE3_GV

}  // namespace blake3_detail


Blake3Hasher::Blake3Hasher() { start_chunk(0); }

void Blake3Hasher::reset() {
  cv_stack_len_ = 0;
  start_chunk(0);
}

void Blake3Hasher::start_chunk(std::uint64_t counter) {
  chunk_.cv = blake3_detail::kIv;
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

std::size_t Blake3Hasher::chunk_len() const {
  return blake3_detail::kBlockLen * chunk_.blocks_compressed + chunk_.block_len;
}

// Feeds bytes that all belong to the current chunk. A block is compressed only
// once more input is known to follow, because the chunk's last block carries
// the CHUNK_END flag.
void Blake3Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  blake3_detail::Words16 m;
  while (len > 0) {
    if (chunk_.block_len == blake3_detail::kBlockLen) {
      blake3_detail::load_block(chunk_.block.data(), m);
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? blake3_detail::kChunkStart : 0;
      chunk_.cv =
          blake3_detail::compress(chunk_.cv, m, chunk_.counter, blake3_detail::kBlockLen, flags);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // Whole blocks straight from the input, skipping the copy into the buffer.
    while (chunk_.block_len == 0 && len > blake3_detail::kBlockLen) {
      blake3_detail::load_block(data, m);
      std::uint32_t flags = chunk_.blocks_compressed == 0 ? blake3_detail::kChunkStart : 0;
      chunk_.cv =
          blake3_detail::compress(chunk_.cv, m, chunk_.counter, blake3_detail::kBlockLen, flags);
      ++chunk_.blocks_compressed;
      data += blake3_detail::kBlockLen;
      len -= blake3_detail::kBlockLen;
    }
    std::size_t take = std::min(blake3_detail::kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    len -= take;
  }
}

// Adds a finished chunk's chaining value; `total_chunks` counts chunks so far.
// Each trailing zero bit of the count marks a completed subtree to merge.
void Blake3Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = blake3_detail::parent_cv(cv_stack_[--cv_stack_len_], cv);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (chunk_len() == blake3_detail::kChunkLen) {
      // The chunk is full and more input follows, so it is not the root.
      blake3_detail::Words16 m;
      blake3_detail::load_block(chunk_.block.data(), m);
      blake3_detail::Words8 cv = blake3_detail::compress(
          chunk_.cv, m, chunk_.counter, blake3_detail::kBlockLen, blake3_detail::kChunkEnd);
      std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
    }
    // Runs of whole chunks that are certainly not the last one go through
    // the lane-parallel path.
    if (chunk_len() == 0) {
      // Hashes runs of L whole chunks with `hash_chunks` while more than L
      // chunks' bytes are left.
      auto hash_runs = [&]<std::size_t L>(void (*hash_chunks)(const std::uint8_t*, std::uint64_t,
                                                               std::array<blake3_detail::Words8, L>&)) {
        constexpr std::size_t kBatch = L * blake3_detail::kChunkLen;
        while (len > kBatch) {
          std::array<blake3_detail::Words8, L> cvs;
          hash_chunks(p, chunk_.counter, cvs);
          for (std::size_t j = 0; j < L; ++j) push_chunk_cv(cvs[j], chunk_.counter + j + 1);
          start_chunk(chunk_.counter + L);
          p += kBatch;
          len -= kBatch;
        }
      };
#if defined(CORVANE_BLAKE3_WIDE)
      // Short input never reaches the wide path: it need not ask the processor.
      if (len > blake3_detail::kWideLanes * blake3_detail::kChunkLen && blake3_detail::wide_lanes_available()) {
        hash_runs(blake3_detail::hash_chunks_wide);
      }
#endif
      hash_runs(blake3_detail::hash_chunks_parallel);
    }
    std::size_t take = std::min(blake3_detail::kChunkLen - chunk_len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

void Blake3Hasher::update(std::string_view data) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                       data.size()));
}

Blake3Digest Blake3Hasher::finalize() const {
  std::uint32_t flags = blake3_detail::kChunkEnd |
                       (chunk_.blocks_compressed == 0 ? blake3_detail::kChunkStart : 0u);
  blake3_detail::PendingNode node{chunk_.cv, {}, chunk_.counter, chunk_.block_len, flags};
  std::array<std::uint8_t, blake3_detail::kBlockLen> padded{};
  std::memcpy(padded.data(), chunk_.block.data(), chunk_.block_len);
  blake3_detail::load_block(padded.data(), node.block);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    node = blake3_detail::parent_node(cv_stack_[i - 1], node.chaining_value());
  }
  return node.root_digest();
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3(std::string_view data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

std::string blake3_hex(std::string_view data) { return hex_encode(blake3(data)); }
std::string blake3_hex(std::span<const std::uint8_t> data) {
  return hex_encode(blake3(data));
}

}  // namespace corvane::hash
