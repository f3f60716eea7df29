// The join behind every side-by-side step on the tables of a generation:
// values in the caller's order, the first failure in time, the stop flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "corvane-tessaly/src/store/storyline/table_join.h"

namespace corvane::tessaly {
namespace {

using namespace std::chrono_literals;

// An operation that waits `delay` (ending early once the join stops), then
// answers `value`.
StorylineJoinOperation<std::string> table_join_after(std::chrono::milliseconds delay, std::string value) {
  // Captures by value, so the operation stays valid after the arguments are gone. The delay is
  // counted from when the operation runs, not from when it is made.
  return [delay, value](const std::atomic<bool>& stop) -> Result<std::string> {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !stop.load()) std::this_thread::sleep_for(1ms);
    // Answers the value even when the flag cut the wait short, so being stopped does not count as
    // a failure of its own.
    return value;
  };
}

// Ignores the stop flag and fails after the full delay, even if the join has already failed. The
// added context appears in to_string(), while root_message() gives `message` alone.
StorylineJoinOperation<std::string> table_join_failing_after(std::chrono::milliseconds delay, std::string message) {
  return [delay, message](const std::atomic<bool>&) -> Result<std::string> {
    std::this_thread::sleep_for(delay);
    return fail(Error(ErrorKind::conflict, message).context("read Storyline Lance table t"));
  };
}

TEST(StorylineTableJoin, ValuesComeBackInTheCallersOrderWhateverOrderTheyFinished) {
  // They finish as steps, tool_calls, runs (0, 30 and 60 ms), so values collected in order of
  // completion would fail the comparison.
  auto values = join_storyline_operations<std::string, 3>(
      {table_join_after(60ms, "runs"), table_join_after(0ms, "steps"), table_join_after(30ms, "tool_calls")});
  ASSERT_TRUE(values) << values.error().to_string();
  EXPECT_EQ(*values, (std::array<std::string, 3>{"runs", "steps", "tool_calls"}));
}

TEST(StorylineTableJoin, AFailureWhileAnotherWaitsFailsTheJoinAndStopsTheOthers) {
  std::atomic<bool> first_saw_stop{false};
  StorylineJoinOperation<std::string> waiting = [&](const std::atomic<bool>& stop) -> Result<std::string> {
    // The 20 s limit only keeps the test from hanging. If the flag were not set, the wait would
    // run to that limit and break both the flag check and the 10 s bound below.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && !stop.load()) std::this_thread::sleep_for(1ms);
    first_saw_stop = stop.load();
    return std::string("runs");
  };
  const auto started = std::chrono::steady_clock::now();
  auto joined = join_storyline_operations<std::string, 3>(
      {waiting, table_join_failing_after(10ms, "second failed"), table_join_after(0ms, "tool_calls")});
  ASSERT_FALSE(joined);
  // The operation's own failure, its context chain and kind untouched.
  EXPECT_EQ(joined.error().to_string(), "read Storyline Lance table t: second failed");
  EXPECT_EQ(joined.error().kind(), ErrorKind::conflict);
  // Written by the first operation as it ends, so seeing true here also shows that the join let
  // that operation finish before returning.
  EXPECT_TRUE(first_saw_stop.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Slot 0 fails after 80 ms and slot 2 at once. Neither looks at the flag, so the late failure does
// happen, and it must not replace the early one although its slot comes first.
TEST(StorylineTableJoin, TheFirstFailureInTimeWinsOverAnEarlierSlot) {
  auto joined = join_storyline_operations<std::string, 3>({table_join_failing_after(80ms, "late failure"),
                                                           table_join_after(0ms, "steps"),
                                                           table_join_failing_after(0ms, "early failure")});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().root_message(), "early failure");
}

// An operation that has its answer at once is called a single time, however long the others take.
// In the second join three values are ready when the fourth operation fails at 40 ms, and the
// caller gets only the error.
TEST(StorylineTableJoin, AReadyOperationRunsOnceAndAFourthFailureDropsTheOtherValues) {
  std::atomic<int> calls{0};
  StorylineJoinOperation<std::string> counted = [&](const std::atomic<bool>&) -> Result<std::string> {
    ++calls;
    return std::string("ready");
  };
  auto once = join_storyline_operations<std::string, 3>({counted, table_join_after(20ms, "b"), table_join_after(5ms, "c")});
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)[0], "ready");
  EXPECT_EQ(calls.load(), 1);

  auto four = join_storyline_operations<std::string, 4>({table_join_after(0ms, "runs"), table_join_after(0ms, "steps"),
                                                         table_join_after(0ms, "tool_calls"),
                                                         table_join_failing_after(40ms, "objects failed")});
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().root_message(), "objects failed");
}

}  // namespace
}  // namespace corvane::tessaly
