// The write lock of a Storyline root: the in-process write lock of the root
// location and, for roots on local disk, an exclusive flock on
// "<root>/.storyline-write.lock" so that two processes on one host never
// write one root at once. Object-store roots get the in-process layer only
// (the writer lease and conditional CURRENT writes guard them across hosts).
#pragma once

#include <memory>

#include "corvane-base/src/error.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

inline constexpr std::string_view kStorylineWriteLockName = ".storyline-write.lock";

// Holds both layers; destruction unlocks the file, then releases the
// in-process lock, then closes the descriptor. Movable only.
class StorylineWriteLock {
 public:
  StorylineWriteLock() = default;
  StorylineWriteLock(StorylineWriteLock&& other) noexcept = default;
  StorylineWriteLock& operator=(StorylineWriteLock&& other) noexcept;
  StorylineWriteLock(const StorylineWriteLock&) = delete;
  StorylineWriteLock& operator=(const StorylineWriteLock&) = delete;
  ~StorylineWriteLock() { release(); }

  bool holds_file_lock() const { return lock_file_.valid(); }
  void release();

 private:
  friend Result<StorylineWriteLock> lock_storyline_write_root(const StorylineStore& store);
  std::shared_ptr<DatasetWriteLock> guard_;
  UniqueFd lock_file_;
};

// Waits (without a time limit) for the in-process lock, then, on a local
// root, creates the root directory and the lock file (0666, never
// truncated) and waits for its exclusive flock. Errors carry "create
// Storyline lock root {}", "open Storyline write lock {}" or "lock Storyline
// write root {}"; on error nothing stays held. Blocks the calling thread.
Result<StorylineWriteLock> lock_storyline_write_root(const StorylineStore& store);

}  // namespace corvane::tessaly
