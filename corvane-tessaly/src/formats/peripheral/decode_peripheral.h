// Decodes one whole trajectory file held in memory, in a format that has a
// handler (Claude Code, Codex, ATIF and the other JSON document formats),
// into checked Storyline documents: every document is validated and its
// unknown fields are checked against the two limits.
//
// Pure over its arguments; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Fails with the limit checks' messages, "'{}' is not a peripheral JSON
// document format" (kind unsupported) for formats without a handler, the
// decoder's failure unchanged, or the first document's validation or limit
// failure. A path that is not UTF-8 becomes "session.jsonl"; "\\" becomes
// "/". Nothing is returned on failure.
Result<std::vector<StorylineDocument>> decode_peripheral_document(SourceFormat format, std::string_view content,
                                                                  std::string_view path_bytes,
                                                                  std::uint64_t max_unknown_fields,
                                                                  std::uint64_t max_unknown_bytes);

}  // namespace corvane::tessaly
