// Byte sizes and durations as users write them in options and settings.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane {

// "1024", "64MiB", " 2GiB ": an unsigned decimal integer (optional leading
// '+') directly followed by an optional "KiB", "MiB" or "GiB" (powers of 1024,
// case-sensitive); white space around the whole text is ignored. Fails with
// "invalid byte size '{trimmed}'; use an integer or KiB, MiB, GiB" or, for
// zero or a product beyond 64 bits, "byte size must be greater than zero and
// fit in usize".
Result<std::uint64_t> parse_byte_size(std::string_view text);

// Whole seconds from "30", "30s", "2m", "1h" or "1500ms" (milliseconds round
// up to whole seconds); white space around the text is ignored, units are
// lower-case. Fails with "invalid duration '{trimmed}'" (bad number before
// "ms"), "duration must be greater than zero" (0ms), "invalid duration
// '{trimmed}'; use ms, s, m, or h", or "duration must be greater than zero and
// fit in u64 seconds".
Result<std::uint64_t> parse_duration_seconds(std::string_view text);

}  // namespace corvane
