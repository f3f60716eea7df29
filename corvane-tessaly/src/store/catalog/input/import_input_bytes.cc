/*
 * Fetches one import input as an owned string and applies the byte limit to each kind of origin.
 * The variant picks the route: memory is checked and copied, a local file is read in bounded
 * chunks, and an object is fetched whole and then measured. One helper builds the limit error for
 * all three, so its kind and text agree.
 */
#include "corvane-tessaly/src/store/catalog/input/import_input_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/object_location.h"

namespace corvane::tessaly {
namespace import_input_bytes_detail {

Error over_limit(std::string_view display_name, std::uint64_t limit) {
  return Error(ErrorKind::resource_exhausted, fmt::format("{} exceeds max_input_bytes limit of {}", display_name, limit));
}

Result<std::string> read_local_bounded(const std::filesystem::path& path, std::string_view display_name,
                                       std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error(errno_detail(errno), std::strerror(errno))
                    .context(fmt::format("open {}", path.string())));
  }
  // The maximum has to be a special case because limit + 1 would wrap to 0.
  const bool unlimited = limit == std::numeric_limits<std::uint64_t>::max();
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    std::size_t want = sizeof buffer;
    if (!unlimited) {
      // One byte past the limit is enough to prove an excess. With a limit of 100000, the first
      // full read takes 65536 bytes and leaves room for 34465; if those arrive too, the size is
      // 100001 and the check after the loop fails.
      const std::uint64_t room = limit + 1 - bytes.size();
      if (room == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer));
    }
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's value is kept first.
      const int saved = errno;
      ::close(fd);
      return fail(Error(Detail::io, std::strerror(saved)).context(fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!unlimited && bytes.size() > limit) return fail(over_limit(display_name, limit));
  if (bytes.empty()) return fail(Error(ErrorKind::invalid_request, fmt::format("{} is empty", display_name)));
  return bytes;
}

}  // namespace import_input_bytes_detail

Result<std::string> read_import_input_bytes(const ImportInput& input, std::string_view display_name,
                                            std::uint64_t max_input_bytes) {
  namespace d = import_input_bytes_detail;
  if (const auto* memory = std::get_if<ImportInputInMemory>(&input)) {
    if (memory->bytes.size() > max_input_bytes) return fail(d::over_limit(display_name, max_input_bytes));
    // The input only borrows its bytes, so the result is a copy.
    return std::string(memory->bytes);
  }
  if (const auto* file = std::get_if<ImportInputLocalFile>(&input)) {
    return d::read_local_bounded(file->path, display_name, max_input_bytes);
  }
  const auto& object = std::get<ImportInputObject>(input);
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation root, parse_dataset_uri(object.root_uri));
  auto bytes = read_dataset_relative_object(root, object.relative_path);
  if (!bytes) {
    return fail(std::move(bytes).error().context(
        fmt::format("read import object {} under {}", object.relative_path, object.root_uri)));
  }
  if (bytes->size() > max_input_bytes) return fail(d::over_limit(display_name, max_input_bytes));
  return std::move(*bytes);
}

}  // namespace corvane::tessaly
