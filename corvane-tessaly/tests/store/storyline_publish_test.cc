// Publishing Storyline generations end to end: Append, Replace and
// CreateIfAbsent on local disk, shared memory and azurite, read back
// through the committed snapshot.
#include <gtest/gtest.h>

#include <thread>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/ordinals.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

class StorylinePublishOnRoot : public ::testing::TestWithParam<PublishRoot> {
 protected:
  void SetUp() override {
    auto root = make_publish_root(GetParam(), dir_.path(), "publish");
    ASSERT_TRUE(root) << root.error().to_string();
    root_ = *root;
    auto store = open_storyline_store(root_, clock_.writer_clock());
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = *store;
  }

  void expect_documents(const std::vector<StorylineDocument>& docs, const std::map<std::string, std::int64_t>& ordinals) {
    auto back = read_committed(store_);
    ASSERT_TRUE(back) << back.error().to_string();
    expect_read_back_exactly(*back, docs);
    EXPECT_EQ(back->ordinals, ordinals);
  }

  TempDir dir_;
  std::string root_;
  ManualClock clock_;
  StorylineStore store_;
};

TEST_P(StorylinePublishOnRoot, AppendReplaceAndCreateIfAbsent) {
  std::vector<StorylineDocument> first = {make_document("a", 4), make_document("b", 7), make_document("c", 0)};
  auto created = publish(store_, first, StorylinePublishMode::CreateIfAbsent, true);
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->documents, 3u);
  EXPECT_EQ((*created)->steps, 11u);
  EXPECT_EQ((*created)->tool_calls, 3u);
  expect_documents(first, {{"a", 0}, {"b", 1}, {"c", 2}});
  auto control = read_storyline_current(store_)->control;
  EXPECT_EQ(control.committed->generation, (*created)->generation);
  EXPECT_FALSE(control.committed->parent_generation);
  EXPECT_NE(control.committed->table_generation, control.committed->generation);
  EXPECT_FALSE(control.lease);

  // CreateIfAbsent onto a committed root publishes nothing.
  auto again = publish(store_, {make_document("z", 1)}, StorylinePublishMode::CreateIfAbsent);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(again->has_value());

  // Append: b is replaced and keeps its ordinal, d is new. The reader gave b
  // ordinal 3 before the committed map replaced it, so d gets 4.
  StorylineDocument b2 = make_document("b", 2);
  b2.agent.name = "Reviewer";
  auto appended = publish(store_, {b2, make_document("d", 3)}, StorylinePublishMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  ASSERT_TRUE(appended->has_value());
  expect_documents({first[0], b2, first[2], make_document("d", 3)}, {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 4}});
  control = read_storyline_current(store_)->control;
  EXPECT_EQ(control.committed->parent_generation, (*created)->generation);
  EXPECT_FALSE(control.lease);  // released by the commit

  // Replace: exactly the published documents, ordinals from 0, a fresh
  // table generation, no lease ever written.
  const std::string before = control.committed->table_generation;
  std::vector<StorylineDocument> replaced = {make_document("x", 2), make_document("a", 1)};
  auto replaced_outcome = publish(store_, replaced, StorylinePublishMode::Replace);
  ASSERT_TRUE(replaced_outcome) << replaced_outcome.error().to_string();
  expect_documents(replaced, {{"x", 0}, {"a", 1}});
  control = read_storyline_current(store_)->control;
  EXPECT_NE(control.committed->table_generation, before);
  EXPECT_EQ(control.committed->parent_generation, (*appended)->generation);
}

