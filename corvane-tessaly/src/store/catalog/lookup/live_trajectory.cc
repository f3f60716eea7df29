/*
 * Loads one run from a catalog snapshot by branching on the kind of source that holds it. For an
 * events source, the stored events are read first, and the document then comes from the bound
 * projection or is rebuilt from those events. For Storyline tables, local files and objects, the
 * document is found first and its events are derived from it. An empty optional means the run was
 * not found, while a source that no longer matches its pin is an error.
 */
#include "corvane-tessaly/src/store/catalog/lookup/live_trajectory.h"

#include <set>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/store/events/compaction.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/src/store/files/file_backed_decode.h"
#include "corvane-tessaly/src/store/storyline/content_read.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/storyline_rows.h"

namespace corvane::tessaly {
namespace live_trajectory_detail {

// The rows of `document_id` in one table at its pinned version, hydrated.
Result<std::vector<arrow::RecordBatch>> document_rows(const StorylineTablePaths& paths, StorylineTableKind kind,
                                                      const std::string& location, std::uint64_t version,
                                                      std::string_view document_id) {
  // The filter limits the read to one document, and hydration must come before the row readers
  // that the caller applies. The kind has to belong to the table at this location, since both are
  // passed separately.
  CORVANE_ASSIGN_OR_RETURN(auto stored, read_storyline_table_at_version(location, version, {},
                                                                        document_id_in_list({std::string(document_id)})));
  return hydrate_storyline_snapshot_batches(paths, kind, std::move(stored));
}

// The run `document_id` of a committed Storyline snapshot; nullopt without
// a runs row.
Result<std::optional<StorylineDocument>> storyline_document_at(const StorylineTablePaths& paths,
                                                               std::string_view document_id) {
  // Gathers the rows of three tables into one group, each table at its own pinned version, and
  // converts the group at the end.
  StorylineRowGroup group;
  std::size_t runs = 0;
  CORVANE_ASSIGN_OR_RETURN(auto run_batches, document_rows(paths, StorylineTableKind::runs, paths.runs_uri,
                                                           paths.runs_version, document_id));
  for (const auto& batch : run_batches) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_runs_batch(batch));
    for (auto& row : rows) {
      // A second row overwrites the first, which does no harm because a count above one is refused
      // before the group is used.
      group.run = std::move(row);
      ++runs;
    }
  }
  // Stopping here means that an absent run costs one table read, and steps or tool calls without a
  // runs row are not reported.
  if (runs == 0) return std::optional<StorylineDocument>();
  if (runs > 1) return fail(fmt::format("duplicate runs rows for document_id '{}'", document_id));
  CORVANE_ASSIGN_OR_RETURN(auto step_batches, document_rows(paths, StorylineTableKind::steps, paths.steps_uri,
                                                            paths.steps_version, document_id));
  // Rows are appended in the order the batches deliver them; nothing is sorted here.
  for (const auto& batch : step_batches) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_steps_batch(batch));
    for (auto& row : rows) group.steps.push_back(std::move(row));
  }
  CORVANE_ASSIGN_OR_RETURN(auto call_batches, document_rows(paths, StorylineTableKind::tool_calls, paths.tool_calls_uri,
                                                            paths.tool_calls_version, document_id));
  for (const auto& batch : call_batches) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_tool_calls_batch(batch));
    for (auto& row : rows) group.tool_calls.push_back(std::move(row));
  }
  CORVANE_ASSIGN_OR_RETURN(StorylineDocument document, storyline_document_from_rows(group));
  return std::optional<StorylineDocument>(std::move(document));
}

// Moves the first match out of the vector, leaving a moved-from document behind, so the caller
// must not use the vector's contents afterwards.
std::optional<StorylineDocument> document_with_id(std::vector<StorylineDocument>& documents,
                                                  std::string_view document_id) {
  for (auto& document : documents) {
    if (storyline_document_identity(document) == document_id) return std::move(document);
  }
  return std::nullopt;
}

// The documents of a local file, read only while it still matches the
// fingerprint the snapshot took.
Result<std::vector<StorylineDocument>> local_file_documents(const MountedLocalFile& file,
                                                            const CatalogSnapshotOptions& options) {
  // Without a fingerprint there is nothing to compare the file with, so it is refused with the
  // same message as a changed file.
  if (!file.fingerprint) return fail(fmt::format("trajectory query file changed after manifest creation: {}", file.path));
  // The input carries the fingerprint from the snapshot and not a new one, so the check below
  // compares the file with its pinned state.
  const LocalQueryInputFile input{file.path, std::filesystem::path(file.path).filename().string(), *file.fingerprint};
  CORVANE_TRY(check_query_file_unchanged(input));
  SourceFormat format;
  // A format chosen by the mount wins and skips detection. Otherwise the file is read under the
  // detection limit, which is separate from the limit used for decoding below.
  if (file.format) {
    format = *file.format;
  } else {
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_input_file_bounded(input, options.manifest.max_detection_bytes,
                                                                        "format detection"));
    CORVANE_ASSIGN_OR_RETURN(auto detected, detect_document_format(file.path, bytes));
    if (!detected) return fail(fmt::format("cannot detect trajectory format: {}", file.path));
    format = *detected;
  }
  std::vector<StorylineDocument> documents;
  CORVANE_TRY(decode_file_backed_documents(format, std::span(&input, 1), options.files.max_file_bytes,
                                           [&](StorylineDocument doc) { documents.push_back(std::move(doc)); }));
  return documents;
}

