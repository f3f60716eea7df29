// A Storyline import while another writer changes the same Dataset: a batch
// counts as imported only when its own generation was committed, a conflict
// is retried from the other writer's generation, and a batch that cannot be
// committed is reported (skipped, or the import fails), never counted.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "corvane-objstore/tests/forwarding_store.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly_cli {
namespace import_concurrent_writer_tests {

namespace ts = tessaly::storyline_testing;

// What the store does to our own `CURRENT` writes while armed.
enum class Fault {
  none,
  // Another writer commits just before our first write, which then times
  // out, as does every later one.
  other_commits_then_timeouts,
  // Our commit lands, but its answer is a timeout.
  commit_lands_then_timeout,
};

// Only writes to `CURRENT` are intercepted, and only while a fault is armed; other paths go
// straight to the wrapped store. Commits are told from other control writes by comparing the
// generation in the new bytes with the stored one.
class ScriptedCurrentStore final : public objstore::testing::ForwardingObjectStore {
 public:
  using ForwardingObjectStore::ForwardingObjectStore;
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    if (path != "CURRENT" || fault_ == Fault::none) return inner_->put(path, bytes, options);
    // Both faults need the stored control as their baseline, so `CURRENT` must already exist when
    // one is armed. The test arms them at the second batch, after the first has been committed.
    CORVANE_ASSIGN_OR_RETURN(std::string stored, inner_->read(path));
    CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl current, tessaly::decode_storyline_current(stored));
    if (fault_ == Fault::other_commits_then_timeouts) {
      // The foreign commit happens once. The first intercepted write stores it and then times out;
      // later ones skip this block and just time out.
      if (!other_committed_) {
        other_committed_ = true;
        // Another writer's generation over the same tables.
        tessaly::StorylineCurrentControl other = current;
        // The copy keeps the current tables and changes only revision, lease and generation names.
        // The stored ids therefore stay the same, while the generation is no longer one that the
        // import committed.
        other.revision += 1;
        other.lease.reset();
        other.committed->parent_generation = current.committed->generation;
        other.committed->generation = tessaly::new_storyline_generation_name();
        other_generation_ = other.committed->generation;
        // Default options are used here, not the caller's, because this write stands for a
        // different writer.
        CORVANE_TRY(inner_->put(path, tessaly::storyline_current_control_serialize(other), {}));
      }
      // On this branch the caller's bytes never reach the wrapped store, so the timeout really
      // does mean that nothing of ours was written.
      return fail(Error(Detail::timed_out, "request timed out"));
    }
    CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentControl next, tessaly::decode_storyline_current(bytes));
    // A write that leaves the generation unchanged, such as one that only touches the lease, is
    // not a commit. It passes through and the fault stays armed for the commit itself.
    const bool commit = next.committed && next.committed->generation != current.committed->generation;
    if (!commit) return inner_->put(path, bytes, options);
    // Disarming before the write limits the fault to a single commit, so whatever the import
    // writes afterwards to settle the outcome behaves normally.
    fault_ = Fault::none;
    // A genuine failure of the wrapped store is returned as it is; only a successful write has its
    // answer replaced by a timeout.
    CORVANE_TRY(inner_->put(path, bytes, options));
    return fail(Error(Detail::timed_out, "request timed out"));
  }

  void arm(Fault fault) { fault_ = fault; }
  const std::string& other_generation() const { return other_generation_; }

 private:
  std::atomic<Fault> fault_{Fault::none};
  // Arming again does not reset this, so each store instance makes at most one foreign commit. The
  // test builds a new instance for every run.
  bool other_committed_ = false;
  std::string other_generation_;
};

// What another writer does just before the import's second batch.
enum class Other { none, appends, appends_and_keeps_the_lease };

// `other` is work done through the store before the second batch commits, whereas `fault` acts
// inside the import's own `CURRENT` writes.
struct Case {
  std::string name;
  Other other;
  Fault fault;
  // Expected: the import's error (empty for success), the documents counted
  // as skipped, and the ids stored afterwards.
  std::string error;
  std::vector<std::string> skipped;
  std::set<std::string, std::less<>> stored;
};

