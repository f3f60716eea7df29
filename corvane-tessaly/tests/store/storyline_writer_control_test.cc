// CURRENT reads and conditional writes, the writer lease and the write lock
// on local disk, memory stores, azurite and the fault-injecting S3 server.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-objstore/tests/forwarding_store.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/write_lock.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// The same text fills both generation fields, so a test can tell which commit is in CURRENT by
// comparing the generation name alone.
StorylineSnapshotPointer control_pointer(const std::string& generation) {
  StorylineSnapshotPointer p;
  p.schema_version = 1;
  p.generation = generation;
  p.table_generation = generation;
  return p;
}

enum class Backend { local, shared_memory, azurite, fault_s3 };

// The text becomes the suffix of each parameterised test name, so it must be unique and hold only
// letters, digits and underscores. The default branch stands for fault_s3; a new enumerator
// without its own case would land there and produce a duplicate name, which gtest rejects.
std::string backend_name(Backend backend) {
  switch (backend) {
    case Backend::local: return "local";
    case Backend::shared_memory: return "shared_memory";
    case Backend::azurite: return "azurite";
    default: return "fault_s3";
  }
}

// Every test in the suite works on one root through handles made by open(). The root lives in the
// fixture and the handles do not, so two handles meet only in the backend's own storage, as two
// separate writers would.
class StorylineCurrentOnBackend : public ::testing::TestWithParam<Backend> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against an empty root_
  // when a server could not be started.
  void SetUp() override {
    switch (GetParam()) {
      case Backend::local: root_ = dir_.path().string(); break;
      // The counter gives each test a root of its own. Contents under this scheme are visible to
      // every handle on the same root, so a reused name would let one test see another's commits.
      case Backend::shared_memory: root_ = fmt::format("shared-memory://current/{}", root_counter++); break;
      case Backend::azurite: {
        auto root = azurite_root();
        ASSERT_TRUE(root) << root.error().to_string();
        root_ = *root;
        break;
      }
      case Backend::fault_s3: {
        auto root = fault_s3_root();
        ASSERT_TRUE(root) << root.error().to_string();
        root_ = *root;
        script_fault_s3("");
        break;
      }
    }
  }
  // Each call yields a new handle, but all of them report to the same clock_. Warnings and sleeps
  // of several writers are therefore counted together, and moving clock_.now moves time for all of
  // them.
  Result<StorylineStore> open() { return open_storyline_store(root_, clock_.writer_clock()); }

  TempDir dir_;
  std::string root_;
  ManualClock clock_;
};

TEST_P(StorylineCurrentOnBackend, MissingCurrentThenCommitsAndConflicts) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().to_string();
  // A missing CURRENT is a successful read, not an error: exists is false, the control is the
  // default one and there is no token. The result is kept because the stale write below reuses it.
  auto empty = read_storyline_current(*store);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_FALSE(empty->exists);
  EXPECT_EQ(empty->control, StorylineCurrentControl{});
  EXPECT_FALSE(empty->token.has_value());

  auto first = commit_without_lease(*store, std::nullopt, control_pointer("gen-1"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  // A second handle that read before the commit loses its write.
  auto other = open();
  ASSERT_TRUE(other);
  // The old read carries no token, so it claims that CURRENT does not exist, which stopped being
  // true with gen-1. The refusal comes back as a conflict value inside a successful result; errors
  // are kept for other failures.
  auto stale = write_storyline_current(*other, *empty, StorylineCurrentControl{1, 1, control_pointer("gen-9"), {}});
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_EQ(*stale, CurrentWriteOutcome::conflict);

  // A commit whose expected generation differs from the committed one returns false and writes
  // nothing. That is why the revision below is 2: gen-1 made it 1, gen-2 made it 2, and neither
  // refused attempt counted.
  EXPECT_FALSE(*commit_without_lease(*store, std::string("gen-0"), control_pointer("gen-2")));
  EXPECT_TRUE(*commit_without_lease(*store, std::string("gen-1"), control_pointer("gen-2")));
  auto read = read_storyline_current(*store);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->control.revision, 2u);
  EXPECT_EQ(read->control.committed->generation, "gen-2");
}