// The session and agent that came with the derived events replace those found by scanning the
// events. An empty string counts as not given, so the scanned value then stays.
LiveTrajectory derived(StorylineDocument document, StorylineEvents events) {
  EventsView view = raw_events_view_new(std::move(events.events));
  if (!events.session.empty()) view.session_id = std::move(events.session);
  if (!events.agent_id.empty()) view.agent_id = std::move(events.agent_id);
  return LiveTrajectory{std::move(document), std::move(view), true};
}

}  // namespace live_trajectory_detail

// Checks run from cheap to costly: stat, size limit, read, then both sizes again on the bytes
// received. Failures up to that point carry the materialize context; detection errors get their
// own context, and decode errors are returned as they are.
Result<std::vector<StorylineDocument>> pinned_object_documents(const MountedObjectFile& object,
                                                               const CatalogSnapshotOptions& options) {
  const std::string& path = object.meta.path;
  const auto materialize = [&](Error error) {
    return fail(std::move(error).context(fmt::format("materialize pinned trajectory object {}", path)));
  };
  auto meta = object.store->stat(path);
  if (!meta) return materialize(std::move(meta).error().context(fmt::format("read pinned Dataset object {}", path)));
  // The outer result says whether stat worked and the inner one whether the object exists, so a
  // missing object is told apart from a store failure.
  if (!*meta) return materialize(Error(fmt::format("pinned Dataset object {} disappeared", path)));
  // Testing the reported length first avoids loading an oversized object into memory.
  if ((*meta)->content_length > options.files.max_file_bytes) {
    return materialize(
        Error(fmt::format("pinned Dataset object {} exceeds max_file_bytes {}", path, options.files.max_file_bytes)));
  }
  auto bytes = object.store->read(path);
  if (!bytes) {
    // The object can vanish between stat and read, so this case gives the same message as a failed
    // lookup above.
    if (bytes.error().detail() == Detail::not_found) {
      return materialize(Error(fmt::format("pinned Dataset object {} disappeared", path)));
    }
    return materialize(std::move(bytes).error().context(fmt::format("read pinned Dataset object {}", path)));
  }
  // The object may have grown since stat, so the limit is applied again to what was really read.
  if (bytes->size() > options.files.max_file_bytes) {
    return materialize(
        Error(fmt::format("pinned Dataset object {} exceeds max_file_bytes {}", path, options.files.max_file_bytes)));
  }
  // The comparison is with the size in the snapshot, not with the stat above. If 120 bytes were
  // recorded and 130 are read, the call fails even though both may be under the limit.
  if (bytes->size() != object.meta.content_length) {
    return materialize(Error(fmt::format("object {} size changed while freezing Dataset snapshot", path)));
  }
  SourceFormat format;
  if (object.format) {
    format = *object.format;
  } else {
    auto detected = detect_document_format(path, *bytes);
    // Covers both a detector that failed and one that found no format. The first keeps its own
    // error, the second gets a new one, and both receive the same context.
    if (!detected || !*detected) {
      Error error = detected ? Error(fmt::format("cannot detect trajectory format: {}", path)) : std::move(detected).error();
      return fail(std::move(error).context(fmt::format("detect format for remote trajectory object {}", path)));
    }
    format = **detected;
  }
  DocumentDecodeOptions decode;
  decode.source_path = path;
  return decode_document(format, *bytes, decode);
}

// Walks backwards twice, so the session and the agent may come from different events. With
// sessions s1, s2 and none, in that order, the view gets s2. If no event has a value, the field
// stays empty.
EventsView raw_events_view_new(std::vector<EventRecord> events) {
  EventsView view;
  for (auto it = events.rbegin(); it != events.rend() && !view.session_id; ++it) view.session_id = it->session_id;
  for (auto it = events.rbegin(); it != events.rend() && !view.agent_id; ++it) view.agent_id = it->agent_id;
  // The move has to come after both loops, which still read the events.
  view.events = std::move(events);
  return view;
}

