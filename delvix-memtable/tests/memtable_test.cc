/*
 * Checks the shared-memory tables by reading raw bytes at fixed offsets in their mappings, so a
 * layout change fails here even if writer and accessors still agree. Fixture tests point
 * DELVIX_DATA_DIR at a directory of their own, which the tables then use. The hash is compared
 * with the installed xxHash library, and a Python script reads both table kinds from outside the
 * process.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "delvix-memtable/src/memh/hash_table.h"
#include "delvix-memtable/src/memh/xxh3.h"
#include "delvix-memtable/src/memtable.h"

namespace delvix {
namespace {

namespace fs = std::filesystem;

// Every test works in its own data directory.
struct DataDir : ::testing::Test {
  // The pid and test name keep parallel runs apart, and remove_all clears leftovers of an aborted
  // run. The variable must be set before any table is created, since data_directory reads it on
  // each call.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("delvix_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    ::setenv("DELVIX_DATA_DIR", dir.c_str(), 1);
  }
  // Runs after the test body, when its local tables are already destroyed and have dropped their
  // mappings.
  void TearDown() override {
    ::unsetenv("DELVIX_DATA_DIR");
    fs::remove_all(dir);
  }
  fs::path dir;
};

using ChunkRingTest = DataDir;
using HashTableTest = DataDir;
using RawTest = DataDir;

// Covers a fixed-width column, a text column and a name longer than a descriptor can hold.
Schema three_columns() {
  Schema s;
  s.add_column("a", kTagI64).add_column("b", kTagText).add_column(std::string(60, 'n'), kTagI64);
  return s;
}

TEST_F(ChunkRingTest, NewTableLayout) {
  auto t = ChunkRingTable::create("t", three_columns(), 128, 4);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->path(), dir / std::to_string(::getpid()) / "t");
  const std::uint8_t* b = t->mapping().data();
  // The chunks start at 64 + 3 * 64 = 256, after the header and three column descriptors.
  EXPECT_EQ(t->mapping().size(), 256u + 128 * 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "TMEM");
  EXPECT_EQ(load<std::uint16_t>(b + 4), 2);
  EXPECT_EQ(load<std::uint32_t>(b + 28), 256u);
  EXPECT_EQ(load<std::uint32_t>(b + 32), 0u);
  EXPECT_EQ(load<std::uint32_t>(b + 44), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(load<std::uint16_t>(b + 64 + 128), 54);  // a 60-byte name is cut to 54
  EXPECT_EQ(load<std::uint32_t>(b + 64 + 56), 3u);
  EXPECT_EQ(load<std::uint32_t>(b + 64 + 64 + 60), 0u);  // text has width 0
  EXPECT_EQ(load<std::uint64_t>(b + 256), 1u);
  EXPECT_EQ(load<std::uint32_t>(b + 256 + 16), 1u);
  // Chunk 1 begins 128 bytes further on and has not been opened yet, so its generation and state
  // are 0.
  EXPECT_EQ(load<std::uint64_t>(b + 256 + 128), 0u);
  EXPECT_EQ(load<std::uint32_t>(b + 256 + 128 + 16), 0u);
}

TEST_F(ChunkRingTest, RowsFillChunksAndTheRingWraps) {
  Schema s;
  s.add_column("v", kTagText);
  auto t = ChunkRingTable::create("t", s, 64, 2);
  ASSERT_TRUE(t);
  const std::uint8_t* b = t->mapping().data();
  std::uint32_t data = load<std::uint32_t>(b + 28);
  // 24 + 0 + 4 + 36 = 64: fits exactly.
  EXPECT_TRUE(t->push_row({Value::text(std::string(32, 'x'))}));
  // The 4-byte row prefix plus 4 + 32 bytes of encoded text; the 24-byte chunk header is not
  // counted in used.
  EXPECT_EQ(load<std::uint32_t>(b + data + 8), 40u);
  EXPECT_EQ(load<std::uint32_t>(b + data + 12), 1u);
  // The next row seals chunk 0 and starts chunk 1.
  EXPECT_TRUE(t->push_row({Value::text("ab")}));
  // "ab" encodes to 6 bytes, and 40 + 6 + 28 = 74 exceeds 64, so chunk 0 was sealed.
  EXPECT_EQ(load<std::uint32_t>(b + data + 16), 2u);
  EXPECT_EQ(load<std::uint32_t>(b + 32), 1u);
  EXPECT_EQ(load<std::uint64_t>(b + data + 64), 1u);
  EXPECT_EQ(load<std::uint32_t>(b + data + 64 + 12), 1u);
  // Row prefix 4, text length 4 and two characters.
  EXPECT_EQ(load<std::uint32_t>(b + data + 64 + 8), 10u);
  // Filling chunk 1 wraps to chunk 0 with generation 2.
  EXPECT_TRUE(t->push_row({Value::text(std::string(30, 'y'))}));
  // The 30-character row needs 10 + 34 + 28 = 72 bytes in chunk 1, so the ring moves on to (1 + 1)
  // % 2 = 0.
  EXPECT_EQ(load<std::uint32_t>(b + 32), 0u);
  EXPECT_EQ(load<std::uint64_t>(b + data), 2u);
  // 37 bytes of values never fit a 64-byte chunk.
  auto big = t->push_row({Value::text(std::string(33, 'z'))});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "row exceeds chunk capacity");
  EXPECT_EQ(load<std::uint32_t>(b + 36), 0u);  // the writer lock was released
}

TEST_F(ChunkRingTest, CreationErrors) {
  // One byte below the minimum; the count of 2 is valid, so the size check is what fails.
  auto t = ChunkRingTable::create("t", three_columns(), 31, 2);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "chunk_size must be at least 32 bytes");
  EXPECT_FALSE(ChunkRingTable::create("t", three_columns(), 64, 0));
}

// Both tables share the per-process directory, so it may go only with the last of them.
TEST_F(ChunkRingTest, DropRemovesFileAndDirectoryWhenEmpty) {
  auto proc = dir / std::to_string(::getpid());
  {
    auto a = ChunkRingTable::create("a", three_columns(), 64, 1);
    {
      auto b = ChunkRingTable::create("b", three_columns(), 64, 1);
    }
    EXPECT_FALSE(fs::exists(proc / "b"));
    // Destroying b also tried to remove the directory, which failed because a's file was still in
    // it.
    EXPECT_TRUE(fs::exists(proc));
  }
  EXPECT_FALSE(fs::exists(proc));
}

TEST_F(RawTest, PrivateModesAndDataDirectory) {
  auto t = ChunkRingTable::create("t", three_columns(), 64, 1);
  ASSERT_TRUE(t);
  struct stat st;
  ASSERT_EQ(::stat(t->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::setenv("DELVIX_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_NE(data_directory(), fs::path(""));
  // Either fallback ends in "delvix", so the check holds with or without /dev/shm.
  EXPECT_EQ(data_directory().filename(), "delvix");
  EXPECT_GT(process_start_time(static_cast<std::uint32_t>(::getpid())), 0u);
  // This pid lies above the Linux limit, so no stat file exists and the result is 0.
  EXPECT_EQ(process_start_time(0x7ffffff0), 0u);
}

TEST(ValueTest, Encodings) {
  std::uint8_t buf[16];
  EXPECT_EQ(Value::text("abc").encode(buf), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 7), (std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(Value::i64(1).encode(buf), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 8), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  // 8 for the integer, 4 + 10 for the text and 40 for five more 8-byte values.
  std::size_t row = Value::i64(0).encoded_size() + Value::text(std::string(10, 'x')).encoded_size() + 5 * 8;
  EXPECT_EQ(row, 62u);
}

TEST(Xxh3Test, MatchesTheSystemLibrary) {
  void* lib = ::dlopen("libxxhash.so.0", RTLD_NOW);
  // The library is loaded at run time, so the test builds without it and is skipped where it is
  // absent.
  if (!lib) GTEST_SKIP() << "libxxhash.so.0 not installed";
  using Fn = std::uint64_t (*)(const void*, std::size_t, std::uint64_t);
  auto fn = reinterpret_cast<Fn>(::dlsym(lib, "XXH3_64bits_withSeed"));
  ASSERT_TRUE(fn);
  std::string data;
  // 131 is odd, so the pattern runs through all 256 byte values before repeating, and a misplaced
  // read changes the hash.
  for (int i = 0; i < 2100; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
  // Seed 0 uses the built-in secret for long input; the other two go through the derived one.
  for (std::uint64_t seed : {0ull, 1ull, 0x9E3779B97F4A7C15ull}) {
    // Single steps up to 300 hit each length limit of the short paths. Steps of 97 then go on to
    // 2046, past the 1024-byte block where lanes are scrambled.
    for (std::size_t len = 0; len <= 2100; len += (len < 300 ? 1 : 97)) {
      ASSERT_EQ(xxh3_64(std::string_view(data.data(), len), seed), fn(data.data(), len, seed)) << len << " " << seed;
    }
  }
  ::dlclose(lib);
}

TEST_F(HashTableTest, LayoutAndOperations) {
  auto t = HashTable::create("h", 256, 65536, 0);
  ASSERT_TRUE(t);
  // 128 bytes of header, 256 buckets of 32 bytes and the 65536-byte arena.
  EXPECT_EQ(t->mapping().size(), 73856u);
  const std::uint8_t* b = t->mapping().data();
  // The arena starts right after the buckets: 128 + 8192 = 8320.
  EXPECT_EQ(load<std::uint32_t>(b + 72), 8320u);
  EXPECT_EQ(t->put("keyabc", Value::text("hello")), PutResult::Inserted);
  EXPECT_EQ(load<std::uint32_t>(b + 32), 44u);
  std::uint64_t h = xxh3_64("keyabc", 0);
  // The mask works as a modulo because 256 is a power of two. The table was empty, so no collision
  // can have moved the key from this bucket.
  std::uint32_t bucket = static_cast<std::uint32_t>(h) & 255;
  const std::uint8_t* bk = b + 128 + 32 * bucket;
  EXPECT_EQ(bk[0], 2);
  EXPECT_EQ(load<std::uint32_t>(bk + 16), 8320u);
  EXPECT_EQ(t->put("keyabc", Value::text("again")), PutResult::Replaced);
  // The first record took 44 bytes, so the replacement is appended at 8320 + 44 = 8364.
  EXPECT_EQ(load<std::uint32_t>(bk + 16), 8364u);
  // The new record holds the offset of the one it replaced.
  EXPECT_EQ(load<std::uint32_t>(b + 8364 + 16), 8320u);
  EXPECT_TRUE(t->remove("keyabc"));
  // The bucket state goes from 2 for a live key to 1 after removal, not to a never-used state.
  EXPECT_EQ(bk[0], 1);
  EXPECT_EQ(load<std::uint16_t>(b + load<std::uint32_t>(bk + 16) + 20), 2);
  EXPECT_FALSE(t->remove("never"));
  // Inline values replace in place without using the arena.
  EXPECT_EQ(t->put("n", Value::i64(5)), PutResult::Inserted);
  std::uint32_t used = load<std::uint32_t>(b + 32);
  EXPECT_EQ(t->put("n", Value::i64(6)), PutResult::Replaced);
  EXPECT_EQ(load<std::uint32_t>(b + 32), used);
  // An empty optional means the file passed validation.
  EXPECT_FALSE(HashTable::validate(b, t->mapping().size()));
}

TEST_F(HashTableTest, CreationAndValidationErrors) {
  EXPECT_EQ(HashTable::create("h", 0, 64, 0).error().message(), "num_buckets must be > 0");
  EXPECT_EQ(HashTable::create("h", 100, 64, 0).error().message(), "num_buckets 100 is not a power of two");
  EXPECT_EQ(HashTable::create("h", 4, 0, 0).error().message(), "arena_cap must be > 0");
  std::vector<std::uint8_t> small(95);
  // The zeroed buffer has no valid magic either, so this also shows that length is checked first.
  EXPECT_EQ(HashTable::validate(small.data(), small.size())->kind, ValidateError::Kind::TooShort);
  auto t = HashTable::create("h", 4, 1024, 0);
  std::vector<std::uint8_t> copy(t->mapping().data(), t->mapping().data() + t->mapping().size());
  // 128 + 32 * 1 is the state byte of bucket 1, hence the index in the message below.
  copy[128 + 32] = 2;  // a live bucket pointing before the arena
  auto err = HashTable::validate(copy.data(), copy.size());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->to_string(), "CorruptEntry { bucket: 1 }");
}

TEST_F(HashTableTest, TableFullAndArenaCompaction) {
  auto t = HashTable::create("h", 4, 100000, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t->put("k" + std::to_string(i), Value::i64(i)), PutResult::Inserted);
  // All four buckets hold live keys, so the put fails although the arena has plenty of room.
  EXPECT_EQ(t->put("k9", Value::i64(9)), PutResult::TableFull);
  // A small arena keeps taking writes: the live rows move to a fresh file.
  auto s = HashTable::create("s", 64, 1024, 0);
  // The actor values alone come to 2000 * 40 = 80000 bytes, far beyond the 1024-byte arena. Only
  // "keep" stays live between rounds, so each rebuild frees nearly everything.
  for (int i = 0; i < 2000; ++i) {
    std::string key = "actor" + std::to_string(i);
    ASSERT_NE(s->put(key, Value::text(std::string(40, 'v'))), PutResult::ArenaFull) << i;
    ASSERT_NE(s->put("keep", Value::text("forever")), PutResult::ArenaFull) << i;
    ASSERT_TRUE(s->remove(key));
  }
  // 80000 / 1024 is about 78 arena fills, so 10 is a loose lower bound.
  EXPECT_GT(s->compactions(), 10u);
  // A rebuild must leave no temporary file behind in the table directory.
  EXPECT_FALSE(fs::exists(s->path().parent_path() / ".s.compact"));
  // Live data larger than the arena is refused.
  auto tiny = HashTable::create("tiny", 8, 256, 0);
  EXPECT_EQ(tiny->put("a", Value::text(std::string(100, 'x'))), PutResult::Inserted);
  // Two encoded values take 208 of the 256 bytes before keys and record headers. Both are live, so
  // a rebuild cannot make room.
  EXPECT_EQ(tiny->put("b", Value::text(std::string(100, 'x'))), PutResult::ArenaFull);
}

TEST_F(HashTableTest, PythonReaderFindsRows) {
  auto h = HashTable::create("ostrand.actors", 256, 65536, 0);
  h->put("jobs/w", Value::text("a|b|c|d"));
  h->put("num", Value::i64(-3));
  Schema s;
  s.add_column("timestamp_us", kTagI64).add_column("node_id", kTagText);
  auto r = ChunkRingTable::create("ostrand.metrics", s, 256, 2);
  // Each row takes 4 + 8 + 5 = 17 bytes, so 13 rows fill chunk 0 and 7 go to chunk 1 without
  // wrapping.
  for (int i = 0; i < 20; ++i) r->push_row({Value::i64(i), Value::text("n")});
  // CORVANE_SOURCE_DIR must be defined by the build as a string literal, since it is joined at
  // compile time. The tables must outlive the command, because destroying the ring removes its
  // file.
  std::string cmd = "python3 " CORVANE_SOURCE_DIR "/delvix-memtable/tests/delvix_reader.py dump " +
                    h->path().parent_path().string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the script's exit status, so a reader that fails is caught before its output is
  // searched.
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find(R"("jobs/w": "a|b|c|d")"), std::string::npos) << out;
  // A negative number shows that the reader decodes the 8 bytes as signed.
  EXPECT_NE(out.find(R"("num": -3)"), std::string::npos) << out;
  // Row 19 is the last one and lies in the second chunk, so the reader must follow the ring past
  // chunk 0.
  EXPECT_NE(out.find(R"("timestamp_us": 19)"), std::string::npos) << out;
}

}  // namespace
}  // namespace delvix
