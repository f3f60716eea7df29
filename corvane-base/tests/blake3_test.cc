/*
 * Checks the BLAKE3 code against three references: fixed digests, the system's b3sum program and
 * its own one-shot result. Inputs come from one repeating byte pattern, so a length alone
 * identifies a case. The incremental hasher is compared with the one-shot function, which the
 * other tests tie to outside values.
 */
#include "corvane-base/src/hash/blake3.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::hash {
namespace {

// The input of the official BLAKE3 test vectors: byte i is i % 251.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  // The period 251 does not divide the 1024-byte chunk size, so neighbouring chunks differ: the
  // second one starts at 1024 % 251 = 20, not 0. Swapped chunks would therefore change the digest.
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

TEST(Blake3, OfficialVectors) {
  struct Case {
    std::size_t len;
    const char* hex;
  };
  // The lengths sit on and beside the 1024-byte chunk edge: empty, one byte, one short of a chunk,
  // exactly one, one byte into a second, and two full chunks.
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
  };
  for (const Case& c : cases) {
    auto input = vector_input(c.len);
    EXPECT_EQ(blake3_hex(std::span<const std::uint8_t>(input)), c.hex) << "length " << c.len;
  }
}

TEST(Blake3, TextInput) {
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // The explicit length 3 leaves out the literal's terminating NUL, so both overloads must hash
  // the same three bytes.
  EXPECT_EQ(blake3("abc"), blake3(std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>("abc"), 3)));
}

// Runs the system's b3sum on a file holding `data` and returns its hex digest.
std::string b3sum_of(const std::vector<std::uint8_t>& data) {
  std::string path = ::testing::TempDir() + "blake3_input_XXXXXX";
  // mkstemp replaces the X's inside `path` itself, so afterwards `path` names the file that b3sum
  // reads and unlink removes.
  int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  std::size_t off = 0;
  // A write may take only part of the data, so continue from `off`. An error ends the loop and
  // shows up in the size check below.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(off, data.size());
  std::string cmd = "/usr/bin/b3sum --no-names '" + path + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the command's exit status, so a failing b3sum is reported here and not just as
    // a digest mismatch.
    EXPECT_EQ(::pclose(p), 0);
  }
  ::unlink(path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  ASSERT_EQ(::access("/usr/bin/b3sum", X_OK), 0) << "/usr/bin/b3sum is missing: scripts/install-deps installs it";
  // Many entries come as a multiple of 1024 and that plus one: 8192 is eight full chunks, 8193
  // starts a ninth with a single byte.
  const std::size_t lengths[] = {
      0,    1,    63,   64,   65,    127,   128,   1023,  1024,   1025,   2047,
      2048, 2049, 3072, 3073, 4096,  4097,  5120,  5121,  6144,   6145,   7168,
      7169, 8192, 8193, 9216, 16384, 16385, 31744, 65536, 102400, 1048575, 1048576,
      1048577,
      // Around runs of eight chunks, hashed side by side where AVX2 is
      // available, and a run of eight followed by one of four.
      12288, 12289, 13313, 24576, 24577, 25601,
  };
  for (std::size_t len : lengths) {
    auto input = vector_input(len);
    EXPECT_EQ(blake3_hex(std::span<const std::uint8_t>(input)), b3sum_of(input))
        << "length " << len;
  }
}

TEST(Blake3, IncrementalMatchesOneShotForAnySplit) {
  for (std::size_t total : {std::size_t{0}, std::size_t{5000}, std::size_t{1048577}}) {
    auto input = vector_input(total);
    Blake3Digest expected = blake3(std::span<const std::uint8_t>(input));
    for (std::size_t piece : {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096, 8192, 65536, 65537}) {
      if (total > 100000 && piece < 63) continue;  // keep the run short
      Blake3Hasher h;
      for (std::size_t off = 0; off < total; off += piece) {
        // The last piece is cut to what is left: 5000 bytes in pieces of 4096 give 4096 and 904. A
        // total of 0 makes no update call, so an untouched hasher must yield the empty digest.
        std::size_t n = std::min(piece, total - off);
        h.update(std::span<const std::uint8_t>(input.data() + off, n));
      }
      EXPECT_EQ(h.finalize(), expected) << "total " << total << " piece " << piece;
    }
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetForgets) {
  auto input = vector_input(3000);
  std::span<const std::uint8_t> all(input);
  Blake3Hasher h;
  h.update(all.first(1500));
  EXPECT_EQ(h.finalize(), blake3(all.first(1500)));
  // Asking twice shows that finalize did not alter the state it read.
  EXPECT_EQ(h.finalize(), blake3(all.first(1500)));
  // Taken halfway, the copy must stay at 1500 bytes while `h` goes on to 3000.
  Blake3Hasher copy = h;
  h.update(all.subspan(1500));
  EXPECT_EQ(h.finalize(), blake3(all));
  EXPECT_EQ(copy.finalize(), blake3(all.first(1500)));
  // An empty update in mid-stream must leave the digest as it was.
  h.update(std::string_view{});
  EXPECT_EQ(h.finalize(), blake3(all));
  h.reset();
  EXPECT_EQ(h.finalize(), blake3(std::string_view{}));
  h.update("abc");
  EXPECT_EQ(h.finalize(), blake3("abc"));
}

}  // namespace
}  // namespace corvane::hash