TEST_P(StorylineCurrentOnBackend, RacingCommitsHaveExactlyOneWinner) {
  auto base = open();
  ASSERT_TRUE(base);
  ASSERT_TRUE(*commit_without_lease(*base, std::nullopt, control_pointer("gen-1")));
  constexpr int kWriters = 6;
  std::atomic<int> won{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto store = open();  // a handle per writer, like separate processes
      // An ASSERT inside the lambda leaves only this thread's function. The failure is still
      // recorded, and the writer is simply not counted in won.
      ASSERT_TRUE(store);
      auto committed = commit_without_lease(*store, std::string("gen-1"), control_pointer(fmt::format("gen-w{}", i)));
      ASSERT_TRUE(committed) << committed.error().to_string();
      if (*committed) ++won;
    });
  }
  // All threads must be joined before won is read and before the locals they capture by reference
  // go out of scope.
  for (auto& w : writers) w.join();
  // Every writer expected gen-1: the first commit moves it, so only one applies.
  EXPECT_EQ(won.load(), 1);
  auto read = read_storyline_current(*base);
  ASSERT_TRUE(read);
  // The seeding commit is revision 1 and the single winner makes it 2, so the five losers left no
  // write behind.
  EXPECT_EQ(read->control.revision, 2u);
}

TEST_P(StorylineCurrentOnBackend, LeaseAcquireRenewCommitRelease) {
  auto store = open();
  ASSERT_TRUE(store);
  auto lease = acquire_writer_lease(*store, "owner-a", std::nullopt);
  ASSERT_TRUE(lease) << lease.error().to_string();
  // No earlier lease existed, so this is a plain acquisition. The flag turns true only in the case
  // tested further down, where a lapsed lease of another writer is replaced.
  EXPECT_FALSE(lease->takeover);
  EXPECT_EQ(clock_.warnings.size(), 0u);

  // Renewal runs in the background in real time, which is why the test really sleeps instead of
  // moving the manual clock. It has to be stopped through stop_lease_renewal, which returns
  // whether the lease was still held.
  LeaseRenewal renewal = start_lease_renewal(*store, "owner-a", lease->lease.epoch, lease->lease.expires_at_unix_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a few 20 ms renewals
  EXPECT_TRUE(stop_lease_renewal(std::move(renewal)));
  auto read = read_storyline_current(*store);
  ASSERT_TRUE(read);
  // Acquiring wrote revision 1, so anything higher proves that at least one renewal reached
  // CURRENT. The epoch must stay the same, because the later commit identifies the lease by owner
  // and epoch.
  EXPECT_GT(read->control.revision, 1u);
  EXPECT_EQ(read->control.lease->epoch, lease->lease.epoch);

  auto committed = commit_under_lease(*store, "owner-a", lease->lease.epoch, control_pointer("gen-1"), false);
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_TRUE(*committed);
  EXPECT_FALSE(*release_writer_lease(*store, "owner-a", lease->lease.epoch));  // gone with the commit
  read = read_storyline_current(*store);
  EXPECT_FALSE(read->control.lease);
  EXPECT_EQ(read->control.committed->generation, "gen-1");

  // Acquiring with an expected generation the root does not have releases
  // the new lease and fails.
  auto mismatch = acquire_writer_lease(*store, "owner-b", std::string("gen-0"));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with(
      "Storyline commit conflict while acquiring writer lease: base_generation mismatch"));
  // The lease had been written before the generation mismatch was reported. If it stayed behind,
  // the next writer would have to wait for it to expire although nobody holds it.
  EXPECT_FALSE(read_storyline_current(*store)->control.lease);
}

