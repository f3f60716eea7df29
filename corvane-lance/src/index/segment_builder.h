// The interface every index kind implements to build one index segment, and
// the factory of the inverted (full-text) kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/index.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance {

// Builds the files of one index segment. One builder serves one segment and
// is called from one thread; it owns what it buffers and joins any threads
// it started before finish or its destructor returns.
class IndexSegmentBuilder {
 public:
  virtual ~IndexSegmentBuilder() = default;
  // Rows arrive in fragment order, as batches of two columns: the indexed
  // values and `_rowaddr` (UInt64). A builder may keep the batch (it shares
  // the arrays) and work on it on threads of its own after add returns; a
  // failure of rows added earlier is then reported by a later add or by
  // finish. After a failure the builder is only destroyed.
  virtual Status add(const arrow::RecordBatch& batch) = 0;
  // Writes the segment's files under `index_dir` ("_indices/{uuid}") of
  // `store` (the table's store) and returns its details and index_version.
  // Called once, after the last add.
  virtual Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) = 0;
};

// A builder for an inverted index on `field` with the parameters in
// `encoded_details` (an encoded InvertedIndexDetails message); text cells
// go through `cell_text` (see FullTextCellText) when it is set.
Result<std::unique_ptr<IndexSegmentBuilder>> make_inverted_segment_builder(const arrow::Field& field,
                                                                           std::string_view encoded_details,
                                                                           FullTextCellText cell_text = {});

}  // namespace corvane::lance
