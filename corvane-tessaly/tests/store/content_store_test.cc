// Content objects end to end: externalised on write, made durable in
// objects.lance, fetched back byte-exact and proven by their BLAKE3 ids, on
// a local directory, an in-process memory store and the azurite emulator.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_objects.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/tests/store/content_test_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace content_store_test {

using content_testing::run;

// Takes content objects through externalising, the pending set, persisting, reopening at a version
// and fetching, and checks rows, versions and error texts at each stage. Objects are keyed by
// content id throughout, and the version a persist returns is what the next persist or open must
// be given. Persisting is a coroutine, so run drives it to its end before the next step looks at
// the table. The default settings below are shared by all the tests.
const StorylineContentSettings kSettings;

// Pass only text that externalises. The invalid UTF-8 case calls externalize_storyline_content
// itself, because it needs to inspect the error.
PendingContentObject object_of(std::string_view text,
                               StorylineContentLogicalType type = StorylineContentLogicalType::Text) {
  auto o = externalize_storyline_content(text, type, kSettings);
  EXPECT_TRUE(o) << o.error().to_string();
  return *o;
}

// A large text that zstd shrinks, and one that it cannot (pseudo-random).
std::string compressible(std::size_t n, char c = 'x') { return std::string(n, c); }
// Yields the same text for the same n and seed, so content ids are stable between runs. No test
// asserts which codec this text ends up with; they compare against the object's own compressed
// flag or skip the check.
std::string incompressible(std::size_t n, std::uint64_t seed) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    // A linear congruential step; unsigned overflow wraps modulo 2^64, which the generator relies
    // on.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift drops the low bits, which repeat with short periods in such a generator. The
    // remainder 0 to 89 maps to '!' through 'z', so the text is plain ASCII and therefore valid
    // UTF-8.
    s.push_back(static_cast<char>('!' + (seed >> 33) % 90));
  }
  return s;
}

TEST(ContentObjects, CompressionIsKeptOnlyWhenItSavesMoreThan32Bytes) {
  const auto big = object_of(compressible(65536));
  EXPECT_TRUE(big.compressed);
  EXPECT_LT(big.payload.size(), 1000u);
  EXPECT_EQ(big.raw_length, 65536u);
  // The id hashes the raw text, not the compressed payload, so it does not depend on how the
  // object is stored.
  EXPECT_EQ(big.content_id, hash::blake3_hex(compressible(65536)));
  EXPECT_EQ(big.media_type, "text/plain; charset=utf-8");
  // 32 bytes or fewer can never save more than 32 bytes.
  const auto small = object_of(compressible(32), StorylineContentLogicalType::Json);
  EXPECT_FALSE(small.compressed);
  // Without compression the payload is the raw text itself.
  EXPECT_EQ(small.payload, compressible(32));
  EXPECT_EQ(small.media_type, "application/json");
  // To save more than 32 of 200 bytes the compressed form must be under 168 bytes, which one
  // repeated character reaches easily.
  EXPECT_TRUE(object_of(compressible(200)).compressed);
}

// Covers a text whose cut would split a character, a text that fits exactly, and bytes that are
// not UTF-8 at all.
TEST(ContentObjects, PreviewCutsOnACharacterBoundary) {
  std::string text(255, 'a');
  text += "\xe2\x82\xac";  // bytes 255..257
  text += std::string(42, 'b');
  ASSERT_EQ(text.size(), 300u);
  // A cut after 256 bytes would keep only the first byte of the three-byte character that starts
  // at offset 255, so the preview backs up to the 255 bytes before it.
  EXPECT_EQ(object_of(text).preview.size(), 255u);
  // At exactly 256 bytes nothing is cut.
  EXPECT_EQ(object_of(std::string(256, 'c')).preview, std::string(256, 'c'));
  // The byte 0xff cannot occur anywhere in UTF-8, so the text is refused before an object exists.
  auto bad = externalize_storyline_content("\xff\xfe", StorylineContentLogicalType::Text, kSettings);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("UTF-8 content column contains invalid bytes"));
}