TEST_P(StorylinePublishOnRoot, FailuresLeaveCurrentAndCleanUp) {
  auto empty = publish(store_, {}, StorylinePublishMode::Append);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Storyline stream is empty");
  EXPECT_FALSE(read_storyline_current(store_)->exists);

  ASSERT_TRUE(publish(store_, {make_document("a", 2)}, StorylinePublishMode::Append));
  const auto committed = read_storyline_current(store_)->control;

  // A duplicate id inside one publish fails it; nothing changes.
  auto duplicate = publish(store_, {make_document("n", 1), make_document("n", 2)}, StorylinePublishMode::Replace);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "duplicate document_id 'n' in Storyline stream");
  EXPECT_EQ(read_storyline_current(store_)->control, committed);

  // An expected generation the root no longer has.
  StorylinePublishRequest request;
  request.store = store_;
  request.documents = source_of({make_document("q", 1)});
  request.expected_generation = "gen-elsewhere";
  auto stale = storyline_publish_generation(std::move(request));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "Storyline append conflict: Dataset changed after duplicate-ID resolution");

  // Replace while another writer holds the lease: commit conflict, no new
  // directory left behind.
  auto other = open_storyline_store(root_);
  auto lease = acquire_writer_lease(*other, "other", committed.committed->generation);
  ASSERT_TRUE(lease) << lease.error().to_string();
  auto blocked = publish(store_, {make_document("r", 1)}, StorylinePublishMode::Replace);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("Storyline commit conflict while publishing generation gen-"))
      << blocked.error().to_string();
  ASSERT_TRUE(*release_writer_lease(*other, "other", lease->lease.epoch));
  if (GetParam() != PublishRoot::shared_memory) {  // there each table location is a store of its own
    auto entries = objstore::objstore_list_dir(store_.objects, "generations/");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);  // only the committed table generation
  }
}

TEST_P(StorylinePublishOnRoot, CancelledPublishReleasesEverythingAtOnce) {
  ASSERT_TRUE(publish(store_, {make_document("a", 2)}, StorylinePublishMode::Append));
  StorylinePublishRequest request;
  request.store = store_;
  std::vector<StorylineDocument> many;
  for (int i = 0; i < 300; ++i) many.push_back(make_document(fmt::format("doc-{}", i), 2));
  request.documents = source_of(many);
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  int chunks = 0;
  auto cancel = request.cancel;
  request.on_step = [&chunks, cancel](std::string_view step) {
    if (step == "tables" && ++chunks == 2) cancel->store(true);
  };
  auto cancelled = storyline_publish_generation(std::move(request));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Storyline publish cancelled");
  if (GetParam() == PublishRoot::local) {
    // The first chunk's rows went to the table writes already; none of them
    // committed a version.
    auto committed = storyline_load_committed_snapshot(store_);
    ASSERT_TRUE(committed && *committed);
    for (const auto& [uri, version] : {std::pair((*committed)->runs_uri, (*committed)->runs_version),
                                       std::pair((*committed)->steps_uri, (*committed)->steps_version),
                                       std::pair((*committed)->tool_calls_uri, (*committed)->tool_calls_version)}) {
      auto table = lance::Dataset::open(uri);
      ASSERT_TRUE(table) << table.error().to_string();
      EXPECT_EQ(table->version(), version) << uri;
    }
  }
  // The lease is gone now, not after its TTL: the next writer gets it in
  // its first pass without a single wait.
  EXPECT_FALSE(read_storyline_current(store_)->control.lease);
  clock_.sleeps.clear();
  auto next = publish(store_, {make_document("b", 1)}, StorylinePublishMode::Append);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(clock_.sleeps.empty());
  auto back = read_committed(store_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->documents.size(), 2u);  // a and b; nothing of the cancelled publish
}

INSTANTIATE_TEST_SUITE_P(Roots, StorylinePublishOnRoot,
                         ::testing::Values(PublishRoot::local, PublishRoot::shared_memory, PublishRoot::azurite),
                         [](const auto& info) { return publish_root_name(info.param); });

// Documents whose tool results hold `bytes` of text that does not
// compress, so that each full chunk of them is written on its own.
std::vector<StorylineDocument> bulky_documents(const std::string& prefix, int count, std::size_t bytes) {
  std::vector<StorylineDocument> docs;
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < count; ++i) {
    StorylineDocument doc = make_document(fmt::format("{}-{:04}", prefix, i), 2, 8);
    std::string text(bytes, ' ');
    for (char& c : text) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>(' ' + (state >> 57) % 95);
    }
    doc.turns[1].tool_calls->front().result = json::Value(std::move(text));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A chunk's rows are written while the next chunk is encoded: the publish
