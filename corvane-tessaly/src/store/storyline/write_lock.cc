/*
 * Serialises the writers of one Storyline root by taking the store's shared in-process lock first
 * and, for local file roots, an exclusive flock second. The lock object is filled in step by step,
 * so an early error return destroys it and gives back whatever was already taken. Other root
 * schemes return with the first layer alone.
 */
#include "corvane-tessaly/src/store/storyline/write_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/core.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

StorylineWriteLock& StorylineWriteLock::operator=(StorylineWriteLock&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten: replacing guard_ only drops a pointer to the
    // shared lock and would leave that lock held.
    release();
    guard_ = std::move(other.guard_);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

void StorylineWriteLock::release() {
  if (lock_file_.valid()) ::flock(lock_file_.get(), LOCK_UN);
  if (guard_) {
    guard_->unlock();
    guard_.reset();
  }
  lock_file_.reset();
}

Result<StorylineWriteLock> lock_storyline_write_root(const StorylineStore& store) {
  StorylineWriteLock lock;
  store.write_lock->lock();
  lock.guard_ = store.write_lock;
  const std::string_view scheme = storyline_root_scheme(store.root_uri);
  if ((scheme != "file" && scheme != "file+uring") || !store.local_root) return lock;

  const std::filesystem::path path = *store.local_root / std::string(kStorylineWriteLockName);
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (Status created = create_directories_durably(dir); !created) {
      return fail(std::move(created).error().context(
          fmt::format("create Storyline lock root {}", path_display_text(dir))));
    }
  }
  auto fd = open_fd(path, O_RDWR | O_CREAT, 0666);
  if (!fd) {
    return fail(std::move(fd).error().context(fmt::format("open Storyline write lock {}", path_display_text(path))));
  }
  // A signal can interrupt the wait, so EINTR starts it again; another errno fails, and `lock`
  // then releases the in-process layer.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error error = os_error(errno);
    return fail(std::move(error).context(fmt::format("lock Storyline write root {}", path_display_text(path))));
  }
  lock.lock_file_ = std::move(*fd);
  return lock;
}

}  // namespace corvane::tessaly
