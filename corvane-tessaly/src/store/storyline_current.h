// Local replacement of a Storyline store's CURRENT pointer file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Replaces the file at `current_path` with exactly `content` through the
// durable-write routine (staging files "<stem>.tmp-<pid>.<hex>" beside it;
// missing parent directories are created). Readers see the old or the new
// content, also after a crash; a failed step leaves no staging file. Blocks
// the calling thread; thread safe.
Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content);

}  // namespace corvane::tessaly
