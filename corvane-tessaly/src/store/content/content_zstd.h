// One-frame zstd compression and decompression into fresh byte vectors,
// without dictionaries or kept state. Thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// The whole of `bytes` compressed at `level` into one finished frame.
Result<std::string> zstd_compress_to_vec(std::string_view bytes, int level);
// The decoded content of a zstd stream (one or more frames); fails when the
// input is not a complete, valid zstd stream.
Result<std::string> zstd_decompress_to_vec(std::string_view bytes);

}  // namespace corvane::tessaly
