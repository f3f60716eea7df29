// Opening stores by location text, and the process-wide registries that make
// `shared-memory://` locations behave like one shared store.
//
// Every opener of the same shared-memory location text (white space trimmed,
// compared exactly: "shared-memory://a" and "shared-memory://a/" differ) gets
// the same store and the same StoreLock. Registries live until the process
// exits and never shrink. Every function here is thread safe.
#pragma once

#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

// A mutual-exclusion lock with one permit that, unlike std::mutex, may be
// released by another thread than the one that took it (a coroutine may
// resume elsewhere while it holds it).
class StoreLock {
 public:
  void lock() { permit_.acquire(); }
  bool try_lock() { return permit_.try_acquire(); }
  void unlock() { permit_.release(); }

 private:
  std::binary_semaphore permit_{1};
};

// The handle of one opened store. `lock` is present exactly for
// shared-memory locations; callers that read, compare and replace a control
// object there hold it across the whole sequence. Copy freely: both parts are
// shared.
struct ObjectStoreAdapter {
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<StoreLock> lock;
  std::string log_target = "object_store";  // where adapter operations log
};

// Opens the store for `location` (see open_object_store for the schemes and
// options), wrapped in the retry policy, which logs under the options' log
// target. Reads and writes no object. A shared-memory location returns the
// registry's store and lock for the trimmed text (the store as its first
// opener made it).
Result<ObjectStoreAdapter> objstore_operator_for_uri(std::string_view location, const ObjectStoreOptions& options);
// The same with options read from the process environment at this call.
Result<ObjectStoreAdapter> objstore_operator_for_uri(std::string_view location);

}  // namespace corvane::objstore
