/*
 * Tests the retry layer, the adapter operations and the compare-and-swap update loop on in-memory
 * stores. For the retry tests a FlakyStore sits under the layer and fails its puts from a script,
 * while a Recorder takes the place of sleeping and keeps the requested delays. Faults are scripted
 * after any setup writes, because the next put consumes the front of the queue. The later tests
 * use adapters opened by URI and compare stores that detect conflicts by ETag with those that
 * carry a lock.
 */
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/memory_store.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore::testing {
namespace {

// A memory store whose next operations fail as scripted.
class FlakyStore final : public ObjectStore {
 public:
  // temporary and permanent fail before the inner store is touched. temporary_after_apply stores
  // the bytes first and then reports a timeout, as when a response is lost after the server has
  // done the work.
  enum class Fault { temporary, temporary_after_apply, permanent };
  void script(std::deque<Fault> faults) { faults_ = std::move(faults); }
  // Counts put() calls alone, including those that fail.
  int calls = 0;

  const std::string& uri() const override { return inner_.uri(); }
  Result<std::optional<ObjectMeta>> stat(std::string_view p) override {
    CORVANE_TRY(maybe_fail("stat", false));
    return inner_.stat(p);
  }
  Result<std::string> read(std::string_view p, std::optional<ByteRange> r) override {
    CORVANE_TRY(maybe_fail("read", false));
    return inner_.read(p, r);
  }
  Result<ObjectMeta> put(std::string_view p, std::string_view b, const PutOptions& o) override {
    ++calls;
    // Handled before maybe_fail because here the write must reach the inner store before the error
    // is returned.
    if (!faults_.empty() && faults_.front() == Fault::temporary_after_apply) {
      faults_.pop_front();
      CORVANE_TRY(inner_.put(p, b, o));
      return fail(temporary_storage_error(Detail::timed_out, "put", p, "response timed out"));
    }
    CORVANE_TRY(maybe_fail("put", true));
    return inner_.put(p, b, o);
  }
  Result<std::vector<ObjectMeta>> list(std::string_view p, bool r) override { return inner_.list(p, r); }
  Status remove(std::string_view p) override { return inner_.remove(p); }
  Status remove_all(std::string_view p) override { return inner_.remove_all(p); }
  MemoryObjectStore& inner() { return inner_; }

 private:
  // Faults are used up by puts only; stat and read pass straight through. The read-back that the
  // retry layer does after a failed conditional write therefore neither fails nor shifts the
  // script.
  Status maybe_fail(std::string_view op, bool is_put) {
    if (faults_.empty() || (!is_put && faults_.front() == Fault::temporary_after_apply)) return {};
    if (!is_put) return {};
    const Fault f = faults_.front();
    faults_.pop_front();
    if (f == Fault::permanent) return fail(storage_error(Detail::permission_denied, op, "x", "denied"));
    return fail(temporary_storage_error(Detail::rate_limited, op, "x", "503 slow down"));
  }
  MemoryObjectStore inner_{"memory://flaky"};
  std::deque<Fault> faults_;
};

// The returned callback holds a pointer to this Recorder, which must outlive the use of the store
// it is given to.
struct Recorder {
  std::vector<std::int64_t> delays;
  RetrySleep sleep() {
    return [this](std::chrono::milliseconds d) { delays.push_back(d.count()); };
  }
};

// Without jitter the delays are exact, so tests can compare whole schedules.
RetryPolicy no_jitter() {
  RetryPolicy p;
  p.jitter = false;
  return p;
}

TEST(RetryLayer, BackoffScheduleWithoutJitter) {
  std::vector<std::int64_t> got;
  for (int i = 1; i <= 8; ++i) got.push_back(retry_base_delay(no_jitter(), i).count());
  // The delay doubles from 500 ms; the seventh would be 32000 and is cut to the 30000 cap.
  EXPECT_EQ(got, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(RetryLayer, PersistentTemporaryFailureIsAttemptedNineTimes) {
  auto flaky = std::make_shared<FlakyStore>();
  // Twenty faults are more than the layer will attempt, so the script cannot run out and let a put
  // succeed.
  flaky->script(std::deque<FlakyStore::Fault>(20, FlakyStore::Fault::temporary));
  Recorder rec;
  auto store = with_retry_layer(flaky, no_jitter(), rec.sleep());
  auto r = store->put("a", "x", {});
  ASSERT_FALSE(r);
  // One first attempt plus eight retries, matching the eight delays below.
  EXPECT_EQ(flaky->calls, 9);
  EXPECT_EQ(rec.delays, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(r.error().detail(), Detail::rate_limited);  // the caller gets the error unchanged
}

TEST(RetryLayer, PermanentFailureIsNotRetriedAndJitterOnlyAdds) {
  auto flaky = std::make_shared<FlakyStore>();
  flaky->script({FlakyStore::Fault::permanent});
  Recorder rec;
  auto store = with_retry_layer(flaky, no_jitter(), rec.sleep());
  EXPECT_FALSE(store->put("a", "x", {}));
  EXPECT_EQ(flaky->calls, 1);
  EXPECT_TRUE(rec.delays.empty());

  auto jittery = std::make_shared<FlakyStore>();
  jittery->script({FlakyStore::Fault::temporary, FlakyStore::Fault::temporary});
  Recorder rec2;
  ASSERT_TRUE(with_retry_layer(jittery, RetryPolicy{}, rec2.sleep())->put("a", "x", {}));
  ASSERT_EQ(rec2.delays.size(), 2u);
  // Jitter adds at most half of the base delay: 500 becomes 500 to 750, and 1000 becomes 1000 to
  // 1500.
  EXPECT_GE(rec2.delays[0], 500);
  EXPECT_LE(rec2.delays[0], 750);
  EXPECT_GE(rec2.delays[1], 1000);
  EXPECT_LE(rec2.delays[1], 1500);
}

TEST(RetryLayer, ConditionalWriteThatLandedBeforeATimeoutIsNotAFalseConflict) {
  for (bool create_only : {false, true}) {
    auto flaky = std::make_shared<FlakyStore>();
    Recorder rec;
    auto store = with_retry_layer(flaky, no_jitter(), rec.sleep());
    PutOptions options;
    if (create_only) {
      options.if_not_exists = true;
    } else {
      ASSERT_TRUE(store->put("rec", "rev-1", {}));
      options.if_match = (*store->stat("rec"))->etag;
    }
    // The write lands but its answer is lost. Simply repeating it would fail, since the object now
    // exists or its ETag has moved on from rev-1; the layer must recognise its own bytes instead.
    flaky->script({FlakyStore::Fault::temporary_after_apply});
    auto r = store->put("rec", "rev-2", options);
    ASSERT_TRUE(r) << create_only << ": " << r.error().to_string();
    EXPECT_EQ(*store->read("rec"), "rev-2");
    // The caller gets the ETag of the stored object and can use it for the next conditional write.
    EXPECT_EQ(r->etag, (*store->stat("rec"))->etag);
    EXPECT_TRUE(rec.delays.empty());  // the read-back settled it, no retry needed
  }
}

TEST(RetryLayer, ConditionalWriteAfterTimeoutReportsARealConflict) {
  auto flaky = std::make_shared<FlakyStore>();
  Recorder rec;
  auto store = with_retry_layer(flaky, no_jitter(), rec.sleep());
  ASSERT_TRUE(store->put("rec", "rev-1", {}));
  PutOptions options;
  options.if_match = (*store->stat("rec"))->etag;
  // Going through inner() changes the object behind the retry layer, so the ETag held in options
  // is stale before the put starts.
  ASSERT_TRUE(flaky->inner().put("rec", "someone-else", {}));
  flaky->script({FlakyStore::Fault::temporary});
  auto r = store->put("rec", "rev-2", options);
  ASSERT_FALSE(r);
  // The object holds neither the expected version nor the bytes of this write, so the conflict is
  // genuine and the rival's content must survive.
  EXPECT_TRUE(is_write_conflict(r.error()));
  EXPECT_EQ(*store->read("rec"), "someone-else");
}

// A write in pieces is retried like put(): plain ones after temporary
// failures, conditional ones with the read-back that keeps a write that
// landed before a timeout from turning into a false conflict.
TEST(RetryLayer, WritesInPiecesAreRetriedLikePut) {
  // The empty piece in the middle must add nothing: the object reads "rev-2".
  const std::vector<std::string_view> pieces = {"rev", "", "-2"};
  auto flaky = std::make_shared<FlakyStore>();
  Recorder rec;
  auto store = with_retry_layer(flaky, no_jitter(), rec.sleep());
  flaky->script({FlakyStore::Fault::temporary, FlakyStore::Fault::temporary});
  ASSERT_TRUE(store->put_pieces("plain", pieces, {}));
  EXPECT_EQ(*store->read("plain"), "rev-2");
  // FlakyStore does not override put_pieces, yet its put() counter moves: two scripted failures
  // and one success make three.
  EXPECT_EQ(flaky->calls, 3);
  EXPECT_EQ(rec.delays, (std::vector<std::int64_t>{500, 1000}));

  PutOptions create_only;
  create_only.if_not_exists = true;
  flaky->script({FlakyStore::Fault::temporary_after_apply});
  auto r = store->put_pieces("rec", pieces, create_only);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*store->read("rec"), "rev-2");
  // The recorder still holds the two delays of the plain write, so a size of 2 means that this
  // write added none.
  EXPECT_EQ(rec.delays.size(), 2u);  // settled by the read-back
}

Result<ObjectStoreAdapter> open_adapter(const std::string& uri) { return objstore_operator_for_uri(uri); }

TEST(AdapterOps, ReadRangeVersionsAndConditionalWrites) {
  auto store = open_adapter("memory://ops");
  ASSERT_TRUE(store);
  // A missing object is not an error here: the Result succeeds and the optional inside it is
  // empty.
  EXPECT_FALSE(*objstore_read_range(*store, "missing"));
  EXPECT_FALSE(*objstore_root_has_entries(*store));
  ASSERT_TRUE(objstore_put_if_absent(*store, "CURRENT", "{}"));
  auto current = *objstore_read_range(*store, "CURRENT");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->bytes, "{}");
  ASSERT_TRUE(current->version.etag);
  EXPECT_TRUE(*objstore_root_has_entries(*store));

  auto again = objstore_put_if_absent(*store, "CURRENT", "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_write_conflict(again.error()));

  ASSERT_TRUE(objstore_conditional_put(*store, "CURRENT", "v2", current->version));
  // The same version is used a second time. It matched for v2, but that write changed the ETag, so
  // v3 must be refused.
  auto stale = objstore_conditional_put(*store, "CURRENT", "v3", current->version);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(is_write_conflict(stale.error()));
  auto now = *objstore_read_range(*store, "CURRENT");
  EXPECT_EQ(now->bytes, "v2");
  EXPECT_NE(now->version.etag, current->version.etag);

  // No token and no lock: refused before any request.
  auto no_token = objstore_conditional_put(*store, "CURRENT", "v4", ObjectVersion{});
  ASSERT_FALSE(no_token);
  EXPECT_NE(no_token.error().to_string().find("no ETag or version"), std::string::npos);
  // Reading v2 back shows that the refused write left the object alone.
  EXPECT_EQ(objstore_read_range(*store, "CURRENT")->value().bytes, "v2");

  ASSERT_TRUE(objstore_remove_all_root(*store));
  EXPECT_FALSE(*objstore_root_has_entries(*store));
}

TEST(AdapterOps, TokenChoice) {
  // The ETag wins over the version when both are present, and its quotes are kept as part of the
  // token.
  EXPECT_EQ(metadata_etag_or_version({"\"e\"", "v"}), "\"e\"");
  EXPECT_EQ(metadata_etag_or_version({std::nullopt, "v"}), "v");
  EXPECT_EQ(metadata_etag_or_version({}), std::nullopt);
}

TEST(AdapterOps, SharedMemoryConditionalPutOverwritesUnderTheLock) {
  auto store = open_adapter("shared-memory://ops-lock");
  ASSERT_TRUE(store && store->lock);
  ASSERT_TRUE(objstore_put_overwrite(*store, "c", "v1"));
  // On a store with a lock the token is not compared: a stale ETag and an empty version are both
  // accepted, whereas the memory store refuses them. Only put_if_absent still rejects an existing
  // object.
  ASSERT_TRUE(objstore_conditional_put(*store, "c", "v2", ObjectVersion{"\"stale\"", std::nullopt}));
  ASSERT_TRUE(objstore_conditional_put(*store, "c", "v3", ObjectVersion{}));
  EXPECT_EQ(objstore_read_range(*store, "c")->value().bytes, "v3");
  EXPECT_FALSE(objstore_put_if_absent(*store, "c", "v4"));
}

TEST(AdapterOps, StatOptionalAndListingsSkipDirectories) {
  auto store = open_adapter("memory://ls");
  ASSERT_TRUE(objstore_put_overwrite(*store, "d/f", "x"));
  ASSERT_TRUE(objstore_put_overwrite(*store, "g", "y"));
  EXPECT_FALSE(*objstore_stat_optional(*store, "d/"));
  EXPECT_TRUE(*objstore_stat_optional(*store, "g"));
  auto dir = *objstore_list_dir(*store, "");
  // One level down from the root there are the directory d and the object g.
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].mode, EntryMode::directory);
  auto entries = *objstore_list_entries(*store, "");
  // These are the objects d/f and g; an entry for the directory d would make it three.
  ASSERT_EQ(entries.size(), 2u);
}

// A counter record "<n>" incremented by CAS.
CasTransition increment() {
  return [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
    // An absent record counts as 0, so the first update stores "1".
    const long n = cur ? std::stol(*cur) : 0;
    return std::optional<std::string>(std::to_string(n + 1));
  };
}

TEST(CasUpdate, ConcurrentUpdatesLoseNothing) {
  // The first URI has no lock and relies on ETag conflicts and retries; the second has one. Both
  // must give the same total.
  for (const char* uri : {"memory://cas", "shared-memory://cas-shared"}) {
    auto store = open_adapter(uri);
    ASSERT_TRUE(store);
    constexpr int kThreads = 32;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // The limit of 1000 leaves ample room: a thread can lose at most once to each of the 31
        // others. Failures are counted here and checked after the join.
        auto r = objstore_cas_update(*store, "run-control/r.json", increment(), "Run control", 1000);
        if (!r || !r->stored) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << uri;
    // 32 threads add one each, so a lost update would leave a number below 32.
    EXPECT_EQ(objstore_read_range(*store, "run-control/r.json")->value().bytes, "32") << uri;
  }
}

TEST(CasUpdate, TransitionMayStoreNothingAndErrorsPassThrough) {
  auto store = *open_adapter("memory://cas2");
  auto nothing = objstore_cas_update(
      store, "k", [](const auto&) -> Result<std::optional<std::string>> { return std::nullopt; }, "Run control");
  ASSERT_TRUE(nothing);
  // Returning nullopt from the transition is a successful outcome with nothing stored, and the key
  // stays absent.
  EXPECT_FALSE(nothing->stored);
  EXPECT_FALSE(*objstore_read_range(store, "k"));
  auto failing = objstore_cas_update(
      store, "k", [](const auto&) -> Result<std::optional<std::string>> { return fail("invalid Run control record for r"); },
      "Run control");
  ASSERT_FALSE(failing);
  // The transition's own error comes back word for word, without the record label in front.
  EXPECT_EQ(failing.error().to_string(), "invalid Run control record for r");
}

TEST(CasUpdate, ContentionLimitMessage) {
  auto store = *open_adapter("memory://cas3");
  ASSERT_TRUE(objstore_put_overwrite(store, "k", "0"));
  int calls = 0;
  // A rival write between every read and write makes each attempt conflict.
  auto r = objstore_cas_update(
      store, "k",
      [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
        ++calls;
        // The transition runs after the record was read and before it is written back, so this
        // overwrite makes the version just read stale every time.
        EXPECT_TRUE(objstore_put_overwrite(store, "k", "rival-" + std::to_string(calls)));
        return std::optional<std::string>("mine");
      },
      "Run control");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Run control CAS contention exceeded 32 retries");
  EXPECT_EQ(r.error().kind(), ErrorKind::conflict);
  // The default limit of 32 counts attempts in total, the first one included, so the transition
  // runs 32 times and not 33.
  EXPECT_EQ(calls, 32);
}

}  // namespace
}  // namespace corvane::objstore::testing
