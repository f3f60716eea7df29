/*
 * Tests the cache that keeps reasoning text by tool call id and puts it back into assistant
 * messages that come without it. Most tests remember some text, run a message list through
 * restored() and compare the resulting JSON. They cover when the field is filled, which ids are
 * refused, which entry is evicted first and how the cache behaves under several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "corvane-gateway/src/gateway/reasoning.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using testing::C;
using testing::J;

// The cache edits the parsed array in place, so serializing v afterwards shows what was added.
std::string restored(ReasoningCache& cache, std::string_view messages) {
  json::Value v = J(messages);
  cache.restore_reasoning_content(v.as_array());
  return json::to_string(v);
}

TEST(ReasoningCache, RestoreRules) {
  ReasoningCache cache;
  // Only "b" is known, so ids "a" and "x" in the rows below are misses.
  cache.remember_reasoning({"b"}, "thought b");
  struct Case {
    const char* in;
    const char* out;
  };
  // The first call id with a stored text supplies it: "a" misses, "b" hits. If none is known, an
  // empty reasoning_content is added. A field already present stays, even when null. Other roles,
  // assistant messages without tool calls and entries that are not objects are left alone.
  const Case cases[] = {
      {R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}],"reasoning_content":"thought b"}])"},
      {R"([{"role":"assistant","tool_calls":[{"id":"x"}]}])",
       R"([{"role":"assistant","tool_calls":[{"id":"x"}],"reasoning_content":""}])"},
      {R"([{"role":"assistant","tool_calls":[{"id":"b"}],"reasoning_content":"mine"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"b"}],"reasoning_content":"mine"}])"},
      {R"([{"role":"assistant","tool_calls":[{"id":"x"}],"reasoning_content":null}])",
       R"([{"role":"assistant","tool_calls":[{"id":"x"}],"reasoning_content":null}])"},
      {R"([{"role":"user","tool_calls":[{"id":"b"}]},{"role":"tool","content":"r"},{"role":"assistant","content":"t"},{"role":"assistant","tool_calls":[]},"text"])",
       R"([{"role":"user","tool_calls":[{"id":"b"}]},{"role":"tool","content":"r"},{"role":"assistant","content":"t"},{"role":"assistant","tool_calls":[]},"text"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(restored(cache, c.in), C(c.out)) << c.in;
}

TEST(ReasoningCache, RememberSkipsEmptyValues) {
  ReasoningCache cache;
  cache.remember_reasoning({"a"}, "");
  EXPECT_EQ(cache.size(), 0u);
  // The empty id is skipped while "b" from the same list is stored, so the size grows by one.
  cache.remember_reasoning({"", "b"}, "r");
  EXPECT_EQ(cache.size(), 1u);
  // Remembering a known id again replaces its text.
  cache.remember_reasoning({"b"}, "newer");
  EXPECT_EQ(restored(cache, R"([{"role":"assistant","tool_calls":[{"id":"b"}]}])"),
            C(R"([{"role":"assistant","tool_calls":[{"id":"b"}],"reasoning_content":"newer"}])"));
}

TEST(ReasoningCache, BoundedLeastRecentlyUsedFirst) {
  ReasoningCache cache(3);
  cache.remember_reasoning({"a"}, "ra");
  cache.remember_reasoning({"b"}, "rb");
  cache.remember_reasoning({"c"}, "rc");
  // Using "a" makes "b" the least recently used.
  restored(cache, R"([{"role":"assistant","tool_calls":[{"id":"a"}]}])");
  // The fourth entry exceeds the capacity of 3 and pushes out "b", since restoring counted as a
  // use of "a".
  cache.remember_reasoning({"d"}, "rd");
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(restored(cache, R"([{"role":"assistant","tool_calls":[{"id":"b"}]}])"),
            C(R"([{"role":"assistant","tool_calls":[{"id":"b"}],"reasoning_content":""}])"));
  EXPECT_EQ(restored(cache, R"([{"role":"assistant","tool_calls":[{"id":"a"}]}])"),
            C(R"([{"role":"assistant","tool_calls":[{"id":"a"}],"reasoning_content":"ra"}])"));
}

// Generated ids are built from counters, so separate streams can produce the same one. Storing
// them could put one conversation's reasoning into another, hence only call_real is kept out of
// the five.
TEST(ReasoningCache, GeneratedIdsNeverCrossStreams) {
  ReasoningCache cache;
  cache.remember_reasoning({"call_stream_0_0", "call_gemini_0_1", "call_stream", "call-2-0", "call_real"}, "secret");
  EXPECT_EQ(cache.size(), 1u);
  for (const char* id : {"call_stream_0_0", "call_gemini_0_1", "call_stream", "call-2-0"}) {
    std::string in = std::string(R"([{"role":"assistant","tool_calls":[{"id":")") + id + R"("}]}])";
    EXPECT_EQ(J(restored(cache, in)).as_array()[0].find("reasoning_content")->as_string(), "") << id;
  }
  // The prefix alone does not make an id generated; numbers have to follow it, as the next check
  // shows.
  EXPECT_TRUE(is_generated_tool_call_id("call_stream_12_3"));
  EXPECT_FALSE(is_generated_tool_call_id("call_stream_x"));
  EXPECT_FALSE(is_generated_tool_call_id("call_abc"));
}

}  // namespace
}  // namespace corvane::gateway

namespace corvane::gateway {
namespace {

// Four threads use 100 ids each, 400 in all against a capacity of 64, so entries are evicted
// throughout the run.
TEST(ReasoningCache, ConcurrentCallsStayBoundedAndConsistent) {
  ReasoningCache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // The thread number is part of the id, so no two threads write the same entry, and any
        // foreign text found would be a mix-up inside the cache.
        std::string id = "call_" + std::to_string(t) + "_" + std::to_string(i % 100);
        cache.remember_reasoning({id}, "r" + id);
        json::Value messages = testing::J(R"([{"role":"assistant","tool_calls":[{"id":")" + id + R"("}]}])");
        cache.restore_reasoning_content(messages.as_array());
        const std::string& got = messages.as_array()[0].find("reasoning_content")->as_string();
        // Another thread may have evicted the entry, never replaced it with foreign text.
        ASSERT_TRUE(got.empty() || got == "r" + id) << got;
      }
    });
  }
  // The threads hold a reference to the cache, so all must end before its size is checked and
  // before it is destroyed.
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace corvane::gateway
