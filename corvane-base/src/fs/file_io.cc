/*
 * Wraps the POSIX open, read, write and fsync calls so that interrupted ones are repeated and
 * other failures come back as error values. open_fd hands its descriptor over in a UniqueFd, which
 * closes it on every early return, while the read, write and sync helpers borrow a plain int and
 * leave closing to the caller. fsync_tree walks a directory and applies fsync_directory and
 * fsync_fd to what it finds. No state is kept between calls.
 */
#include "corvane-base/src/fs/file_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "corvane-base/src/fs/os_error.h"

namespace corvane {

// The self check matters: without it, reset would close the very descriptor being moved.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ownership is given up before ::close, so the destructor cannot close the same number again after
// a failure. EINTR counts as success and is not retried, because Linux has already freed the
// number and another thread may have reused it.
Status UniqueFd::close() {
  if (fd_ < 0) return {};
  const int fd = release();
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

Result<std::string> read_all_fd(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  CORVANE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
  return read_all_fd(fd.get());
}

Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_all_fd(int fd, std::span<const std::string_view> pieces) {
  // Batches of at most IOV_MAX pieces; a short write resumes inside the
  // piece where it stopped.
  std::vector<struct iovec> batch;
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (piece.empty()) continue;
      batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    // Only empty pieces remain, so there is nothing left to write.
    if (batch.empty()) break;
    ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Advances past what was written, counting empty pieces as done.
    std::size_t left = static_cast<std::size_t>(n);
    // With pieces "abc", "" and "defg" and 5 bytes written, "abc" uses 3, the empty piece 0, and
    // skip becomes 2, so the next batch starts at "fg".
    while (next < pieces.size()) {
      const std::size_t rest = pieces[next].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      skip = 0;
      ++next;
    }
  }
  return {};
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

Status fsync_directory(const std::filesystem::path& dir) {
  CORVANE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(dir, O_RDONLY | O_DIRECTORY));
  CORVANE_TRY(fsync_fd(fd.get()));
  return fd.close();
}

Status fsync_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(os_error(ec));
    if (std::filesystem::is_directory(status)) {
      CORVANE_TRY(fsync_directory(it->path()));
    } else if (std::filesystem::is_regular_file(status)) {
      CORVANE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(it->path(), O_RDONLY));
      CORVANE_TRY(fsync_fd(fd.get()));
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // own check; the error is caught here.
  if (ec) return std::unexpected(os_error(ec));
  return fsync_directory(dir);
}

}  // namespace corvane
