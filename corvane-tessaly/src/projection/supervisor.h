// The projection supervisor of `serve`: after every pause of one second it
// takes a fresh look at the mounted Datasets, finds each canonical event
// store with its Storyline destination beside it ("…/events.lance" →
// "…/storyline"), and runs the automatic projection for every store that is
// new, that changed and then stayed quiet for the quiet period, or whose
// retry is due; failures are retried with a capped exponential back-off and
// reported on the status channel. Serve also runs one start-up pass over
// every store before its services start, and refuses to start when any of
// them fails.
//
// The supervisor owns one thread; start/stop/startup are called from one
// controlling thread. A pass always runs to its end; stop waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/projection/automatic.h"
#include "corvane-tessaly/src/projection/retry_schedule.h"

namespace corvane::tessaly {

struct ProjectionSupervisorSettings {
  std::vector<std::string> datasets;  // mounted Dataset locations
  // The handle events are read through (the serving process's own store).
  std::shared_ptr<EventStore> events;
  std::uint64_t max_files = 1'000'000;
  std::uint64_t max_entries = 10'000'000;
};

// One automatic projection found in the mounted Datasets.
struct ProjectionEntry {
  std::string key;              // "{dataset}/{source path}"
  std::string source_path;      // the events store, relative to its Dataset
  std::string projection_path;  // the Storyline destination location
  ProjectionKeyMarker revision;
  AutomaticProjectionTarget target;
};
// A canonical event store that could not be read.
struct ProjectionSourceError {
  std::string dataset;
  std::string source_path;
  std::string error;
};
struct ProjectionCatalog {
  std::vector<ProjectionEntry> entries;
  std::vector<ProjectionSourceError> errors;
};

// Discovers the canonical event stores of every Dataset and pins their
// current facts; stores without a visible segment are left out (nothing to
// project yet); a Dataset that cannot be listed fails the whole call.
Result<ProjectionCatalog> take_projection_catalog(const ProjectionSupervisorSettings& settings);

// "projection source={} output={} status={} retry_ms={}" with source and
// output escaped to stay on one line.
std::string projection_diagnostic_line(const ProjectionStatusRecord& record);

class ProjectionSupervisor {
 public:
  ProjectionSupervisor(ProjectionSupervisorSettings settings, ProjectionDuration quiet_period,
                       std::shared_ptr<ProjectionStatusChannel> status);
  ~ProjectionSupervisor();
  ProjectionSupervisor(const ProjectionSupervisor&) = delete;
  ProjectionSupervisor& operator=(const ProjectionSupervisor&) = delete;

  // Projects every store once; fails with "automatic Storyline projection
  // startup failed for {} source(s)" when any projection or store failed.
  Status startup();
  // One supervision pass at `now`.
  void run_pass(ProjectionInstant now);
  // Runs passes one second apart on the supervisor's thread until stop().
  void start();
  void stop();

  const ProjectionSchedule<ProjectionSupervisorSettings>& schedule() const { return schedule_; }

 private:
  std::vector<Result<AutomaticProjectionReport>> project(const std::vector<const ProjectionEntry*>& entries);

  ProjectionSchedule<ProjectionSupervisorSettings> schedule_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace corvane::tessaly
