/*
 * Carries event rows from append to published manifest, and later into sealed and compacted
 * segments. An append writes rows to the writer's own segment and then publishes its new version
 * and row count; object-store roots publish at once, while local roots stage a manifest and share
 * one flush. The apply functions hold the rules for changing a manifest, and the writer's fence
 * must match the active one for a change to be accepted. Sealing detaches a writer's segment and
 * gives it a fresh one, and compaction writes a merged segment that becomes visible only through
 * merge_event_segments.
 */
#include "corvane-tessaly/src/store/events/segments.h"

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <thread>
#include <limits>

#include <fmt/format.h>

#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/uuid.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace {

// Used in the overflow checks below: comparing max - total with the addend tests the sum without
// performing it.
constexpr std::uint64_t kSegmentMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Upper bound on roots written at once by append_event_partitions, counting the calling thread.
constexpr std::size_t kConcurrentRootAppends = 16;

// Path relative to the events root, for opening a sub store; local segments use event_segment_path
// instead.
std::string segment_sub_path(std::string_view id) { return fmt::format("segments/{}.lance", id); }

Result<lance::Dataset> create_segment_dataset(EventStore& store, std::string_view root, std::string_view id,
                                              const std::string& location, arrow::RecordBatchReader& batches,
                                              const lance::WriteParams& params) {
  if (contains_uri_scheme(root)) {
    CORVANE_ASSIGN_OR_RETURN(auto sub, store.sub_store(root, segment_sub_path(id)));
    return lance::Dataset::write(std::move(sub), batches, lance::WriteMode::create, params);
  }
  return lance::Dataset::write(location, batches, lance::WriteMode::create, params);
}

// Streams the full scans of the sources one after another.
class ConcatenatedScan final : public arrow::RecordBatchReader {
 public:
  explicit ConcatenatedScan(std::span<const lance::Dataset> sources) : sources_(sources) {}
  const arrow::SchemaPtr& schema() const override { return canonical_events_schema(); }
  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      if (!current_) {
        if (index_ >= sources_.size()) return std::nullopt;
        CORVANE_ASSIGN_OR_RETURN(current_, sources_[index_++].scan());
      }
      CORVANE_ASSIGN_OR_RETURN(auto batch, current_->next());
      // Only the end of a scan moves on to the next source; a batch with zero rows is passed
      // through.
      if (batch) return batch;
      current_.reset();
    }
  }

 private:
  std::span<const lance::Dataset> sources_;
  std::size_t index_ = 0;
  std::unique_ptr<arrow::RecordBatchReader> current_;
};

}  // namespace

// Computes the next manifest from the current one without any I/O. A stale fence is a refusal
// rather than an error, so the caller can tell a lost claim from a broken rule.
Result<ManifestUpdate> apply_segment_publication(const std::optional<EventManifest>& current,
                                                 const SegmentPublication& publication) {
  if (!current) return fail("event manifest disappeared during publish");
  if (!(publication.fence == current->active_writer)) return ManifestUpdate(ManifestRefused{EventFenceError::Stale});
  const EventSegment& next_segment = publication.segment;
  auto it = std::find_if(current->segments.begin(), current->segments.end(),
                         [&](const EventSegment& s) { return s.id == next_segment.id; });
  if (it != current->segments.end()) {
    const EventSegment& old = *it;
    // Publishing the same state twice succeeds without raising the revision.
    if (old.version == next_segment.version && old.rows == next_segment.rows && old.level == next_segment.level &&
        old.sealed == next_segment.sealed)
      return ManifestUpdate(ManifestUnchanged{*current});
    if (next_segment.version < old.version || next_segment.rows < old.rows)
      return fail("event segment publication cannot move version or row count backwards");
    if (next_segment.level != old.level) return fail("event segment publication cannot change compaction level");
    if (old.sealed && !next_segment.sealed) return fail("event segment publication cannot reopen a sealed segment");
    // At an unchanged version the only accepted change is sealing with the same row count. Version
    // 7 with 40 open rows may become version 7 with 40 sealed rows, but 41 rows need a higher
    // version.
    if (next_segment.version == old.version && !(old.rows == next_segment.rows && !old.sealed && next_segment.sealed))
      return fail("event segment publication must advance version or seal the segment");
  }
  EventManifest next = *current;
  if (next.revision == kSegmentMaxU64) return fail("event manifest revision overflow");
  next.revision += 1;
  // Searched again because the earlier iterator points into current, not into the copy. A known
  // segment keeps its position and a new one goes last, so existing segments keep their order.
  auto slot = std::find_if(next.segments.begin(), next.segments.end(),
                           [&](const EventSegment& s) { return s.id == next_segment.id; });
  if (slot != next.segments.end()) {
    *slot = next_segment;
  } else {
    next.segments.push_back(next_segment);
  }
  std::uint64_t total = 0;
  for (const auto& s : next.segments) {
    if (kSegmentMaxU64 - total < s.rows) return fail("event segment row count overflow");
    total += s.rows;
  }
  // fact_version moves only when the total grows. With segments of 40 and 10 rows and fact_rows
  // 50, publishing the first at 45 gives 55 and a new fact version; sealing it afterwards raises
  // only the revision.
  if (total > next.fact_rows) {
    if (next.fact_version == kSegmentMaxU64) return fail("event fact version overflow");
    next.fact_rows = total;
    next.fact_version += 1;
  }
  return ManifestUpdate(ManifestUpdated{std::move(next)});
}

