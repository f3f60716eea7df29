/*
 * Stores objects as plain files below a root directory, using POSIX calls for reads, writes,
 * listings and deletes. A path is validated or normalized first, then resolved against the root.
 * Writes go through put_pieces(), which hands the bytes to write_file_durably() and builds the
 * returned metadata from the stat it gets back. The ETag derived from such a stat is what
 * conditional puts compare, while holding a lock on the current file. Read handles draw on a
 * process-wide budget of descriptors, counted in one atomic.
 */
#include "corvane-objstore/src/fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fmt/core.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-objstore/src/list_prefix.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {
namespace fs_store_detail {

// put_pieces() gives this prefix to the durable writer, and walk() uses it to hide and clean up
// staging files, so both must agree. After a change of the value, leftovers under the old prefix
// would be listed as objects.
constexpr std::string_view kStagingPrefix = ".objstore-tmp.";

// Transient errno values are additionally marked ErrorKind::unavailable; for others the kind stays
// as storage_error() set it. Pass errno right after the failing call, since a later library call
// may overwrite it.
Error errno_error(int err, std::string_view op, std::string_view path) {
  Error error = storage_error(errno_detail(err), op, path, std::strerror(err));
  if (errno_is_transient(err)) error.with_kind(ErrorKind::unavailable);
  return error;
}

// A failure of the durable-write routine as this store reports it: its
// Detail, op and path, and the routine's own chain as the message.
Error write_error(const Error& cause, std::string_view op, std::string_view path) {
  Error error = storage_error(cause.detail(), op, path, cause.to_string());
  // The cause's kind is carried over when it has one, so the class of failure survives the
  // rewording.
  if (cause.kind()) error.with_kind(*cause.kind());
  return error;
}

// Closes a descriptor at scope exit (which also drops any flock on it).
struct FdCloser {
  // -1 means there is nothing to close. Setting the field back to -1 hands the descriptor to
  // another owner, as open_read_handle() does.
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A file of 255 bytes, modified exactly one second after the epoch, on inode 16 gives
// "ff-3b9aca00-10", with the quotes as part of the token. put_pieces() compares tokens as text, so
// any change to the format makes the tokens callers already hold fail their condition.
std::string etag_of(const struct stat& st) {
  const std::uint64_t mtime_ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_size), mtime_ns,
                     static_cast<std::uint64_t>(st.st_ino));
}

ObjectMeta file_meta(std::string path, const struct stat& st) {
  ObjectMeta meta;
  meta.path = std::move(path);
  meta.mode = EntryMode::file;
  meta.content_length = static_cast<std::uint64_t>(st.st_size);
  // Cut to whole milliseconds: 2 s and 345678901 ns become 2345. The ETag keeps the full
  // nanoseconds.
  meta.last_modified_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  meta.etag = etag_of(st);
  return meta;
}

// Bytes [offset, offset + length) of the open file `fd`; shorter when the
// file ends earlier.
// The buffer is not zero-filled first: pread writes every byte kept.
Result<std::string> pread_range(int fd, std::uint64_t offset, std::uint64_t length, std::string_view path) {
  std::string out;
  int error = 0;
  // The callback may be handed more room than asked for (libstdc++ 12
  // passes the grown capacity): only `length` bytes are read.
  out.resize_and_overwrite(length, [&](char* data, std::size_t) {
    // pread may deliver fewer bytes than asked, so the loop carries on at offset + done until the
    // range is full or the file ends. It does not move the descriptor's own position, so reads
    // sharing one handle do not disturb each other.
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        // A failed read keeps none of the bytes. The error variable, checked after the resize,
        // tells this case apart from a range that is really empty.
        return std::size_t{0};
      }
      if (n == 0) break;  // file shrank under us
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  if (error != 0) return fail(errno_error(error, "read", path));
  return out;
}

// Read handles open in this process; bounded so that readers holding files
// never starve the rest of the process of descriptors.
std::atomic<int> held_read_handles{0};

// A quarter of the soft descriptor limit, capped at kMostHeldReadHandles: a limit of 1024 gives
// 256, a limit of 4096 gives the cap of 512. The value is computed on first use and kept, so later
// changes to the limit have no effect.
int read_handle_budget() {
  static const int budget = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return FsObjectStore::kMostHeldReadHandles;
    return static_cast<int>(std::min<rlim_t>(FsObjectStore::kMostHeldReadHandles, limit.rlim_cur / 4));
  }();
  return budget;
}

