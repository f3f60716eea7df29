/*
 * Finds the event stores of the configured Datasets, projects them in parallel batches and keeps
 * per-store state that decides when each is tried again. take_projection_catalog builds a fresh
 * list of entries and errors; startup() projects all of it and fails on any error, while
 * run_pass() filters it through the quiet period and the retry back-off and records each outcome
 * in schedule_. start() runs passes on one thread until stop() wakes and joins it. mutex_ guards
 * the stop flag, but run_pass() works on schedule_ without holding it, so startup() must not
 * overlap a running thread.
 */
#include "corvane-tessaly/src/projection/supervisor.h"

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovery_scan.h"
#include "corvane-tessaly/src/store/storage_paths.h"

namespace corvane::tessaly {
namespace supervisor_detail {

constexpr std::string_view kLogTarget = "tessaly.projection";

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\'': out += "\\'"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One code point of UTF-8 (a stray byte stands for itself).
    std::uint32_t code = c;
    std::size_t length = 1;
    if (c >= 0xc0 && c < 0xe0) code = c & 0x1f, length = 2;
    else if (c >= 0xe0 && c < 0xf0) code = c & 0x0f, length = 3;
    else if (c >= 0xf0 && c < 0xf8) code = c & 0x07, length = 4;
    // A lead byte whose sequence would run past the end of the text is treated as a single byte,
    // which keeps text[i + k] in range and still advances i.
    if (length > 1 && i + length <= text.size()) {
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    } else {
      length = 1;
      code = c;
    }
    out += fmt::format("\\u{{{:x}}}", code);
    i += length;
  }
}

// A location with a URL scheme is returned unchanged. A local path must exist, because canonical()
// resolves symbolic links on disk and reports an error otherwise.
Result<std::string> source_location_text(const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(location, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("canonicalize canonical event source {}", location)));
  return canonical.string();
}

// nullopt for a store that has no visible segment yet (a writer claimed it
// and has not published): there is nothing to project, and a process that
// died right after its claim must not keep serve from starting again.
Result<std::optional<ProjectionEntry>> entry_for(const ProjectionSupervisorSettings& settings, const std::string& dataset,
                                  const CanonicalEventsEntry& found) {
  ProjectionEntry entry;
  entry.source_path = found.file;
  entry.key = fmt::format("{}/{}", dataset, found.file);
  CORVANE_ASSIGN_OR_RETURN(std::string location, source_location_text(found.location));
  CORVANE_ASSIGN_OR_RETURN(entry.projection_path, storyline_location_for_event_location(location));
  CORVANE_ASSIGN_OR_RETURN(std::optional<EventManifest> manifest, load_event_manifest(*settings.events, location));
  if (!manifest) return fail(fmt::format("canonical event manifest does not exist at {}", location));
  if (manifest->segments.empty()) return std::optional<ProjectionEntry>();
  // The marker and the fact snapshot below are filled from the same manifest, so the revision that
  // run_pass compares is the one handed to the projection.
  entry.revision = ProjectionKeyMarker{manifest->fact_version, manifest->fact_rows, manifest->revision};
  entry.target.source_file = found.file;
  entry.target.events_uri = location;
  entry.target.output_uri = entry.projection_path;
  entry.target.facts = EventFactSnapshot{location, manifest->fact_version, manifest->fact_rows, manifest->revision};
  entry.target.events = settings.events;
  return std::optional<ProjectionEntry>(std::move(entry));
}

}  // namespace supervisor_detail

Result<ProjectionCatalog> take_projection_catalog(const ProjectionSupervisorSettings& settings) {
  ProjectionCatalog catalog;
  for (const std::string& dataset : settings.datasets) {
    CORVANE_ASSIGN_OR_RETURN(std::vector<DiscoveredEntry> found,
                             discover_dataset_sources(dataset, settings.max_files, settings.max_entries));
    for (const DiscoveredEntry& item : found) {
      const auto* events = std::get_if<CanonicalEventsEntry>(&item);
      if (events == nullptr) continue;
      auto entry = supervisor_detail::entry_for(settings, dataset, *events);
      // One unreadable store becomes an error record and the scan goes on, so it does not hide the
      // other stores of the Dataset.
      if (!entry) {
        catalog.errors.push_back(ProjectionSourceError{dataset, events->file, entry.error().to_string()});
        continue;
      }
      if (*entry) catalog.entries.push_back(std::move(**entry));
    }
  }
  return catalog;
}

