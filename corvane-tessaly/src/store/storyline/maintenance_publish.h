// The final step of a progressive import: bring the indexes of the
// committed tables up to date and commit the result as a new snapshot
// pointer under the writer lease.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/maintenance_options.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

struct StorylineMaintenanceReport {
  std::string generation;  // empty when nothing was committed
  std::uint64_t deleted_objects = 0;
  std::uint64_t removed_generations = 0;
};

// What the import's progress display offers the run: its stage-3 message
// and the storage notices (installed as the process-wide notice sink for
// the run). Either may be empty.
struct MaintenanceProgress {
  std::function<void(std::string_view message)> set_stage_message;
  std::function<void(const std::string& notice)> notice;
};

// Checks `options`, takes the write lock and the lease (copying the
// committed tables into a takeover generation after a takeover), runs the
// maintenance pass over the three tables (and the compaction), checks that
// the tables hold the maintained versions, deletes the content objects no
// row of the maintained tables refers to and brings the content-id index up
// to date (content_prune.h), commits keeping the lease, vacuums a local root
// and removes expired generations (maintenance_vacuum.h), then releases the
// lease. Every error carries
// "finalize Storyline indexes after progressive import"; clean-up failures
// are listed under "Storyline maintenance cleanup failed: {}". Objects
// deleted before a failed commit stay deleted; the committed pointer still
// pins the older content version that holds them. Blocking.
Result<StorylineMaintenanceReport> publish_storyline_maintenance(const StorylineStore& store,
                                                                 const MaintenanceProgress& progress = {},
                                                                 const StorylineMaintenanceOptions& options = {});

}  // namespace corvane::tessaly
