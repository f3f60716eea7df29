#include "corvane-base/src/fs/durable_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/uuid.h"

namespace corvane {

namespace durable_write_detail {

std::atomic<DurableWriteFaultHook> fault_hook{nullptr};

// The errno the installed hook injects into `step`, or 0.
int injected(DurableWriteStep step, const std::filesystem::path& path) {
  const DurableWriteFaultHook hook = fault_hook.load(std::memory_order_acquire);
  return hook ? hook(step, path) : 0;
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string shown(const std::filesystem::path& path) { return path.native(); }

// The name swap or move itself; errno on failure.
int rename_errno(const std::filesystem::path& from, const std::filesystem::path& to, PublishMode mode) {
  switch (mode) {
    case PublishMode::replace:
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    case PublishMode::exchange:
      return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    case PublishMode::no_replace:
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      {
        // link(2) never replaces either; directories (EPERM) cannot take
        // this way, and then the rename's own answer is the one to report.
        const int rename_err = errno;
        if (::link(from.c_str(), to.c_str()) != 0) return errno == EPERM ? rename_err : errno;
      }
      ::unlink(from.c_str());
      return 0;
  }
  return EINVAL;
}

Status sync_directory_step(const std::filesystem::path& dir) {
  if (const int err = injected(DurableWriteStep::sync_directory, dir)) {
    return os_failure(err, fmt::format("sync directory {}", shown(dir)));
  }
  if (auto synced = fsync_directory(dir); !synced) {
    return fail(std::move(synced.error()).context(fmt::format("sync directory {}", shown(dir))));
  }
  return {};
}

// Writes a staging file's bytes and has the kernel start putting each few
// megabytes on disk as soon as they are written, so that the final fsync
// mostly waits for writes already under way instead of starting them all.
class StagingWriter {
 public:
  StagingWriter(int fd, const std::filesystem::path& staging) : fd_(fd), staging_(staging) {}

  // Appends `pieces`; a failure carries the write step's context.
  Status write(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      while (!piece.empty()) {
        const std::string_view part = piece.substr(0, kWritebackStep - unsynced_);
        run_.push_back(part);
        unsynced_ += part.size();
        piece.remove_prefix(part.size());
        if (unsynced_ == kWritebackStep) CORVANE_TRY(flush(true));
      }
    }
    return flush(false);
  }

 private:
  // Bytes between two starts of write-back: large enough that the calls
  // cost nothing next to the copying, small enough to overlap it.
  static constexpr std::uint64_t kWritebackStep = 4 << 20;

  // Writes the pieces gathered; with `start_writeback`, then starts the disk
  // writes of everything written since the last start.
  Status flush(bool start_writeback) {
    if (!run_.empty()) {
      if (auto written = write_all_fd(fd_, run_); !written) {
        return fail(std::move(written.error()).context(fmt::format("write staging file {}", shown(staging_))));
      }
      for (std::string_view part : run_) written_ += part.size();
      run_.clear();
    }
    if (start_writeback && written_ > started_) {
      // Only a hint: the fsync that follows reports any real failure.
      ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                        SYNC_FILE_RANGE_WRITE);
      started_ = written_;
      unsynced_ = 0;
    }
    return {};
  }

  const int fd_;
  const std::filesystem::path& staging_;
  std::vector<std::string_view> run_;
  std::uint64_t written_ = 0;   // bytes in the file
  std::uint64_t started_ = 0;   // bytes whose write-back has been started
  std::uint64_t unsynced_ = 0;  // bytes gathered or written since then
};

// Fills the staging file through the writer it is handed.
using StagingFill = std::function<Status(StagingWriter& writer)>;

// Writes, syncs and stats the staging file; the caller removes it on failure.
Result<struct stat> fill_staging(int fd, const std::filesystem::path& staging, const StagingFill& fill) {
  if (const int err = injected(DurableWriteStep::write, staging)) {
    return os_failure(err, fmt::format("write staging file {}", shown(staging)));
  }
  StagingWriter writer(fd, staging);
  CORVANE_TRY(fill(writer));
  Status synced = [&]() -> Status {
    if (const int err = injected(DurableWriteStep::sync_file, staging)) return std::unexpected(os_error(err));
    return fsync_fd(fd);
  }();
  if (!synced) return fail(std::move(synced.error()).context(fmt::format("sync staging file {}", shown(staging))));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_failure(errno, fmt::format("stat staging file {}", shown(staging)));
  return st;
}

// The durable-write sequence around `fill`, which writes the staging file.
Result<struct stat> write_staged(const std::filesystem::path& target, const StagingFill& fill,
                                 const DurableWriteOptions& options);

}  // namespace durable_write_detail

DurableWriteFaultHook set_durable_write_fault_hook(DurableWriteFaultHook hook) {
  return durable_write_detail::fault_hook.exchange(hook, std::memory_order_acq_rel);
}

