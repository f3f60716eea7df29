/*
 * Ties each query input to the state it had when it was listed. A fingerprint taken with `stat` is
 * stored beside the path, and the change check takes a new one and compares the two. The bounded
 * read runs that check on both sides of its read loop, so content is returned only if the path
 * still matches the listed file after the last byte.
 */
#include "corvane-tessaly/src/store/files/query_input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

Result<QueryFileFingerprint> query_file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno, fmt::format("stat {}", path.string()));
  // `stat` follows links, so a link to a regular file passes, while a directory or a pipe is
  // refused.
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("trajectory query input is no longer a regular file: {}", path.string()));
  }
  QueryFileFingerprint out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  out.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return out;
}

Result<LocalQueryInputFile> local_query_input_file(std::filesystem::path path, std::string relative_path) {
  CORVANE_ASSIGN_OR_RETURN(QueryFileFingerprint fingerprint, query_file_fingerprint(path));
  return LocalQueryInputFile{std::move(path), std::move(relative_path), fingerprint};
}

Status check_query_file_unchanged(const LocalQueryInputFile& file) {
  CORVANE_ASSIGN_OR_RETURN(QueryFileFingerprint now, query_file_fingerprint(file.path));
  const QueryFileFingerprint& then = file.fingerprint;
  // Nanoseconds count only when both sides have them. The defaulted `operator==` would treat a
  // missing value and a present one as different, which is why the fields are compared one by one
  // here.
  const bool nanos_differ = then.modified_nanos && now.modified_nanos && *then.modified_nanos != *now.modified_nanos;
  if (now.size != then.size || now.device != then.device || now.inode != then.inode ||
      now.modified_seconds != then.modified_seconds || nanos_differ) {
    return fail(fmt::format("trajectory query file changed after manifest creation: {}", file.path.string()));
  }
  return {};
}

Result<std::string> read_input_file_bounded(const LocalQueryInputFile& file, std::uint64_t max_file_bytes,
                                            std::string_view kind) {
  CORVANE_TRY(check_query_file_unchanged(file));
  // The check above has just matched the recorded size to the file, so this rejects an oversized
  // file before it is opened and keeps the `reserve` below within the limit.
  if (file.fingerprint.size > max_file_bytes) {
    return fail(fmt::format("{} input {} is {} bytes, exceeding max_file_bytes {}", kind, file.path.string(),
                            file.fingerprint.size, max_file_bytes));
  }
  auto fd = open_fd(file.path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {} input {}", kind, file.path.string())));
  std::string out;
  out.reserve(static_cast<std::size_t>(file.fingerprint.size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; try again instead of failing.
      if (errno == EINTR) continue;
      return os_failure(errno, fmt::format("read {}", file.path.string()));
    }
    // Tested before appending, so `out` never grows past the limit even if the file does. With a
    // limit of 100000, a chunk of 65536 bytes is kept and a following one of 40000 fails, as the
    // sum would be 105536.
    if (out.size() + static_cast<std::uint64_t>(n) > max_file_bytes) {
      return fail(fmt::format("{} input {} exceeded max_file_bytes {} while reading", kind, file.path.string(),
                              max_file_bytes));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // Catches a file that was rewritten or replaced during the loop; its bytes could mix two states,
  // so they are dropped.
  CORVANE_TRY(check_query_file_unchanged(file));
  return out;
}

}  // namespace corvane::tessaly
