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
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content) {
  const LocalPathParts parts = split_local_path(current_path);
  if (!parts.parent || !parts.name) return fail("Storyline CURRENT path has no parent");
  const std::filesystem::path target = parent_or_current(*parts.parent) / *parts.name;
  const std::string prefix = fmt::format("{}.tmp-", std::filesystem::path(*parts.name).stem().native());
  auto written = write_file_durably(target, content, {.staging_prefix = prefix, .create_parent_directories = true});
  if (!written) {
    return fail(std::move(written.error()).context(fmt::format("replace Storyline CURRENT {}", path_display_text(current_path))));
  }
  return {};
}

}  // namespace corvane::tessaly
