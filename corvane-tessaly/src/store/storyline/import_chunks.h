// Cutting a stream of Storyline documents into import chunks, and running the
// Storyline table batch encoders so that an exception thrown inside one
// becomes an ordinary error.
//
// A chunk holds at most 256 documents with their runs, steps and tool-call
// rows; it is never empty and never exceeds a set chunk limit. Storage
// ordinals are consecutive across the whole import, and a document id may
// appear only once in it. Not thread safe: one import state belongs to one
// caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"

namespace corvane::tessaly {

inline constexpr std::size_t kStorylineImportChunkDocuments = 256;

// Optional limits; an absent limit is not checked and none has a default.
struct StorylineImportLimits {
  std::optional<std::uint64_t> max_document_rows;
  std::optional<std::uint64_t> max_document_bytes;
  std::optional<std::uint64_t> max_chunk_rows;
  std::optional<std::uint64_t> max_chunk_bytes;
  std::optional<std::uint64_t> max_import_documents;
};

// `documents[i]` is the document of `runs[i]`, whose storage ordinal it was
// given; its turns were moved into the steps and tool-call rows, so it holds
// no turns. Each list is in Storyline row order (sort_storyline_import_chunk).
struct StorylineImportChunk {
  std::vector<StorylineDocument> documents;
  std::vector<StorylineRunRow> runs;
  std::vector<StorylineStepRow> steps;
  std::vector<StorylineToolCallRow> tool_calls;
};

// A read-ahead document after flattening: its rows (or the conversion's
// error) and the size of its compact JSON text, measured before its turns
// moved into the rows when the limits of the call that prepared it had a
// byte limit (0 otherwise).
struct StorylinePreparedDocument {
  Result<StorylineRowGroup> rows = fail("Storyline document not flattened");
  std::uint64_t bytes = 0;
};

// What an import keeps between chunks. `next_storage_ordinal` starts where
// the caller's table leaves off (0 for a new table).
struct StorylineImportState {
  // Documents taken from the source but not yet in a chunk, in stream order
  // (the chunk reader takes up to a chunk's worth at once and flattens them
  // side by side); `source_ended` once the source reported its end.
  std::deque<StorylineDocument> read_ahead;
  // The flattened form of the first prepared.size() documents of
  // `read_ahead`, kept for a document held back for the next chunk.
  std::deque<StorylinePreparedDocument> prepared;
  bool source_ended = false;
  std::optional<Error> source_error;  // reported once `read_ahead` is used up
  std::set<std::string> seen_document_ids;  // its size: documents accepted so far
  std::uint64_t next_storage_ordinal = 0;
};

// The next document of the stream, nullopt at its end, or the source's error.
using StorylineDocumentSource = std::function<Result<std::optional<StorylineDocument>>()>;

// The next chunk; nullopt when the source is exhausted and nothing is held
// back. A document that would push a non-empty chunk over `max_chunk_rows` or
// `max_chunk_bytes` is held back in `state` for the next call. A document's
// row count is 1 + its steps + its tool calls, its byte size that of its
// compact JSON text. Failures ("Storyline {} exceeded: actual {}, limit {}"
// naming the limit, "duplicate document_id '{}' in Storyline stream", the
// count and ordinal overflows, row conversion and source errors) leave the
// failing document out of `state`.
Result<std::optional<StorylineImportChunk>> next_storyline_import_chunk(const StorylineDocumentSource& source,
                                                                        StorylineImportState& state,
                                                                        const StorylineImportLimits& limits,
                                                                        const StorylineRowOptions& options = {});

// Stably orders a chunk: documents with their runs rows by document id, steps
// rows by (document id, turn ordinal), tool-call rows by (document id, step
// id, call index). Rows of one document thus stay together in turn and call
// order.
void sort_storyline_import_chunk(StorylineImportChunk& chunk);

// The text of a caught exception: what() of a std::exception, the text of a
// thrown string or string literal, else "unknown panic".
std::string panic_payload_message(std::exception_ptr payload);

// Runs `encode`, turning an exception thrown inside it into the error
// "Storyline Arrow encode panicked ({}); reduce commit batch size or skip
// oversized sources" with panic_payload_message; an encoder error is
// returned unchanged. Nothing escapes.
using StorylineBatchEncoder = std::function<Result<arrow::RecordBatch>()>;
Result<arrow::RecordBatch> encode_storyline_batch_guarded(const StorylineBatchEncoder& encode);
// The table builders of table_batches.h under the guard.
Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineRunRow> rows);
Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineStepRow> rows);
Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineToolCallRow> rows);

}  // namespace corvane::tessaly
