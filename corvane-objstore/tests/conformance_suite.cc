/*
 * Defines the tests that a storage backend has to pass, written only against the ObjectStore
 * interface. Backend test files instantiate them with a factory, and the fixture opens a store
 * before each test. The tests count and list whole stores, so they rely on that store being empty
 * at the start. Those on ConformanceTest cover plain reads, writes, listings and deletes; those on
 * ConditionalConformanceTest cover writes that depend on the object's current state.
 */
#include <algorithm>
#include <thread>

#include "corvane-objstore/tests/conformance.h"

namespace corvane::objstore::testing {

// The result becomes part of the test name, so GoogleTest needs it to be unique within an
// instantiation and made of letters, digits and underscores.
std::string backend_case_name(const ::testing::TestParamInfo<BackendCase>& info) { return info.param.name; }

namespace {

// Keeps the order of the listing, so comparing its result checks the sorting as well as the
// content.
std::vector<std::string> paths_of(const std::vector<ObjectMeta>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

}  // namespace

TEST_P(ConformanceTest, PutReadStatOverwrite) {
  // A missing object is an answer for stat, a success holding an empty optional, but an error for
  // read. Callers rely on this difference to test for existence without looking at error codes.
  auto missing = store_->stat("a/missing.json");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  auto missing_read = store_->read("a/missing.json");
  ASSERT_FALSE(missing_read);
  EXPECT_EQ(missing_read.error().detail(), Detail::not_found);

  auto first = store_->put("a/b.json", "{\"v\":1}");
  ASSERT_TRUE(first) << first.error().to_string();
  auto meta = store_->stat("a/b.json");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->mode, EntryMode::file);
  EXPECT_EQ((*meta)->content_length, 7u);
  // Backends may identify a revision by etag or by version; one of the two is enough.
  EXPECT_TRUE((*meta)->etag || (*meta)->version);
  EXPECT_EQ(*store_->read("a/b.json"), "{\"v\":1}");

  ASSERT_TRUE(store_->put("a/b.json", "second"));
  EXPECT_EQ(*store_->read("a/b.json"), "second");
  auto meta2 = store_->stat("a/b.json");
  ASSERT_TRUE(meta2 && *meta2);
  // The length drops from 7 to 6, which shows that stat describes the new object and not the
  // replaced one.
  EXPECT_EQ((*meta2)->content_length, 6u);

  // Empty and binary objects round-trip.
  ASSERT_TRUE(store_->put("empty", ""));
  EXPECT_EQ(*store_->read("empty"), "");
  // The explicit length is needed because the text starts with a NUL byte; without it the string
  // would be empty.
  const std::string binary("\0\x01\xff\n\r", 5);
  // Left unencoded, "%z" would be a malformed escape in a URL, so this key fails on a backend that
  // does not encode its paths.
  ASSERT_TRUE(store_->put("bin/x y%z", binary));
  EXPECT_EQ(*store_->read("bin/x y%z"), binary);
}

// An object written in pieces is their concatenation, as put() would store
// it, and replaces what was there; bad paths are refused the same way.
TEST_P(ConformanceTest, PutInPiecesStoresTheirConcatenation) {
  // 3 MiB, that is 3145728 bytes. The pieces below are views into this string, so it has to
  // outlive them.
  const std::string big(3 << 20, 'b');
  const std::vector<std::vector<std::string_view>> cases = {
      {"{\"v\":", "", "1}"},
      {"a", big, "z"},
      {},
  };
  // All cases write to the same path, so each must fully replace the one before. The last has no
  // pieces and must leave an empty object where more than 3 MiB were stored.
  for (const auto& pieces : cases) {
    std::string expected;
    for (std::string_view piece : pieces) expected.append(piece);
    auto written = store_->put_pieces("p/obj.bin", pieces);
    ASSERT_TRUE(written) << written.error().to_string();
    auto meta = store_->stat("p/obj.bin");
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->content_length, expected.size());
    auto back = store_->read("p/obj.bin");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(*back == expected);
  }
  const std::vector<std::string_view> one = {"x"};
  EXPECT_FALSE(store_->put_pieces("/abs", one));
}

TEST_P(ConformanceTest, RangedReads) {
  ASSERT_TRUE(store_->put("r.bin", "0123456789"));
  struct Case {
    std::uint64_t offset, length;
    std::string want;
  };
  // Ranges are clipped to the object: {7, 100} on ten bytes gives "789". A start at or behind the
  // end, and a length of zero, succeed with no data. An HTTP range can express neither as a normal
  // request, since a server may answer 416 to the first and an empty range has no notation, so the
  // backend must handle both itself.
  for (const Case& c : std::vector<Case>{{0, 10, "0123456789"}, {2, 3, "234"}, {7, 100, "789"}, {9, 1, "9"},
                                         {10, 5, ""}, {50, 1, ""}, {3, 0, ""}}) {
    auto got = store_->read("r.bin", ByteRange{c.offset, c.length});
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
  }
}