TEST_P(StorylineCurrentOnBackend, LiveLeaseIsWaitedOutThirtyPasses) {
  auto store = open();
  ASSERT_TRUE(store);
  auto held = acquire_writer_lease(*store, "holder", std::nullopt);
  ASSERT_TRUE(held);
  // The waiter's clock stands still apart from its own sleeps (30 × 200 ms
  // < 60 s TTL), so the lease stays live through every pass.
  auto waiter = open();
  ASSERT_TRUE(waiter);
  auto blocked = acquire_writer_lease(*waiter, "holder", std::nullopt);  // the same owner text is held too
  ASSERT_FALSE(blocked);
  EXPECT_EQ(clock_.warnings_with("Storyline writer lease still held; retrying in case object-store CURRENT is stale"),
            30u);
  // The thirtieth pass warns and gives up without sleeping, hence 30 warnings but 29 sleeps. The
  // clock has moved by 29 × 200 = 5800 ms, far below the 60000 ms TTL.
  EXPECT_EQ(clock_.sleeps.size(), 29u);
  for (auto d : clock_.sleeps) EXPECT_EQ(d.count(), 200);
  EXPECT_TRUE(blocked.error().message().starts_with(
      fmt::format("Storyline commit conflict while acquiring writer lease: still held after 30 visibility retries "
                  "(root={}, owner=holder, expected=<none>, owner=holder epoch=1",
                  store->root_uri)))
      << blocked.error().message();
  EXPECT_EQ(blocked.error().kind(), ErrorKind::conflict);
  // Once the lease lapses, the next writer takes it over.
  clock_.now += kStorylineLeaseTtlMs;
  auto taken = acquire_writer_lease(*waiter, "next", std::nullopt);
  ASSERT_TRUE(taken) << taken.error().to_string();
  // The clock now stands a full TTL beyond the failed wait, so the holder's lease has expired and
  // is replaced. The same call was refused above while the lease was live.
  EXPECT_TRUE(taken->takeover);
  // The first holder's renewal is refused now: the lease is lost.
  LeaseRenewal renewal = start_lease_renewal(*store, "holder", held->lease.epoch, held->lease.expires_at_unix_ms + 10 * kStorylineLeaseTtlMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The expiry handed to this renewal was pushed ten TTLs ahead, so it is not the passing of that
  // deadline that ends it. It stops because CURRENT now names another owner's lease.
  EXPECT_FALSE(stop_lease_renewal(std::move(renewal)));
  // The old owner and epoch no longer match the lease in CURRENT, so the commit returns false
  // rather than publishing over the new holder.
  EXPECT_FALSE(*commit_under_lease(*store, "holder", held->lease.epoch, control_pointer("gen-1"), false));
}

INSTANTIATE_TEST_SUITE_P(Backends, StorylineCurrentOnBackend,
                         ::testing::Values(Backend::local, Backend::shared_memory, Backend::azurite, Backend::fault_s3),
                         [](const auto& info) { return backend_name(info.param); });

// This stays outside the parameterised suite, whose tests open several handles on one root and
// expect them to see each other's commits. Here a single handle both commits and reads.
TEST(StorylineCurrent, MemoryRootKeepsItsControlPerHandle) {
  auto store = open_storyline_store("memory://current-memory/root");
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(*commit_without_lease(*store, std::nullopt, control_pointer("gen-1")));
  auto read = read_storyline_current(*store);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->control.committed->generation, "gen-1");
}

TEST(StorylineCurrent, BareAndBrokenCurrentFiles) {
  TempDir dir;
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  struct Case {
    std::string content;
    std::string message;
  };
  // A CURRENT that exists but cannot be used must be an error and never pass for a missing one,
  // which would invite a first commit over it. In the first case the name itself is accepted and
  // its trailing newline dropped, but a bare name pins no versions; the others fail on the name,
  // the encoding and the control version.
  for (const Case& c : {Case{"gen-5-6-7\n", "Storyline generation 'gen-5-6-7' is incomplete: CURRENT must pin all "
                                            "table and object versions"},
                        Case{"x/y", "invalid Storyline generation name 'x/y'"},
                        Case{"\xff\xfe", "Storyline commit pointer is not valid UTF-8"},
                        Case{R"({"control_version":2,"revision":1})",
                             "unsupported Storyline CURRENT control_version 2; expected 1"}}) {
    // Each case overwrites the file under the same open handle, so every read has to look at the
    // disk again.
    write_text_file(dir.path() / "CURRENT", c.content);
    auto read = read_storyline_current(*store);
    ASSERT_FALSE(read) << c.content;
    EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << read.error().to_string();
  }
}

