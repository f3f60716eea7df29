// XXH3, 64-bit variant with a seed: the published xxHash algorithm (0.8).
// Pure; thread safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace delvix {

std::uint64_t xxh3_64(std::string_view data, std::uint64_t seed);

}  // namespace delvix