std::string staging_file_name(std::string_view prefix) {
  return fmt::format("{}{}.{}", prefix, ::getpid(), random_hex_string(16));
}

bool is_dead_writer_staging_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9) return false;
  long pid = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid == ::getpid()) return false;
  // ESRCH is the only answer that proves the writer is gone; EPERM means a
  // process of another user holds that id.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Result<std::uint64_t> remove_dead_writer_staging_files(const std::filesystem::path& dir, std::string_view prefix) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    if (errno == ENOENT) return std::uint64_t{0};
    return os_failure(errno, fmt::format("list staging files in {}", dir.native()));
  }
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(handle)) {
    if (is_dead_writer_staging_name(entry->d_name, prefix)) dead.emplace_back(entry->d_name);
  }
  ::closedir(handle);
  std::uint64_t removed = 0;
  for (const std::string& name : dead) {
    const std::filesystem::path path = dir / name;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return os_failure(errno, fmt::format("remove stale staging file {}", path.native()));
    }
  }
  return removed;
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to, PublishMode mode) {
  if (const int err = durable_write_detail::injected(DurableWriteStep::rename, to)) {
    return std::unexpected(os_error(err));
  }
  if (const int err = durable_write_detail::rename_errno(from, to, mode)) return std::unexpected(os_error(err));
  return {};
}

Status create_directories_durably(const std::filesystem::path& dir_in) {
  using namespace durable_write_detail;
  // Missing ancestors, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path dir = dir_in.lexically_normal();
  while (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR, fmt::format("create directory {}", shown(dir)));
      break;
    }
    if (errno != ENOENT) return os_failure(errno, fmt::format("create directory {}", shown(dir)));
    missing.push_back(dir);
    const std::filesystem::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int err = injected(DurableWriteStep::create_directory, *it);
    if (err == 0 && ::mkdir(it->c_str(), 0777) != 0) err = errno;
    // EEXIST: a concurrent writer made it; it syncs its own parent.
    if (err == EEXIST) continue;
    if (err != 0) return os_failure(err, fmt::format("create directory {}", shown(*it)));
    CORVANE_TRY(sync_directory_step(directory_of(*it)));
  }
  return {};
}

Result<struct stat> write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                       const DurableWriteOptions& options) {
  return write_file_durably_streamed(
      target, [bytes](const std::function<Status(std::string_view)>& write) { return write(bytes); }, options);
}

Result<struct stat> write_file_durably(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                       const DurableWriteOptions& options) {
  return durable_write_detail::write_staged(
      target, [pieces](durable_write_detail::StagingWriter& writer) { return writer.write(pieces); }, options);
}

Result<struct stat> write_file_durably_streamed(const std::filesystem::path& target, const DurableWriteFill& fill,
                                                const DurableWriteOptions& options) {
  return durable_write_detail::write_staged(
      target,
      [&fill](durable_write_detail::StagingWriter& writer) {
        return fill([&](std::string_view piece) { return writer.write(std::span<const std::string_view>(&piece, 1)); });
      },
      options);
}

Result<struct stat> durable_write_detail::write_staged(const std::filesystem::path& target, const StagingFill& fill,
                                                      const DurableWriteOptions& options) {
  using namespace durable_write_detail;
  const std::filesystem::path dir = directory_of(target);
  std::filesystem::path staging;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    if (options.create_parent_directories) CORVANE_TRY(create_directories_durably(dir));
    staging = dir / staging_file_name(options.staging_prefix);
    int err = injected(DurableWriteStep::create_staging, staging);
    if (err == 0) {
      int raw = -1;
      do {
        raw = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(options.permissions));
      } while (raw < 0 && errno == EINTR);
      if (raw >= 0) {
        fd = UniqueFd(raw);
        break;
      }
      err = errno;
    }
    // A concurrent delete may prune the directory just created; make it again.
    if (err == ENOENT && options.create_parent_directories && attempt < 8) continue;
    return os_failure(err, fmt::format("create staging file in {}", shown(dir)));
  }

  auto staged = fill_staging(fd.get(), staging, fill);
  if (staged) {
    if (auto closed = fd.close(); !closed) {
      staged = fail(std::move(closed.error()).context(fmt::format("sync staging file {}", shown(staging))));
    }
  }
  if (staged) {
    if (auto renamed = rename_path(staging, target, options.mode); !renamed) {
      staged = fail(std::move(renamed.error()).context(fmt::format("publish {}", shown(target))));
    }
  }
  if (!staged) {
    fd.reset();
    ::unlink(staging.c_str());
    return staged;
  }
  // After an exchange the staging name holds the old content.
  if (options.mode == PublishMode::exchange) ::unlink(staging.c_str());
  CORVANE_TRY(sync_directory_step(dir));
  return staged;
}

}  // namespace corvane
