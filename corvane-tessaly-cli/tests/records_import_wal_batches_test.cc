// The batch lines of the import write-ahead log: what an interrupted run
// leaves in "batches.jsonl", how a later run judges a batch whose commit was
// in flight, and the stale-manifest mark of a committed batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly-cli/src/records/import_wal_records.h"

namespace corvane::tessaly_cli {
namespace records_import_wal_batches_test {

// Each test gets a job directory of its own and reads it through load(), as a run starting up
// would. Calling load() again while an earlier ImportWal is still in use plays the restarted
// process, so the state kept in memory and the state rebuilt from disk can be checked against each
// other.
class ImportWalBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart and the test name keeps tests of one
    // process apart. The directory is still cleared first: process ids are reused, and a leftover
    // batches.jsonl would load as an interrupted run.
    dir_ = std::filesystem::temp_directory_path() /
           ("import-wal-batches-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // EXPECT is used because gtest's ASSERT macros need a function returning void. On a failed load
  // the test is marked failed and goes on with an empty ImportWal.
  ImportWal load() {
    auto wal = load_import_wal(dir_, ImportWalJob{.job_id = "j", .from = "in", .to = "out"});
    EXPECT_TRUE(wal) << wal.error().to_string();
    return wal ? std::move(*wal) : ImportWal{};
  }
  std::string batches() const {
    std::ifstream in(dir_ / kImportWalBatchesFile, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Truncates first, so the text given is the whole log and not an addition to it.
  void put_batches(std::string_view text) {
    std::ofstream out(dir_ / kImportWalBatchesFile, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::filesystem::path dir_;
};

TEST_F(ImportWalBatches, IntentNamesItsAttemptsAndDocumentsBeforeTheCommit) {
  ImportWal wal = load();
  ASSERT_TRUE(import_wal_record_batch_intent(wal, "gen-1", {"gen-a1", "gen-a2"}, {"d1", "d2"}, {{"s.json", 2}}));
  // The intent must hold all that a later run needs to judge the batch, since a crash during the
  // commit leaves nothing else behind. Hence the expected generation, the generation names it may
  // try and the document ids are checked byte for byte.
  EXPECT_EQ(batches(),
            "{\"kind\":\"intent\",\"generation\":\"gen-1\",\"sources\":[{\"path\":\"s.json\",\"documents\":2}],"
            "\"attempts\":[\"gen-a1\",\"gen-a2\"],\"documents\":[\"d1\",\"d2\"]}\n");
  ImportWal again = load();
  // An intent with no committed line after it loads as the pending batch. Its two documents are
  // not counted for s.json until a committed line follows.
  ASSERT_TRUE(again.pending_batch);
  EXPECT_EQ(again.pending_batch->attempts, (std::vector<std::string>{"gen-a1", "gen-a2"}));
  EXPECT_EQ(again.pending_batch->documents, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(again.committed_documents.empty());
}

TEST_F(ImportWalBatches, StaleManifestMarkLastsUntilTheManifestIsRewritten) {
  ImportWal wal = load();
  // No expected generation: this is the first batch of a store that has no commit yet.
  ASSERT_TRUE(import_wal_record_batch_intent(wal, std::nullopt, {"gen-a"}, {"d1"}, {{"s.json", 1}}));
  ASSERT_TRUE(import_wal_record_batch_committed(wal, "gen-a", /*manifest_stale=*/true));
  EXPECT_TRUE(wal.manifest_stale);
  {
    ImportWal again = load();
    EXPECT_TRUE(again.manifest_stale);
    EXPECT_FALSE(again.pending_batch);
    // The committed call names only the generation, so the count of 1 for s.json is taken from the
    // intent before it.
    EXPECT_EQ(again.committed_documents.at("s.json"), 1u);
  }
  ASSERT_TRUE(import_wal_record_manifest_rewritten(wal, "gen-a"));
  EXPECT_FALSE(wal.manifest_stale);
  // Loading afresh shows that the clearing reached the disk and was not just a change to the flag
  // in memory.
  EXPECT_FALSE(load().manifest_stale);
  // A later batch committed with its manifest clears the mark as well.
  ASSERT_TRUE(import_wal_record_batch_intent(wal, "gen-a", {"gen-b"}, {"d2"}, {{"s.json", 1}}));
  // Sets the mark again, so that the next commit, which leaves the argument at its default, has
  // something to clear.
  ASSERT_TRUE(import_wal_record_batch_committed(wal, "gen-b", true));
  ASSERT_TRUE(import_wal_record_batch_intent(wal, "gen-b", {"gen-c"}, {"d3"}, {{"t.json", 1}}));
  ASSERT_TRUE(import_wal_record_batch_committed(wal, "gen-c"));
  ImportWal last = load();
  EXPECT_FALSE(last.manifest_stale);
  // Counts add up per source path over the committed batches: s.json has 1 from gen-a and 1 from
  // gen-b, t.json has 1 from gen-c.
  EXPECT_EQ(last.committed_documents.at("s.json"), 2u);
  EXPECT_EQ(last.committed_documents.at("t.json"), 1u);
}

TEST_F(ImportWalBatches, LinesOfAnEarlierVersionStillLoad) {
  // Intents here lack the attempts and documents members. The first is closed by its committed
  // line, whose own sources are empty, so the 2 for "a" must come from the intent. The second has
  // no committed line and stays pending.
  put_batches(
      "{\"kind\":\"intent\",\"generation\":null,\"sources\":[{\"path\":\"a\",\"documents\":2}]}\n"
      "{\"kind\":\"committed\",\"generation\":\"gen-1\",\"sources\":[]}\n"
      "{\"kind\":\"intent\",\"generation\":\"gen-1\",\"sources\":[{\"path\":\"b\",\"documents\":1}]}\n");
  ImportWal wal = load();
  EXPECT_EQ(wal.committed_documents.at("a"), 2u);
  EXPECT_FALSE(wal.manifest_stale);
  ASSERT_TRUE(wal.pending_batch);
  // Missing members load as no value, not as empty lists. The verdict depends on that difference:
  // without attempts, a moved CURRENT cannot be matched to this batch.
  EXPECT_FALSE(wal.pending_batch->attempts);
  EXPECT_FALSE(wal.pending_batch->documents);
}

// Builds a committed snapshot pointer in which only the generation and its parent vary, the two
// fields the cases below turn on.
tessaly::StorylineSnapshotPointer pointer(std::string generation, std::optional<std::string> parent) {
  tessaly::StorylineSnapshotPointer p;
  p.schema_version = 1;
  p.generation = std::move(generation);
  p.parent_generation = std::move(parent);
  p.table_generation = "gen-tables";
  return p;
}

TEST(ImportWalPendingBatch, VerdictFromTheCommittedLineage) {
  const BatchRecord intent{.kind = "intent",
                           .generation = "gen-expected",
                           .sources = {{"s", 2}},
                           .attempts = std::vector<std::string>{"gen-a1", "gen-a2", "gen-a3"},
                           .documents = std::vector<std::string>{"d1", "d2"}};
  // The variants drop one kind of knowledge each: no expected generation for a first batch, no
  // attempts or documents for an intent that did not record them, and both for the last.
  BatchRecord first = intent;
  first.generation.reset();
  BatchRecord earlier_version = intent;
  earlier_version.attempts.reset();
  earlier_version.documents.reset();
  BatchRecord first_earlier = earlier_version;
  first_earlier.generation.reset();

  using V = PendingBatchVerdict;
  struct Case {
    const char* name;
    // A reference to one of the records above, which must therefore outlive the case table.
    const BatchRecord& intent;
    std::optional<tessaly::StorylineSnapshotPointer> committed;
    V verdict;
  };
  // The pointer shows one step of history. If gen-a2 is its generation or its parent, this batch
  // landed. If the parent is gen-expected and the generation is not an attempt, another writer
  // took that step and this batch did not land. With gen-other-2 on gen-other-1 neither name is
  // known, so the batch may lie further back and its documents must be looked up. Without recorded
  // attempts, a moved CURRENT gives unknown.
  const std::vector<Case> cases = {
      {"CURRENT names the first attempt", intent, pointer("gen-a1", "gen-expected"), V::committed},
      {"CURRENT names a retried attempt", intent, pointer("gen-a3", "gen-other"), V::committed},
      {"another writer built on the attempt", intent, pointer("gen-other", "gen-a2"), V::committed},
      {"CURRENT unmoved", intent, pointer("gen-expected", "gen-older"), V::not_committed},
      {"another writer committed on the expected generation", intent, pointer("gen-other", "gen-expected"),
       V::not_committed},
      {"two or more commits since: the lineage cannot tell", intent, pointer("gen-other-2", "gen-other-1"),
       V::check_documents},
      {"nothing committed", intent, std::nullopt, V::not_committed},
      {"first batch, another writer created the store", first, pointer("gen-other", std::nullopt), V::not_committed},
      {"first batch landed", first, pointer("gen-a1", std::nullopt), V::committed},
      {"earlier version, CURRENT unmoved", earlier_version, pointer("gen-expected", std::nullopt), V::not_committed},
      {"earlier version, CURRENT moved", earlier_version, pointer("gen-other", "gen-expected"), V::unknown},
      {"earlier version, first batch, nothing committed", first_earlier, std::nullopt, V::not_committed},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a store with nothing committed.
    EXPECT_EQ(judge_pending_batch(c.intent, c.committed ? &*c.committed : nullptr), c.verdict) << c.name;
  }
}

TEST(ImportWalPendingBatch, DocumentCheckNeedsEveryDocumentOfTheBatch) {
  const BatchRecord intent{.kind = "intent",
                           .generation = "gen-expected",
                           .sources = {{"s", 2}},
                           .attempts = std::vector<std::string>{"gen-a1"},
                           .documents = std::vector<std::string>{"d1", "d2"}};
  // Further documents in the store, such as d0, do not matter; d1 and d2 must both be there. One
  // of the two is not enough.
  EXPECT_TRUE(pending_batch_documents_committed(intent, {"d0", "d1", "d2"}));
  EXPECT_FALSE(pending_batch_documents_committed(intent, {"d0", "d1"}));
  EXPECT_FALSE(pending_batch_documents_committed(intent, {}));
  BatchRecord without = intent;
  without.documents.reset();
  // Without a recorded list there is nothing to check against, so the answer is false even though
  // the store holds both ids.
  EXPECT_FALSE(pending_batch_documents_committed(without, {"d1", "d2"}));
}

}  // namespace records_import_wal_batches_test
}  // namespace corvane::tessaly_cli
