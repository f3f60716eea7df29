// The reader interface of the JSON Lines trajectory decoders: each call reads
// the next line, terminator included, into one reusable buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Replaces `buffer` with the next line ("\n" included when present) and
// returns its byte count; 0 at the end of input; an error for an I/O failure
// or a line that is not valid UTF-8.
using LineSource = std::function<Result<std::size_t>(std::string& buffer)>;

// A line source over bytes held in memory. It keeps a view: `bytes` must
// outlive the source. Lines that are not valid UTF-8 fail with "stream did
// not contain valid UTF-8". Not thread-safe (one reader).
LineSource memory_line_source(std::string_view bytes);

}  // namespace corvane::tessaly