TEST_P(ConformanceTest, StreamingReads) {
  std::string big;
  // Counting numbers give content that changes along the object, so chunks that are dropped,
  // repeated or swapped show up in the comparison.
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  ASSERT_TRUE(store_->put("s/big.bin", big));
  auto collect = [&](std::optional<ByteRange> range, std::size_t stop_after = SIZE_MAX) {
    std::string got;
    std::size_t chunks = 0;
    Status st = store_->read_stream("s/big.bin", range, [&](std::string_view chunk) {
      got.append(chunk);
      // Returning false stops the transfer. With stop_after = 1 the first chunk gives 1 < 1,
      // false; with the default the sink never asks to stop.
      return ++chunks < stop_after;
    });
    EXPECT_TRUE(st) << st.error().to_string();
    return got;
  };
  EXPECT_EQ(collect(std::nullopt), big);
  EXPECT_EQ(collect(ByteRange{1000, 2u << 20}), big.substr(1000, 2u << 20));
  EXPECT_EQ(collect(ByteRange{big.size() - 3, 100}), big.substr(big.size() - 3));
  EXPECT_EQ(collect(ByteRange{big.size() + 5, 10}), "");
  // Stopping early is a success, not an error. Chunk sizes are up to the backend, so only a
  // non-empty beginning of the object is required.
  const std::string first = collect(std::nullopt, 1);  // the sink stops after one chunk
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(big.substr(0, first.size()), first);
  Status missing = store_->read_stream("s/none.bin", std::nullopt, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), Detail::not_found) << missing.error().to_string();
}

TEST_P(ConformanceTest, ListingWithAndWithoutDelimiter) {
  for (const char* p : {"t/a.json", "t/b/c.json", "t/b/d/e.json", "t/z.json", "u/other.json", "top.json"}) {
    // Each object contains its own path, which gives "t/a.json" the length 8 checked below.
    ASSERT_TRUE(store_->put(p, p));
  }
  auto all = store_->list("t/", true);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(paths_of(*all), (std::vector<std::string>{"t/a.json", "t/b/c.json", "t/b/d/e.json", "t/z.json"}));
  for (const auto& e : *all) EXPECT_EQ(e.mode, EntryMode::file);
  EXPECT_EQ((*all)[0].content_length, 8u);

  auto level = store_->list("t/", false);
  ASSERT_TRUE(level);
  // Without recursion, everything below "t/b/" folds into one directory entry with a trailing
  // slash, placed in path order among the files.
  EXPECT_EQ(paths_of(*level), (std::vector<std::string>{"t/a.json", "t/b/", "t/z.json"}));
  EXPECT_EQ((*level)[1].mode, EntryMode::directory);

  // A prefix without the slash is a directory, not a name prefix.
  auto no_slash = store_->list("t/b", false);
  ASSERT_TRUE(no_slash);
  EXPECT_EQ(paths_of(*no_slash), (std::vector<std::string>{"t/b/c.json", "t/b/d/"}));

  auto root = store_->list("", false);
  ASSERT_TRUE(root);
  // '/' sorts before 'o', so "t/" comes ahead of "top.json".
  EXPECT_EQ(paths_of(*root), (std::vector<std::string>{"t/", "top.json", "u/"}));
  auto everything = store_->list("", true);
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 6u);

  // A prefix that matches nothing gives an empty list, not a not_found error.
  auto empty = store_->list("nothing/", true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(ConformanceTest, DeletesAndSubtreeDeletes) {
  for (const char* p : {"d/1", "d/2/3", "d/2/4", "e/5"}) ASSERT_TRUE(store_->put(p, "x"));
  ASSERT_TRUE(store_->remove("d/1"));
  ASSERT_TRUE(store_->remove("d/1"));  // deleting a missing object succeeds
  EXPECT_FALSE(*store_->stat("d/1"));
  ASSERT_TRUE(store_->remove_all("d/2/"));
  // Of the four objects only "e/5" is left: one was removed singly and two went with the subtree.
  EXPECT_EQ(store_->list("", true)->size(), 1u);
  ASSERT_TRUE(store_->remove_all(""));
  EXPECT_TRUE(store_->list("", true)->empty());
  // Like remove, remove_all succeeds when there is nothing to delete, so a cleanup can be
  // repeated.
  EXPECT_TRUE(store_->remove_all("never/"));
}

TEST_P(ConformanceTest, InvalidPathsAreRefused) {
  // In order: empty, absolute, an empty segment, a ".." segment, a "." segment and a trailing
  // slash, which is kept for directories.
  for (const char* p : {"", "/abs", "a//b", "a/../b", "./a", "dir/"}) {
    auto put = store_->put(p, "x");
    ASSERT_FALSE(put) << p;
    EXPECT_EQ(put.error().detail(), Detail::invalid_data) << p;
  }
}

TEST_P(ConditionalConformanceTest, ConditionalPutIfMatch) {
  ASSERT_TRUE(store_->put("c/rec.json", "v1"));
  auto meta = *store_->stat("c/rec.json");
  ASSERT_TRUE(meta);
  // The same etag-or-version choice is made wherever a token is taken, and either kind can be
  // passed as if_match.
  const std::string token = meta->etag ? *meta->etag : *meta->version;

  PutOptions match;
  match.if_match = token;
  auto ok = store_->put("c/rec.json", "v2", match);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*store_->read("c/rec.json"), "v2");
  auto meta2 = *store_->stat("c/rec.json");
  const std::string token2 = meta2->etag ? *meta2->etag : *meta2->version;
  // A write must change the token; if it did not, the stale write below would be accepted and "v2"
  // lost.
  EXPECT_NE(token2, token);

  // The stale token no longer matches; the object stays as it is.
  auto stale = store_->put("c/rec.json", "v3", match);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().detail(), Detail::condition_not_met) << stale.error().to_string();
  EXPECT_EQ(*store_->read("c/rec.json"), "v2");

  // If-Match on a missing object is a failed condition too.
  PutOptions on_missing;
  on_missing.if_match = token2;
  auto missing = store_->put("c/none.json", "x", on_missing);
  ASSERT_FALSE(missing);
  // Services differ in how they report this, so both details are accepted. What matters is that
  // nothing was created.
  EXPECT_TRUE(missing.error().detail() == Detail::condition_not_met || missing.error().detail() == Detail::not_found)
      << missing.error().to_string();
  EXPECT_FALSE(*store_->stat("c/none.json"));
}

