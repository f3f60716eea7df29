// Thin POSIX file helpers for the storage layer: an owning descriptor, whole
// file reads, full writes, fsync of files and directories. Every function
// blocks the calling thread and is thread safe; errors carry the system text
// and a Detail (os_error.h) and no context of their own.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes the descriptor and reports a failed close.
  Status close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; retries on EINTR.
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// Reads the whole file; a missing file fails with Detail::not_found.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// Reads everything from an open descriptor.
Result<std::string> read_all_fd(int fd);
// Writes every byte, retrying short writes and EINTR.
Status write_all_fd(int fd, std::string_view bytes);
// Writes `pieces` one after the other, as write_all_fd of their
// concatenation would, with writev(2) taking many pieces per call (no
// joined copy is made). Empty pieces are allowed. The views must stay valid
// for the call.
Status write_all_fd(int fd, std::span<const std::string_view> pieces);
// fsync(2), retrying EINTR.
Status fsync_fd(int fd);
// Opens `dir` read-only and fsyncs it.
Status fsync_directory(const std::filesystem::path& dir);
// fsyncs every regular file and directory below `dir` (symbolic links are
// not followed), then `dir` itself: a tree about to be published by one
// rename is then on disk whole before its name is.
Status fsync_tree(const std::filesystem::path& dir);

}  // namespace corvane
