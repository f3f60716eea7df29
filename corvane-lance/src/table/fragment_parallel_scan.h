// A scan of every column whose fragments are decoded on several threads at
// once.
//
// Rewriting a table (compaction) reads every column of every row. Splitting
// the columns among threads leaves one thread with the heaviest column (the
// text of a conversation, say) and the rest idle; fragments, by contrast,
// are of like size, so reading a few of them side by side keeps the threads
// evenly busy. A scan never joins rows of two fragments in one batch, so
// handing out each fragment's batches in fragment order gives the batches of
// one scan of all of them.
#pragma once
#include <cstddef>
#include <memory>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

// A reader giving exactly the batches of a plain scan of `manifest`'s
// fragments (every column of `schema`, no filter, default batch size),
// reading up to `threads` fragments at once on threads of its own, each
// a few batches ahead of the consumer: it holds at most four decoded
// batches per fragment being read. With `threads`
// <= 1 or a single fragment it is the plain scan. `store` is shared; the
// reader keeps its own copy of the manifest. The reader is for one
// consuming thread; destroying it stops and joins its threads. A read error
// is handed out after the batches before it, and ends the stream.
Result<std::unique_ptr<arrow::RecordBatchReader>> fragment_parallel_scan(std::shared_ptr<objstore::ObjectStore> store,
                                                                         const Manifest& manifest,
                                                                         arrow::SchemaPtr schema, std::size_t threads);

}  // namespace corvane::lance
