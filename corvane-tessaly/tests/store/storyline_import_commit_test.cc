// Progressive import batches: publish plus manifest after every batch.
#include <gtest/gtest.h>

#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/import_commit.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// Ids are the prefix and a number, such as "a-0", so batches sent to one store need different
// prefixes. With two turns, each document has one tool call, on turn 1.
std::vector<StorylineDocument> docs(const std::string& prefix, int n) {
  std::vector<StorylineDocument> out;
  for (int i = 0; i < n; ++i) out.push_back(make_document(fmt::format("{}-{}", prefix, i), 2));
  return out;
}

TEST(StorylineImportCommit, BatchesCommitAndRewriteTheManifest) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  std::vector<std::string> messages;
  std::uint64_t position = 0;
  // The first callback collects one message per batch, and the second keeps the latest committed
  // position.
  ImportBatchProgress progress{[&](std::string_view m) { messages.emplace_back(m); },
                               [&](std::uint64_t p) { position = p; }};
  // The batch fields are the documents, the count committed before, the expected generation and
  // the extra record count. A first batch into an empty store expects no generation. The result is
  // the running total, here 0 + 10.
  auto first = commit_storyline_import_batch(*store, {docs("a", 10), 0, std::nullopt, 0}, progress);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, 10u);
  // The next batch must name the generation it builds on, so it is read back from the store after
  // the first commit.
  const std::string generation = read_storyline_current(*store)->control.committed->generation;
  auto second = commit_storyline_import_batch(*store, {docs("b", 3), 10, generation, 5}, progress);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, 13u);
  EXPECT_EQ(position, 13u);
  EXPECT_EQ(messages, (std::vector<std::string>{"batch=10", "batch=3"}));
  auto manifest = read_annalis_manifest(dir.path());
  ASSERT_TRUE(manifest && *manifest) << (manifest ? "absent" : manifest.error().to_string());
  // The manifest counts the 13 committed documents plus the 5 extra records given with the second
  // batch.
  EXPECT_EQ((*manifest)->stats->record_count, 18u);
  EXPECT_EQ((*manifest)->format, "storyline/v1");
  // The fingerprint must name the generation current now, which shows the manifest was rewritten
  // after the second batch and not left from the first.
  EXPECT_EQ((*manifest)->identity->fingerprint,
            "storyline:generation:" + read_storyline_current(*store)->control.committed->generation);

  // An empty batch is refused with its own message even though no progress callbacks are given.
  auto empty = commit_storyline_import_batch(*store, {{}, 13, std::nullopt, 0});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "storyline import commit batch is empty");
  // A stale expected generation: the append context, nothing retryable.
  auto stale = commit_storyline_import_batch(*store, {docs("c", 1), 13, generation, 0});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().starts_with("storyline progressive append commit failed (committed_before=13"))
      << stale.error().to_string();
  // Repeating the batch with the same outdated generation could not succeed, so it must not count
  // as transient.
  EXPECT_FALSE(is_retryable_import_error(stale.error()));
}

// A batch committed from kept documents leaves them as they were, ready for
// another attempt, and stores what the same batch handed over stores.
TEST(StorylineImportCommit, KeptDocumentsStayForAnotherAttempt) {
  // This vector is shared by both passes: the first copies it into the batch, and the second lends
  // it by pointer.
  const std::vector<StorylineDocument> kept = docs("k", 300);
  // Index 0 holds what was stored from documents handed over, index 1 what was stored from kept
  // ones.
  std::map<std::string, StorylineDocument> stored[2];
  for (int keep = 0; keep < 2; ++keep) {
    // Each pass gets its own store, so the second doesn't meet the ids of the first.
    TempDir dir;
    auto store = open_storyline_store(dir.path().string());
    ASSERT_TRUE(store);
    // With kept_documents set, documents stays empty and the batch is counted from the kept
    // vector, which must outlive the commit.
    StorylineImportBatch batch{.documents = keep ? std::vector<StorylineDocument>() : kept,
                               .committed_before = 0,
                               .expected_generation = std::nullopt,
                               .extra_record_count = 0,
                               .kept_documents = keep ? &kept : nullptr};
    auto committed = commit_storyline_import_batch(*store, std::move(batch));
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(*committed, 300u);
    auto back = read_committed(*store);
    ASSERT_TRUE(back) << back.error().to_string();
    stored[keep] = std::move(back->documents);
  }
  // Comparing with freshly generated documents shows that the commit did not move anything out of
  // the kept ones.
  EXPECT_EQ(kept, docs("k", 300));
  // Without this size check, two empty results would also compare as equal.
  ASSERT_EQ(stored[1].size(), 300u);
  EXPECT_EQ(stored[0], stored[1]);
}