std::string projection_diagnostic_line(const ProjectionStatusRecord& record) {
  std::string line = "projection source=";
  supervisor_detail::append_escaped(line, record.name);
  line += " output=";
  supervisor_detail::append_escaped(line, record.detail);
  line += fmt::format(" status={} retry_ms={}\n", record.state, record.retry_ms);
  return line;
}

ProjectionSupervisor::ProjectionSupervisor(ProjectionSupervisorSettings settings, ProjectionDuration quiet_period,
                                           std::shared_ptr<ProjectionStatusChannel> status) {
  // This must happen before the settings move into the schedule, because entry_for dereferences
  // the events handle for each store it reads.
  if (!settings.events) settings.events = std::make_shared<EventStore>();
  schedule_ = projection_schedule_new(std::move(settings), std::nullopt, quiet_period, std::move(status));
}

// A std::thread destroyed while joinable terminates the process, so the thread has to be joined
// here.
ProjectionSupervisor::~ProjectionSupervisor() { stop(); }

// Entries run in waves of at most max_concurrent_jobs, and a wave ends before the next begins: 40
// entries at width 16 run as 16, 16 and 8. The lower bound of 1 keeps the loop advancing when the
// setting is 0. Futures are collected in launch order, so results[i] belongs to entries[i], which
// run_pass relies on.
std::vector<Result<AutomaticProjectionReport>> ProjectionSupervisor::project(
    const std::vector<const ProjectionEntry*>& entries) {
  std::vector<Result<AutomaticProjectionReport>> results;
  const std::size_t width = static_cast<std::size_t>(std::max<std::uint64_t>(schedule_.max_concurrent_jobs, 1));
  for (std::size_t begin = 0; begin < entries.size(); begin += width) {
    std::vector<std::future<Result<AutomaticProjectionReport>>> running;
    for (std::size_t i = begin; i < std::min(entries.size(), begin + width); ++i) {
      running.push_back(std::async(std::launch::async,
                                   [entry = entries[i]] { return automatic_storyline_projection(entry->target); }));
    }
    for (auto& r : running) results.push_back(r.get());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (results[i]) {
      log::info(supervisor_detail::kLogTarget,
                {{"source", entries[i]->key}, {"outcome", automatic_projection_outcome_name(results[i]->outcome)},
                 {"generation", results[i]->generation}, {"fact_rows", results[i]->fact_rows}},
                "automatic Storyline projection finished");
    } else {
      log::warn(supervisor_detail::kLogTarget, {{"source", entries[i]->key}, {"error", results[i].error().to_string()}},
                "automatic Storyline projection failed");
    }
  }
  return results;
}

Status ProjectionSupervisor::startup() {
  if (schedule_.config.datasets.empty()) return {};
  CORVANE_ASSIGN_OR_RETURN(ProjectionCatalog catalog, take_projection_catalog(schedule_.config));
  std::vector<const ProjectionEntry*> all;
  for (const ProjectionEntry& entry : catalog.entries) all.push_back(&entry);
  std::size_t failed = catalog.errors.size();
  for (const ProjectionSourceError& error : catalog.errors) {
    log::warn(supervisor_detail::kLogTarget, {{"source", error.source_path}, {"error", error.error}},
              "canonical event store could not be read");
  }
  for (const auto& result : project(all)) failed += result ? 0 : 1;
  if (failed > 0) return fail(fmt::format("automatic Storyline projection startup failed for {} source(s)", failed));
  // A failed startup returns before this point and leaves the schedule untouched. After success
  // the recorded markers let the first run_pass compare revisions instead of treating each store
  // as new.
  schedule_.key_markers.clear();
  for (const ProjectionEntry& entry : catalog.entries) schedule_.key_markers[entry.key] = entry.revision;
  schedule_.key_changed_at.clear();
  return {};
}

