/*
 * Exercises two helpers shared by the formats. One derives the sort key of a session step from its
 * step_id, and the other takes the first entry that has a value out of a map of optionals. The
 * second changes the map it is given, so its test runs as a sequence in which each call sees what
 * the last one left.
 */
#include "corvane-tessaly/src/formats/common/shared_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {
namespace shared_helpers_test {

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
  // Strings, fractions and exponent forms aren't converted, and a step that isn't an object has no
  // key instead of failing.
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
  // Steps with equal keys, and those without one, rely on the stable sort to keep their input
  // order.
  std::stable_sort(steps.begin(), steps.end(), [](const json::Value& a, const json::Value& b) {
    return session_step_order_key(a) < session_step_order_key(b);
  });
  std::string order;
  for (const json::Value& s : steps) order += s.find("n")->as_string();
  EXPECT_EQ(order, "bdcea");
}

TEST(TakeFirstReadyEntry, TakesTheFirstPresentValue) {
  std::map<std::string, std::optional<int>> entries = {{"a", std::nullopt}, {"b", 2}, {"c", std::nullopt}, {"d", 4}};
  auto taken = take_first_ready_entry(entries);
  ASSERT_TRUE(taken.has_value());
  // The extra brackets keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(*taken, (std::pair<std::string, int>("b", 2)));
  EXPECT_EQ(entries, (std::map<std::string, std::optional<int>>{{"a", std::nullopt}, {"c", std::nullopt}, {"d", 4}}));

  // The search starts again from the smallest key and passes over a and c, which have no value and
  // stay in the map.
  taken = take_first_ready_entry(entries);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first, "d");

  // With nothing ready left, the call must leave the waiting entries as they are.
  const auto before = entries;
  EXPECT_FALSE(take_first_ready_entry(entries).has_value());
  EXPECT_EQ(entries, before);

  std::map<std::string, std::optional<std::string>> empty;
  EXPECT_FALSE(take_first_ready_entry(empty).has_value());
}

}  // namespace shared_helpers_test
}  // namespace corvane::tessaly
