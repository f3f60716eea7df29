// One column of a table with its row addresses, read in page-aligned row
// ranges on several threads and handed out in stored order.
//
// Building a full-text segment tokenises on many threads, but a scan decodes
// the column on one: a large page (megabytes of text) is decoded while the
// tokenisers wait. Here each range of whole pages is decoded by whichever
// reading thread takes it, a few ranges ahead of the consumer, and the
// ranges come out in order, so the consumer sees every row once and in the
// order a scan gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

// A reader of batches {`field`, "_rowaddr" (UInt64)} over the fragments of
// `manifest` in stored order, holding every live non-null cell of the column
// in row order: the rows a scan of those two columns gives, except that
// rows whose cell is null may be left out (a fragment written before the
// column existed gives no batch). Batches follow page boundaries, not the
// scan's batch size. `field_id` is the field's id in the manifest and
// `field` its top-level Arrow field. Up to `threads` threads decode ranges
// of pages, at most `ahead` ranges past the one being consumed.
//
// Returns nullopt when the column cannot be read this way (a blob column,
// several files holding the field, page rows not adding up to the fragment's
// rows): the caller scans instead. The reader owns what it reads through
// `store`, which it shares; it is for one consuming thread, and destroying
// it stops and joins its threads.
Result<std::optional<std::unique_ptr<arrow::RecordBatchReader>>> page_range_scan(
    std::shared_ptr<objstore::ObjectStore> store, const Manifest& manifest, std::int32_t field_id,
    const arrow::Field& field, std::size_t threads, std::size_t ahead);

}  // namespace corvane::lance