void ProjectionSupervisor::run_pass(ProjectionInstant now) {
  auto catalog = take_projection_catalog(schedule_.config);
  if (!catalog) {
    log::warn(supervisor_detail::kLogTarget, {{"error", catalog.error().to_string()}},
              "projection catalog could not be taken");
    // No retry entry is recorded for a failed catalog. The next pass simply tries again, and
    // retry_base is reported because it is also the pause between passes.
    projection_report_status(schedule_, "catalog", "", "error", schedule_.retry_base);
    return;
  }
  std::vector<std::string> keys;
  for (const ProjectionEntry& entry : catalog->entries) keys.push_back(entry.key);
  schedule_.catalog = std::move(keys);
  for (const ProjectionSourceError& error : catalog->errors) {
    // The "error:" prefix keeps the back-off of an unreadable store apart from the back-off of its
    // projection, whose key is the bare dataset and path.
    const std::string key = fmt::format("error:{}/{}", error.dataset, error.source_path);
    if (!projection_retry_due(schedule_, key, now)) continue;
    const ProjectionDuration delay = projection_record_failure(schedule_, key, now);
    projection_report_status(schedule_, error.source_path, error.error, "error", delay);
  }
  std::vector<const ProjectionEntry*> selected;
  for (const ProjectionEntry& entry : catalog->entries) {
    auto marker = schedule_.key_markers.find(entry.key);
    // A store seen for the first time gets a marker but no change time, so the quiet period does
    // not delay its first projection.
    if (marker == schedule_.key_markers.end()) {
      schedule_.catalog_dirty = true;
      schedule_.key_markers.emplace(entry.key, entry.revision);
    } else if (marker->second != entry.revision) {
      marker->second = entry.revision;
      // Each further change restarts the quiet period. With split_idle at 5 s, changes seen at 10
      // s and 13 s hold the store back until a pass at 18 s or later.
      schedule_.key_changed_at[entry.key] = now;
    }
    if (schedule_.split_idle.count() != 0) {
      auto changed = schedule_.key_changed_at.find(entry.key);
      if (changed != schedule_.key_changed_at.end() && now - changed->second < schedule_.split_idle) continue;
    }
    // A new revision does not shorten the back-off: a store that failed earlier waits for its due
    // time even when its facts have changed since.
    if (!projection_retry_due(schedule_, entry.key, now)) continue;
    selected.push_back(&entry);
  }
  std::vector<Result<AutomaticProjectionReport>> results = project(selected);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const ProjectionEntry& entry = *selected[i];
    if (!results[i]) {
      // The due time counts from the start of the pass, not from the moment the projection failed.
      const ProjectionDuration delay = projection_record_failure(schedule_, entry.key, now);
      projection_report_status(schedule_, entry.source_path, entry.projection_path, "error", delay);
      continue;
    }
    // Success drops the retry entry, so a later failure starts again at attempt 1 and the base
    // delay.
    schedule_.retry_entries.erase(entry.key);
    schedule_.key_changed_at.erase(entry.key);
    if (results[i]->count) schedule_.catalog_dirty = true;
  }
}

void ProjectionSupervisor::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(schedule_.retry_base);
      if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
      // The lock is released during the pass so that stop() can set the flag without waiting for
      // it. The next wait_for tests the flag first and returns at once if it was set meanwhile.
      lock.unlock();
      if (!schedule_.config.datasets.empty()) run_pass(ProjectionClock::now());
      lock.lock();
    }
  });
}

void ProjectionSupervisor::stop() {
  {
    // Setting the flag under the mutex closes the gap between the thread's test of it and its
    // sleep, in which a notification would be lost. Calling stop() again, or without start(),
    // finds nothing to join and returns.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::tessaly
