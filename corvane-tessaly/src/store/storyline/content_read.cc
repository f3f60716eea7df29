/*
 * Replaces content descriptors in a set of batches by the content they refer to. One pass gathers
 * the referenced ids, opens the object table at the snapshot's pinned version, fetches the objects
 * and rewrites the batches in place. The public function wraps that pass so that a failure names
 * the table and the generation.
 */
#include "corvane-tessaly/src/store/storyline/content_read.h"

#include <fmt/core.h>

#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"

namespace corvane::tessaly {

namespace {

std::string_view table_label(StorylineTableKind table) {
  switch (table) {
    case StorylineTableKind::runs: return "runs";
    case StorylineTableKind::steps: return "steps";
    case StorylineTableKind::tool_calls: return "tool_calls";
  }
  return "unknown";
}

Result<std::vector<arrow::RecordBatch>> hydrate(const StorylineTablePaths& snapshot, StorylineTableKind table,
                                                std::vector<arrow::RecordBatch> batches) {
  // The ids of the whole set of batches share one std::set, so an object referenced from several
  // rows is requested once.
  CORVANE_ASSIGN_OR_RETURN(std::set<std::string> ids, collect_batch_content_references(batches, table));
  if (ids.empty()) return batches;
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset objects,
                           open_storyline_content_store_at_version(snapshot.objects_uri, snapshot.objects_version));
  CORVANE_ASSIGN_OR_RETURN(StorylineContentObjects fetched, fetch_storyline_content_objects(objects, ids));
  const std::set<std::string> text_columns = storyline_content_text_column_names(table);
  for (arrow::RecordBatch& batch : batches) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch text, hydrate_storyline_content_batch(batch, text_columns, fetched));
    // Takes `text`, the result of the step before, so both replacements end up in the batch;
    // starting again from `batch` would lose the hydrated text columns.
    CORVANE_ASSIGN_OR_RETURN(batch, hydrate_native_json_content_batch(text, table, fetched));
  }
  return batches;
}

}  // namespace

Result<std::vector<arrow::RecordBatch>> hydrate_storyline_snapshot_batches(const StorylineTablePaths& snapshot,
                                                                           StorylineTableKind table,
                                                                           std::vector<arrow::RecordBatch> batches) {
  auto hydrated = hydrate(snapshot, table, std::move(batches));
  if (!hydrated) {
    return fail(std::move(hydrated).error().context(
        fmt::format("hydrate Storyline {} rows of generation {}", table_label(table), snapshot.generation)));
  }
  return hydrated;
}

}  // namespace corvane::tessaly