// still holds every document once, in order, and a publish cancelled while
// a write is under way leaves the committed state and the lease as they were.
TEST(StorylinePublish, ChunksWrittenWhileTheNextIsEncodedCommitOnceOrNotAtAll) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("seed", 1)}, StorylinePublishMode::Append));
  // Two chunks of over 64 MiB of content each after compression, then a
  // short one.
  std::vector<StorylineDocument> bulky = bulky_documents("bulky", 2 * 256 + 10, 320 << 10);

  StorylinePublishRequest cancelled_request;
  cancelled_request.store = *store;
  cancelled_request.documents = source_of(bulky);
  cancelled_request.cancel = std::make_shared<std::atomic<bool>>(false);
  int chunks = 0;
  auto cancel = cancelled_request.cancel;
  cancelled_request.on_step = [&chunks, cancel](std::string_view step) {
    if (step == "tables" && ++chunks == 2) cancel->store(true);
  };
  auto cancelled = storyline_publish_generation(std::move(cancelled_request));
  EXPECT_EQ(chunks, 2);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Storyline publish cancelled");
  EXPECT_FALSE(read_storyline_current(*store)->control.lease);
  expect_committed_exactly(*store, {make_document("seed", 1)});

  auto published = publish(*store, bulky, StorylinePublishMode::Append);
  ASSERT_TRUE(published) << published.error().to_string();
  ASSERT_TRUE(*published);
  EXPECT_EQ((*published)->documents, bulky.size());
  bulky.push_back(make_document("seed", 1));
  expect_committed_exactly(*store, bulky);
}

TEST(StorylinePublish, TakeoverCopiesTheCommittedTablesIntoANewGeneration) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store(dir.path().string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 3), make_document("b", 1)}, StorylinePublishMode::Append));
  const auto committed = read_storyline_current(*store)->control.committed;
  // A writer died holding the lease; it has expired since.
  auto dead = acquire_writer_lease(*store, "dead-writer", committed->generation);
  ASSERT_TRUE(dead);
  clock.now += kStorylineLeaseTtlMs + 1;
  auto appended = publish(*store, {make_document("c", 2)}, StorylinePublishMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  const auto after = read_storyline_current(*store)->control.committed;
  EXPECT_NE(after->table_generation, committed->table_generation);
  auto back = read_committed(*store);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->ordinals, (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(back->documents["a"], make_document("a", 3));
}

TEST(StorylinePublish, MaintenanceThresholdAndIndexes) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("seed", 1)}, StorylinePublishMode::Append, true));
  auto snapshot = storyline_load_committed_snapshot(*store);
  auto runs = lance::Dataset::open((*snapshot)->runs_uri, (*snapshot)->runs_version);
  ASSERT_TRUE(runs);
  EXPECT_FALSE(runs->indices_named("tessaly_document_id_idx")->empty());
}

TEST(StorylinePublish, StorageOrdinalReads) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("o'brien", 1), make_document("b", 1)}, StorylinePublishMode::Append));
  auto snapshot = storyline_load_committed_snapshot(*store);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ(*next_storage_ordinal((*snapshot)->runs_uri, (*snapshot)->runs_version), 2);
  auto map = committed_run_map((*snapshot)->runs_uri, (*snapshot)->runs_version, {"o'brien", "missing"});
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(*map, (std::unordered_map<std::string, std::int64_t>{{"o'brien", 0}}));

  std::set<std::string> seen;
  std::uint64_t count = 0;
  EXPECT_TRUE(tally_import_document(make_document("t", 0), seen, count));
  StorylineDocument same_session = make_document("s", 0);
  same_session.trajectory.reset();
  same_session.session = "t";
  auto duplicate = tally_import_document(same_session, seen, count);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "import contains duplicate document_id");
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::invalid_request);
  EXPECT_EQ(count, 1u);
}

