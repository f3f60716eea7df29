/*
 * Writes objects into a local directory without flushing and later makes them durable together.
 * DeferredSyncStore::put stages, renames and notes each touched path; the caller drains that list
 * with take_unsynced and hands it to sync_paths, which has to succeed before anything refers to
 * the new files. BackgroundRemover is independent of this path and unlinks files on its own
 * thread, with a queue and stop flag guarded by one mutex.
 */
#include "corvane-tessaly/src/store/events/deferred_sync_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::tessaly {
namespace deferred_sync_detail {

// The file store's staging prefix, so that its listings skip our staging
// files and its clean-up of dead writers' leftovers covers them too.
constexpr std::string_view kStagingPrefix = ".objstore-tmp.";
// Concurrent flushes of one sync step: enough for the file system to fold
// them into few journal commits, few enough not to swamp the machine.
constexpr std::size_t kSyncThreads = 32;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps an object path inside the store's directory: "a/b" passes, while "a//b", "a/../b", "/a"
// and "a/" fail.
bool safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // After the last part this becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return true;
}

}  // namespace deferred_sync_detail

using namespace deferred_sync_detail;

Result<std::shared_ptr<DeferredSyncStore>> DeferredSyncStore::open(const std::string& directory) {
  std::string root = directory;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now, but a lone "/" survives.
  if (root.empty() || root.front() != '/')
    return fail(ErrorKind::invalid_request, fmt::format("segment directory {} is not an absolute path", directory));
  CORVANE_ASSIGN_OR_RETURN(auto inner, objstore::open_object_store(root));
  return std::shared_ptr<DeferredSyncStore>(new DeferredSyncStore(std::move(inner), std::move(root)));
}

// Keeps first-touched order and drops repeats, so a directory that receives many files is flushed
// once per batch. The search is linear in the paths noted since the last drain.
void DeferredSyncStore::note(std::string path) {
  std::lock_guard lock(mutex_);
  if (std::find(unsynced_.begin(), unsynced_.end(), path) == unsynced_.end()) unsynced_.push_back(std::move(path));
}

// Taking and emptying happen under one lock, so a path noted concurrently lands either in this
// list or in the next one.
std::vector<std::string> DeferredSyncStore::take_unsynced() {
  std::lock_guard lock(mutex_);
  return std::exchange(unsynced_, {});
}

Result<objstore::ObjectMeta> DeferredSyncStore::put(std::string_view path, std::string_view bytes,
                                                    const objstore::PutOptions& options) {
  // A conditional replacement must hold its lock across the rename; the
  // file store does that, durably.
  if (options.if_match) return inner_->put(path, bytes, options);
  if (!safe_relative_path(path))
    return fail(objstore::storage_error(Detail::invalid_data, "put", path, "not a relative object path"));
  const std::string full = directory_ + "/" + std::string(path);
  const std::string dir = parent_of(full);

  // Missing directories, outermost first; each new one is an entry of its
  // parent, which therefore needs a flush as well.
  std::vector<std::string> missing;
  // Walks up to the nearest existing directory. With only "/r" present, a put of "a/b/f" under it
  // collects "/r/a/b" and then "/r/a"; the reverse loop creates "/r/a" first and notes "/r" and
  // "/r/a".
  for (std::string d = dir; d.size() > 1; d = parent_of(d)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_failure(errno, fmt::format("stat directory {}", d));
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means another writer created the directory after the stat above. Its parent is noted
    // all the same, as that writer may not have flushed the entry yet.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      return os_failure(errno, fmt::format("create directory {}", *it));
    note(parent_of(*it));
  }

  // Staged in the target's own directory, so that the rename stays within one file system and
  // readers never see a half-written object under its final name.
  const std::string staging = dir + "/" + staging_file_name(kStagingPrefix);
  {
    auto fd = open_fd(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!fd) return std::unexpected(std::move(fd.error()).context(fmt::format("create staging file in {}", dir)));
    if (auto written = write_all_fd(fd->get(), bytes); !written) {
      ::unlink(staging.c_str());
      return std::unexpected(std::move(written.error()).context(fmt::format("write staging file {}", staging)));
    }
  }
  // With if_not_exists the rename itself refuses an existing target, which leaves no gap between a
  // check and the publication.
  auto mode = options.if_not_exists ? PublishMode::no_replace : PublishMode::replace;
  if (auto renamed = rename_path(staging, full, mode); !renamed) {
    ::unlink(staging.c_str());
    if (renamed.error().detail() == Detail::already_exists)
      return fail(objstore::storage_error(Detail::already_exists, "put", path, "object already exists"));
    return std::unexpected(std::move(renamed.error()).context(fmt::format("publish {}", full)));
  }
  // Noted only after the rename: the staging name is gone by then, and sync_paths fails on a
  // missing path. The file needs a flush for its contents, the directory for the new name.
  note(full);
  note(dir);
  CORVANE_ASSIGN_OR_RETURN(auto meta, inner_->stat(path));
  if (!meta) return fail(objstore::storage_error(Detail::not_found, "put", path, "object vanished after its write"));
  return std::move(*meta);
}

// The worker drains the queue before it exits, so joining can take as long as the remaining
// unlinks. The last loop needs no lock, because the thread has ended.
BackgroundRemover::~BackgroundRemover() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const auto& path : queue_) ::unlink(path.c_str());
}

void BackgroundRemover::remove_later(std::vector<std::string> paths) {
  if (paths.empty()) return;
  std::unique_lock lock(mutex_);
  // The thread starts with the first non-empty request, so an unused remover costs none.
  if (!thread_.joinable() && !stopping_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // If no thread can be started, the caller removes the files itself, outside the lock.
      lock.unlock();
      for (const auto& path : paths) ::unlink(path.c_str());
      return;
    }
  }
  for (auto& path : paths) queue_.push_back(std::move(path));
  ready_.notify_one();
}

void BackgroundRemover::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when stopping, so pending files are removed before
    // the thread returns.
    if (queue_.empty()) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    // The unlink runs unlocked so that remove_later never waits for the disk.
    lock.unlock();
    ::unlink(path.c_str());
    lock.lock();
  }
}

Status sync_paths(std::span<const std::string> paths) {
  if (paths.empty()) return {};
  // -1 marks a path that was not opened, which the closing loop skips. All descriptors are open at
  // the same time, so the list is bounded by the process's descriptor limit.
  std::vector<int> fds(paths.size(), -1);
  std::optional<Error> failure;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    fds[i] = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) {
      failure = os_error(errno).context(fmt::format("sync {}", paths[i]));
      break;
    }
    // Start every file's write-back at once; the flushes below then mostly
    // wait for the journal.
    (void)::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  // Flushing starts only if every path could be opened.
  if (!failure) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    auto work = [&] {
      // Each fetch_add hands out one index, so no path is flushed twice. A failed flush does not
      // stop the others; the first one recorded is kept, which need not be the first in path
      // order.
      for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
        if (::fsync(fds[i]) != 0) {
          int err = errno;
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = os_error(err).context(fmt::format("sync {}", paths[i]));
        }
      }
    };
    // The calling thread is one of the workers: 3 paths start 2 helpers, 100 paths start 31. The
    // early return for an empty list keeps this subtraction from wrapping.
    std::size_t helpers = std::min(kSyncThreads, paths.size()) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
      for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer helpers only means fewer flushes at once.
    }
    // Even with no helper started, this call works through all the remaining indexes.
    work();
    for (auto& t : threads) t.join();
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace corvane::tessaly
