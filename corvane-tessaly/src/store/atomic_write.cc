/*
 * Checks an export target and hands its bytes to the durable-write routine, turning that routine's
 * failures into export messages. The whole-buffer form wraps its bytes in a one-piece fill and
 * calls the streamed form, so both share one set of checks. Those checks refuse a bad target
 * before the producer runs, and the publish mode chosen after them settles races with other
 * writers.
 */
#include "corvane-tessaly/src/store/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace atomic_write_detail {
constexpr std::string_view kExistsMessage = "export output already exists; pass --overwrite";
}  // namespace atomic_write_detail

Status write_local_object_atomic(const std::filesystem::path& target, std::string_view bytes, bool overwrite) {
  return write_local_object_atomic_streamed(
      target, [bytes](const std::function<Status(std::string_view)>& write) { return write(bytes); }, overwrite);
}

Status write_local_object_atomic_streamed(const std::filesystem::path& target_in, const DurableWriteFill& fill,
                                          bool overwrite) {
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
  // A stat failure of whatever kind counts as "no target yet" and leaves the verdict to the write.
  // Without overwrite, a directory at the target gets the "already exists" message, because that
  // test comes first.
  if (::stat(target.c_str(), &st) == 0) {
    if (!overwrite) return fail(std::string(kExistsMessage));
    if (!S_ISREG(st.st_mode)) return fail("export output exists and is not a file");
  }

  DurableWriteOptions options;
  // Publishing by a rename that never replaces keeps the target either
  // absent or complete, also across a crash.
  options.mode = overwrite ? PublishMode::replace : PublishMode::no_replace;
  options.staging_prefix = ".tessaly-object-";
  // The producer's own refusal is the caller's to report as it stands.
  std::optional<Error> refused;
  auto written = write_file_durably_streamed(
      target,
      [&](const std::function<Status(std::string_view)>& write) -> Status {
        bool write_failed = false;
        Status filled = fill([&](std::string_view piece) -> Status {
          Status w = write(piece);
          if (!w) write_failed = true;
          return w;
        });
        // A failed fill with no failed write is the producer's own error. If a write failed first,
        // the error stays with the routine and gets the context added below.
        if (!filled && !write_failed) refused = filled.error();
        return filled;
      },
      options);
  if (!written) {
    if (refused) return fail(std::move(*refused));
    // Another writer can create the target after the stat above, so losing that race yields the
    // same message as the early check.
    if (!overwrite && written.error().detail() == Detail::already_exists) return fail(std::string(kExistsMessage));
    return fail(std::move(written.error()).context("write local object atomically"));
  }
  return {};
}

}  // namespace corvane::tessaly
