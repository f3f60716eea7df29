// Turning the content descriptors of batches read from a committed Storyline
// snapshot back into their content, fetched from the snapshot's content
// store at the version the snapshot pins.
#pragma once

#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// `batches` (read from table `table` of `snapshot`) with every descriptor,
// whole text cells and those nested in JSON values, replaced by its verified
// content. Batches without descriptors come back unchanged and the content
// store is not opened. Failures: the content store open ("open Storyline
// content store {} at version {}"), the fetch (a missing object, "Storyline
// content checksum mismatch for '{}'", ...) and the hydration errors, under
// "hydrate Storyline {} rows of generation {}". Blocking; reads only.
Result<std::vector<arrow::RecordBatch>> hydrate_storyline_snapshot_batches(const StorylineTablePaths& snapshot,
                                                                           StorylineTableKind table,
                                                                           std::vector<arrow::RecordBatch> batches);

}  // namespace corvane::tessaly