TEST(StorylineImportCommit, CommittedBatchWithoutManifestIsNeverSkippable) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  write_text_file(dir.path() / "annalis.manifest" / "blocker", "x");  // a directory where the file goes
  auto failed = commit_storyline_import_batch(*store, {docs("a", 2), 0, std::nullopt, 0});
  ASSERT_FALSE(failed);
  // A committed generation can be read although the call failed: the data is published first, and
  // the manifest is written after it.
  const std::string generation = read_storyline_current(*store)->control.committed->generation;
  EXPECT_EQ(failed.error().message(), fmt::format("storyline import batch committed as generation {} but its "
                                                  "annalis.manifest could not be written",
                                                  generation));
  // The documents are already in the store, so trying the batch again would import them a second
  // time.
  EXPECT_FALSE(is_retryable_import_error(failed.error()));
  EXPECT_TRUE(storyline_import_batch_was_committed(failed.error()));
  // Even when the manifest failure itself looks transient.
  Error timed_out = Error("write timed out").context(failed.error().message());
  EXPECT_FALSE(is_retryable_import_error(timed_out));

  // A later rewrite (what a resumed import does) fails the same way while
  // the path is blocked, and writes the manifest once it is free.
  Status blocked = write_storyline_import_manifest(*store, generation, 2);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(storyline_import_batch_was_committed(blocked.error()));
  EXPECT_FALSE(storyline_import_batch_was_committed(Error("write timed out")));
  // The blocker made this path a non-empty directory, so it takes a recursive removal to free it.
  std::filesystem::remove_all(dir.path() / "annalis.manifest");
  ASSERT_TRUE(write_storyline_import_manifest(*store, generation, 2));
  auto manifest = read_annalis_manifest(dir.path());
  ASSERT_TRUE(manifest && *manifest) << (manifest ? "absent" : manifest.error().to_string());
  // The count is the 2 passed to the rewrite, not a figure taken from the failed attempt.
  EXPECT_EQ((*manifest)->stats->record_count, 2u);
  EXPECT_EQ((*manifest)->identity->fingerprint, "storyline:generation:" + generation);
}

TEST(StorylineImportCommit, RetryableErrorsAreJudgedWithoutLocations) {
  struct Case {
    Error error;
    bool retryable;
  };
  // The pairs are close on purpose. "HTTP 503" and "status 429" are transient, but the same digits
  // inside gen-1-503-429, 15030, 5030 or batch=429 are not. Likewise a timeout error is transient
  // while a path containing "timeout" isn't. An exceeded chunk limit counts as retryable, but a
  // duplicate id does not.
  const std::vector<Case> cases = {
      {Error("S3 answered: Slow Down"), true},
      {Error("PreconditionFailed"), true},
      {Error("Storyline max_chunk_bytes exceeded: actual 9, limit 8"), true},
      {Error("duplicate document_id 'x' in Storyline stream"), false},
      {Error(Detail::not_found, "missing").context("open Storyline Lance table s3://b/gen-1-503-429/runs.lance"),
       false},
      {Error("no such file /data/timeout/x"), false},
      // Status numbers count on their own; counts and sizes in the batch
      // contexts never do.
      {Error("object store answered HTTP 503 Service Unavailable"), true},
      {Error("status 429 from PUT"), true},
      {Error(Detail::timed_out, "deadline passed"), true},
      {Error("row group schema mismatch")
           .context("storyline progressive append commit failed (committed_before=15030, batch=64, "
                    "expected_generation=gen-1-2-3, root=/data/out)"),
       false},
      {Error("row group schema mismatch")
           .context("storyline progressive replace commit failed (batch=429, root=memory://import/root)"),
       false},
      {Error("dictionary of 5030 entries is invalid"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable_import_error(c.error), c.retryable) << c.error.to_string();
}

// A permanent failure of a batch committed after many documents keeps its
// own contexts only: the count in them is no status code.
TEST(StorylineImportCommit, PermanentFailureAfterManyDocumentsIsNotTransient) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  ASSERT_TRUE(commit_storyline_import_batch(*store, {docs("a", 2), 0, std::nullopt, 0}));
  // 15030 contains 503, 4290 contains 429, and 503 is itself a status number, so a plain text
  // search of the message would wrongly call these failures transient.
  for (const std::uint64_t committed_before : {15030u, 4290u, 503u}) {
    // The expected generation doesn't match the store's, so each attempt fails and the same
    // document ids can be used again in the next round.
    auto stale = commit_storyline_import_batch(*store, {docs("b", 1), committed_before, "gen-1-1-1", 0});
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().message().starts_with(
        fmt::format("storyline progressive append commit failed (committed_before={}, batch=1, ", committed_before)))
        << stale.error().to_string();
    EXPECT_FALSE(is_retryable_import_error(stale.error())) << stale.error().to_string();
  }
}

}  // namespace
}  // namespace corvane::tessaly
