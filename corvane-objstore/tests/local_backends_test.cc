#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "corvane-objstore/src/fs_store.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/tests/conformance.h"
#include "corvane-objstore/tests/test_support.h"

namespace corvane::objstore::testing {
namespace {

std::atomic<int> local_counter{0};

std::shared_ptr<ObjectStore> open_or_die(const std::string& uri) {
  auto store = open_object_store(uri);
  EXPECT_TRUE(store) << store.error().to_string();
  return store ? *store : nullptr;
}

const auto kLocalBackends = ::testing::Values(
        BackendCase{"plain_path", [] { return open_or_die(fresh_temp_dir("plain") + "/store"); }},
        BackendCase{"file_uri", [] { return open_or_die("file://" + fresh_temp_dir("file") + "/st%20ore"); }},
        BackendCase{"memory", [] { return open_or_die("memory://m/x"); }},
        BackendCase{"shared_memory",
                    [] { return open_or_die("shared-memory://conf-" + std::to_string(local_counter++) + "/p"); }});
INSTANTIATE_TEST_SUITE_P(Local, ConformanceTest, kLocalBackends, backend_case_name);
INSTANTIATE_TEST_SUITE_P(Local, ConditionalConformanceTest, kLocalBackends, backend_case_name);

TEST(FsStore, FileUriIsPercentDecodedAndWritesLandOnDisk) {
  const std::string dir = fresh_temp_dir("decode");
  auto store = open_or_die("file://" + dir + "/a%20b");
  ASSERT_TRUE(store->put("x/y.txt", "hello"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/a b/x/y.txt"));
  // No staging files are left behind, and none would be listed.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(FsStore, EtagChangesWithEveryWriteEvenForEqualBytes) {
  auto store = open_or_die(fresh_temp_dir("etag"));
  ASSERT_TRUE(store->put("o", "same"));
  const auto first = *(*store->stat("o"))->etag;
  ASSERT_TRUE(store->put("o", "same"));
  const auto second = *(*store->stat("o"))->etag;
  EXPECT_NE(first, second);  // new inode per atomic replace
  auto put_meta = store->put("o", "same");
  ASSERT_TRUE(put_meta);
  EXPECT_EQ(put_meta->etag, (*store->stat("o"))->etag);  // put reports the token stat sees
}

TEST(FsStore, DeletePrunesEmptyDirectoriesButKeepsRoot) {
  const std::string dir = fresh_temp_dir("prune");
  auto store = open_or_die(dir);
  ASSERT_TRUE(store->put("a/b/c", "x"));
  ASSERT_TRUE(store->remove("a/b/c"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(store->list("", false)->empty());
}

TEST(FsStore, ReadingADirectoryFailsAsDirectory) {
  auto store = open_or_die(fresh_temp_dir("isdir"));
  ASSERT_TRUE(store->put("d/f", "x"));
  auto r = store->read("d/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), Detail::is_a_directory);
  auto st = store->stat("d/");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->mode, EntryMode::directory);
}

TEST(FsStore, RelativePathResolvesAgainstWorkingDirectory) {
  const std::string dir = fresh_temp_dir("rel");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto store = open_or_die("rel-store");
  std::filesystem::current_path(old);
  ASSERT_TRUE(store->put("f", "x"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/rel-store/f"));
}

TEST(OpenStore, RefusesSecretsAndPorts) {
  struct Case {
    const char* uri;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"memory://user:pw@m/x", "embedded credentials"},
           {"memory://m/x?sig=abc", "query string"},
           {"memory://m/x#frag", "fragment"},
           {"memory://m:9000/x", "without port 9000"},
           {"memory:///x", "must name a bucket"},
           {"file://server/tmp", "must not contain a host"},
           {"://x", "parse object-store URI"},
           {"ftp://host/x", "unsupported object-store scheme 'ftp'"},
       }) {
    auto store = open_object_store(c.uri);
    ASSERT_FALSE(store) << c.uri;
    EXPECT_NE(store.error().to_string().find(c.message), std::string::npos) << store.error().to_string();
  }
}

TEST(OpenStore, MemoryOpensAreIndependentSharedMemoryOpensShareStoreAndLock) {
  auto m1 = objstore_operator_for_uri("memory://a");
  auto m2 = objstore_operator_for_uri("memory://a");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->lock, nullptr);
  ASSERT_TRUE(m1->store->put("x", "1"));
  EXPECT_FALSE(*m2->store->stat("x"));

  auto s1 = objstore_operator_for_uri("shared-memory://share-test");
  auto s2 = objstore_operator_for_uri("  shared-memory://share-test \n");
  auto other = objstore_operator_for_uri("shared-memory://share-test/");
  ASSERT_TRUE(s1 && s2 && other);
  EXPECT_EQ(s1->store, s2->store);
  EXPECT_EQ(s1->lock, s2->lock);
  ASSERT_NE(s1->lock, nullptr);
  EXPECT_NE(s1->store, other->store);
  ASSERT_TRUE(s1->store->put("obj", "shared"));
  EXPECT_EQ(*s2->store->read("obj"), "shared");
  EXPECT_FALSE(*other->store->stat("obj"));
}

}  // namespace
}  // namespace corvane::objstore::testing
