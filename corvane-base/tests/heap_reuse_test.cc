#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "corvane-base/src/heap_reuse.h"
#include "corvane-base/src/json/parse.h"

namespace corvane {
namespace {

#if defined(__GLIBC__)
// A document whose tree takes several megabytes: many objects with strings
// too long for in-place storage, under one array whose element block is
// larger than glibc's default limit for separately mapped blocks.
std::string large_document() {
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) doc += ',';
    doc += R"({"id":)" + std::to_string(i) + R"(,"text":"a line of text long enough to need its own block \n number )" +
           std::to_string(i) + R"(","tags":["first tag of the item","second tag of the item"]})";
  }
  doc += ']';
  return doc;
}

// Dropping a large parse tree keeps its memory in the heap (nothing is handed
// back to the kernel), and parsing the same document again is served from it.
TEST(HeapReuse, RepeatedLargeParsesReuseTheFreedHeap) {
  keep_freed_heap_for_reuse();
  const std::string doc = large_document();
  std::size_t heap_with_tree = 0;
  {
    auto tree = json::parse(doc);
    ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
    ASSERT_EQ(tree->as_array().size(), 20000u);
    heap_with_tree = mallinfo2().arena;
  }
  EXPECT_EQ(mallinfo2().arena, heap_with_tree) << "the freed tree was returned to the kernel";
  const std::size_t mapped_before = mallinfo2().hblkhd;
  {
    auto again = json::parse(doc);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again->as_array()[19999].find("id"), json::Value(19999));
    EXPECT_LE(mallinfo2().arena, heap_with_tree) << "the second parse grew the heap instead of reusing it";
    EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "the second parse mapped blocks of its own";
  }
}

// A thread's reserved heap is taken from the system in one step and kept
// free for it: allocating within it afterwards grows nothing.
TEST(HeapReuse, ReservedThreadHeapIsKeptForTheThreadsAllocations) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps no glibc arenas";
#endif
  keep_freed_heap_for_reuse();
  constexpr std::size_t kReserve = 8 << 20;
  std::size_t grown = 0, free_after = 0, grown_by_use = 0;
  std::thread worker([&] {
    const std::size_t before = mallinfo2().arena;
    reserve_thread_heap(kReserve);
    const struct mallinfo2 reserved = mallinfo2();
    grown = reserved.arena - before;
    free_after = reserved.fordblks;
    std::vector<std::string> blocks;
    for (int i = 0; i < 64; ++i) blocks.emplace_back(64 << 10, 'x');  // 4 MiB in all
    grown_by_use = mallinfo2().arena - reserved.arena;
  });
  worker.join();
  EXPECT_GE(grown, kReserve);
  EXPECT_GE(free_after, kReserve) << "the reserved heap was handed back";
  EXPECT_EQ(grown_by_use, 0u);
}
#endif

}  // namespace
}  // namespace corvane
