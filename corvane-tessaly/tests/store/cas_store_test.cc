/*
 * Exercises the keyed record store whose updates read a record, run a caller's transition on it
 * and store the outcome only if nobody changed the record meanwhile. The same CasStore calls run
 * over local files guarded by lock files and over object stores with conditional writes. Most
 * tests drive it with counter_increment, which raises a record's counter and revision together, so
 * a lost update shows up as a total that is too small. Other tests cover key encoding, damaged
 * records, leftover staging files and separate processes.
 */
#include "corvane-tessaly/src/store/cas_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "corvane-tessaly/src/store/cas_backends.h"
#include "corvane-tessaly/tests/store/counter_record.h"
#include "corvane-tessaly/tests/support/peer_stores.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace cas_store_test {

TEST(CasStore, KeyEncoding) {
  // Bytes outside the plain set become '~' and two hex digits, so '/' (0x2f) gives "~2f" and a
  // two-byte UTF-8 letter gives two escapes. '~' is escaped as well; otherwise the keys "a/b" and
  // "a~2fb" would share one name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run-1", "run-1"}, {"run_1.a", "run_1.a"}, {"a/b", "a~2fb"}, {"a~b", "a~7eb"},
      {"\xC3\xA9", "~c3~a9"}, {"x y", "x~20y"}, {"..", ".."},
  };
  for (const auto& [key, encoded] : cases) EXPECT_EQ(encode_cas_key(key), encoded) << key;
}

TEST(CasStore, OpenRefusesEmptyRootAndCreatesLocalStore) {
  EXPECT_EQ(cas_store_open("  ", kRunControlStoreName, kRunControlStoreLabel).error().message(),
            "Run control root must not be empty");
  TempDir tmp;
  // The blanks around the root are trimmed, and the store gets its own subdirectory named after
  // it.
  auto store = cas_store_open(" " + (tmp.path() / "root").native() + " ", kAttemptRegistryStoreName,
                              kAttemptRegistryStoreLabel);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "root/attempt-registry"));
  // A plain file as root cannot hold the store's subdirectory, so opening fails there and not at
  // the first update.
  write_text_file(tmp.path() / "file", "x");
  const auto blocked = cas_store_open((tmp.path() / "file").native(), kRunControlStoreName, kRunControlStoreLabel);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "create Run control root " + (tmp.path() / "file/run-control").native());
}

