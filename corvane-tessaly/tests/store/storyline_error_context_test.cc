// What a failing step of the Storyline store says: each failure carries its
// step's context over the cause, the error kind beneath survives the
// wrapping, and a failed publish leaves the root as it was. Driven through
// the real store on local disk (with faults injected into the steps of the
// CURRENT replacement) and on the fault-injecting S3 server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/fs/os_error.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/write_lock.h"
#include "corvane-tessaly/src/store/storyline_current.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// Index of `layer` in the chain of `error`, or -1.
int error_context_layer(const Error& error, const std::string& layer) {
  const auto& chain = error.chain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] == layer) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> error_context_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

StorylineCurrentStep error_context_failing_step = StorylineCurrentStep::create_root;
int error_context_fail_one_step(StorylineCurrentStep step) { return step == error_context_failing_step ? EIO : 0; }

struct ScopedCurrentFault {
  explicit ScopedCurrentFault(StorylineCurrentStep step) {
    error_context_failing_step = step;
    previous = set_storyline_current_fault_hook(&error_context_fail_one_step);
  }
  ~ScopedCurrentFault() { set_storyline_current_fault_hook(previous); }
  StorylineCurrentFaultHook previous;
};

TEST(StorylineErrorContext, EachStepOfTheLocalCurrentReplacementNamesItself) {
  struct Case {
    StorylineCurrentStep step;
    const char* message;  // "{}" is the root directory, "{temp}" the temporary file, "{current}" CURRENT
    bool current_replaced;
  };
  const std::vector<Case> cases = {
      {StorylineCurrentStep::create_root, "create Storyline root {}", false},
      {StorylineCurrentStep::create_temp, "create Storyline CURRENT temp {temp}", false},
      {StorylineCurrentStep::write_temp, "write Storyline CURRENT temp {temp}", false},
      {StorylineCurrentStep::sync_temp, "sync Storyline CURRENT temp {temp}", false},
      {StorylineCurrentStep::publish, "publish Storyline CURRENT {current}", false},
      {StorylineCurrentStep::open_root, "open Storyline root {} for sync", true},
      {StorylineCurrentStep::sync_root, "sync Storyline root {}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    const std::filesystem::path root = dir.path() / "dataset";
    auto store = open_storyline_store(root.string());
    ASSERT_TRUE(store) << store.error().to_string();
    Result<std::optional<StorylinePublishOutcome>> published = [&] {
      ScopedCurrentFault fault(c.step);
      return publish(*store, {make_document("doc-1", 2)}, StorylinePublishMode::Replace);
    }();
    ASSERT_FALSE(published);
    const Error& error = published.error();
    const int update = error_context_layer(error, "update Storyline CURRENT control for " + root.string());
    // Outermost: nothing the publish does afterwards hides the failed write.
    ASSERT_EQ(update, 0) << error.to_string();
    ASSERT_LT(static_cast<std::size_t>(update + 2), error.chain().size()) << error.to_string();
    // The step's own message sits right under the update context, the
    // system error under it; no kind is made up on the way.
    std::string expected = c.message;
    const std::string step_layer = error.chain()[static_cast<std::size_t>(update + 1)];
    if (expected.find("{temp}") != std::string::npos) {
      const std::string head = expected.substr(0, expected.find("{temp}"));
      EXPECT_TRUE(step_layer.starts_with(head + (root / "CURRENT.tmp-").string())) << step_layer;
    } else if (expected.find("{current}") != std::string::npos) {
      EXPECT_EQ(step_layer, "publish Storyline CURRENT " + (root / "CURRENT").string());
    } else {
      EXPECT_EQ(step_layer, fmt::format(fmt::runtime(expected), root.string()));
    }
    EXPECT_EQ(error.root_message(), os_error(EIO).root_message());
    EXPECT_FALSE(error.kind().has_value()) << error.to_string();
    // Nothing half done is left: no temporary file, and the generation the
    // publish wrote stays exactly when CURRENT names it.
    for (const std::string& name : error_context_entries(root)) EXPECT_FALSE(name.starts_with("CURRENT.tmp-")) << name;
    auto committed = read_committed(*store);
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(committed->documents.size(), c.current_replaced ? 1u : 0u);
    EXPECT_EQ(error_context_entries(root / "generations").size(), c.current_replaced ? 1u : 0u);
  }
}

TEST(StorylineErrorContext, PathsThatAreNotUtf8ShowTheReplacementCharacter) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / std::string("data\xffset");
  auto store = open_storyline_store(root.string());
  ASSERT_TRUE(store) << store.error().to_string();
  Result<std::optional<StorylinePublishOutcome>> published = [&] {
    ScopedCurrentFault fault(StorylineCurrentStep::sync_temp);
    return publish(*store, {make_document("doc-1", 1)}, StorylinePublishMode::Replace);
  }();
  ASSERT_FALSE(published);
  const std::string shown = (dir.path() / "data\uFFFDset/CURRENT.tmp-").string();
  bool found = false;
  for (const std::string& layer : published.error().chain()) found |= layer.starts_with("sync Storyline CURRENT temp " + shown);
  EXPECT_TRUE(found) << published.error().to_string();
  EXPECT_EQ(published.error().root_message(), os_error(EIO).root_message());
}

