// The reader interface of the JSON Lines trajectory decoders: each call reads
// the next line, terminator included, into one reusable buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly {

// Replaces `buffer` with the next line ("\n" included when present) and
// returns its byte count; 0 at the end of input; an error for an I/O failure
// or a line that is not valid UTF-8.
using LineSource = std::function<Result<std::size_t>(std::string& buffer)>;

// A line source over bytes held in memory. It keeps a view: `bytes` must
// outlive the source. Terminated lines that are not valid UTF-8 fail with
// "stream did not contain valid UTF-8"; an unterminated last line is handed
// over as it is. Not thread-safe (one reader).
LineSource memory_line_source(std::string_view bytes);

// Reads `lines` to the end, numbering physical lines from 1 (blank lines
// count but are skipped); a UTF-8 byte-order mark opening line 1 is skipped.
// Every other line must be one JSON object; it is handed to `visit` with its
// line number. A read failure, a line that is not JSON, or one that is not an
// object fails with location "line N". The one exception is a last line
// without "\n" that does not parse: a file still being written, so that line
// is not there yet; it is skipped and reported to `warnings` as "skipped
// unfinished last line of {source_path}" with location "line N".
IssueStatus for_each_jsonl_object(const LineSource& lines,
                                  const std::function<void(std::size_t line, const json::Value& object)>& visit,
                                  std::string_view source_path = {}, const InputWarningSink& warnings = {});

}  // namespace corvane::tessaly