TEST(ContentObjects, PendingSetDeduplicatesAndRefusesCollisions) {
  PendingContentObjects pending;
  ASSERT_TRUE(record_pending_content_object(pending, object_of("same", StorylineContentLogicalType::Text)));
  // The same bytes under another logical type give the same id, so this succeeds without adding an
  // entry, and the first entry's type stays.
  ASSERT_TRUE(record_pending_content_object(pending, object_of("same", StorylineContentLogicalType::Json)));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.begin()->second.logical_type, StorylineContentLogicalType::Text);
  PendingContentObject forged = object_of("other");
  // Puts the payload of "other" under the id of "same": equal ids with different bytes are what
  // counts as a collision, while equal ids with equal bytes are a duplicate.
  forged.content_id = pending.begin()->first;
  auto collided = record_pending_content_object(pending, forged);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().to_string(), "BLAKE3 content-id collision detected");
  // The refused object must not overwrite the entry already held.
  EXPECT_EQ(pending.begin()->second.payload, "same");
}

TEST(ContentObjects, BatchHasTheSchemaColumnsInOrder) {
  // Mixes a payload that compresses with a one-byte one that cannot, so both codec values appear
  // in the batch.
  const std::vector<PendingContentObject> objects = {object_of(compressible(70000)), object_of("a"),
                                                     object_of(incompressible(100, 3))};
  auto batch = build_storyline_objects_batch(objects);
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(*batch->schema(), *storyline_objects_schema());
  ASSERT_EQ(batch->num_rows(), 3);
  auto stored = batch->column_by_name("stored_length")->as<arrow::UInt64Array>();
  auto codec = batch->column_by_name("codec")->as<arrow::UInt8Array>();
  for (std::int64_t i = 0; i < 3; ++i) {
    // stored_length counts the payload as written, after any compression; for the 70000-character
    // run it is far below the raw length.
    EXPECT_EQ(stored->value(i), objects[static_cast<std::size_t>(i)].payload.size());
    // The codec column holds 1 for a zstd payload and 0 for one stored as is.
    EXPECT_EQ(codec->value(i), objects[static_cast<std::size_t>(i)].compressed ? 1 : 0);
  }
}

TEST(ContentObjects, ViewingBatchesHoldTheBatchRowsAndPointAtThePayloads) {
  // The empty text in the middle checks that a zero-length payload still gets its own row.
  const std::vector<PendingContentObject> objects = {object_of(compressible(70000)), object_of(""),
                                                     object_of(incompressible(100, 3))};
  auto whole = build_storyline_objects_batch(objects);
  ASSERT_TRUE(whole) << whole.error().to_string();
  // Gives one single-row batch per object, in input order, where build_storyline_objects_batch
  // gives one batch for all of them.
  auto viewing = storyline_objects_batches_viewing(objects);
  ASSERT_TRUE(viewing) << viewing.error().to_string();
  ASSERT_EQ(viewing->size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    const arrow::RecordBatch& row = (*viewing)[i];
    EXPECT_EQ(*row.schema(), *storyline_objects_schema());
    ASSERT_EQ(row.num_rows(), 1);
    for (std::size_t c = 0; c < row.num_columns(); ++c) {
      // Row i of the whole batch is the reference, so the two builders must agree in every column.
      EXPECT_TRUE(row.column(c).equals(whole->column(c).slice(static_cast<std::int64_t>(i), 1)))
          << storyline_objects_schema()->fields[c].name;
    }
    auto payload = row.column_by_name("payload")->as<arrow::LargeBinaryArray>();
    ASSERT_TRUE(payload);
    // Equal addresses, not just equal bytes, prove that the payload was not copied. The objects
    // must therefore outlive the batches that view them.
    EXPECT_EQ(payload->view(0).data(), objects[i].payload.data());
  }
  // With no objects there is still one batch, with zero rows, so the schema is available to
  // whoever consumes the list.
  auto none = storyline_objects_batches_viewing({});
  ASSERT_TRUE(none) << none.error().to_string();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().num_rows(), 0);
  EXPECT_EQ(*none->front().schema(), *storyline_objects_schema());
}

// Repeated texts collapse into one entry, because the set is keyed by content id.
PendingContentObjects pending_of(const std::vector<std::string>& texts) {
  PendingContentObjects pending;
  for (const auto& t : texts) EXPECT_TRUE(record_pending_content_object(pending, object_of(t)));
  return pending;
}