TEST(StorylineErrorContext, CommittedSnapshotAndTableReadFailures) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "dataset";
  auto store = open_storyline_store(root.string());
  ASSERT_TRUE(store) << store.error().to_string();
  auto published = publish(*store, {make_document("doc-1", 2), make_document("doc-2", 1)}, StorylinePublishMode::Replace);
  ASSERT_TRUE(published && *published) << (published ? "not published" : published.error().to_string());
  auto snapshot = storyline_open_pinned_tables(*store);
  ASSERT_TRUE(snapshot && *snapshot);
  const StorylineTablePaths paths = **snapshot;

  // Reads of a table: the step that failed names the table.
  struct ReadCase {
    std::vector<std::string> columns;
    std::optional<std::string> filter;
    std::string message;
  };
  for (const ReadCase& c : {ReadCase{{"no_such_column"}, std::nullopt, "project Storyline Lance table " + paths.runs_uri},
                            ReadCase{{}, std::string("no_such_column = 1"), "filter Storyline Lance table " + paths.runs_uri}}) {
    auto read = read_storyline_table_at_version(paths.runs_uri, paths.runs_version, c.columns, c.filter);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().message(), c.message) << read.error().to_string();
  }
  auto missing_version = read_storyline_table_at_version(paths.runs_uri, paths.runs_version + 40, {}, std::nullopt);
  ASSERT_FALSE(missing_version);
  EXPECT_NE(error_context_layer(missing_version.error(),
                                fmt::format("open Storyline Lance table {} at version {}", paths.runs_uri,
                                            paths.runs_version + 40)),
            -1)
      << missing_version.error().to_string();

  // CURRENT pinning a version the table never had.
  auto current = read_storyline_current(*store);
  ASSERT_TRUE(current);
  StorylineCurrentControl bumped = current->control;
  bumped.revision += 1;
  bumped.committed->steps_version += 40;
  ASSERT_EQ(*write_storyline_current(*store, *current, bumped), CurrentWriteOutcome::written);
  auto pinned = storyline_open_pinned_tables(*store);
  ASSERT_FALSE(pinned);
  EXPECT_NE(error_context_layer(pinned.error(), fmt::format("Storyline generation '{}' references missing version {} of {}",
                                                            paths.generation, paths.steps_version + 40, paths.steps_uri)),
            -1)
      << pinned.error().to_string();

  // A table of the committed generation gone altogether.
  auto again = read_storyline_current(*store);
  ASSERT_TRUE(again);
  ASSERT_EQ(*write_storyline_current(*store, *again, current->control), CurrentWriteOutcome::written);
  std::filesystem::remove_all(paths.tool_calls_uri);
  auto incomplete = storyline_open_pinned_tables(*store);
  ASSERT_FALSE(incomplete);
  EXPECT_NE(error_context_layer(incomplete.error(), fmt::format("Storyline generation '{}' is incomplete: cannot open {}",
                                                                paths.generation, paths.tool_calls_uri)),
            -1)
      << incomplete.error().to_string();
}

TEST(StorylineErrorContext, WriteLockRootThatIsAFile) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "dataset";
  write_text_file(root, "not a directory");
  auto store = open_storyline_store(root.string());
  ASSERT_TRUE(store) << store.error().to_string();
  auto lock = lock_storyline_write_root(*store);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("create Storyline lock root ")) << lock.error().to_string();
  EXPECT_FALSE(lock.error().kind().has_value()) << lock.error().to_string();
  // The publish that needed the lock fails with the same chain and leaves
  // the file alone.
  auto published = publish(*store, {make_document("doc-1", 1)}, StorylinePublishMode::Replace);
  ASSERT_FALSE(published);
  EXPECT_NE(published.error().to_string().find("create Storyline lock root "), std::string::npos)
      << published.error().to_string();
  EXPECT_EQ(read_text_file(root), "not a directory");
}

// The object store refusing the write of CURRENT: the update context is
// outermost over the store's error, whose kind is kept; nothing the publish
// wrote stays behind and a later publish succeeds.
TEST(StorylineErrorContext, ObjectStoreRefusingCurrent) {
  auto root = fault_s3_root();
  ASSERT_TRUE(root) << root.error().to_string();
  script_fault_s3("");
  auto store = open_storyline_store(*root);
  ASSERT_TRUE(store) << store.error().to_string();
  script_fault_s3(R"([{"method":"PUT","key":"CURRENT","action":"status","status":403,"count":1}])");
  auto refused = publish(*store, {make_document("doc-1", 2)}, StorylinePublishMode::Replace);
  script_fault_s3("");
  ASSERT_FALSE(refused);
  const int update = error_context_layer(refused.error(), "update Storyline CURRENT control for " + *root);
  ASSERT_EQ(update, 0) << refused.error().to_string();
  EXPECT_EQ(refused.error().detail(), Detail::permission_denied) << refused.error().to_string();
  auto committed = read_committed(*store);
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_TRUE(committed->documents.empty());
  auto listed = objstore::objstore_list_entries(store->objects, "generations");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  auto retried = publish(*store, {make_document("doc-1", 2)}, StorylinePublishMode::Replace);
  ASSERT_TRUE(retried && *retried) << (retried ? "not published" : retried.error().to_string());
}

}  // namespace
}  // namespace corvane::tessaly
