// Reader of Lance's `.arrow` deletion files: an Arrow IPC file holding one
// record batch of a single `row_id: UInt32` column (deleted row offsets),
// optionally with ZSTD body compression. Pure function; thread safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance {

// The row offsets listed in the file, in stored order.
Result<std::vector<std::uint32_t>> read_arrow_deletion_file(std::string_view bytes);

}  // namespace corvane::lance
