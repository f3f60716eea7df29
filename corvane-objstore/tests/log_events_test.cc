/*
 * Checks what the object-store layers write to stderr by capturing it around a single operation
 * and counting or searching the text. One test provokes a lost conditional write and expects one
 * debug line under the caller's log target. The other drives the retry layer with a store that
 * keeps failing and expects one line per retry.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/log.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/memory_store.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore::testing {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Always fails with a temporary error.
class AlwaysThrottled final : public ObjectStore {
 public:
  const std::string& uri() const override { return uri_; }
  Result<std::optional<ObjectMeta>> stat(std::string_view p) override { return throttled(p); }
  Result<std::string> read(std::string_view p, std::optional<ByteRange>) override { return throttled(p); }
  Result<ObjectMeta> put(std::string_view p, std::string_view, const PutOptions&) override { return throttled(p); }
  Result<std::vector<ObjectMeta>> list(std::string_view p, bool) override { return throttled(p); }
  Status remove(std::string_view p) override { return throttled(p); }
  Status remove_all(std::string_view p) override { return throttled(p); }

 private:
  // Returning the bare unexpected value lets one helper serve the overrides, whose Result and
  // Status types differ.
  static std::unexpected<Error> throttled(std::string_view p) {
    return fail(temporary_storage_error(Detail::rate_limited, "op", p, "HTTP 503 SlowDown"));
  }
  std::string uri_ = "s3://b/p";
};

TEST(ObjectStoreLogEvents, ConflictIsLoggedOnceAtDebugUnderTheCallersTarget) {
  ASSERT_TRUE(log::apply_directives("caller.store=debug"));
  ObjectStoreOptions options;
  options.log_target = "caller.store";
  auto store = *objstore_operator_for_uri("memory://log-events", options);
  ASSERT_TRUE(objstore_put_overwrite(store, "CURRENT", "v1"));
  // This version goes stale with the v2 write below, so the later v3 write has to lose.
  const ObjectVersion seen = objstore_read_range(store, "CURRENT")->value().version;
  ASSERT_TRUE(objstore_conditional_put(store, "CURRENT", "v2", seen));
  ::testing::internal::CaptureStderr();
  auto lost = objstore_conditional_put(store, "CURRENT", "v3", seen);
  // The capture is ended before the first assertion, since a failed ASSERT would leave the test
  // with stderr still redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost);
  EXPECT_EQ(count_of(err, "conditional object write conflict (If-Match)"), 1) << err;
  EXPECT_NE(err.find("path=CURRENT"), std::string::npos) << err;
  EXPECT_NE(err.find("kind=\"condition not met\""), std::string::npos) << err;
  EXPECT_NE(err.find("caller.store"), std::string::npos) << err;
  ASSERT_TRUE(log::apply_directives("caller.store=info"));
}

TEST(ObjectStoreLogEvents, PersistentTemporaryFailureLogsEightRetries) {
  RetryPolicy policy;
  policy.jitter = false;
  policy.log_target = "caller.retries";
  // The sleep callback does nothing, so the test sees the planned delays in the log without
  // waiting for them.
  auto store = with_retry_layer(std::make_shared<AlwaysThrottled>(), policy, [](std::chrono::milliseconds) {});
  ::testing::internal::CaptureStderr();
  auto r = store->read("x", std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(count_of(err, "retrying temporary object-store error"), 8) << err;
  // Doubling from 500 ms would give 64000 ms at attempt 8; the cap holds it at 30000.
  EXPECT_NE(err.find("attempt=8 retry_after_ms=30000 op=read"), std::string::npos) << err;
  EXPECT_NE(err.find("attempt=1 retry_after_ms=500 op=read"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "caller.retries"), 8) << err;
}

}  // namespace
}  // namespace corvane::objstore::testing
