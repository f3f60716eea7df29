// Turning descriptors back into content for readers of Storyline batches:
// whole text cells (hydrate_storyline_content_batch), descriptor strings
// nested in JSON values (hydrate_json_value_tree and the batch form), and
// the collectors that tell a reader (or maintenance) which content ids a
// set of batches needs. A reader collects the ids, fetches them once with
// fetch_storyline_content_objects (content_fetch.h) on the `objects` table at
// the pinned version, then hydrates. Pure; thread safe on distinct values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// `batch` with every descriptor cell of the named Utf8 columns replaced by
// its content (names the batch lacks are skipped). Failures: "Storyline
// content column '{}' is not Utf8", "Storyline content object '{}' is
// missing from the committed snapshot", "Storyline content descriptor
// metadata mismatch for '{}'", "Storyline UTF-8 content object contains
// invalid bytes", parse errors, "hydrate Storyline content batch".
Result<arrow::RecordBatch> hydrate_storyline_content_batch(const arrow::RecordBatch& batch,
                                                           const std::set<std::string>& columns,
                                                           const StorylineContentObjects& objects);
// The same with every descriptor cell replaced by its preview (no fetch).
Result<arrow::RecordBatch> preview_storyline_content_batch(const arrow::RecordBatch& batch,
                                                           const std::set<std::string>& columns);

// Replaces Json descriptor strings inside `value` (the value itself
// included) by the parsed content ("native JSON content descriptor is not
// JSON", "Storyline native JSON content object '{}' is invalid JSON").
Status hydrate_json_value_tree(json::Value& value, const StorylineContentObjects& objects);
// The JSON columns of `table` in `batch` with nested descriptors hydrated,
// each column rebuilt in its field's type.
Result<arrow::RecordBatch> hydrate_native_json_content_batch(const arrow::RecordBatch& batch, StorylineTableKind table,
                                                             const StorylineContentObjects& objects);

// Content ids of the descriptor strings in `value` (itself included).
Status collect_json_content_ids(const json::Value& value, std::set<std::string>& ids);
// Descriptors in `value` by content id; differing descriptors of one id fail
// with "conflicting Storyline content descriptors for '{}'".
Status collect_json_content_descriptors(const json::Value& value,
                                        std::map<std::string, StorylineContentDescriptor>& descriptors);
// Every content id the text and JSON content columns of `batches` reference.
Result<std::set<std::string>> collect_batch_content_references(const std::vector<arrow::RecordBatch>& batches,
                                                               StorylineTableKind table);

// The names of the text content columns of `table`.
std::set<std::string> storyline_content_text_column_names(StorylineTableKind table);

}  // namespace corvane::tessaly