TEST(CasStore, LocalRecordsLiveInFlatFiles) {
  TempDir tmp;
  const CasStore store = *cas_store_open(tmp.path().native(), kRunControlStoreName, kRunControlStoreLabel);
  for (const std::string key : {"run-1", "run_1.a", "x/y"}) {
    auto stored = store.update<CounterRecord>(key, counter_increment(key, kRunControlStoreLabel));
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    // The result has two levels: an error if the update failed, and otherwise a flag telling
    // whether the transition stored anything.
    EXPECT_TRUE(*stored);
  }
  const auto dir = tmp.path() / "run-control";
  for (const char* name : {"run-1.json", "run-1.lock", "run_1.a.json", "x~2fy.json", "x~2fy.lock"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  // An absent record starts from zero, so the first increment gives revision 1 and counter 1.
  EXPECT_EQ(read_text_file(dir / "run-1.json"), "{\n  \"revision\": 1,\n  \"run_id\": \"run-1\",\n  \"counter\": 1\n}");
  // The slash in the key is escaped, so the record stays in the one flat directory and no
  // subdirectory appears.
  EXPECT_EQ(store.record_location("x/y"), (dir / "x~2fy.json").native());
  EXPECT_EQ(store.read<CounterRecord>("x/y")->value().run_id, "x/y");
  EXPECT_FALSE(store.read<CounterRecord>("missing")->has_value());
  // Three records, although the directory also holds their lock files; those are not listed.
  EXPECT_EQ(store.list<CounterRecord>()->size(), 3u);

  // A transition that stores nothing leaves the record alone.
  const auto unchanged = store.update<CounterRecord>(
      "run-1", [](const std::optional<CounterRecord>&) -> Result<std::optional<CounterRecord>> { return std::nullopt; });
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_FALSE(*unchanged);

  // Written straight to disk, past the store, under the name the key "broken" maps to.
  write_text_file(dir / "broken.json", "{");
  const auto broken = store.read<CounterRecord>("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "decode Run control record " + (dir / "broken.json").native());
}

TEST(CasStore, RevisionAndRunIdRules) {
  EXPECT_EQ(*next_cas_revision(4), 5u);
  // The largest 64-bit value has no successor. Wrapping to 0 would let an old revision look new,
  // so it is an error.
  EXPECT_EQ(next_cas_revision(std::numeric_limits<std::uint64_t>::max()).error().message(), "revision overflow");
  TempDir tmp;
  const CasStore store = *cas_store_open(tmp.path().native(), kRunControlStoreName, kRunControlStoreLabel);
  // The file is named for run-2 but the record inside says "other". The update must refuse it and
  // leave revision 3 as it was.
  write_text_file(tmp.path() / "run-control/run-2.json", R"({"revision": 3, "run_id": "other", "counter": 0})");
  const auto mismatch = store.update<CounterRecord>("run-2", counter_increment("run-2", kRunControlStoreLabel));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "invalid Run control record for run-2");
  EXPECT_EQ(store.read<CounterRecord>("run-2")->value().revision, 3u) << "nothing stored";

  // 18446744073709551615 is the largest uint64, so the record decodes but its next revision cannot
  // be formed.
  write_text_file(tmp.path() / "run-control/run-3.json",
                  R"({"revision": 18446744073709551615, "run_id": "run-3", "counter": 0})");
  EXPECT_EQ(store.update<CounterRecord>("run-3", counter_increment("run-3", kRunControlStoreLabel)).error().message(),
            "revision overflow");
}

// A staging file left by a writer killed mid-write is removed by the next
// update of the record; one of a live writer is left alone.
TEST(CasStore, StagingFileOfADeadWriterIsRemoved) {
  TempDir tmp;
  const CasStore store = *cas_store_open(tmp.path().native(), kRunControlStoreName, kRunControlStoreLabel);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The wait is needed: until it is reaped, an exited child still holds its process id and can
  // look alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto dead = tmp.path() / ("run-control/.run-9.json." + std::to_string(child) + ".0f");
  // The parent of the test process stands for a live writer. Both names follow the staging
  // pattern: a dot, the record file, the process id, then a suffix.
  const auto live = tmp.path() / ("run-control/.run-9.json." + std::to_string(::getppid()) + ".0f");
  write_text_file(dead, "{\"half");
  write_text_file(live, "{\"half");
  ASSERT_TRUE(store.update<CounterRecord>("run-9", counter_increment("run-9", kRunControlStoreLabel)).has_value());
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  // The count is 1, so the half-written text was not taken as an earlier state of the record.
  EXPECT_EQ(store.read<CounterRecord>("run-9")->value().counter, 1u);
}

// Runs 32 threads with 4 increments each on one key, so counter and revision must both end at 128.
// The store is shared by all threads and must outlive them, which the joins ensure.
void expect_writers_lose_no_update(const CasStore& store) {
  constexpr int kWriters = 32;
  constexpr int kUpdates = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        // On an object store a writer that keeps losing the race gives up
        // after a bounded number of attempts with a conflict, which changed
        // nothing; a caller tries again. Nothing else may fail.
        for (;;) {
          auto stored = store.update<CounterRecord>("shared", counter_increment("shared", store.label()));
          if (stored.has_value()) break;
          // A failed ASSERT returns from this thread's lambda only. The writer then stops short,
          // and the totals below fail as well.
          ASSERT_EQ(stored.error().kind(), ErrorKind::conflict) << stored.error().to_string();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto record = store.read<CounterRecord>("shared");
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->counter, static_cast<std::uint64_t>(kWriters * kUpdates));
  EXPECT_EQ((*record)->revision, static_cast<std::uint64_t>(kWriters * kUpdates));
}

// 32 concurrent writers of one record lose no update on any backend: local
// files, the file and memory object stores, and real conditional writes on
// the loopback azurite emulator and the fault-injecting S3 server.
TEST(CasStore, ConcurrentWritersOnEveryBackend) {
  TempDir tmp;
  for (const std::string& root : {tmp.path().native(), std::string("memory://cas-threads"),
                                 std::string("shared-memory://cas-threads"), "file://" + tmp.path().native() + "/f"}) {
    SCOPED_TRACE(root);
    auto store = cas_store_open(root, kAttemptRegistryStoreName, kAttemptRegistryStoreLabel);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    expect_writers_lose_no_update(*store);
  }
  using PeerOpen = Result<std::shared_ptr<objstore::ObjectStore>> (*)();
  for (const auto& [name, open] : {std::pair<const char*, PeerOpen>{"azurite", &testing::open_azurite_test_store},
                                   std::pair<const char*, PeerOpen>{"fault S3 server", &testing::open_fault_s3_test_store}}) {
    SCOPED_TRACE(name);
    auto peer_store = open();
    // A peer that cannot start fails this case by name and the others run.
    EXPECT_TRUE(peer_store.has_value()) << peer_store.error().to_string();
    if (!peer_store) continue;
    // Built straight from a backend because these stores come from a helper and not from a root
    // string. The name takes the place of the root.
    const CasStore store(name, std::string(kAttemptRegistryStoreLabel),
                         make_object_store_cas_backend(objstore::ObjectStoreAdapter{*peer_store, nullptr},
                                                       kAttemptRegistryStoreName));
    expect_writers_lose_no_update(store);
  }
}

TEST(CasStore, MemoryAndSharedMemoryScopes) {
  const std::string root = "memory://cas-scope";
  const CasStore a = *cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
  ASSERT_TRUE(a.update<CounterRecord>("k", counter_increment("k", a.label())).has_value());
  EXPECT_EQ(a.read<CounterRecord>("k")->value().counter, 1u);
  // On an object store the location is the object's path within the store, without the root.
  EXPECT_EQ(a.record_location("k"), "run-control/k.json");
  const CasStore b = *cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
  EXPECT_FALSE(b.read<CounterRecord>("k")->has_value()) << "every memory:// open is a new store";

  const CasStore c = *cas_store_open("shared-memory://cas-scope", kRunControlStoreName, kRunControlStoreLabel);
  ASSERT_TRUE(c.update<CounterRecord>("k", counter_increment("k", c.label())).has_value());
  // The blanks are trimmed before the location is looked up, so this open reaches the same store
  // as c.
  const CasStore d = *cas_store_open(" shared-memory://cas-scope ", kRunControlStoreName, kRunControlStoreLabel);
  EXPECT_EQ(d.read<CounterRecord>("k")->value().counter, 1u) << "shared-memory:// stores are shared per location";
  EXPECT_EQ(d.list<CounterRecord>()->size(), 1u);
}

TEST(CasStore, ObjectStoreContentionIsBounded) {
  const CasStore store = *cas_store_open("memory://cas-contention", kRunControlStoreName, kRunControlStoreLabel);
  int attempts = 0;
  // Every attempt's transition lets another writer change the record first,
  // so every conditional write of this update loses.
  const auto contended = store.update<CounterRecord>(
      "hot", [&](const std::optional<CounterRecord>& current) -> Result<std::optional<CounterRecord>> {
        ++attempts;
        // Runs after the outer update has read the record and before it writes, so current is
        // already stale when the outer write is tried.
        auto inner = store.update<CounterRecord>("hot", counter_increment("hot", store.label()));
        if (!inner) return fail(inner.error());
        CounterRecord next = current.value_or(CounterRecord{0, "hot", 0});
        // Adds 100 so that an outer write that got through would stand out from the inner
        // increments of 1.
        next.counter += 100;
        return std::optional<CounterRecord>(next);
      });
  ASSERT_FALSE(contended.has_value());
  EXPECT_EQ(contended.error().message(), "Run control CAS contention exceeded 32 retries");
  EXPECT_EQ(contended.error().kind(), ErrorKind::conflict);
  EXPECT_EQ(attempts, 32);
  // Each of the 32 attempts let one inner increment through, and none of the outer additions of
  // 100 landed.
  EXPECT_EQ(store.read<CounterRecord>("hot")->value().counter, 32u);
}

TEST(CasStore, ObjectStoreDecodeFailureNamesTheObject) {
  const CasStore store = *cas_store_open("shared-memory://cas-decode", kRunControlStoreName, kRunControlStoreLabel);
  ASSERT_TRUE(store.update<CounterRecord>("bad", [](const std::optional<CounterRecord>&) -> Result<std::optional<CounterRecord>> {
    return std::optional<CounterRecord>(CounterRecord{1, "bad", 1});
  }).has_value());
  // Overwrite with text that is not a record, through the text level.
  ASSERT_TRUE(store.backend()
                  .update("bad", store.label(),
                          [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
                            // Cut-off JSON. The backend handles plain text and does not decode it,
                            // so it stores this and the error appears only when a record is read.
                            return std::optional<std::string>("[1,");
                          })
                  .has_value());
  EXPECT_EQ(store.read<CounterRecord>("bad").error().message(), "decode Run control object run-control/bad.json");
}

// Two processes update one run-control record on a local root, 32 times
// each; the flock on the record's lock file serialises them.
TEST(CasStore, TwoProcessesLoseNoUpdate) {
  TempDir tmp;
  const std::string root = tmp.path().native();
  constexpr int kUpdatesPerProcess = 32;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the store for itself after the fork. A flock belongs to the open file, so
      // a descriptor inherited from the parent would be shared and would not keep the two
      // processes apart.
      auto store = cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
      // The children leave through _exit, so the destructor of tmp and the test framework's own
      // ending run only in the parent. Code 2 means the open failed, 3 an update.
      if (!store) ::_exit(2);
      for (int i = 0; i < kUpdatesPerProcess; ++i) {
        if (!store->update<CounterRecord>("run-1", counter_increment("run-1", kRunControlStoreLabel))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the record is read. A child killed by a signal fails the
  // check as well as one with a nonzero code.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const CasStore store = *cas_store_open(root, kRunControlStoreName, kRunControlStoreLabel);
  const CounterRecord record = store.read<CounterRecord>("run-1")->value();
  // Two processes with 32 updates each give 64, for the counter and for the revision.
  EXPECT_EQ(record.counter, 2u * kUpdatesPerProcess);
  EXPECT_EQ(record.revision, 2u * kUpdatesPerProcess);
}

}  // namespace cas_store_test
}  // namespace corvane::tessaly
