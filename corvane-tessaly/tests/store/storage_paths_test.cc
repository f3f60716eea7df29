/*
 * Checks the rules that turn event table paths into storyline paths and that limit the characters
 * of namespace components. The path functions work on text alone, so the tables pair an input with
 * its result or its full error text, and none of the inputs has to exist on disk.
 */
#include "corvane-tessaly/src/store/storage_paths.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::tessaly {
namespace storage_paths_test {

struct PathCase {
  std::string input;
  std::string expected;  // the result, or the error text
  bool ok;
};

// All path functions under test share this signature, so one loop serves them. A failed ASSERT
// returns from the helper and skips the remaining cases; the trace names the input concerned.
void expect_path_cases(const std::vector<PathCase>& cases,
                       Result<std::string> (*fn)(std::string_view)) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = fn(c.input);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().to_string(), c.expected);
    }
  }
}

// Only "." is rewritten. "a/b" passes through unchecked here, and it is
// storyline_path_for_event_table that refuses it.
TEST(StoragePaths, CanonicalEventTablePath) {
  EXPECT_EQ(canonical_event_table_path("."), "events.lance");
  EXPECT_EQ(canonical_event_table_path("a/events.lance"), "a/events.lance");
  EXPECT_EQ(canonical_event_table_path("a/b"), "a/b");
}

TEST(StoragePaths, StorylinePathOfEventTable) {
  // The last component must be exactly events.lance, so "a/xevents.lance" fails although its text
  // ends the same way. A trailing slash is ignored.
  expect_path_cases(
      {
          {"events.lance", "storyline", true},
          {"a/events.lance", "a/storyline", true},
          {"a/b/events.lance/", "a/b/storyline", true},
          {"a/b", "canonical source path must end with events.lance", false},
          {"a/xevents.lance", "canonical source path must end with events.lance", false},
          {"", "canonical source path must end with events.lance", false},
      },
      &storyline_path_for_event_table);
}

TEST(StoragePaths, StorylineLocationOfEventLocation) {
  // Inputs with a scheme are handled as URIs and get error texts of their own. The parent is kept
  // in both forms, so "/events.lance" becomes "/storyline" and does not lose its root.
  expect_path_cases(
      {
          {"/data/ds/events.lance", "/data/ds/storyline", true},
          {"/data/ds/events.lance/", "/data/ds/storyline", true},
          {"/events.lance", "/storyline", true},
          {"events.lance", "storyline", true},
          {"rel/events.lance", "rel/storyline", true},
          {"/data/ds/events", "canonical event path must end with events.lance: /data/ds/events", false},
          {"s3://bucket/ds/events.lance", "s3://bucket/ds/storyline", true},
          {"s3://bucket/ds/events.lance/", "s3://bucket/ds/storyline", true},
          {"gs://bucket/ds/events", "canonical event URI must end with /events.lance: gs://bucket/ds/events",
           false},
          {"x://", "canonical event URI has no parent: x://", false},
      },
      &storyline_location_for_event_location);
}

TEST(StoragePaths, NamespaceComponentTable) {
  struct Case {
    std::string component;
    std::string error;  // "" when accepted
  };
  // The accented letter is two bytes in UTF-8, both outside the accepted ASCII set.
  const std::vector<Case> cases = {
      {"Team_1.v-2", ""},
      {"a", ""},
      {"", "namespace component must not be empty"},
      {"a/b", "namespace component 'a/b' contains unsupported characters"},
      {"caf\xC3\xA9", "namespace component 'caf\xC3\xA9' contains unsupported characters"},
      {"a b", "namespace component 'a b' contains unsupported characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component);
    const Status got = check_namespace_component(c.component);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

}  // namespace storage_paths_test
}  // namespace corvane::tessaly
