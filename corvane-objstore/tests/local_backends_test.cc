/*
 * Runs the shared conformance suites against stores opened from a plain path, a file URI and the
 * two in-memory schemes, then pins down behaviour that belongs to one backend. The file-store
 * tests act through the ObjectStore interface and look at the directory on disk to see what really
 * happened. Another group covers read handles: what they stay bound to, how opening one fails and
 * how many can be held. The last tests check which URIs are refused and when two opens share one
 * store.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "corvane-objstore/src/fs_store.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/tests/conformance.h"
#include "corvane-objstore/tests/test_support.h"

namespace corvane::objstore::testing {
namespace {

// Gives each shared-memory case its own bucket name: conf-0, conf-1 and so on. Opening the same
// shared-memory URI twice yields the same store, so a fixed name would let objects from one test
// show up in the next.
std::atomic<int> local_counter{0};

// ASSERT macros need a void function, so a failed open is recorded with EXPECT and comes back as
// nullptr.
std::shared_ptr<ObjectStore> open_or_die(const std::string& uri) {
  auto store = open_object_store(uri);
  EXPECT_TRUE(store) << store.error().to_string();
  return store ? *store : nullptr;
}

// The path, file and shared-memory cases build a new root on each call; memory can repeat its URI
// because separate opens share nothing. The %20 runs the suite over a root whose decoded name
// holds a space.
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
  // Three layers are unwrapped here: the Result of stat, the optional metadata and the optional
  // ETag.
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
  // Checking a is enough, because a/b cannot exist without its parent.
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(store->list("", false)->empty());
}

TEST(FsStore, ReadingADirectoryFailsAsDirectory) {
  auto store = open_or_die(fresh_temp_dir("isdir"));
  ASSERT_TRUE(store->put("d/f", "x"));
  // The same path gives an error on read but a successful stat that reports a directory.
  auto r = store->read("d/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), Detail::is_a_directory);
  auto st = store->stat("d/");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->mode, EntryMode::directory);
}

// A held read handle is pinned to the file it opened: replacing or deleting
// the object changes neither its bytes nor its ETag, and ranges are cut at
// the end as read() cuts them.
TEST(FsStore, ReadHandleKeepsReadingTheFileItOpened) {
  auto store = open_or_die(fresh_temp_dir("handle"));
  ASSERT_TRUE(store->put("t/data", "0123456789"));
  const std::string etag = *(*store->stat("t/data"))->etag;
  auto opened = store->open_read_handle("t/data");
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(*opened);
  std::shared_ptr<ObjectReadHandle> handle = *opened;
  EXPECT_EQ(handle->meta().etag, etag);
  EXPECT_EQ(handle->meta().content_length, 10u);
  struct Case {
    ByteRange range;
    std::string expected;
  };
  // The object has 10 bytes, so {8, 100} is cut to bytes 8 and 9. A range that starts at the end
  // (10) or beyond it (50) succeeds with no bytes instead of failing.
  const std::vector<Case> cases = {{{0, 10}, "0123456789"}, {{3, 4}, "3456"}, {{8, 100}, "89"}, {{10, 5}, ""}, {{50, 1}, ""}};
  auto check = [&](std::string_view when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}+{}", when, c.range.offset, c.range.length));
      auto bytes = handle->read(c.range);
      ASSERT_TRUE(bytes) << bytes.error().to_string();
      EXPECT_EQ(*bytes, c.expected);
    }
  };
  check("as opened");
  ASSERT_TRUE(store->put("t/data", "abcdefghij"));  // same size, new bytes
  check("after a replacement");
  EXPECT_EQ(*store->read("t/data"), "abcdefghij");
  EXPECT_EQ(handle->meta().etag, etag);
  ASSERT_TRUE(store->remove("t/data"));
  check("after a delete");
  // The store itself may go first.
  store.reset();
  check("after the store");
}

TEST(FsStore, ReadHandleOpenFailures) {
  auto store = open_or_die(fresh_temp_dir("handle-fail"));
  ASSERT_TRUE(store->put("d/f", "x"));
  auto missing = store->open_read_handle("d/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), Detail::not_found);
  auto dir = store->open_read_handle("d");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().detail(), Detail::is_a_directory);
  // Stores that hold nothing open answer nullptr; callers read through read().
  auto memory = open_or_die("memory://handles/x");
  ASSERT_TRUE(memory->put("f", "x"));
  auto none = memory->open_read_handle("f");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// Descriptors are bounded: past the budget the store answers nullptr, and a
// released handle gives its slot back.
TEST(FsStore, ReadHandlesStayWithinTheirBudget) {
  auto store = open_or_die(fresh_temp_dir("handle-budget"));
  ASSERT_TRUE(store->put("f", "x"));
  std::vector<std::shared_ptr<ObjectReadHandle>> held;
  // The bound allows one handle more than the budget. A store that ignored its limit would
  // therefore still leave the loop, and the size check below would catch it.
  while (held.size() <= static_cast<std::size_t>(FsObjectStore::kMostHeldReadHandles)) {
    auto handle = store->open_read_handle("f");
    ASSERT_TRUE(handle) << handle.error().to_string();
    if (!*handle) break;
    held.push_back(*handle);
  }
  ASSERT_FALSE(held.empty());
  EXPECT_LE(held.size(), static_cast<std::size_t>(FsObjectStore::kMostHeldReadHandles));
  EXPECT_EQ(*store->open_read_handle("f"), nullptr);
  held.pop_back();
  {
    // The inner scope releases this handle again, leaving exactly the one slot freed by pop_back.
    // If the failed open below consumed it, the last open would answer nullptr.
    auto again = store->open_read_handle("f");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(*(*again)->read({0, 1}), "x");
  }
  // A failed open takes no slot.
  EXPECT_FALSE(store->open_read_handle("missing"));
  auto last = store->open_read_handle("f");
  ASSERT_TRUE(last && *last);
}

TEST(FsStore, RelativePathResolvesAgainstWorkingDirectory) {
  const std::string dir = fresh_temp_dir("rel");
  const auto old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before any assertion can
  // leave the test. Since put() runs after that, the file landing under dir shows that the path
  // was resolved at open.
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
    // Stops at the first URI that is accepted, because error() needs a failed result.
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
  // The stat itself succeeds; what is false is the optional inside, meaning no such object.
  EXPECT_FALSE(*m2->store->stat("x"));

  auto s1 = objstore_operator_for_uri("shared-memory://share-test");
  // Surrounding blanks and the newline are ignored when stores are matched, but the trailing slash
  // in the next URI counts and selects a different store.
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