// Takes one slot of the budget; false, taking none, when all are in use.
bool take_read_handle_slot() {
  // fetch_add returns the count before this call: with a budget of 256, a previous count of 255
  // gets the last slot and 256 is refused. Because a refused caller raises the count briefly,
  // another one may be refused at the same moment, but the budget is never exceeded. Relaxed order
  // is enough, as the counter guards no other data.
  if (held_read_handles.fetch_add(1, std::memory_order_relaxed) < read_handle_budget()) return true;
  held_read_handles.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void return_read_handle_slot() { held_read_handles.fetch_sub(1, std::memory_order_relaxed); }

// Returns a taken slot at scope exit unless a handle took it over.
struct ReadHandleSlotGuard {
  // Cleared once a handle exists, because its destructor then returns the slot; leaving it set
  // would return the slot twice.
  bool owned = true;
  ~ReadHandleSlotGuard() {
    if (owned) return_read_handle_slot();
  }
};

// Owns one descriptor and one budget slot, and gives both back in its destructor. The metadata is
// fixed at opening and bounds every read, so read() needs no further fstat.
class FsReadHandle final : public ObjectReadHandle {
 public:
  // Takes over `fd` and one slot of the read-handle budget.
  FsReadHandle(int fd, ObjectMeta meta) : fd_(fd), meta_(std::move(meta)) {}
  ~FsReadHandle() override {
    ::close(fd_);
    return_read_handle_slot();
  }
  // A copy would close the same descriptor twice and return one slot twice.
  FsReadHandle(const FsReadHandle&) = delete;
  FsReadHandle& operator=(const FsReadHandle&) = delete;

  const ObjectMeta& meta() const override { return meta_; }
  Result<std::string> read(ByteRange range) override {
    // The size as opened: the inode's bytes never change after that.
    const std::uint64_t size = meta_.content_length;
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (range.offset >= size) return std::string();
    return pread_range(fd_, range.offset, std::min(range.length, size - range.offset), meta_.path);
  }

 private:
  const int fd_;
  const ObjectMeta meta_;
};

// Gives "/data/a" for "/data/a/b", and "/" for "/a", where plain cutting would leave an empty
// string. The path must be absolute, without a trailing slash.
std::string parent_dir(const std::string& full) {
  const auto slash = full.rfind('/');
  if (slash == 0) return "/";
  return full.substr(0, slash);
}

// Opens and exclusively locks the file currently at `full`, making sure the
// lock is on the inode the path names at the moment the lock is held.
// Returns -1 with errno set (ENOENT when nothing is there).
int lock_current_file(const std::string& full, struct stat& st) {
  // Waiting in flock can outlast a replacement of the file. If writers A and B both want the file
  // on inode 10 and A renames inode 11 into place, B wakes up holding a lock on inode 10, which
  // the path no longer names. B then drops it and starts over on inode 11. The number of tries is
  // bounded so that constant replacement ends in EAGAIN instead of an endless loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // An flock belongs to the open file description, so without O_CLOEXEC an executed child could
    // inherit the descriptor and keep the lock alive.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::close(fd);
      // close() may change errno, and the caller needs the reason flock failed.
      errno = err;
      return -1;
    }
    struct stat by_path {};
    // Inode numbers are unique only within one file system, hence the comparison of the device as
    // well.
    if (::fstat(fd, &st) == 0 && ::stat(full.c_str(), &by_path) == 0 && by_path.st_ino == st.st_ino &&
        by_path.st_dev == st.st_dev) {
      return fd;
    }
    ::close(fd);
    // When the name is gone, access() leaves ENOENT in errno, which remove() takes as already
    // deleted and put_pieces() as an unmet condition.
    if (::access(full.c_str(), F_OK) != 0) return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Appends the entries below rel_dir, which is either empty or ends in '/', to out. Order is
// whatever readdir gives; list() sorts afterwards. status is only written on failure, and entries
// found before it stay in out.
void walk(const std::string& root, const std::string& rel_dir, bool recursive, std::vector<ObjectMeta>& out,
          Status& status) {
  const std::string dir_path = rel_dir.empty() ? root : root + "/" + rel_dir.substr(0, rel_dir.size() - 1);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    // A missing directory, or a prefix that names a file, counts as an empty listing.
    if (errno != ENOENT && errno != ENOTDIR) status = fail(errno_error(errno, "list", rel_dir));
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(kStagingPrefix)) {
      // A writer that died between creating and publishing its staging
      // file leaves it behind; nobody else will ever rename it.
      if (is_dead_writer_staging_name(name, kStagingPrefix)) ::unlink((dir_path + "/" + std::string(name)).c_str());
      continue;
    }
    const std::string rel = rel_dir + std::string(name);
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither a directory nor a regular file
    // here and is left out of the listing. That also keeps the recursion out of link cycles.
    if (::lstat((dir_path + "/" + std::string(name)).c_str(), &st) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (recursive) {
        walk(root, rel + "/", true, out, status);
        // Leaves the loop instead of returning, so that the directory stream is still closed.
        if (!status) break;
      } else {
        ObjectMeta meta;
        meta.path = rel + "/";
        meta.mode = EntryMode::directory;
        out.push_back(std::move(meta));
      }
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(file_meta(rel, st));
    }
  }
  ::closedir(dir);
}

