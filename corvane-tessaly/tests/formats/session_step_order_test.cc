/*
 * Checks the sort key of a session step, which is its integer step_id or nothing. The key is
 * tested alone and then as the comparison of a stable sort.
 */
#include "corvane-tessaly/src/formats/openai/session_step_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {
namespace session_step_order_test {

// Text that doesn't parse records a failure and gives a null value, so the caller can go on.
json::Value step_from(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return v ? *v : json::Value();
}

TEST(SessionStepOrderKey, KeysTable) {
  struct Case {
    std::string step;
    std::optional<std::int64_t> key;
  };
  // The key must be written as a signed 64-bit integer: 2.0 and 2e0 give none although they are
  // whole, nor does the maximum plus one.
  const std::vector<Case> cases = {
      {R"({"step_id":3})", 3},
      {R"({"step_id":-7})", -7},
      {R"({"step_id":9223372036854775807})", INT64_MAX},
      {R"({"step_id":9223372036854775808})", std::nullopt},
      {R"({"step_id":2.0})", std::nullopt},
      {R"({"step_id":2e0})", std::nullopt},
      {R"({"step_id":"2"})", std::nullopt},
      {R"({"step_id":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(session_step_order_key(step_from(c.step)), c.key);
  }
}

TEST(SessionStepOrderKey, StableSortPutsKeylessStepsFirst) {
  std::vector<json::Value> steps = {
      step_from(R"({"step_id":3,"n":"a"})"), step_from(R"({"n":"b"})"),
      step_from(R"({"step_id":1,"n":"c"})"), step_from(R"({"step_id":"2","n":"d"})"),
      step_from(R"({"step_id":1,"n":"e"})"),
  };
  // An empty optional compares less than any number, so b and d lead in input order, then c and e
  // with 1, then a with 3.
  std::stable_sort(steps.begin(), steps.end(), [](const json::Value& a, const json::Value& b) {
    return session_step_order_key(a) < session_step_order_key(b);
  });
  std::string order;
  for (const json::Value& s : steps) order += s.find("n")->as_string();
  EXPECT_EQ(order, "bdcea");
}

}  // namespace session_step_order_test
}  // namespace corvane::tessaly
