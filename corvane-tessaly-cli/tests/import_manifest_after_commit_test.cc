// An import batch that is committed but whose annalis.manifest cannot be
// written after it (even on a second try) is counted as committed, never as
// skipped, and ends the import; the WAL marks the manifest stale and a
// resumed run rewrites it. This holds as well when the commit landed but
// answered with an error, where the import writes the manifest itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "corvane-objstore/tests/forwarding_store.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly-cli/tests/import_test_sources.h"
#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly_cli {
namespace import_manifest_after_commit_tests {

namespace ts = tessaly::storyline_testing;

// Fails the next `manifest_failures` writes of annalis.manifest; with
// `commit_answers_timeout` the next commit through CURRENT lands but answers
// with a timeout.
class ManifestFaultStore final : public objstore::testing::ForwardingObjectStore {
 public:
  using ForwardingObjectStore::ForwardingObjectStore;
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    if (path == "annalis.manifest" && manifest_failures > 0) {
      --manifest_failures;
      return fail(Error(Detail::permission_denied, "permission denied"));
    }
    if (path == "CURRENT" && commit_answers_timeout) {
      auto stored = inner_->read(path);
      if (stored) {
        CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl current, tessaly::decode_storyline_current(*stored));
        CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl next, tessaly::decode_storyline_current(bytes));
        if (next.committed && (!current.committed || next.committed->generation != current.committed->generation)) {
          commit_answers_timeout = false;
          CORVANE_TRY(inner_->put(path, bytes, options));
          return fail(Error(Detail::timed_out, "request timed out"));
        }
      }
    }
    return inner_->put(path, bytes, options);
  }

  std::atomic<int> manifest_failures{0};
  std::atomic<bool> commit_answers_timeout{false};
};

std::uint64_t manifest_record_count(objstore::ObjectStore& store) {
  auto text = store.read("annalis.manifest", std::nullopt);
  EXPECT_TRUE(text) << text.error().to_string();
  if (!text) return 0;
  auto manifest = tessaly::parse_annalis_manifest_toml(*text);
  EXPECT_TRUE(manifest && manifest->stats) << (manifest ? "no stats" : manifest.error().to_string());
  return manifest && manifest->stats ? manifest->stats->record_count : 0;
}

// A WAL root of its own, removed afterwards.
struct WalRoot {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              fmt::format("import-manifest-wal-{}-{}", ::getpid(), counter()++);
  WalRoot() { std::filesystem::remove_all(dir); }
  ~WalRoot() { std::filesystem::remove_all(dir); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

struct Case {
  std::string name;
  std::uint64_t failing_batch;  // of three batches of two documents
  int manifest_failures;
  bool commit_answers_timeout;
  // Documents committed when the first run ends; 6 means it succeeded.
  std::size_t committed_first;
};

TEST(ImportManifestAfterCommit, ACommittedBatchWithAStaleManifestFailsTheImportAndResumeRewritesIt) {
  const std::vector<Case> cases = {
      {"manifest fails twice after a middle batch", 1, 2, false, 4},
      {"manifest fails twice after the last batch", 2, 2, false, 6},
      {"commit answers a timeout, then the manifest fails twice", 1, 2, true, 4},
      {"manifest fails once: the second try writes it", 1, 1, false, 6},
      {"commit answers a timeout after the last batch: the import writes the manifest", 2, 0, true, 6},
  };
  static int root = 0;  // shared-memory roots live as long as the process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalRoot wal_root;
    ts::ManualClock clock;
    auto store = tessaly::open_storyline_store(fmt::format("shared-memory://import-manifest/{}", root++),
                                               clock.writer_clock());
    ASSERT_TRUE(store) << store.error().to_string();
    auto faults = std::make_shared<ManifestFaultStore>(store->objects.store);
    store->objects.store = faults;

    StorylineImportOptions options;
    options.forced = ImportFormat::openai_messages;
    options.commit_every = 2;
    options.before_commit = [&](std::uint64_t batch_index, std::uint64_t) {
      if (batch_index != c.failing_batch) return;
      faults->manifest_failures = c.manifest_failures;
      faults->commit_answers_timeout = c.commit_answers_timeout;
    };
    const StorylineImportSources sources = exchange_test::three_sources_of_two_documents();

    auto run = [&](bool resume) -> Result<StorylineImportReport> {
      CORVANE_ASSIGN_OR_RETURN(ImportWal opened, open_import_wal(wal_root.dir, "in", "out", "storyline-lance",
                                                                 std::nullopt, resume, false));
      ImportWalHandle wal(std::move(opened));
      StringWriter err;
      CliProgress progress(err, /*live=*/false);
      return import_storyline_streamed(sources, options, *store, progress, &wal, resume);
    };
    auto first = run(false);
    auto stored = ts::read_committed(*store);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->documents.size(), c.committed_first);
    if (c.committed_first == 6 && c.manifest_failures < 2) {
      ASSERT_TRUE(first) << first.error().to_string();
      EXPECT_EQ(first->skipped_trajectories, 0u);
      EXPECT_EQ(manifest_record_count(*faults), 6u);
      continue;
    }
    ASSERT_FALSE(first);
    const std::string text = first.error().to_string();
    EXPECT_NE(text.find("storyline import batch committed as generation gen-"), std::string::npos) << text;
    EXPECT_NE(text.find("but its annalis.manifest could not be written"), std::string::npos) << text;
    EXPECT_FALSE(is_skippable_storage_error(first.error())) << text;
    // The manifest still describes the batch before the failing one.
    EXPECT_EQ(manifest_record_count(*faults), 2 * c.failing_batch);

    options.before_commit = nullptr;
    auto resumed = run(true);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(resumed->skipped_trajectories, 0u);
    auto after = ts::read_committed(*store);
    ASSERT_TRUE(after) << after.error().to_string();
    std::set<std::string> ids;
    for (const auto& [id, document] : after->documents) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{"doc-0", "doc-1", "doc-2", "doc-3", "doc-4", "doc-5"}));
    EXPECT_EQ(manifest_record_count(*faults), 6u);
  }
}

}  // namespace import_manifest_after_commit_tests
}  // namespace corvane::tessaly_cli