TEST(StorylineCurrent, ConditionRefusedThoughItHeldSwitchesToContentCheckOnce) {
  auto root = fault_s3_root();
  ASSERT_TRUE(root) << root.error().to_string();
  script_fault_s3("");
  ManualClock clock;
  auto store = open_storyline_store(*root, clock.writer_clock());
  ASSERT_TRUE(store);
  // The first commit is made before the 412 rule is installed; otherwise it would use up the
  // rule's single count.
  ASSERT_TRUE(*commit_without_lease(*store, std::nullopt, control_pointer("gen-1")));
  // The server answers 412 once although CURRENT did not change.
  script_fault_s3(R"([{"method":"PUT","key":"CURRENT","action":"status","status":412,"count":1}])");
  // The refused write finds CURRENT unchanged, so the refusal cannot come from another writer. The
  // commit still succeeds, and the handle remembers in if_match_fallback that this store's
  // conditions are unreliable.
  auto committed = commit_without_lease(*store, std::string("gen-1"), control_pointer("gen-2"));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_TRUE(*committed);
  EXPECT_TRUE(store->if_match_fallback->load());
  EXPECT_TRUE(*commit_without_lease(*store, std::string("gen-2"), control_pointer("gen-3")));
  // The switch is reported once: the gen-3 commit ran with the fallback already active and added
  // no warning.
  EXPECT_EQ(clock.warnings.size(), 1u);
  // With the fallback active, a control changed by someone else is a conflict.
  auto other = open_storyline_store(*root);
  ASSERT_TRUE(*commit_without_lease(*other, std::string("gen-3"), control_pointer("gen-4")));
  auto stale = read_storyline_current(*other);
  // This read is current, so its token matches gen-4 at revision 4. Only the control is set back
  // to gen-3 at revision 3, which means a check of the token alone would let the write through;
  // the conflict must come from comparing contents.
  StorylineCurrentRead old = *stale;
  old.control.revision = 3;
  old.control.committed = control_pointer("gen-3");
  auto outcome = write_storyline_current(*store, old, StorylineCurrentControl{1, 4, control_pointer("gen-x"), {}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, CurrentWriteOutcome::conflict);
  script_fault_s3("");
}

using ForwardingTestStore = objstore::testing::ForwardingObjectStore;

// A store on which another writer changes CURRENT just before every
// conditional write of ours lands: each write is a genuine conflict.
class AlwaysRacedStore final : public ForwardingTestStore {
 public:
  using ForwardingTestStore::ForwardingTestStore;
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    if (path == "CURRENT" && (options.if_match || options.if_not_exists)) {
      // With no CURRENT yet, the bump starts from a default control, so the rival's first write is
      // revision 1. Calls go to inner_ without conditions, so the rival always succeeds and this
      // override is not entered again.
      auto current = inner_->read(path);
      StorylineCurrentControl bumped;
      if (current) bumped = *decode_storyline_current(*current);
      bumped.revision += 1;
      CORVANE_TRY(inner_->put(path, storyline_current_control_serialize(bumped), {}));
      // The caller's bytes are dropped, and the error has the same detail as a real failed
      // precondition, so the writer treats it as a lost race.
      return fail(Error(Detail::condition_not_met, "precondition failed"));
    }
    return inner_->put(path, bytes, options);
  }
};

// A store on which another writer rewrites CURRENT with the same bytes just
// before our first conditional write: the bytes match, the version does not.
class SameBytesRewrittenStore final : public ForwardingTestStore {
 public:
  using ForwardingTestStore::ForwardingTestStore;
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    // Only if_match writes count, and the counter drops before the rewrite, so exactly one write
    // is raced. Ours is then forwarded with its old condition, and the inner store itself refuses
    // it.
    if (path == "CURRENT" && options.if_match && rewrites_left_ > 0) {
      --rewrites_left_;
      CORVANE_ASSIGN_OR_RETURN(std::string same, inner_->read(path));
      CORVANE_TRY(inner_->put(path, same, {}));
    }
    return inner_->put(path, bytes, options);
  }

 private:
  int rewrites_left_ = 1;
};