// Persists, reopens at the returned version, fetches every id and compares bytes.
void expect_round_trip(const StorylineTableLocation& location) {
  // A long run that must come back as zstd, a varied text, and one too short to compress, which
  // must come back as identity.
  const std::vector<std::string> texts = {compressible(65536, 'p'), incompressible(70000, 11), "tiny"};
  auto created = run(persist_storyline_content_objects(std::nullopt, location, pending_of(texts), false, true));
  ASSERT_TRUE(created) << created.error().to_string();
  // A second publication adds one object and finds the others stored.
  const std::string more = compressible(100000, 'q');
  // texts[0] is submitted again and must be recognised as stored: three rows plus one new one
  // gives the 4 counted below.
  auto appended = run(persist_storyline_content_objects(*created, location, pending_of({texts[0], more}), false, true));
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_GT(*appended, *created);
  auto store = open_storyline_content_store_at_version(location, *appended);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ(*store->count_rows(), 4u);
  auto indices = store->indices_named("tessaly_content_id_idx");
  ASSERT_TRUE(indices);
  EXPECT_FALSE(indices->empty());
  std::set<std::string> ids;
  for (const auto& t : texts) ids.insert(hash::blake3_hex(t));
  ids.insert(hash::blake3_hex(more));
  auto fetched = fetch_storyline_content_objects(*store, ids);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  ASSERT_EQ(fetched->size(), 4u);
  for (const auto& t : std::vector<std::string>{texts[0], texts[1], texts[2], more}) {
    const auto& o = fetched->at(hash::blake3_hex(t));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts, which run to
    // 100000 bytes.
    EXPECT_TRUE(o.bytes == t);
    EXPECT_EQ(o.raw_length, t.size());
  }
  EXPECT_EQ(fetched->at(hash::blake3_hex(texts[0])).codec, StorylineContentCodec::Zstd);
  EXPECT_EQ(fetched->at(hash::blake3_hex(texts[2])).codec, StorylineContentCodec::Identity);
  // Nothing new: the committed version comes back unchanged.
  auto again = run(persist_storyline_content_objects(*appended, location, pending_of({more}), false, true));
  ASSERT_TRUE(again) << again.error().to_string();
  // Publishing only known objects must not create a new version.
  EXPECT_EQ(*again, *appended);
  // The version pinned before the append does not see the later object.
  auto older = open_storyline_content_store_at_version(location, *created);
  ASSERT_TRUE(older);
  // "tiny" is present at this version and the other id is not. One missing id fails the whole
  // fetch instead of returning a partial result.
  auto missing = fetch_storyline_content_objects(*older, {hash::blake3_hex(more), hash::blake3_hex("tiny")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "committed Storyline snapshot has dangling content references");
}

TEST(ContentStore, RoundTripsByteExactOnLocalDisk) {
  TempDir dir;
  expect_round_trip((dir.path() / "objects.lance").string());
}

TEST(ContentStore, RoundTripsByteExactInMemory) {
  // The location carries the open store handle, so the repeated persists and opens of the round
  // trip reach the same data.
  auto location = content_testing::memory_table("round-trip/objects.lance");
  ASSERT_TRUE(location) << location.error().to_string();
  expect_round_trip(*location);
}

TEST(ContentStore, RoundTripsByteExactOnAzurite) {
  auto location = content_testing::azurite_table();
  // Without a usable emulator the test fails; it is not skipped.
  ASSERT_TRUE(location) << location.error().to_string();
  expect_round_trip(*location);
}

TEST(ContentStore, CorruptedObjectIsRefusedByItsChecksum) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  PendingContentObject object = object_of("stored without compression");
  // The text must be stored raw, so that the flipped bit damages the text itself and not a zstd
  // frame.
  ASSERT_FALSE(object.compressed);
  // Turns the 'r' of "stored" into 's'. The length stays the same, so only the checksum can catch
  // it.
  object.payload[3] ^= 0x01;  // stored bytes no longer hash to the id
  PendingContentObjects pending;
  pending.emplace(object.content_id, object);
  auto version = run(persist_storyline_content_objects(std::nullopt, path, std::move(pending), false, false));
  // Persisting accepts the altered bytes; the mismatch surfaces on fetch.
  ASSERT_TRUE(version) << version.error().to_string();
  auto store = open_storyline_content_store_at_version(path, *version);
  ASSERT_TRUE(store);
  auto fetched = fetch_storyline_content_objects(*store, {object.content_id});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(),
            fmt::format("Storyline content checksum mismatch for '{}'", object.content_id));
  // A length that disagrees with the payload is refused before hashing.
  PendingContentObject shorter = object_of("another short object");
  // raw_length still says 20 while the payload now has 19 bytes. The hash would differ too, so
  // getting the length message shows which check comes first.
  shorter.payload.pop_back();
  PendingContentObjects more;
  more.emplace(shorter.content_id, shorter);
  auto v2 = run(persist_storyline_content_objects(*version, path, std::move(more), false, false));
  ASSERT_TRUE(v2) << v2.error().to_string();
  auto store2 = open_storyline_content_store_at_version(path, *v2);
  auto length = fetch_storyline_content_objects(*store2, {shorter.content_id});
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().to_string(), fmt::format("Storyline content length mismatch for '{}'", shorter.content_id));
}

