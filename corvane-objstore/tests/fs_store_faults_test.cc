// The file backend under failing fsync and rename: a failed put leaves the
// old object readable, no staging file behind, and says which step failed.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/tests/test_support.h"

namespace corvane::objstore::testing {
namespace {

std::atomic<DurableWriteStep> failing_step{DurableWriteStep::sync_file};
int fail_step(DurableWriteStep step, const std::filesystem::path&) { return step == failing_step.load() ? EIO : 0; }

class InjectedFault {
 public:
  explicit InjectedFault(DurableWriteStep step) {
    failing_step = step;
    previous_ = set_durable_write_fault_hook(&fail_step);
  }
  ~InjectedFault() { set_durable_write_fault_hook(previous_); }

 private:
  DurableWriteFaultHook previous_;
};

int regular_files_under(const std::string& dir) {
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  return files;
}

TEST(FsStoreFaults, FailedSyncOrRenameKeepsTheOldObject) {
  struct Case {
    DurableWriteStep step;
    std::string step_text;
    bool if_not_exists;
  };
  const std::vector<Case> cases = {
      {DurableWriteStep::sync_file, "sync staging file", false},
      {DurableWriteStep::rename, "publish", false},
      {DurableWriteStep::write, "write staging file", false},
      {DurableWriteStep::rename, "publish", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step_text);
    const std::string dir = fresh_temp_dir("faults");
    auto store = open_object_store(dir);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->put("a/obj", "old"));
    const auto before = (*store)->stat("a/obj");
    {
      InjectedFault fault(c.step);
      PutOptions options;
      options.if_not_exists = c.if_not_exists;
      auto put = (*store)->put(c.if_not_exists ? "a/new" : "a/obj", "new", options);
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().detail(), Detail::io);
      EXPECT_NE(put.error().to_string().find(c.step_text), std::string::npos) << put.error().to_string();
    }
    auto read = (*store)->read("a/obj");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "old");
    EXPECT_EQ((*(*store)->stat("a/obj"))->etag, (*before)->etag);
    EXPECT_FALSE(*(*store)->stat("a/new"));
    EXPECT_EQ(regular_files_under(dir), 1);
  }
}

TEST(FsStoreFaults, FailedDirectorySyncIsAnErrorAfterThePublish) {
  const std::string dir = fresh_temp_dir("dirsync");
  auto store = open_object_store(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->put("x/first", "made the directory"));
  {
    InjectedFault fault(DurableWriteStep::sync_directory);
    auto put = (*store)->put("x/y", "bytes");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().to_string().find("sync directory"), std::string::npos) << put.error().to_string();
  }
  // The rename had happened: the object is complete, never half written.
  auto read = (*store)->read("x/y");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "bytes");
}

TEST(FsStoreFaults, ListingRemovesStagingFilesOfDeadWritersOnly) {
  const std::string dir = fresh_temp_dir("stale");
  auto store = open_object_store(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->put("d/o", "x"));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = dir + "/d/.objstore-tmp." + std::to_string(child) + ".00";
  const std::string live = dir + "/d/" + staging_file_name(".objstore-tmp.");
  std::ofstream(dead) << "partial";
  std::ofstream(live) << "partial";
  auto listed = (*store)->list("", true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "d/o");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
}  // namespace corvane::objstore::testing
