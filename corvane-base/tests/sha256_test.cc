/*
 * Compares SHA-256 and HMAC-SHA-256 with published digests, through both the text and the byte
 * overloads. The one-shot function then serves as the reference for the incremental hasher, which
 * is fed the same input in pieces, finalized midway, moved and reset. The last test hashes first
 * and then, where the build allows it, looks at the processor word that OpenSSL's probe fills in.
 */
#include "corvane-base/src/hash/sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/openssl_cpu.h"

#if defined(CORVANE_OPENSSL_PROBE_WRAPPED) && defined(__x86_64__)
// OpenSSL's processor capability words, filled in by its probe.
extern "C" unsigned int OPENSSL_ia32cap_P[4];
#endif

namespace corvane::hash {
namespace {

// Bad hex records a failure and yields empty bytes, so the calling test goes on without reading a
// missing value.
std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
  auto r = hex_decode(hex);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<std::uint8_t>{});
}

// FIPS 180-2 examples and the NIST byte-oriented vectors.
TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The same bytes go in once as text and once as a span, so a difference between the overloads
  // shows up on the same input.
  for (const Case& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << "input length " << c.input.size();
    EXPECT_EQ(hex_encode(sha256(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()))),
              c.hex);
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    // Keys are kept as hex because several are not readable text. The text key "Jefe" is therefore
    // encoded here only to be decoded again in the loop.
    std::string key_hex;
    std::string data;
    const char* hex;
  };
  // 131 bytes exceed the 64-byte block of SHA-256, so HMAC has to replace the key by its 32-byte
  // digest before padding it.
  const std::string key131 = hex_encode(std::vector<std::uint8_t>(131, 0xaa));
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex_encode(std::string_view("Jefe")), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    auto key = bytes_from_hex(c.key_hex);
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                       c.data.size());
    EXPECT_EQ(hex_encode(hmac_sha256(key, data)), c.hex) << "key " << c.key_hex;
    // Built from iterators, so the length comes from the vector and a zero byte in a key would not
    // cut it short.
    std::string key_text(key.begin(), key.end());
    EXPECT_EQ(hmac_sha256(key_text, c.data), hmac_sha256(key, data));
  }
}

// A default string_view has a null data pointer, so this also covers null with length zero for
// both arguments.
TEST(HmacSha256, EmptyKeyAndData) {
  EXPECT_EQ(hex_encode(hmac_sha256(std::string_view{}, std::string_view{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sha256Hasher, IncrementalMatchesOneShot) {
  std::string input;
  // The cast keeps the low eight bits of i * 7. As 7 is odd, all 256 byte values occur before the
  // pattern repeats, so swapped or lost pieces would change the digest.
  for (int i = 0; i < 5000; ++i) input.push_back(static_cast<char>(i * 7));
  const Sha256Digest expected = sha256(input);
  // Sizes just below, at and above the 64-byte block leave a partly filled block at changing
  // offsets; 1000 spans several blocks and 5000 passes everything in one call.
  for (std::size_t piece : {1, 55, 56, 63, 64, 65, 1000, 5000}) {
    Sha256Hasher h;
    for (std::size_t off = 0; off < input.size(); off += piece) {
      // substr shortens the last piece by itself: with piece 64 the final call starts at 4992 and
      // passes 8 bytes.
      h.update(std::string_view(input).substr(off, piece));
    }
    EXPECT_EQ(h.finalize(), expected) << "piece " << piece;
  }
}

// finalize must not close the hasher: "ab", a digest, then "c" has to equal "abc" in one go. The
// move has to carry those three bytes along, since adding "d" must give the digest of "abcd".
// After the move h is not used again, and reset brings the new owner back to the empty input.
TEST(Sha256Hasher, FinalizeKeepsStateResetAndMove) {
  Sha256Hasher h;
  h.update("ab");
  EXPECT_EQ(h.finalize(), sha256("ab"));
  h.update("c");
  EXPECT_EQ(sha256_hex("abc"), hex_encode(h.finalize()));
  Sha256Hasher moved = std::move(h);
  moved.update("d");
  EXPECT_EQ(moved.finalize(), sha256("abcd"));
  moved.reset();
  EXPECT_EQ(moved.finalize(), sha256(""));
}

// The start-up probe is deferred, not lost: hashing runs it, so OpenSSL
// picks its processor-specific code.
TEST(Sha256, HashingRunsTheDeferredProcessorProbe) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
#if defined(CORVANE_OPENSSL_PROBE_WRAPPED) && defined(__x86_64__)
  // Every x86-64 processor has SSE2 (bit 26 of the first word, leaf 1 EDX).
  EXPECT_NE(OPENSSL_ia32cap_P[0] & (1u << 26), 0u);
#endif
  ensure_openssl_cpu_features();  // a second call is harmless
}

}  // namespace
}  // namespace corvane::hash