// Replaces a run of neighbouring segments by one segment with the same number of rows. Since the
// total is unchanged, fact_rows and fact_version stay as they are and only the revision rises.
Result<ManifestUpdate> apply_segment_merge(const std::optional<EventManifest>& current, const SegmentMerge& merge) {
  if (!current) return fail("event manifest disappeared during segment merge");
  if (!(merge.fence == current->active_writer)) return ManifestUpdate(ManifestRefused{EventFenceError::Stale});
  // An empty list would match at position 0 and insert a segment that replaces nothing.
  if (merge.sources.empty()) return fail("window size must be non-zero");
  const auto& segs = current->segments;
  const std::size_t n = merge.sources.size();
  std::optional<std::size_t> at;
  // The sources must appear unchanged, adjacent and in the same order. For manifest A, B, C, D and
  // sources B, C the match is at 1; sources B, D do not match. Writing the bound as start + n
  // avoids an unsigned underflow when there are more sources than segments.
  for (std::size_t start = 0; start + n <= segs.size() && !at; ++start) {
    if (std::equal(merge.sources.begin(), merge.sources.end(), segs.begin() + static_cast<std::ptrdiff_t>(start)))
      at = start;
  }
  // A source published again or already merged since it was read no longer matches, so the merge
  // is refused instead of dropping the newer state.
  if (!at) return ManifestUpdate(ManifestRefused{EventFenceError::PublicationChanged});
  std::uint64_t total = 0;
  for (const auto& s : merge.sources) {
    if (kSegmentMaxU64 - total < s.rows) return fail("event segment merge row count overflow");
    total += s.rows;
  }
  if (merge.merged.rows != total) return fail("event segment merge must preserve row count");
  EventManifest next = *current;
  if (next.revision == kSegmentMaxU64) return fail("event manifest revision overflow");
  next.revision += 1;
  auto first = next.segments.begin() + static_cast<std::ptrdiff_t>(*at);
  // Erasing invalidates the old iterator; the returned one marks the gap, so A, B, C, D becomes A,
  // merged, D and later rows keep their numbers.
  first = next.segments.erase(first, first + static_cast<std::ptrdiff_t>(n));
  next.segments.insert(first, merge.merged);
  return ManifestUpdate(ManifestUpdated{std::move(next)});
}

// The check runs inside the commit against the manifest handed to it, not against a copy the
// caller read earlier.
Result<EventManifest> publish_event_segment(EventStore& store, std::string_view root,
                                            const SegmentPublication& publication) {
  return store.commit(root, [&](const std::optional<EventManifest>& current) {
    return apply_segment_publication(current, publication);
  });
}

Result<EventManifest> merge_event_segments(EventStore& store, std::string_view root, const SegmentMerge& merge) {
  return store.commit(root,
                      [&](const std::optional<EventManifest>& current) { return apply_segment_merge(current, merge); });
}

Result<lance::Dataset> open_event_segment(EventStore& store, std::string_view root, std::string_view segment_id,
                                          std::optional<std::uint64_t> version) {
  if (contains_uri_scheme(root)) {
    CORVANE_ASSIGN_OR_RETURN(auto sub, store.sub_store(root, segment_sub_path(segment_id)));
    return lance::Dataset::open(std::move(sub), version);
  }
  return lance::Dataset::open(event_segment_path(root, segment_id), version);
}

// Claims the fence first, because the segment id is built from the claimed epoch. No dataset is
// created here: the first append does that, so an unused writer adds no segment to the manifest.
Result<EventWriter> open_event_writer(EventStore& store, std::string_view root, std::string_view writer_id,
                                      const std::optional<EventWriterFence>& expected) {
  CORVANE_ASSIGN_OR_RETURN(EventManifest manifest, store.claim_writer_fence(root, writer_id, expected));
  EventWriter writer;
  writer.root = std::string(root);
  writer.fence = manifest.active_writer;
  writer.segment_id = new_event_segment_id(writer.fence.epoch);
  writer.segment_location = event_segment_path(root, writer.segment_id);
  writer.revision = manifest.revision;
  return writer;
}

