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
// The values of a serialized bitmap, ascending.
Result<std::vector<std::uint32_t>> roaring_deserialize(std::string_view bytes);

}  // namespace corvane::lance
