// Region replacement: rewrites the rows of one region (an SQL predicate,
// in practice every row of a set of documents) of one committed Storyline
// table in place, leaving every other row unchanged, and returns the new
// table version for the caller's next snapshot pointer. Readers keep the
// committed version until the caller publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/content/table_location.h"

namespace corvane::tessaly {

struct StorylineMutation {
  std::vector<arrow::RecordBatch> replacement;  // the region's new rows; may be empty
  StorylineTableLocation table;
  std::string region;             // SQL predicate selecting the region
  std::vector<std::string> keys;  // merge keys; never empty
  arrow::SchemaPtr schema;
  std::uint64_t committed_version = 0;
};

// Opens the table at the committed version; when newer versions exist,
// restores the committed content as the newest ("restore committed Storyline
// table version {} for {}"), discarding partial work of earlier attempts.
// An all-empty replacement deletes the region ("delete empty Storyline
// region from {}"); otherwise the rows are merged on the keys: matches
// updated, new rows inserted, region rows without a match deleted ("build
// Storyline replacement filter for {}", "merge replacement rows into {}").
// Several replacement rows for one key fail the merge. Table work runs on the
// blocking pool; the caller holds the writer lease and never mutates one
// table from two calls at once.
boost::asio::awaitable<Result<std::uint64_t>> run_storyline_mutation(StorylineMutation mutation);

// "document_id IN ('a', 'b')": the ids as SQL literals (quotes doubled),
// sorted byte-wise.
std::string document_id_region_predicate(const std::vector<std::string>& document_ids);

}  // namespace corvane::tessaly
