/*
 * Compacts one sealed segment, records the result in the event manifest, then folds runs of
 * equal-level segments until no window is left. compact_sealed_segment takes the in-process lock
 * of the root first and the file lock second, and holds both until the merging ends.
 * merge_sealed_segment_runs takes no lock itself, so a direct caller has to hold them. The writer
 * fence travels with each manifest change.
 */
#include "corvane-tessaly/src/store/events/compaction.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/dataset_write_lock.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace {

constexpr std::uint64_t kCompactionMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The returned descriptor is the lock: closing it releases the flock, so the caller has to keep it
// alive for the whole job. The lock file itself stays on disk.
Result<UniqueFd> lock_write_file(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("create_dir_all {}", root)));
  std::string path = root + "/lance.write.lock";
  CORVANE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDWR | O_CREAT, 0666));
  // A signal can interrupt the blocking wait, so EINTR retries and other errors end the job.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_failure(errno, fmt::format("lock dataset write file {}", path));
  }
  return fd;
}

}  // namespace

Status check_event_table_schema(const lance::Dataset& table, std::string_view location) {
  const auto& expected = canonical_events_schema();
  // A table without a schema counts as a mismatch; metadata differences are tolerated.
  if (!table.schema() || !table.schema()->equals_ignoring_metadata(*expected))
    return fail(fmt::format("trajectory dataset schema mismatch at {}: expected {}, found {}", location,
                            expected->to_string(), table.schema() ? table.schema()->to_string() : "none"));
  return {};
}

Status merge_sealed_segment_runs(EventStore& store, std::string_view root, const EventWriterFence& fence,
                                 std::uint64_t fanout) {
  while (true) {
    // Read again each round, because the previous merge changed the manifest and its output may
    // complete a run one level up. With fanout 2, two level 0 segments become one of level 1,
    // which can then pair with an existing level 1 segment.
    CORVANE_ASSIGN_OR_RETURN(auto manifest, store.read_manifest(root));
    if (!manifest) return fail("event manifest disappeared during hierarchical compaction");
    auto window = find_sealed_segment_window(*manifest, fanout);
    if (!window) return {};
    std::uint8_t level = window->front().level;
    // Level 255 has no successor in eight bits; adding one would wrap to 0.
    if (level == std::numeric_limits<std::uint8_t>::max()) return fail("event segment compaction level overflow");
    std::vector<lance::Dataset> sources;
    std::uint64_t total = 0;
    for (const auto& segment : *window) {
      std::string location = event_segment_path(root, segment.id);
      auto opened = open_event_segment(store, root, segment.id, segment.version);
      if (!opened) return std::unexpected(std::move(opened.error()).context(fmt::format("open event segment {}", location)));
      CORVANE_TRY(check_event_table_schema(*opened, location));
      sources.push_back(std::move(*opened));
      // Compares against the remaining room before adding, since the unsigned sum would wrap
      // silently.
      if (kCompactionMaxU64 - total < segment.rows) return fail("hierarchical event segment row count overflow");
      total += segment.rows;
    }
    // A run without rows passes 1 instead of 0 as the last argument.
    CORVANE_ASSIGN_OR_RETURN(CompactedSegment compacted,
                             write_compacted_event_segment(store, sources, root, total == 0 ? 1 : total));
    SegmentMerge merge{fence, *window,
                       EventSegment{compacted.id, compacted.dataset.version(), compacted.rows,
                                    static_cast<std::uint8_t>(level + 1), true}};
    CORVANE_TRY(merge_event_segments(store, root, merge));
  }
}

Status compact_sealed_segment(EventStore& store, const SealedSegmentRequest& request,
                              const SegmentMaintenanceParams& params) {
  if (params.fragment_target_rows == 0) return fail("fragment compaction target rows must be greater than zero");
  if (params.hierarchy_fanout < 2) return fail("fragment hierarchy fanout must be greater than one");
  auto write_lock = dataset_write_lock_for(request.root);
  std::lock_guard guard(*write_lock);
  std::optional<UniqueFd> file_lock;
  // Only a root without a URI scheme is a local directory that can hold a lock file. The
  // descriptor moves to the outer optional so that the lock outlives this block.
  if (!contains_uri_scheme(request.root)) {
    CORVANE_ASSIGN_OR_RETURN(auto fd, lock_write_file(request.root));
    file_lock = std::move(fd);
  }
  std::string location = event_segment_path(request.root, request.segment.id);
  auto dataset = open_event_segment(store, request.root, request.segment.id);
  if (!dataset) return std::unexpected(std::move(dataset.error()).context(fmt::format("open sealed event segment {}", location)));
  lance::CompactionOptions options;
  options.target_rows_per_fragment = params.fragment_target_rows;
  auto metrics = dataset->compact_files(options);
  if (!metrics)
    return std::unexpected(std::move(metrics.error()).context(fmt::format("compact sealed trajectory segment {}", location)));
  EventSegment sealed = request.segment;
  sealed.sealed = true;
  // The version moves only if compaction removed fragments; otherwise the one from the request is
  // published again, now marked sealed.
  if (metrics->fragments_removed > 0) sealed.version = dataset->version();
  CORVANE_TRY(publish_event_segment(store, request.root, SegmentPublication{request.fence, sealed}));
  return merge_sealed_segment_runs(store, request.root, request.fence, params.hierarchy_fanout);
}

}  // namespace corvane::tessaly