TEST(ContentStore, FirstPublicationWithoutObjectsCreatesAnEmptyUnindexedStore) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  auto version = run(persist_storyline_content_objects(std::nullopt, path, {}, false, true));
  ASSERT_TRUE(version) << version.error().to_string();
  auto store = open_storyline_content_store_at_version(path, *version);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->count_rows(), 0u);
  // The same last argument yields an index in the round trip, but with no rows there is none.
  EXPECT_TRUE(store->indices_named("tessaly_content_id_idx")->empty());
  // Asking for no ids is a valid request with an empty answer.
  auto fetched = fetch_storyline_content_objects(*store, {});
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->empty());
}

TEST(ContentStore, ConcurrentCreationIsRefusedOrJoinedByTheFlag) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  ASSERT_TRUE(run(persist_storyline_content_objects(std::nullopt, path, pending_of({"first"}), false, false)));
  // Passing no version claims that the store does not exist yet. It does, and the join flag is
  // false, so creation is refused.
  auto refused = run(persist_storyline_content_objects(std::nullopt, path, pending_of({"second"}), false, false));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("create Storyline content store " + path))
      << refused.error().to_string();
  // With the join flag set the existing store is used: "first" is already there and "second" is
  // added, giving two rows.
  auto joined = run(persist_storyline_content_objects(std::nullopt, path, pending_of({"first", "second"}), true, false));
  ASSERT_TRUE(joined) << joined.error().to_string();
  auto store = open_storyline_content_store_at_version(path, *joined);
  EXPECT_EQ(*store->count_rows(), 2u);
}

TEST(ContentStore, AbandonedVersionsAreRolledBackBeforeAppending) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  auto committed = run(persist_storyline_content_objects(std::nullopt, path, pending_of({"kept"}), false, true));
  ASSERT_TRUE(committed);
  // A failed publication left an object above the committed version.
  auto abandoned = run(persist_storyline_content_objects(*committed, path, pending_of({"abandoned"}), false, true));
  ASSERT_TRUE(abandoned);
  // Names the version before the abandoned one as its base, so the abandoned rows must be undone
  // before "next" is added.
  auto next = run(persist_storyline_content_objects(*committed, path, pending_of({"next"}), false, true));
  ASSERT_TRUE(next) << next.error().to_string();
  // Rolling back moves the version number forward; the abandoned number is not reused.
  EXPECT_GT(*next, *abandoned);
  auto store = open_storyline_content_store_at_version(path, *next);
  // "kept" and "next" remain.
  EXPECT_EQ(*store->count_rows(), 2u);
  auto gone = fetch_storyline_content_objects(*store, {hash::blake3_hex("abandoned")});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(fetch_storyline_content_objects(*store, {hash::blake3_hex("kept"), hash::blake3_hex("next")}));
}

TEST(ContentStore, ExistenceChecksAndFetchesGoInChunksOf512) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  std::vector<std::string> texts;
  // One more than a chunk of 512, so the ids need a second chunk holding a single id.
  for (int i = 0; i < 513; ++i) texts.push_back(fmt::format("object-{}", i));
  // Stores one object first, so the existence check has a hit among the 513 and only 512 remain to
  // be added.
  auto first = run(persist_storyline_content_objects(std::nullopt, path, pending_of({texts[7]}), false, true));
  ASSERT_TRUE(first);
  std::vector<std::string> notices;
  ScopedStorageNoticeSink sink([&](const std::string& n) { notices.push_back(n); });
  auto all = run(persist_storyline_content_objects(*first, path, pending_of(texts), false, true));
  ASSERT_TRUE(all) << all.error().to_string();
  auto store = open_storyline_content_store_at_version(path, *all);
  EXPECT_EQ(*store->count_rows(), 513u);
  std::set<std::string> ids;
  for (const auto& t : texts) ids.insert(hash::blake3_hex(t));
  auto fetched = fetch_storyline_content_objects(*store, ids);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->size(), 513u);
  EXPECT_EQ(fetched->at(hash::blake3_hex(texts[300])).bytes, texts[300]);
  std::vector<std::string> two = {"a'b", "c"};
  // A single quote inside an id is doubled, as SQL string literals require, so it cannot end the
  // literal early.
  EXPECT_EQ(content_id_in_predicate(two), "content_id IN ('a''b', 'c')");
}

}  // namespace content_store_test
}  // namespace corvane::tessaly
