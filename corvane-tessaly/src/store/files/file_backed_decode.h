// Decoding of local trajectory files for file-backed queries: the files of
// one physical format become Storyline documents handed to a sink one at a
// time, in file order and, within a file, in decoder order. At most one file
// is held in memory; ATIF files are streamed.
//
// Runs synchronously on the caller's thread (the sink too); no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/files/query_input_file.h"

namespace corvane::tessaly {

// Takes each decoded document; it records its own failures and cannot stop
// the decoding.
using FileBackedDocumentSink = std::function<void(StorylineDocument)>;

// Decodes `files` of `format` in order. Formats without a decoding codec fail
// with "{format} is not a file-backed trajectory document format" before any
// file is opened. The first error stops the call; documents already handed
// to the sink stay delivered and later files are not opened. Errors: the
// bounded read's (size, fingerprint, I/O), "Storyline input is not UTF-8",
// "ACTF input is not UTF-8", "ATIF input {} is {} bytes, exceeding
// max_file_bytes {}", the JSON parser's and the decoders' own.
Status decode_file_backed_documents(SourceFormat format, std::span<const LocalQueryInputFile> files,
                                    std::uint64_t max_file_bytes, const FileBackedDocumentSink& sink);

}  // namespace corvane::tessaly
