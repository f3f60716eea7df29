// On the fault-injecting S3 server: a Storyline publish whose table reads
// and writes meet 503 and 429 answers, and a lease renewal that fails once.
#include <gtest/gtest.h>

#include <thread>

#include "corvane-objstore/src/remote_open.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// The fault server's count of scripted faults it has answered so far.
std::int64_t fault_s3_faults_answered() {
  http::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("http://127.0.0.1:{}/__stats", objstore::testing::fault_s3_peer().port);
  auto response = objstore::shared_store_http_client()->send(request);
  EXPECT_TRUE(response) << response.error().to_string();
  if (!response) return -1;
  const std::string key = "\"faults\":";
  const std::size_t at = response->body.find(key);
  EXPECT_NE(at, std::string::npos) << response->body;
  return at == std::string::npos ? -1 : std::stoll(response->body.substr(at + key.size()));
}

// Throttling and unavailable answers on the tables' objects (not only on
// CURRENT) are retried by the store, and each mode publishes exactly its
// documents.
TEST(StorylinePublishFaults, ThrottledAndUnavailableTableRequestsAreRetried) {
  ManualClock clock;
  auto store = open_fault_s3_storyline_store(clock);
  ASSERT_TRUE(store) << store.error().to_string();

  const std::string rules =
      R"([{"method":"PUT","key":"runs.lance","action":"status","status":503,"count":2},
          {"method":"PUT","key":"steps.lance","action":"status","status":429,"count":2},
          {"method":"GET","key":"tool_calls.lance","action":"status","status":503,"count":1}])";
  struct Case {
    const char* name;
    StorylinePublishMode mode;
    std::vector<StorylineDocument> documents;
    std::vector<StorylineDocument> committed;  // afterwards
  };
  const std::vector<Case> cases = {
      {"CreateIfAbsent", StorylinePublishMode::CreateIfAbsent, {make_document("a", 2), make_document("b", 1)},
       {make_document("a", 2), make_document("b", 1)}},
      {"Append", StorylinePublishMode::Append, {make_document("c", 3)},
       {make_document("a", 2), make_document("b", 1), make_document("c", 3)}},
      {"Replace", StorylinePublishMode::Replace, {make_document("x", 2)}, {make_document("x", 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = fault_s3_faults_answered();
    script_fault_s3(rules);
    auto published = publish(*store, c.documents, c.mode);
    const std::int64_t answered = fault_s3_faults_answered() - before;
    script_fault_s3("");
    ASSERT_TRUE(published) << published.error().to_string();
    ASSERT_TRUE(published->has_value());
    EXPECT_EQ((*published)->documents, c.documents.size());
    // The publish met the write faults at least (reads of a fresh
    // generation's tool_calls table may not happen).
    EXPECT_GE(answered, 4);
    expect_committed_exactly(*store, c.committed);
  }
}

// One renewal write refused by the store does not lose the lease: the
// renewal tries again while the lease is valid, and the holder commits.
TEST(StorylineLeaseRenewal, OneFailedRenewalKeepsTheLease) {
  ManualClock clock;
  auto store = open_fault_s3_storyline_store(clock);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(publish(*store, {make_document("a", 1)}, StorylinePublishMode::CreateIfAbsent));
  const std::string committed = read_storyline_current(*store)->control.committed->generation;
  auto lease = acquire_writer_lease(*store, "holder", committed);
  ASSERT_TRUE(lease) << lease.error().to_string();

  const std::int64_t before = fault_s3_faults_answered();
  script_fault_s3(R"([{"method":"PUT","key":"CURRENT","action":"status","status":403,"count":1}])");
  LeaseRenewal renewal = start_lease_renewal(*store, "holder", lease->lease.epoch, lease->lease.expires_at_unix_ms);
  // Wait until the refused renewal happened, then for a few more renewals.
  for (int i = 0; i < 500 && fault_s3_faults_answered() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fault_s3_faults_answered() - before, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(stop_lease_renewal(std::move(renewal)));
  script_fault_s3("");

  StorylineSnapshotPointer pointer = read_storyline_current(*store)->control.committed.value();
  pointer.parent_generation = pointer.generation;
  pointer.generation = new_storyline_generation_name();
  auto committed_under_lease = commit_under_lease(*store, "holder", lease->lease.epoch, pointer, false);
  ASSERT_TRUE(committed_under_lease) << committed_under_lease.error().to_string();
  EXPECT_TRUE(*committed_under_lease);
}

}  // namespace
}  // namespace corvane::tessaly
