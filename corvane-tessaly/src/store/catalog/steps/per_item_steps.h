// Small steps that serve, the import commit batch, Storyline reads and the
// projection supervisor run over every item of a list: what each does with
// one item, in which order, and how a failure ends the list.
//
// Pure transformations except select_projection_candidates, which updates
// the supervisor state it is given. Thread safe on distinct arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// One Dataset argument of serve: an optional name and a location.
struct ServeMountArgument {
  std::optional<std::string> name;
  std::string location;
};

// The name serve derives from a location when none is given; its error
// (for example "cannot derive Dataset name from '<l>'") ends the list.
using DatasetNameDeriver = std::function<Result<std::string>(std::string_view location)>;

// The mounts of `arguments` in argument order: the given name or
// `derive_name` of the location (a given name is never replaced), then the
// mount record's own checks. The first failure ends the list; no later
// argument is looked at.
Result<std::vector<DatasetMount>> serve_mounts_from_arguments(const std::vector<ServeMountArgument>& arguments,
                                                              const DatasetNameDeriver& derive_name);

// A decoded document of an import commit batch with its accompanying text.
struct PreparedImportItem {
  StorylineDocument document;
  std::string text;
};
struct CommitBatchDocuments {
  std::vector<std::string> texts;              // item order
  std::vector<StorylineDocument> documents;    // item order, for the Storyline writer
};
// Keeps the texts, then reduces every item to its document. Cannot fail.
CommitBatchDocuments commit_batch_documents(std::vector<PreparedImportItem> items);

// Each batch through the JSON content hydration of `table` with `objects`,
// in order; the first failure ends the step and no later batch is hydrated.
Result<std::vector<arrow::RecordBatch>> hydrate_result_batches(const std::vector<arrow::RecordBatch>& batches,
                                                               StorylineTableKind table,
                                                               const StorylineContentObjects& objects);

using SupervisorTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One Source the projection supervisor may project in a pass: its key and
// three numbers that change when the Source changes.
struct ProjectionCandidate {
  std::string key;
  std::uint64_t state[3] = {0, 0, 0};
};

// The parts of the supervisor's state a pass reads and writes.
struct ProjectionSupervisorState {
  std::map<std::string, std::array<std::uint64_t, 3>> last_seen;
  std::map<std::string, SupervisorTime> change_time;  // first noticed change since the last success
  std::map<std::string, SupervisorTime> retry_time;   // earliest next attempt after a failure
  std::chrono::nanoseconds settle_interval{0};        // zero: no wait
  bool new_source_seen = false;
};

// Records every candidate's state (a first sighting sets new_source_seen;
// a changed state stores `now` as change time unless one is stored), then
// keeps, in candidate order, those past their settle interval (a change
// time after `now` counts as no time passed) and not before their retry
// time.
std::vector<ProjectionCandidate> select_projection_candidates(const std::vector<ProjectionCandidate>& candidates,
                                                              ProjectionSupervisorState& state, SupervisorTime now);

}  // namespace corvane::tessaly