// Deletes depth first, since rmdir only takes empty directories. An entry that is already gone
// counts as deleted, so overlapping or repeated calls can succeed. Errors name rel, the path first
// asked for, not the nested entry that failed.
Status remove_tree(const std::string& path, std::string_view rel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno, "delete", rel));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return fail(errno_error(errno, "delete", rel));
    // The names are collected and the stream closed before recursing, so a deep tree does not hold
    // one descriptor per level and the directory is not changed while being read.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) CORVANE_TRY(remove_tree(path + "/" + name, rel));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(errno, "delete", rel));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(errno, "delete", rel));
  return {};
}

}  // namespace fs_store_detail

using namespace fs_store_detail;

// "/data//" becomes "/data", while "/" stays as it is. full_path() and the pruning in remove()
// rely on this form.
FsObjectStore::FsObjectStore(std::string uri, std::string root) : uri_(std::move(uri)), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// With root "/data", "a/b/" gives "/data/a/b" and "" gives "/data"; with root "/", "a" gives "/a".
// The trailing slash is lost here, so callers that care about it must look at the original path.
std::string FsObjectStore::full_path(std::string_view relative) const {
  std::string out = root_;
  if (out != "/") out.push_back('/');
  out.append(relative);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::optional<ObjectMeta>> FsObjectStore::stat(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, true));
  struct stat st {};
  if (::stat(full_path(path).c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fail(errno_error(errno, "stat", path));
  }
  if (S_ISDIR(st.st_mode)) {
    ObjectMeta meta;
    meta.path = std::string(path);
    if (meta.path.back() != '/') meta.path.push_back('/');
    meta.mode = EntryMode::directory;
    return meta;
  }
  // A trailing slash asks for a directory, so a file of that name is no match.
  if (path.back() == '/') return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    ObjectMeta meta = file_meta(std::string(path), st);
    meta.mode = EntryMode::unknown;
    return meta;
  }
  return file_meta(std::string(path), st);
}

