// 32-bit roaring bitmaps in the portable serialization format, as Lance
// stores deleted row offsets (`.bin` deletion files) and fragment sets.
// The writer emits array and bitmap containers; the reader also accepts run
// containers. Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance {

// Serializes the given values (any order, duplicates allowed).
std::string roaring_serialize(std::vector<std::uint32_t> values);
// Values a bitmap may hold unless the caller knows a tighter bound: more
// than a table could address in practice, less than would exhaust memory.
inline constexpr std::uint64_t kRoaringMaxValues = std::uint64_t{1} << 26;
// The values of a serialized bitmap, in container order (ascending for a
// well-formed bitmap). A bitmap holding more than `max_values` values is
// refused before anything is allocated for them.
Result<std::vector<std::uint32_t>> roaring_deserialize(std::string_view bytes,
                                                       std::uint64_t max_values = kRoaringMaxValues);

}  // namespace corvane::lance
