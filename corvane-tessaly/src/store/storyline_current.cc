#include "corvane-tessaly/src/store/storyline_current.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace storyline_current_detail {
std::atomic<std::uint64_t> next_staging_counter{0};
}  // namespace storyline_current_detail

std::filesystem::path storyline_current_staging_path(const std::filesystem::path& current_path, std::uint64_t n) {
  std::filesystem::path staging = current_path;
  staging.replace_extension(fmt::format("tmp-{}-{}", ::getpid(), n));
  return staging;
}

Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content) {
  const LocalPathParts parts = split_local_path(current_path);
  if (!parts.parent) return fail("Storyline CURRENT path has no parent");
  const std::filesystem::path parent = parent_or_current(*parts.parent);
  const std::string parent_text = path_display_text(parent);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return os_failure(ec, fmt::format("create Storyline root {}", parent_text));

  const std::filesystem::path staging =
      storyline_current_staging_path(current_path, storyline_current_detail::next_staging_counter.fetch_add(1));
  const std::string staging_text = path_display_text(staging);
  auto fd = open_fd(staging, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("create Storyline CURRENT temp {}", staging_text)));
  if (auto st = write_all_fd(fd->get(), content); !st) {
    return fail(std::move(st.error()).context(fmt::format("write Storyline CURRENT temp {}", staging_text)));
  }
  if (auto st = fsync_fd(fd->get()); !st) {
    return fail(std::move(st.error()).context(fmt::format("sync Storyline CURRENT temp {}", staging_text)));
  }
  fd->reset();
  if (::rename(staging.c_str(), current_path.c_str()) != 0) {
    return os_failure(errno, fmt::format("publish Storyline CURRENT {}", path_display_text(current_path)));
  }
  auto dir = open_fd(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(std::move(dir.error()).context(fmt::format("open Storyline root {} for sync", parent_text)));
  if (auto st = fsync_fd(dir->get()); !st) {
    return fail(std::move(st.error()).context(fmt::format("sync Storyline root {}", parent_text)));
  }
  return {};
}

}  // namespace corvane::tessaly