// Six documents are committed two at a time, giving batch indexes 0, 1 and 2, and trouble strikes
// only at index 1. Each case runs once from stdin and once from three separate sources, and both
// routes must give the same result.
TEST(ImportConcurrentWriter, BatchesCountOnlyWhenTheirOwnGenerationIsCommitted) {
  const std::set<std::string, std::less<>> ours = {"gen-0", "gen-1", "gen-2", "gen-3", "gen-4", "gen-5"};
  // A skipped batch does not stop the import: gen-2 and gen-3 are lost but gen-4 and gen-5 still
  // arrive. With the foreign lease the import ends at the second batch, so only gen-0 and gen-1
  // are stored, beside other-0.
  const std::vector<Case> cases = {
      {"another writer appends: the conflict is retried from its generation", Other::appends, Fault::none, "", {},
       {"gen-0", "gen-1", "gen-2", "gen-3", "gen-4", "gen-5", "other-0"}},
      {"another writer commits while the batch times out: skipped, not counted", Other::none,
       Fault::other_commits_then_timeouts, "", {"gen-2", "gen-3"}, {"gen-0", "gen-1", "gen-4", "gen-5"}},
      {"the commit lands but answers with a timeout: counted once", Other::none, Fault::commit_lands_then_timeout, "",
       {}, ours},
      {"another writer appends and keeps its lease: the import fails at this batch", Other::appends_and_keeps_the_lease,
       Fault::none, "storyline progressive append commit failed (committed_before=2, batch=2", {},
       {"gen-0", "gen-1", "other-0"}},
  };
  static int root = 0;  // shared-memory roots live as long as the process
  for (const Case& c : cases) {
    for (const bool piped : {true, false}) {
      SCOPED_TRACE(c.name + (piped ? " (stdin)" : " (pipeline)"));
      ts::ManualClock clock;
      auto store = tessaly::open_storyline_store(fmt::format("shared-memory://import-concurrent/{}", root++),
                                                 clock.writer_clock());
      ASSERT_TRUE(store) << store.error().to_string();
      // The wrapper takes the place of the store's own object store, so the import and the
      // simulated other writer both go through it. The separate pointer is kept for arming faults.
      auto scripted = std::make_shared<ScriptedCurrentStore>(store->objects.store);
      store->objects.store = scripted;

      StorylineImportOptions options;
      options.forced = ImportFormat::openai_messages;
      options.commit_every = 2;
      // This runs before each commit. It disarms first, so that a fault from batch 1 cannot reach
      // batch 2 and the other writer's writes below are not caught.
      options.before_commit = [&](std::uint64_t batch_index, std::uint64_t) {
        scripted->arm(Fault::none);
        if (batch_index != 1) return;
        if (c.other != Other::none) {
          auto appended = ts::publish(*store, {ts::make_document("other-0", 1)}, tessaly::StorylinePublishMode::Append);
          ASSERT_TRUE(appended) << appended.error().to_string();
        }
        if (c.other == Other::appends_and_keeps_the_lease) {
          // The lease must name the generation that the append has just committed, so the control
          // is read back first. Nothing releases the lease afterwards, and that is what makes the
          // import's commit fail.
          auto current = tessaly::read_storyline_current(*store);
          ASSERT_TRUE(current && current->control.committed);
          ASSERT_TRUE(tessaly::acquire_writer_lease(*store, "other-writer", current->control.committed->generation));
        }
        // Arming comes last, leaving the import's own writes as the only ones the fault can hit.
        scripted->arm(c.fault);
      };

      const std::string text = exchange_test::steps_file(exchange_test::numbered_ids("gen-", 0, 6));
      StringReader reader(text);
      StorylineImportSources sources;
      std::vector<std::string> parts;
      if (piped) {
        sources.stdin_input = true;
        sources.stdin_reader = &reader;
      } else {
        // Each source holds two documents, the same as `commit_every`, so source `s1.json` with
        // gen-2 and gen-3 matches the second batch.
        for (int i = 0; i < 3; ++i) {
          parts.push_back(exchange_test::steps_file(exchange_test::numbered_ids("gen-", 2 * i, 2)));
          sources.sources.push_back({fmt::format("s{}.json", i), {}, parts.back().size()});
        }
        sources.read_source = [&](const ImportSourceEntry& entry) -> Result<std::string> {
          // The digit after `s` is the index into `parts`: `s2.json` gives '2' - '0' = 2. This
          // works only for single-digit names.
          return parts[static_cast<std::size_t>(entry.relative_path[1] - '0')];
        };
        sources.multi_source = true;
      }
      StringWriter err;
      CliProgress progress(err, /*live=*/false);
      auto report = import_storyline_streamed(sources, options, *store, progress, nullptr, false);

      if (c.error.empty()) {
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->skipped_trajectories, c.skipped.size());
        EXPECT_EQ(report->skipped_document_ids, c.skipped);
        // The per-source counts must leave out skipped documents: with gen-2 and gen-3 skipped,
        // the sum is 6 - 2 = 4. A commit that landed but timed out still has to give 6.
        std::uint64_t counted = 0;
        for (const ImportSourceReport& source : report->sources) counted += source.trajectories;
        EXPECT_EQ(counted, ours.size() - c.skipped.size());
        if (!c.skipped.empty()) {
          ASSERT_EQ(report->warnings.size(), 1u);
          // The message numbers batches from one, so index 1 appears as `batch=2`, while
          // `committed_before=2` counts the documents of the first batch. Only the beginning is
          // compared, which leaves the rest of the storage error free to vary.
          EXPECT_TRUE(report->warnings[0].starts_with(
              "storyline commit batch skipped (batch=2, committed_before=2, sample_document_ids=[\"gen-2\", "
              "\"gen-3\"]): storyline commit batch failed after transient storage error"))
              << report->warnings[0];
        }
      } else {
        ASSERT_FALSE(report);
        EXPECT_NE(report.error().to_string().find(c.error), std::string::npos) << report.error().to_string();
      }
      // Never more ids than the documents, each stored once.
      scripted->arm(Fault::none);
      // The ids are read back from the store rather than taken from the report, so a report that
      // disagrees with what was committed is caught in either direction.
      auto stored = ts::read_committed(*store);
      ASSERT_TRUE(stored) << stored.error().to_string();
      std::set<std::string, std::less<>> ids;
      for (const auto& [id, document] : stored->documents) ids.insert(id);
      EXPECT_EQ(ids, c.stored);
    }
  }
}

}  // namespace import_concurrent_writer_tests
}  // namespace corvane::tessaly_cli