namespace {

// Writes the rows into the writer's active segment; a local segment's files
// are put in place unflushed (see DeferredSyncStore).
Status write_segment_rows(EventStore& store, EventWriter& writer, std::span<const EventRow> rows) {
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, build_event_rows_batch(rows));
  // Taken before the batch is moved into the reader below.
  const auto batch_rows = static_cast<std::uint64_t>(batch.num_rows());
  arrow::VectorBatchReader reader(canonical_events_schema(), {std::move(batch)});
  // A local segment's directories are made by its store's first write,
  // which flushes them into their parents with the files.
  const bool local = !contains_uri_scheme(writer.root);
  // The first append creates the segment's dataset and keeps the handle; later appends go through
  // that handle and advance its version.
  if (!writer.dataset) {
    Result<lance::Dataset> created = [&]() -> Result<lance::Dataset> {
      if (!local) return create_segment_dataset(store, writer.root, writer.segment_id, writer.segment_location, reader, {});
      // The store is kept on the writer because finish_local_appends asks it for the files that
      // still need flushing.
      CORVANE_ASSIGN_OR_RETURN(writer.local_store, DeferredSyncStore::open(writer.segment_location));
      return lance::Dataset::write(writer.local_store, reader, lance::WriteMode::create, {});
    }();
    if (!created)
      return std::unexpected(std::move(created.error())
                                 .context(fmt::format("create trajectory Lance dataset {}", writer.segment_location)));
    writer.dataset = std::move(*created);
  } else {
    auto appended = writer.dataset->append(reader);
    if (!appended)
      return std::unexpected(std::move(appended.error())
                                 .context(fmt::format("append trajectory Lance dataset {}", writer.segment_location)));
  }
  if (kSegmentMaxU64 - writer.rows < batch_rows) return fail("event segment row count overflow");
  writer.rows += batch_rows;
  // Stops at the maximum instead of wrapping, so a long-lived writer does not fall back below the
  // sealing threshold.
  if (writer.append_count != kSegmentMaxU64) writer.append_count += 1;
  return {};
}

// Needs an open dataset, so it is called only after a successful write. The row count covers the
// whole segment, not just the last append.
SegmentPublication current_publication(const EventWriter& writer) {
  return SegmentPublication{writer.fence,
                            EventSegment{writer.segment_id, writer.dataset->version(), writer.rows, 0, false}};
}

// One root's append on its way through the batch.
struct RootAppend {
  // Owned by the caller, as are the rows; both must stay in place until finish_local_appends has
  // returned.
  EventWriter* writer = nullptr;
  std::span<const EventRow> rows;
  Status status;
  std::optional<StagedEventManifest> staged;  // local roots, between the phases
  std::optional<EventManifest> committed;     // once published
};

// Writes the rows and either publishes them (object stores) or stages the
// local manifest for the group flush.
void write_and_stage(EventStore& store, RootAppend& append) {
  EventWriter& writer = *append.writer;
  append.status = write_segment_rows(store, writer, append.rows);
  // Leaves staged and committed empty, which makes finish_local_appends skip this append.
  if (!append.status) return;
  SegmentPublication publication = current_publication(writer);
  if (contains_uri_scheme(writer.root)) {
    auto committed = publish_event_segment(store, writer.root, publication);
    if (!committed) {
      append.status = std::unexpected(std::move(committed.error()));
      return;
    }
    writer.revision = committed->revision;
    append.committed = std::move(*committed);
    return;
  }
  // From here the root's manifest lock is held until staged is reset, on success or on failure.
  auto staged = store.stage_local_commit(writer.root, [&](const std::optional<EventManifest>& current) {
    return apply_segment_publication(current, publication);
  });
  if (!staged) {
    append.status = std::unexpected(std::move(staged.error()));
    return;
  }
  append.staged.emplace(std::move(*staged));
}

