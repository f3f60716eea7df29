/*
 * Takes the generation and the runs table version from one read of the committed pointer, then
 * turns a single column of that table into a sorted list of owned strings.
 */
#include "corvane-tessaly/src/store/catalog/lookup/committed_document_ids.h"

#include <algorithm>

#include "corvane-arrow/src/array/array.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"

namespace corvane::tessaly {

Result<std::optional<CommittedDocumentIds>> committed_storyline_document_ids(std::string_view root) {
  CORVANE_ASSIGN_OR_RETURN(auto opened, storyline_open_committed_tables(root));
  if (!opened.second) return std::optional<CommittedDocumentIds>();
  const StorylineTablePaths& snapshot = *opened.second;
  CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches,
                           read_storyline_table_at_version(snapshot.runs_uri, snapshot.runs_version, {"document_id"},
                                                           std::nullopt));
  CommittedDocumentIds out{snapshot.generation, {}};
  for (const arrow::RecordBatch& batch : batches) {
    const arrow::Array* column = batch.column_by_name("document_id");
    // Only the 32-bit-offset string type is a valid document_id column.
    std::optional<arrow::StringArray> ids = column ? column->as<arrow::StringArray>() : std::nullopt;
    // One bad batch fails the whole call, because a partial list would look complete to the
    // caller.
    if (!ids) return fail("Storyline runs document_id column is missing or invalid");
    for (std::int64_t i = 0; i < ids->length(); ++i) {
      // The view points into the batch, so the list builds its own string that outlives it.
      if (ids->is_valid(i)) out.document_ids.emplace_back(ids->view(i));
    }
  }
  std::sort(out.document_ids.begin(), out.document_ids.end());
  // Comparing neighbours is enough only because the list is sorted: b, a, b becomes a, b, b and
  // the equal pair is found.
  if (std::adjacent_find(out.document_ids.begin(), out.document_ids.end()) != out.document_ids.end()) {
    return fail("duplicate document_id in committed Storyline snapshot");
  }
  return std::optional<CommittedDocumentIds>(std::move(out));
}

}  // namespace corvane::tessaly