TEST(StorylineCurrent, EqualBytesUnderANewVersionAreAConflictNotAnUnreliableStore) {
  ManualClock clock;
  auto store = open_storyline_store("memory://same-bytes/root", clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(*commit_without_lease(*store, std::nullopt, control_pointer("gen-1")));
  // The wrapper goes in after the first commit and keeps the original store as its inner one, so
  // gen-1 is still there.
  store->objects.store = std::make_shared<SameBytesRewrittenStore>(store->objects.store);
  auto stale = read_storyline_current(*store);
  ASSERT_TRUE(stale);
  auto refused = write_storyline_current(*store, *stale, StorylineCurrentControl{1, 2, control_pointer("gen-2"), {}});
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_EQ(*refused, CurrentWriteOutcome::conflict);
  // Equal bytes alone must not look like a refusal without cause. Since the version did move, the
  // handle keeps trusting conditional writes, unlike in the 412 test above.
  EXPECT_FALSE(store->if_match_fallback->load());
  // A fresh read carries the new version and the write goes through.
  auto committed = commit_without_lease(*store, std::string("gen-1"), control_pointer("gen-2"));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_TRUE(*committed);
  EXPECT_FALSE(store->if_match_fallback->load());
  EXPECT_TRUE(clock.warnings.empty());
}

TEST(StorylineCurrent, CasExhaustionWhileAcquiring) {
  ManualClock clock;
  auto store = open_storyline_store("memory://cas-exhaustion/root", clock.writer_clock());
  ASSERT_TRUE(store);
  store->objects.store = std::make_shared<AlwaysRacedStore>(store->objects.store);
  auto acquired = acquire_writer_lease(*store, "w", std::nullopt);
  ASSERT_FALSE(acquired);
  EXPECT_TRUE(acquired.error().message().starts_with(
      "Storyline commit conflict while acquiring writer lease: CURRENT CAS exhausted after 32 retries "
      "(root=memory://cas-exhaustion/root, owner=w, revision=31 committed=<none> lease=<none>)"))
      << acquired.error().message();
  // Every attempt reads, loses and sleeps, the last one included. The message shows revision 31
  // because the 32nd read sees the 31 bumps made by the earlier attempts.
  EXPECT_EQ(clock.warnings_with("Storyline CURRENT CAS conflict while acquiring writer lease; retrying"), 32u);
  ASSERT_EQ(clock.sleeps.size(), 32u);
  // The pause grows from 35 ms after the first conflict to 500 ms after the last, unlike the fixed
  // 200 ms used while waiting for a held lease.
  EXPECT_EQ(clock.sleeps.front().count(), 35);
  EXPECT_EQ(clock.sleeps.back().count(), 500);
  EXPECT_FALSE(store->if_match_fallback->load());
  // The update loop gives up after 32 conflicts as well, without an error.
  auto committed = commit_without_lease(*store, std::nullopt, control_pointer("gen-1"));
  // The rival's controls never carry a committed generation, so the expected nullopt keeps
  // matching. The false result therefore comes from running out of attempts, not from a generation
  // mismatch.
  ASSERT_TRUE(committed);
  EXPECT_FALSE(*committed);
}

TEST(StorylineWriteLock, LocalRootsLockAcrossProcesses) {
  TempDir dir;
  const auto root = dir.path() / "nested" / "root";
  auto store = open_storyline_store(root.string());
  ASSERT_TRUE(store);
  // The lock file exists beforehand with known text, so the check below would notice if taking the
  // lock rewrote it.
  write_text_file(root / ".storyline-write.lock", "left over");
  {
    auto lock = lock_storyline_write_root(*store);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_TRUE(lock->holds_file_lock());
    EXPECT_EQ(read_text_file(root / ".storyline-write.lock"), "left over");  // never truncated
    // Another process cannot take the file lock while this one holds it.
    const pid_t child = ::fork();
    if (child == 0) {
      // flock belongs to the open file description, which a forked child shares, so the child must
      // open the file anew to compete for the lock. LOCK_NB makes it fail instead of hanging. Exit
      // code 0 means the lock was refused; a failed open also gives 1. _exit keeps the child from
      // running the parent's exit handlers.
      auto fd = open_fd(root / ".storyline-write.lock", O_RDWR);
      ::_exit(fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The in-process layer serialises writers of the same root.
    EXPECT_FALSE(store->write_lock->try_lock());
  }
  // Leaving the scope destroyed the lock object, which must free the in-process mutex as well. A
  // successful try_lock takes it, so it is unlocked again.
  EXPECT_TRUE(store->write_lock->try_lock());
  store->write_lock->unlock();

  auto remote = open_storyline_store("shared-memory://lock-test/root");
  ASSERT_TRUE(remote);
  auto lock = lock_storyline_write_root(*remote);
  ASSERT_TRUE(lock);
  // A remote root has no local file to lock, so locking succeeds with the in-process layer alone.
  EXPECT_FALSE(lock->holds_file_lock());
}

TEST(StorylineWriteLock, UnwritableLockFileFailsAndHoldsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  TempDir dir;
  // Without write permission on the directory the lock file cannot be created, while opening the
  // store still works.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto store = open_storyline_store(dir.path().string());
  ASSERT_TRUE(store);
  auto lock = lock_storyline_write_root(*store);
  // Permissions come back before the first assertion that could end the test, so TempDir can
  // remove the directory even on failure.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("open Storyline write lock ")) << lock.error().to_string();
  // The failed open must also give up the in-process mutex, or later writers of this root in the
  // same process would block for good.
  EXPECT_TRUE(store->write_lock->try_lock());
  store->write_lock->unlock();
}

}  // namespace
}  // namespace corvane::tessaly
