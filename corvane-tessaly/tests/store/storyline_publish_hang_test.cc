// On the fault-injecting S3 server: publishes whose requests never get an
// answer. The store's request timeout (a minute) ends each hung request, so
// each test takes about that long.
#include <gtest/gtest.h>

#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// A table data write that hangs times out and is written again: the publish
// succeeds and holds every document once.
TEST(StorylinePublishHangs, HungTableWriteIsRetriedAfterItsTimeout) {
  ManualClock clock;
  auto store = open_fault_s3_storyline_store(clock);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(publish(*store, {make_document("a", 2)}, StorylinePublishMode::CreateIfAbsent));

  script_fault_s3(R"([{"method":"PUT","key":"steps.lance/data/","action":"hang","count":1}])");
  auto published = publish(*store, {make_document("b", 3)}, StorylinePublishMode::Append);
  script_fault_s3("");
  ASSERT_TRUE(published) << published.error().to_string();
  ASSERT_TRUE(published->has_value());
  EXPECT_EQ((*published)->documents, 1u);
  expect_committed_exactly(*store, {make_document("a", 2), make_document("b", 3)});
}

// The write of `CURRENT` lands but its answer never comes: after the timeout
// the publish finds its own control record in place and reports success,
// not a conflict, and a second publish builds on it.
TEST(StorylinePublishHangs, CurrentWriteThatLandedBeforeItsAnswerWasLostCountsAsCommitted) {
  ManualClock clock;
  auto store = open_fault_s3_storyline_store(clock);
  ASSERT_TRUE(store) << store.error().to_string();

  script_fault_s3(R"([{"method":"PUT","key":"CURRENT","action":"apply_then_hang","count":1}])");
  auto first = publish(*store, {make_document("a", 2), make_document("b", 1)}, StorylinePublishMode::CreateIfAbsent);
  script_fault_s3("");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->documents, 2u);
  expect_committed_exactly(*store, {make_document("a", 2), make_document("b", 1)});

  auto second = publish(*store, {make_document("c", 1)}, StorylinePublishMode::Append);
  ASSERT_TRUE(second) << second.error().to_string();
  expect_committed_exactly(*store, {make_document("a", 2), make_document("b", 1), make_document("c", 1)});
}

}  // namespace
}  // namespace corvane::tessaly
