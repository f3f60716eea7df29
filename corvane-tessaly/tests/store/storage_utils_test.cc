/*
 * Tests several small storage helpers: write locks shared per dataset, the replaceable notice
 * sink, cached resolution errors, the check on query statements and the choice of event sources
 * from a catalog. Locks and the sink live in state shared between calls, so those tests depend on
 * who holds a lock and on putting sinks back. The others check results computed from their
 * arguments.
 */
#include "corvane-tessaly/src/store/cached_resolution_failure.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/query_statement_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvane-tessaly/src/store/dataset_write_lock.h"
#include "corvane-tessaly/src/store/storage_paths.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace storage_utils_test {

TEST(DatasetWriteLock, OneDatasetOneLockHoweverSpelled) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "ds");
  std::filesystem::create_directory_symlink(tmp.path() / "ds", tmp.path() / "alias");
  const std::string ds = (tmp.path() / "ds").native();
  // Has to be held for the whole test. The registry does not keep locks alive, so without this
  // pointer each lookup below could create a new lock and the comparisons would mean nothing.
  const auto lock = dataset_write_lock_for(ds);
  // The directory x does not exist, so "x/../ds" has to be resolved without it. The alias, in
  // contrast, is a real link and must be followed.
  for (const std::string& spelling :
       {ds + "/", ds + "//", " " + ds + " ", ds + "/.", (tmp.path() / "x/../ds").native(), "file://" + ds + "/",
        (tmp.path() / "alias").native()}) {
    EXPECT_EQ(dataset_write_lock_for(spelling), lock) << spelling;
  }
  EXPECT_NE(dataset_write_lock_for((tmp.path() / "other").native()), lock);
  {
    ScopedCurrentDir cwd(tmp.path());
    EXPECT_EQ(dataset_write_lock_for("ds/"), lock);
  }
  const auto s3 = dataset_write_lock_for("s3://bucket/p");
  EXPECT_EQ(dataset_write_lock_for("s3://bucket/p/"), s3);
  EXPECT_NE(dataset_write_lock_for("s3://bucket/q"), s3);
}

TEST(DatasetWriteLock, DeadEntriesAreReplacedAndHoldersSerialised) {
  const std::string location = "memory://write-lock-test/ds";
  // The returned pointer is a temporary that dies at the end of this statement, which leaves the
  // weak pointer expired.
  std::weak_ptr<DatasetWriteLock> first = dataset_write_lock_for(location);
  EXPECT_TRUE(first.expired()) << "the registry keeps no lock alive";
  const auto live = dataset_write_lock_for(location);

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto lock = dataset_write_lock_for(location + "/");
        std::lock_guard guard(*lock);
        // fetch_add returns the count before the increment, so anything but 0 means that another
        // thread is inside the guarded section.
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(StorageUtils, NoticeSinkIsRestoredAfterItsScope) {
  auto outer_calls = std::make_shared<int>(0);
  set_storage_notice_sink(
      std::make_shared<const std::function<void(const std::string&)>>([outer_calls](const std::string&) { ++*outer_calls; }));
  {
    ScopedStorageNoticeSink scoped([](const std::string&) {});
    // Installing a sink returns the previous one, so passing nullptr is the way to get hold of it.
    // It is put back below so that the scope ends with its own sink in place.
    const auto current = set_storage_notice_sink(nullptr);
    ASSERT_TRUE(current);
    (*current)("notice");  // the scoped sink: does not reach the outer one
    set_storage_notice_sink(current);
  }
  const auto restored = set_storage_notice_sink(nullptr);
  ASSERT_TRUE(restored);
  (*restored)("notice");
  EXPECT_EQ(*outer_calls, 1);
}

TEST(StorageUtils, CachedResolutionFailureWrapsTheSharedCause) {
  auto cause = std::make_shared<const Error>(Error(ErrorKind::not_found, "Dataset missing").context("resolve ds"));
  const CachedResolutionFailure cached{cause};
  const Error error = cached.to_error();
  EXPECT_EQ(error.message(), "cached Dataset source resolution failure");
  // message() gives only the outermost text, while to_string() joins the whole chain from the
  // outside in. The kind is taken from the cause.
  EXPECT_EQ(error.to_string(), "cached Dataset source resolution failure: resolve ds: Dataset missing");
  EXPECT_EQ(error.kind(), ErrorKind::not_found);
}

TEST(QueryStatementGate, FailsWithTheProgramsTexts) {
  struct Case {
    const char* sql;
    const char* message;  // empty: accepted
  };
  // A closing semicolon does not start a second statement, but empty input counts as the wrong
  // number of statements. DELETE parses and is refused for its kind, whereas "SELEC 1" already
  // fails to parse.
  for (const Case& c : std::vector<Case>{
           {"SELECT 1;", ""},
           {"EXPLAIN DESCRIBE dataset.runs", ""},
           {"SELECT 1; SELECT 2", "Tessaly query accepts exactly one SQL statement"},
           {"", "Tessaly query accepts exactly one SQL statement"},
           {"DELETE FROM runs", "Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements"},
           {"SELEC 1", "parse Tessaly SQL"},
       }) {
    auto st = parse_query_statement(c.sql);
    if (*c.message == 0) {
      EXPECT_TRUE(st) << c.sql << ": " << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st) << c.sql;
    EXPECT_EQ(st.error().message(), c.message) << c.sql;
  }
}

TEST(StoragePaths, CanonicalEventSourcesOfADataset) {
  const std::vector<CatalogSourceView> sources = {
      {".", "canonical-event", true},
      {"a/events.lance", "canonical-event", true},
      {"ok/events.lance", "canonical-event", false},
      {"s", "storyline-lance", true},
      {"n", std::nullopt, true},
  };
  // Two of the five entries remain: the flag must be true and the kind canonical-event, so an
  // entry without a kind is skipped. "." yields events.lance and storyline.
  const auto found = canonical_event_sources("main", sources);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  const std::vector<CanonicalEventSource> expected = {{"main", "events.lance", "storyline"},
                                                      {"main", "a/events.lance", "a/storyline"}};
  EXPECT_EQ(*found, expected);
  // One bad path fails the whole call instead of being left out of the list.
  const auto bad = canonical_event_sources("main", {{"a/b", "canonical-event", true}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "canonical source path must end with events.lance");
}

}  // namespace storage_utils_test
}  // namespace corvane::tessaly
