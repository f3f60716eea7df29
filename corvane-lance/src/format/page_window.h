// Rows [lo, hi) of one Lance 2.0 page read through byte ranges of its
// buffers instead of the whole page. Covers the encodings a lookup meets
// most (flat values, nullable wrappers, plain binary, list offsets).
// Internal to the file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/lance_file.h"

namespace corvane::lance::lfile_internal {

struct LfileWindowContext {
  // Bytes [offset, offset + length) of page buffer `index`.
  std::function<Result<std::string>(std::size_t index, std::uint64_t offset, std::uint64_t length)> read;
  std::span<const std::uint64_t> sizes;  // page buffer sizes
  int depth = 0;
};

using LfileWindow = std::optional<ColumnData>;

// The rows of `encoding` (a page of `page_rows` rows) from `lo` to `hi`,
// shaped as `target` asks; nullopt for an encoding this cannot read in
// pieces, which the caller then decodes whole. `ctx` is used during the
// call only.
Result<LfileWindow> lfile_window(const LfileWindowContext& ctx, std::string_view encoding, std::uint64_t page_rows,
                                 std::uint64_t lo, std::uint64_t hi, const DecodeTarget& target);

}  // namespace corvane::lance::lfile_internal