// Successive appends in one process build on what the earlier ones wrote:
// committed documents met again (also in a chunk after one of only new
// documents) replace their rows and keep their ordinals, new ones continue
// after the largest ordinal.
TEST(StorylinePublish, SuccessiveAppendsReplaceCommittedDocumentsAndContinueOrdinals) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  std::map<std::string, StorylineDocument> expected;
  std::map<std::string, std::int64_t> ordinals;
  std::vector<StorylineDocument> first;
  for (int i = 0; i < 300; ++i) first.push_back(make_document(fmt::format("doc-{:03}", i), 1 + i % 3));
  ASSERT_TRUE(publish(*store, first, StorylinePublishMode::Append));
  for (int i = 0; i < 300; ++i) ordinals[first[i].trajectory.value()] = i;

  // 256 new documents fill the first chunk; the second starts with a
  // committed one.
  std::vector<StorylineDocument> second;
  for (int i = 0; i < 256; ++i) second.push_back(make_document(fmt::format("new-{:03}", i), 2));
  second.push_back(make_document("doc-010", 5));
  for (int i = 256; i < 299; ++i) second.push_back(make_document(fmt::format("new-{:03}", i), 1));
  auto appended = publish(*store, second, StorylinePublishMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ((*appended)->documents, 300u);
  for (int i = 0; i < 256; ++i) ordinals[fmt::format("new-{:03}", i)] = 300 + i;
  for (int i = 256; i < 299; ++i) ordinals[fmt::format("new-{:03}", i)] = 301 + i;

  ASSERT_TRUE(publish(*store, {make_document("new-000", 4), make_document("zz", 1)}, StorylinePublishMode::Append));
  ordinals["zz"] = 601;  // 600 went to new-000, which keeps 300

  for (const auto& doc : first) expected[doc.trajectory.value()] = doc;
  for (const auto& doc : second) expected[doc.trajectory.value()] = doc;
  expected["new-000"] = make_document("new-000", 4);
  expected["zz"] = make_document("zz", 1);
  auto back = read_committed(*store);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->ordinals, ordinals);
  ASSERT_EQ(back->documents.size(), expected.size());
  for (const auto& [id, doc] : expected) EXPECT_EQ(back->documents[id], doc) << id;
  auto snapshot = storyline_load_committed_snapshot(*store);
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ(*next_storage_ordinal((*snapshot)->runs_uri, (*snapshot)->runs_version), 602);
}

TEST(StorylinePublish, MissingPinnedVersionFailsVerification) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  auto current = read_storyline_current(*store);
  StorylineCurrentControl broken = current->control;
  broken.committed->runs_version = 99;
  ASSERT_EQ(*write_storyline_current(*store, *current, broken), CurrentWriteOutcome::written);
  auto verified = storyline_open_pinned_tables(*store);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().message().starts_with(
      fmt::format("Storyline generation '{}' references missing version 99 of ", broken.committed->generation)))
      << verified.error().to_string();

  broken.committed->runs_version = current->control.committed->runs_version;
  broken.committed->table_generation = "gen-missing";
  broken.revision += 1;
  ASSERT_EQ(*write_storyline_current(*store, *read_storyline_current(*store), broken), CurrentWriteOutcome::written);
  verified = storyline_open_pinned_tables(*store);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().message().find("is incomplete: cannot open") != std::string::npos)
      << verified.error().to_string();
  // A root without CURRENT has no snapshot and is no error.
  TempDir empty;
  auto nothing = storyline_open_committed_tables(empty.path().string() + "/");
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_FALSE(nothing->second.has_value());
}

}  // namespace
}  // namespace corvane::tessaly

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

TEST(StorylinePublishErrors, FailedCurrentWriteIsReportedWithItsContextAndCleansUp) {
  auto root = fault_s3_root();
  ASSERT_TRUE(root) << root.error().to_string();
  script_fault_s3("");
  auto store = open_storyline_store(*root);
  ASSERT_TRUE(store);
  script_fault_s3(R"([{"method":"PUT","key":"CURRENT","action":"status","status":403,"count":1}])");
  auto failed = publish(*store, {make_document("a", 2)}, StorylinePublishMode::CreateIfAbsent);
  script_fault_s3("");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("update Storyline CURRENT control for {}", *root))
      << failed.error().to_string();
  EXPECT_FALSE(read_storyline_current(*store)->exists);
  auto left = objstore::objstore_list_entries(store->objects, "generations/");
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_TRUE(left->empty());  // the fresh generation that never reached CURRENT is gone
}

TEST(StorylinePublishErrors, GenerationNamesNeverMakeAMissingTableLookTransient) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::Append));
  auto current = read_storyline_current(*store);
  StorylineCurrentControl broken = current->control;
  broken.committed->table_generation = "gen-1-503-429";  // markers of transient failures in the name
  broken.revision += 1;
  ASSERT_EQ(*write_storyline_current(*store, *current, broken), CurrentWriteOutcome::written);
  auto verified = storyline_open_pinned_tables(*store);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().message().find("is incomplete: cannot open"), std::string::npos)
      << verified.error().to_string();
}

}  // namespace
}  // namespace corvane::tessaly
