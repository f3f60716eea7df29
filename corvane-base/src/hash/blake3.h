// BLAKE3 digests (unkeyed hash mode, 32-byte output).
//
// A portable implementation of the published BLAKE3 algorithm: 1024-byte
// chunks hashed block by block, their chaining values merged in a binary tree
// of parent nodes, the root finalized with the ROOT flag. Long inputs hash
// four chunks at a time in vector lanes (GCC/Clang vector extensions, no
// CPU-specific code). Extendable output, keyed hashing and key derivation are
// not provided.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::hash {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Returns the BLAKE3 hash of `data`.
Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3(std::string_view data);
// Returns the BLAKE3 hash of `data` as 64 lower-case hex digits.
std::string blake3_hex(std::string_view data);
std::string blake3_hex(std::span<const std::uint8_t> data);

// Incremental BLAKE3 hasher. Feeding the input in any split gives the same
// digest as hashing it in one piece. A hasher is a plain value (copyable, no
// heap memory); one instance must not be used from several threads at once
// without external locking.
class Blake3Hasher {
 public:
  Blake3Hasher();

  // Appends `data` to the hashed input. Any length, including zero.
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // Returns the digest of everything fed so far. Does not change the state:
  // more input may follow and finalize may be called again.
  Blake3Digest finalize() const;
  // Forgets all input, as if freshly constructed.
  void reset();

 private:
  // Per-chunk state: the chunk's running chaining value and its partly
  // filled 64-byte block.
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
  };

  void start_chunk(std::uint64_t counter);
  std::size_t chunk_len() const;
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  Chunk chunk_;
  // Chaining values of completed subtrees, at most one per tree level;
  // 54 levels cover 2^64 bytes of input.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

}  // namespace corvane::hash
