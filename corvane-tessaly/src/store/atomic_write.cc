#include "corvane-tessaly/src/store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"
#include "corvane-tessaly/src/store/dataset_publish.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace atomic_write_detail {

constexpr std::string_view kExistsMessage = "export output already exists; pass --overwrite";

std::string staging_name() {
  std::string hex;
  for (char c : new_uuid_v4_string()) {
    if (c != '-') hex += c;
  }
  return fmt::format(".tessaly-object-{}.tmp", hex);
}

Status stage_bytes(const std::filesystem::path& staging, std::string_view bytes) {
  auto fd = open_fd(staging, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(std::move(fd.error()).context("create local object staging file"));
  if (auto st = write_all_fd(fd->get(), bytes); !st) {
    return fail(std::move(st.error()).context("write local object staging file"));
  }
  if (auto st = fsync_fd(fd->get()); !st) return fail(std::move(st.error()).context("sync local object staging file"));
  if (auto st = fd->close(); !st) return fail(std::move(st.error()).context("sync local object staging file"));
  return {};
}

}  // namespace atomic_write_detail

Status write_local_object_atomic(const std::filesystem::path& target_in, std::string_view bytes, bool overwrite) {
  using namespace atomic_write_detail;
  const LocalPathParts parts = split_local_path(target_in);
  if (!parts.name) return fail("export output must name a file");
  std::error_code ec;
  const std::filesystem::path parent =
      std::filesystem::canonical(parent_or_current(parts.parent.value_or(std::filesystem::path())), ec);
  if (ec) return os_failure(ec, "canonicalize export output parent directory");
  if (!std::filesystem::is_directory(parent, ec)) return fail("export output parent is not a directory");
  const std::filesystem::path target = parent / *parts.name;

  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!overwrite) return fail(std::string(kExistsMessage));
    if (!S_ISREG(st.st_mode)) return fail("export output exists and is not a file");
  }

  const std::filesystem::path staging = parent / staging_name();
  Status published = stage_bytes(staging, bytes);
  if (published) {
    if (overwrite) {
      if (::rename(staging.c_str(), target.c_str()) != 0) {
        published = os_failure(errno, "replace local object atomically");
      }
    } else {
      // Publishing by a rename that never replaces keeps the target either
      // absent or complete, also across a crash.
      if (auto renamed = rename_no_replace(staging, target); !renamed) {
        if (renamed.error().detail() == Detail::already_exists) {
          published = fail(std::string(kExistsMessage));
        } else {
          published = fail(std::move(renamed.error()).context("publish exclusive local object"));
        }
      }
    }
  }
  if (!published) {
    ::unlink(staging.c_str());
    return published;
  }
  if (auto synced = fsync_directory(parent); !synced) {
    return fail(std::move(synced.error()).context("sync local object parent directory"));
  }
  return {};
}

}  // namespace corvane::tessaly