Result<std::string> FsObjectStore::read(std::string_view path, std::optional<ByteRange> range) {
  CORVANE_TRY(validate_object_path(path, true));
  if (path.back() == '/') return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  FdCloser fd{::open(full_path(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(errno_error(errno, "read", path));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(errno_error(errno, "read", path));
  // open() with O_RDONLY also succeeds on a directory, so the type has to be checked on the
  // descriptor.
  if (S_ISDIR(st.st_mode)) return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = range ? range->offset : 0;
  std::uint64_t length = range ? range->length : size;
  if (offset >= size) return std::string();
  // Clamping by subtraction avoids overflow in offset + length. For a size of 10, a range of 5
  // bytes at offset 8 yields 2 bytes.
  length = std::min(length, size - offset);
  return pread_range(fd.fd, offset, length, path);
}

Result<std::shared_ptr<ObjectReadHandle>> FsObjectStore::open_read_handle(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, true));
  if (path.back() == '/') return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  // An exhausted budget is a successful result with a null handle, not an error.
  if (!take_read_handle_slot()) return std::shared_ptr<ObjectReadHandle>();
  ReadHandleSlotGuard slot;
  FdCloser fd{::open(full_path(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(errno_error(errno, "read", path));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(errno_error(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  // Pipes and devices have no fixed bytes to hold: read() serves them.
  if (!S_ISREG(st.st_mode)) return std::shared_ptr<ObjectReadHandle>();
  // From here the handle owns descriptor and slot, so both guards must be disarmed before they go
  // out of scope. On the earlier returns they do the releasing.
  auto handle = std::make_shared<FsReadHandle>(fd.fd, file_meta(std::string(path), st));
  fd.fd = -1;
  slot.owned = false;  // the handle returns it
  return std::shared_ptr<ObjectReadHandle>(std::move(handle));
}

Status FsObjectStore::read_stream(std::string_view path, std::optional<ByteRange> range,
                                  const std::function<bool(std::string_view)>& sink) {
  CORVANE_TRY(validate_object_path(path, false));
  FdCloser fd{::open(full_path(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return fail(errno_error(errno, "read", path));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail(errno_error(errno, "read", path));
  if (S_ISDIR(st.st_mode)) return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = range ? range->offset : 0;
  if (offset >= size) return {};
  std::uint64_t left = std::min<std::uint64_t>(range ? range->length : size, size - offset);
  constexpr std::size_t kChunk = 1 << 20;
  // One buffer of at most 1 MiB is reused for all chunks, so a view passed to the sink is only
  // valid during that call.
  std::string buffer(std::min<std::uint64_t>(kChunk, left), '\0');
  while (left > 0) {
    const ssize_t n = ::pread(fd.fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), left), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno, "read", path));
    }
    if (n == 0) break;
    // A sink that returns false ends the read early, and the result is still success.
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<ObjectMeta> FsObjectStore::put(std::string_view path, std::string_view bytes, const PutOptions& options) {
  return put_pieces(path, std::span<const std::string_view>(&bytes, 1), options);
}

Result<ObjectMeta> FsObjectStore::put_pieces(std::string_view path, std::span<const std::string_view> pieces,
                                             const PutOptions& options) {
  CORVANE_TRY(validate_object_path(path, false));
  const std::string full = full_path(path);
  // Declared at function scope so that the lock is held until the new file is in place; released
  // sooner, two writers could both pass the token check.
  FdCloser lock;
  if (options.if_match) {
    struct stat current {};
    lock.fd = lock_current_file(full, current);
    if (lock.fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return fail(storage_error(Detail::condition_not_met, "put", path, "If-Match: object does not exist"));
      }
      return fail(errno_error(errno, "lock", path));
    }
    if (etag_of(current) != *options.if_match) {
      return fail(storage_error(Detail::condition_not_met, "put", path, "If-Match: object has changed"));
    }
  }

  DurableWriteOptions write_options;
  write_options.mode = options.if_not_exists ? PublishMode::no_replace : PublishMode::replace;
  write_options.staging_prefix = kStagingPrefix;
  write_options.create_parent_directories = true;
  auto staged = write_file_durably(full, pieces, write_options);
  if (!staged) {
    // Only a create-only put gets the plain "object already exists" text; other failures keep the
    // writer's own chain of messages.
    if (options.if_not_exists && staged.error().detail() == Detail::already_exists) {
      return fail(storage_error(Detail::already_exists, "put", path, "object already exists"));
    }
    return fail(write_error(staged.error(), "put", path));
  }
  // Metadata of the staged file: a rename keeps the inode and the mtime, so
  // this is the new object's token even if another writer already replaced it.
  return file_meta(std::string(path), *staged);
}

Result<std::vector<ObjectMeta>> FsObjectStore::list(std::string_view raw_prefix, bool recursive) {
  CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
  std::vector<ObjectMeta> out;
  Status status;
  walk(root_, prefix, recursive, out, status);
  if (!status) return fail(std::move(status).error());
  sort_listing(out);
  return out;
}

Status FsObjectStore::remove(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, false));
  const std::string full = full_path(path);
  struct stat st {};
  // Takes the lock that conditional puts use, so a delete cannot fall between such a put's token
  // check and its rename.
  FdCloser lock{lock_current_file(full, st)};
  if (lock.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail(errno_error(errno, "delete", path));
  }
  if (S_ISDIR(st.st_mode)) return fail(storage_error(Detail::is_a_directory, "delete", path, "is a directory"));
  if (::unlink(full.c_str()) != 0 && errno != ENOENT) return fail(errno_error(errno, "delete", path));
  // Object stores have no empty directories: prune the ones this delete left.
  for (std::string dir = parent_dir(full); dir.size() > root_.size() && dir.starts_with(root_);
       dir = parent_dir(dir)) {
    // rmdir refuses a directory that still has entries, which ends the climb. With root "/data",
    // deleting "a/b/c" tries "/data/a/b", then "/data/a", and stops before the root.
    if (::rmdir(dir.c_str()) != 0) break;
  }
  return {};
}

Status FsObjectStore::remove_all(std::string_view raw_prefix) {
  CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
  if (!prefix.empty()) return remove_tree(full_path(prefix), prefix);
  // The whole store: empty the root but keep the root directory itself.
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return {};
    return fail(errno_error(errno, "delete", ""));
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) CORVANE_TRY(remove_tree(full_path(name), name));
  return {};
}

}  // namespace corvane::objstore
