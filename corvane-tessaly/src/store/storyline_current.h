// Local replacement of a Storyline store's CURRENT pointer file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Replaces the file at `current_path` with exactly `content`, atomically and
// durably: a staging file "<path with extension tmp-<pid>-<n>>" (n from a
// process-wide counter, so concurrent writers never share one) is created
// exclusively, written, fsynced and renamed over the file, then the parent
// directory is fsynced. Missing parent directories are created. Readers see
// the old or the new content, also after a crash. Blocks the calling
// thread; thread safe. A staging file of a failed step is left behind.
Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content);

// The staging path the next write of `current_path` would use with counter
// value `n` (exposed for tests and diagnostics).
std::filesystem::path storyline_current_staging_path(const std::filesystem::path& current_path, std::uint64_t n);

}  // namespace corvane::tessaly
