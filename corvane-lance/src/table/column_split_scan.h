// A whole-table scan whose columns are decoded on several threads at once.
//
// Rewriting a table (compaction) reads every column of every row; one
// reading thread decodes more slowly than the writer encodes. Here the
// columns are shared out among a few scanners of disjoint column sets, each
// read ahead on a thread of its own, and their batches are joined back by
// position. Every scanner cuts the rows into the same chunks (same batch
// size, same deleted rows, no filter), so the joined stream is batch for
// batch the stream of one full scan.
#pragma once
#include <cstddef>
#include <memory>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance {

// A reader giving exactly the batches of `table.scan()` (every column, no
// filter, default batch size), read by up to `threads` scanners of disjoint
// column sets balanced by their stored bytes, each `depth` batches ahead.
// With `threads` <= 1 or a single column it is the plain scan. The reader
// keeps its own copy of the version; `table` need not outlive it. The
// reader is for one consuming thread; destroying it stops its helpers.
Result<std::unique_ptr<arrow::RecordBatchReader>> column_split_scan(const Dataset& table, std::size_t threads,
                                                                    std::size_t depth);

}  // namespace corvane::lance