// Makes the staged local appends durable and puts their manifests in
// place: flush every segment file and staging manifest, rename, flush the
// roots. A failed flush fails every append it covered.
void finish_local_appends(std::span<RootAppend> appends, BackgroundRemover* remover) {
  std::vector<std::string> paths;
  std::vector<RootAppend*> staged;
  for (auto& append : appends) {
    // Skips appends that already failed and object-store appends, which were published in the
    // first phase.
    if (!append.status || !append.staged) continue;
    staged.push_back(&append);
    if (append.writer->local_store) {
      auto files = append.writer->local_store->take_unsynced();
      paths.insert(paths.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    }
    if (append.staged->staging_path()) paths.push_back(*append.staged->staging_path());
  }
  if (staged.empty()) return;
  auto fail_all = [&](const Error& error) {
    for (auto* append : staged) {
      // Keeps the specific error of an append that has already failed on its own. Resetting staged
      // releases the lock of each remaining one.
      if (!append->status) continue;
      append->status = std::unexpected(error);
      append->staged.reset();
    }
  };
  // Must come before any rename: otherwise a crash could leave a manifest in place that names
  // segment data not yet on disk. One call covers the files of every root in the group.
  if (auto synced = sync_paths(paths); !synced) {
    fail_all(Error(synced.error()).context("flush event segment writes"));
    return;
  }
  std::vector<std::string> roots;
  for (auto* append : staged) {
    // Roots are independent here; one failed rename fails its own append and the others go on.
    if (auto finished = append->staged->finish(); !finished) {
      append->status = std::unexpected(std::move(finished.error()));
      append->staged.reset();
      continue;
    }
    roots.push_back(append->staged->root());
  }
  // The renames are durable only once the root directories are flushed, so no append is reported
  // as committed before this succeeds.
  if (auto synced = sync_paths(roots); !synced) {
    fail_all(Error(synced.error()).context("flush event manifests"));
    return;
  }
  std::vector<std::string> replaced;
  for (auto* append : staged) {
    if (!append->status) continue;
    append->writer->revision = append->staged->manifest().revision;
    append->committed = append->staged->manifest();
    // Replaced files are collected only when a remover is given; append_event_batch passes none.
    if (remover) {
      if (auto old = append->staged->take_replaced()) replaced.push_back(std::move(*old));
    }
    append->staged.reset();  // releases the manifest lock
  }
  // Handed over after the loop, when every manifest lock taken by this group has been released.
  if (remover) remover->remove_later(std::move(replaced));
}

// Runs `work(i)` for i in [0, count) with at most `limit` running at once;
// a new one starts whenever one ends.
template <typename Work>
void run_bounded(std::size_t count, std::size_t limit, Work work) {
  if (count == 0) return;
  if (count == 1 || limit <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    // Each fetch_add hands out a different index, so every item runs exactly once whatever number
    // of threads takes part.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> threads;
  // The calling thread works too, hence the minus one: 40 items with limit 16 start 15 helpers,
  // and 5 items start 4.
  std::size_t helpers = std::min(limit, count) - 1;
  threads.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(loop);
  } catch (const std::system_error&) {
    // Fewer threads only means less overlap.
  }
  loop();
  // The helpers use next and work by reference, so they must end before this frame does.
  for (auto& t : threads) t.join();
}

}  // namespace

// Runs both phases for a single root. When the status is good, committed has been set by one phase
// or the other, so the dereference at the end is valid.
Result<EventManifest> append_event_batch(EventStore& store, EventWriter& writer, std::span<const EventRow> rows) {
  RootAppend append{&writer, rows, {}, std::nullopt, std::nullopt};
  write_and_stage(store, append);
  finish_local_appends(std::span<RootAppend>(&append, 1), nullptr);
  if (!append.status) return std::unexpected(std::move(append.status.error()));
  return std::move(*append.committed);
}

