// Digest throughput on a 1 MiB input: our portable BLAKE3 and OpenSSL's SHA-256.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/hash/sha256.h"

namespace {

// Fixed content keeps runs comparable. The period of 251 does not divide a power of two, so
// neighbouring blocks differ: v[0] is 0, but v[1024] is 1024 - 4 * 251 = 20.
std::vector<std::uint8_t> hash_bench_input() {
  std::vector<std::uint8_t> v(1 << 20);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

void BM_Blake3_1MiB(benchmark::State& state) {
  const auto input = hash_bench_input();
  for (auto _ : state) {
    auto digest = corvane::hash::blake3(std::span<const std::uint8_t>(input));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Blake3_1MiB);

void BM_Blake3Incremental_1MiB_64KiBPieces(benchmark::State& state) {
  const auto input = hash_bench_input();
  std::span<const std::uint8_t> all(input);
  for (auto _ : state) {
    // A new hasher per iteration, so each digest covers the input exactly once.
    corvane::hash::Blake3Hasher h;
    // Makes 16 updates of 64 KiB. subspan() does not clamp its count, so the input size must stay
    // a multiple of 65536.
    for (std::size_t off = 0; off < all.size(); off += 65536) h.update(all.subspan(off, 65536));
    auto digest = h.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Blake3Incremental_1MiB_64KiBPieces);

void BM_Sha256_1MiB(benchmark::State& state) {
  const auto input = hash_bench_input();
  for (auto _ : state) {
    // Hashes the same bytes as the BLAKE3 runs, which makes the rates directly comparable.
    auto digest = corvane::hash::sha256(std::span<const std::uint8_t>(input));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256_1MiB);

}  // namespace
