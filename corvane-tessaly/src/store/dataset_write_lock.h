// The in-process write lock of a Dataset: every writer of a Dataset in this
// process holds it while writing, so writers in one process are serialised
// per Dataset. Writers in other processes coordinate through storage
// (conditional writes, leases, file locks), not through this lock.
#pragma once

#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

namespace corvane::tessaly {

// A mutual-exclusion lock that may be released by another thread than the
// one that took it (a coroutine may resume elsewhere while holding it).
// Thread safe.
class DatasetWriteLock {
 public:
  void lock() { permit_.acquire(); }
  bool try_lock() { return permit_.try_acquire(); }
  void unlock() { permit_.release(); }

 private:
  std::binary_semaphore permit_{1};
};

// The text that identifies a Dataset for its write lock, so that one Dataset
// spelled two ways gets one lock: white space trimmed; URIs without trailing
// '/'; local paths (plain, file:// and local://) absolute, "."/".." and
// repeated or trailing '/' removed, and symbolic links of the existing part
// resolved. Touches the file system (read-only).
std::string dataset_write_lock_key(std::string_view location);

// The shared write lock of the Dataset at `location` (keyed by
// dataset_write_lock_key). While any holder keeps the returned pointer,
// every request for the same Dataset returns the same lock; afterwards the
// registry entry is dead and the next request creates a new lock. The
// registry's mutex is held only for the lookup. Thread safe.
std::shared_ptr<DatasetWriteLock> dataset_write_lock_for(std::string_view location);

}  // namespace corvane::tessaly
