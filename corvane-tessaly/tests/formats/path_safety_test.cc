/*
 * Runs one table of paths through the trajectory splitter and the dataset splitter, which both
 * return a list of components or an error. Sharing the table pins that the two agree on which
 * paths pass and differ only in their messages. The borrowed variant is exercised on the refused
 * paths.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/path_safety.h"

namespace corvane::tessaly {
namespace {

TEST(PathSafety, SafePathsGiveTheirNames) {
  struct Case {
    std::string path;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a/b.json", {"a", "b.json"}},
      {"a//b", {"a", "b"}},
      {"a/./b", {"a", "b"}},
      {"a/b/", {"a", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = trajectory_source_components(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.names) << c.path;
    auto d = dataset_source_components(c.path);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.names);
  }
}

TEST(PathSafety, UnsafePathsFailWithTheFlavoursMessage) {
  // A leading dot is refused although the one inside a/./b is dropped, and a/../b is refused even
  // though it would resolve to b.
  for (const std::string path : {"/a", "./a", "a/../b", "..", ".", "/"}) {
    auto t = trajectory_source_components_borrowed(path);
    ASSERT_FALSE(t) << path;
    EXPECT_EQ(t.error().message(), "trajectory source path is not a safe relative path");
    auto d = dataset_source_components(path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "Dataset source path is not safely relative");
  }
  EXPECT_EQ(trajectory_source_components("a/b\xff.json").error().message(), "trajectory source path is not UTF-8");
  EXPECT_EQ(dataset_source_components("a/b\xff.json").error().message(), "Dataset source path is not UTF-8");
  // The first fault met is reported.
  EXPECT_EQ(trajectory_source_components("\xff/../x").error().message(), "trajectory source path is not UTF-8");
}

}  // namespace
}  // namespace corvane::tessaly