// The session and agent ids of the item replace whatever the encoder set. One event that cannot be
// encoded fails the whole list, and with it the root's append.
Result<std::vector<EventRow>> encode_target_rows(std::span<const AppendItem> items) {
  std::vector<EventRow> rows;
  rows.reserve(items.size());
  for (const auto& item : items) {
    CORVANE_ASSIGN_OR_RETURN(EventRow row, encode_event_row(item.event));
    row.session_id = item.session_id;
    row.agent_id = item.agent_id;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Errors are reported per root in the returned map, and one root's failure does not stop the
// others. Each distinct root gets one entry and one append, with its items in their given order.
Result<std::map<std::string, Status>> append_event_partitions(std::vector<AppendItem> items, AppendContext& context) {
  std::map<std::string, std::vector<AppendItem>> groups;
  for (auto& item : items) {
    // Copied first, since the item and its root string are moved in the next statement.
    std::string key = item.root;
    groups[key].push_back(std::move(item));
  }
  std::map<std::string, Status> outcomes;
  struct Job {
    std::string root;
    EventWriter writer;
    std::vector<EventRow> rows;
  };
  std::vector<Job> jobs;
  for (auto& [root, group] : groups) {
    // Encoding comes before the writer is taken from the context, so bad input leaves a cached
    // writer where it is.
    auto rows = encode_target_rows(group);
    if (!rows) {
      outcomes[root] = std::unexpected(std::move(rows.error()));
      continue;
    }
    std::optional<EventWriter> writer;
    if (auto it = context.writers.find(root); it != context.writers.end()) {
      // Taken out for the duration of the append and put back only on success. After a failure the
      // next call opens a new writer with a new segment.
      writer = std::move(it->second);
      context.writers.erase(it);
    } else {
      auto opened = open_event_writer(*context.store, root, context.writer_id, context.expected_fence);
      if (!opened) {
        outcomes[root] = std::unexpected(std::move(opened.error()));
        continue;
      }
      writer = std::move(*opened);
    }
    jobs.push_back(Job{root, std::move(*writer), std::move(*rows)});
  }
  std::vector<RootAppend> appends;
  appends.reserve(jobs.size());
  // These entries point into jobs, so jobs must not grow or be reordered from here on.
  for (auto& job : jobs) appends.push_back(RootAppend{&job.writer, job.rows, {}, std::nullopt, std::nullopt});
  // Each index has its own writer and root, so the threads share only the store.
  run_bounded(jobs.size(), kConcurrentRootAppends, [&](std::size_t i) { write_and_stage(*context.store, appends[i]); });
  finish_local_appends(appends, context.remover.get());
  std::vector<Status> results(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) results[i] = std::move(appends[i].status);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (results[i]) context.writers.insert_or_assign(jobs[i].root, std::move(jobs[i].writer));
    outcomes[jobs[i].root] = std::move(results[i]);
  }
  return outcomes;
}

// Detaches the segment of each writer that has reached the threshold and returns a description of
// it; the manifest is not touched. The writer keeps its fence and continues in a new segment.
Result<std::vector<SealedSegmentRequest>> seal_fragmented_segments(std::map<std::string, EventWriter, std::less<>>& writers,
                                                                   std::uint64_t threshold) {
  // A threshold of 1 would detach a segment after every single append.
  if (threshold < 2) return fail("fragment sealing threshold must be greater than one");
  std::vector<SealedSegmentRequest> requests;
  for (auto& [root, writer] : writers) {
    if (writer.append_count < threshold) continue;
    std::optional<lance::Dataset> handle = std::move(writer.dataset);
    // Moving from an optional leaves it engaged, so without the reset the next append would use
    // the moved-from handle instead of creating a dataset.
    writer.dataset.reset();
    writer.local_store.reset();
    if (!handle) return fail("fragmented event segment is missing its Lance dataset");
    requests.push_back(SealedSegmentRequest{root, writer.fence,
                                            EventSegment{writer.segment_id, handle->version(), writer.rows, 0, false}});
    writer.segment_id = new_event_segment_id(writer.fence.epoch);
    writer.segment_location = event_segment_path(root, writer.segment_id);
    // Both counts belong to one segment and restart with it. With threshold 8, a writer at 7
    // appends is left alone and one at 8 starts again from 0.
    writer.rows = 0;
    writer.append_count = 0;
  }
  return requests;
}

// Copies the sources, in the order given, into a new segment. That order must be the manifest
// order for the merged rows to keep their numbers. Nothing is published here, so readers keep
// using the sources until a merge commits.
Result<CompactedSegment> write_compacted_event_segment(EventStore& store, std::span<const lance::Dataset> sources,
                                                       std::string_view root, std::uint64_t target_rows) {
  if (target_rows == 0) return fail("target_rows_per_fragment must be greater than zero");
  // A random id gives each attempt its own directory, so a retry does not meet files left by an
  // earlier one.
  std::string id = fmt::format("compact-{}", new_uuid_v4_string());
  std::string location = event_segment_path(root, id);
  ConcatenatedScan stream(sources);
  lance::WriteParams params;
  params.max_rows_per_file = target_rows;
  // Only a local root has directories to prepare; the dataset's parent must exist before the
  // write.
  if (!contains_uri_scheme(root)) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(location).parent_path(), ec);
  }
  auto written = create_segment_dataset(store, root, id, location, stream, params);
  if (!written) return std::unexpected(std::move(written.error()).context(fmt::format("write compacted event segment {}", location)));
  // Counted from the written dataset, not summed from the sources, so the row check in
  // apply_segment_merge compares two independent numbers.
  auto rows = written->count_rows();
  if (!rows) return std::unexpected(std::move(rows.error()).context("count compacted event segment rows"));
  return CompactedSegment{std::move(*written), std::move(id), *rows};
}

}  // namespace corvane::tessaly