// Builds a pin from the segments, checking each schema before the scan, so one segment that cannot
// be opened fails the call instead of leaving a gap in the events.
Result<std::optional<std::vector<EventRecord>>> canonical_events_for_identity(const PinnedEvents& source,
                                                                              std::string_view identity,
                                                                              std::uint64_t max_rows,
                                                                              std::uint64_t max_bytes) {
  // Open the segments the snapshot's manifest names, at their versions,
  // never the manifest that is current now.
  EventStore store;
  PinnedEventSegments pin{source.location, source.manifest, {}};
  for (const auto& segment : source.manifest.segments) {
    const std::string location = event_segment_path(source.location, segment.id);
    auto opened = open_event_segment(store, source.location, segment.id, segment.version);
    if (!opened) return fail(std::move(opened).error().context(fmt::format("open event segment {}", location)));
    CORVANE_TRY(check_event_table_schema(*opened, location));
    pin.datasets.push_back(std::move(*opened));
  }
  if (pin.datasets.size() != source.manifest.segments.size()) {
    return fail("canonical event manifest segment count does not match opened datasets");
  }
  // The scan takes a set of identities, so the single one is wrapped. Both limits are handed to
  // the scan, which enforces them.
  CORVANE_ASSIGN_OR_RETURN(std::vector<EventRecord> events,
                           scan_event_fallback(pin, std::set<std::string>{std::string(identity)}, max_rows, max_bytes));
  // An empty scan becomes nullopt, so a caller that gets a vector can rely on at least one event.
  if (events.empty()) return std::optional<std::vector<EventRecord>>();
  return std::optional<std::vector<EventRecord>>(std::move(events));
}

Result<std::optional<LiveTrajectory>> load_live_trajectory(const CatalogSnapshot& snapshot,
                                                           const CatalogStorylineKey& key) {
  using namespace live_trajectory_detail;
  CORVANE_ASSIGN_OR_RETURN(const MountedSource* source, snapshot_source(snapshot, key.dataset, key.source_path));
  const CatalogSnapshotOptions& options = snapshot.options;
  // Events are looked up by session_id and the document by document_id, so both parts of the key
  // must belong to the same run. With no stored events the answer is nullopt, and the projection
  // is not read.
  if (const auto* events = std::get_if<MountedEvents>(&source->pinned)) {
    CORVANE_ASSIGN_OR_RETURN(auto stored,
                             canonical_events_for_identity(events->pinned, key.session_id,
                                                           options.max_event_fallback_rows,
                                                           options.max_event_fallback_bytes));
    if (!stored) return std::optional<LiveTrajectory>();
    std::optional<StorylineDocument> document;
    // A projection is attached when the snapshot is built, and only if it was fresh then.
    // Otherwise the document is rebuilt from the stored events, and it counts only if its identity
    // equals the requested document_id.
    if (events->projection) {
      CORVANE_ASSIGN_OR_RETURN(document, storyline_document_at(events->projection->paths, key.document_id));
    } else {
      CORVANE_ASSIGN_OR_RETURN(StorylineDocument built, canonical_events_to_storyline_document(*stored));
      if (storyline_document_identity(built) == key.document_id) document = std::move(built);
    }
    // Events exist at this point, so a missing document is an inconsistency and not an unknown
    // run.
    if (!document) return fail("canonical events resolved without a normalized Storyline");
    // The stored events are moved only now because the rebuild above reads them.
    return std::optional<LiveTrajectory>(LiveTrajectory{std::move(*document), raw_events_view_new(std::move(*stored)), false});
  }
  // The remaining kinds leave this empty when the run is absent, and the shared check after the
  // branches turns that into nullopt.
  std::optional<StorylineDocument> document;
  if (const auto* storyline = std::get_if<MountedStoryline>(&source->pinned)) {
    CORVANE_ASSIGN_OR_RETURN(document, storyline_document_at(storyline->pinned.paths, key.document_id));
  } else if (const auto* file = std::get_if<MountedLocalFile>(&source->pinned)) {
    CORVANE_ASSIGN_OR_RETURN(auto documents, local_file_documents(*file, options));
    document = document_with_id(documents, key.document_id);
  } else if (const auto* object = std::get_if<MountedObjectFile>(&source->pinned)) {
    CORVANE_ASSIGN_OR_RETURN(auto documents, pinned_object_documents(*object, options));
    document = document_with_id(documents, key.document_id);
  }
  // A compact JSONL Dataset holds no Storyline documents.
  if (!document) return std::optional<LiveTrajectory>();
  // Derivation reads the document, so it must finish before the document is moved into the result.
  CORVANE_ASSIGN_OR_RETURN(StorylineEvents events, storyline_document_to_canonical_events(*document));
  return std::optional<LiveTrajectory>(derived(std::move(*document), std::move(events)));
}

}  // namespace corvane::tessaly