TEST_P(ConditionalConformanceTest, CreateOnly) {
  PutOptions create;
  create.if_not_exists = true;
  ASSERT_TRUE(store_->put("k/new.json", "first", create));
  auto again = store_->put("k/new.json", "second", create);
  ASSERT_FALSE(again);
  // Either detail is accepted for an object that already exists, so callers of create-only writes
  // have to expect both.
  EXPECT_TRUE(again.error().detail() == Detail::already_exists ||
              again.error().detail() == Detail::condition_not_met)
      << again.error().to_string();
  EXPECT_EQ(*store_->read("k/new.json"), "first");
}

// All eight writers hold the same token, so the first accepted write makes it stale for the other
// seven.
TEST_P(ConditionalConformanceTest, RacingIfMatchWritersOneWins) {
  ASSERT_TRUE(store_->put("race.json", "base"));
  auto meta = *store_->stat("race.json");
  PutOptions match;
  match.if_match = meta->etag ? *meta->etag : *meta->version;
  constexpr int kWriters = 8;
  // Sized up front and written by one thread per slot, so the threads need no lock; the results
  // are read only after the joins.
  std::vector<int> outcome(kWriters, -1);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r = store_->put("race.json", "writer-" + std::to_string(i), match);
      // 1 is a win, 0 a failed condition and 2 any other error. Keeping 2 apart means a loser that
      // failed for an unrelated reason breaks the count of seven below.
      outcome[i] = r ? 1 : (r.error().detail() == Detail::condition_not_met ? 0 : 2);
      if (!r) errors[i] = r.error().to_string();
    });
  }
  for (auto& t : threads) t.join();
  std::string report;
  for (int i = 0; i < kWriters; ++i) {
    report += "writer-" + std::to_string(i) + ": " + (outcome[i] == 1 ? "won" : errors[i]) + "\n";
  }
  auto stored = store_->read("race.json");
  report += "stored: " + (stored ? *stored : stored.error().to_string());
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 1) << report;
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 0), kWriters - 1) << report;
  // The stored text must come from the writer that was told it won; a backend that reports success
  // to one and keeps another's data fails here.
  const auto winner = std::find(outcome.begin(), outcome.end(), 1);
  if (winner != outcome.end() && stored) {
    EXPECT_EQ(*stored, "writer-" + std::to_string(winner - outcome.begin())) << report;
  }
}

}  // namespace corvane::objstore::testing
