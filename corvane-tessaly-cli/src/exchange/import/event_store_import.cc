/*
 * Detects a canonical event store and turns its events into a Storyline store. The check reads the
 * manifest; the projection pins the segments, reads their whole row range and groups the records
 * by Storyline key. Each group becomes one document, and documents are committed in batches that
 * carry the generation of the previous commit. The whole event range and its groups are held in
 * memory at once.
 */
#include "corvane-tessaly-cli/src/exchange/import/event_store_import.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/store/events/manifest.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/import_commit.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace event_store_import_detail {

// Counts documents in a commit, not events: 5000 Storylines are committed as 4096 and then 904.
constexpr std::size_t kEventImportBatch = 4096;

std::string events_root(const tessaly::DatasetLocation& input) {
  if (input.local_path) return (*input.local_path / "events.lance").string();
  return tessaly::dataset_uri_trim_trailing_slashes(input.uri) + "/events.lance";
}

}  // namespace event_store_import_detail

namespace esd = event_store_import_detail;

// For a local path the file checks come first, so an ordinary file or directory is answered with
// false without reading a manifest. Once the local manifest file exists, a failure to read it is
// an error.
Result<bool> is_canonical_event_input(const tessaly::DatasetLocation& input) {
  if (input.local_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*input.local_path, ec)) return false;
    if (!std::filesystem::exists(*input.local_path / "events.lance" / "_manifest.json", ec)) return false;
  }
  tessaly::EventStore store;
  auto manifest = store.read_manifest(esd::events_root(input));
  if (!manifest) {
    // An object-store prefix without a readable manifest is an ordinary input.
    if (!input.local_path) return false;
    return fail(std::move(manifest).error());
  }
  if (!*manifest) return false;
  if ((*manifest)->segments.empty()) {
    return fail(fmt::format("canonical event manifest has no visible segments at {}",
                            tessaly::dataset_uri_trim_trailing_slashes(input.uri)));
  }
  return true;
}

Result<EventImportOutcome> project_canonical_events_to_storyline(const tessaly::DatasetLocation& input,
                                                                 const std::string& root,
                                                                 std::string_view already_exists_message) {
  tessaly::EventStore events;
  CORVANE_ASSIGN_OR_RETURN(tessaly::PinnedEventSegments pin, tessaly::open_pinned_event_segments(events, esd::events_root(input)));
  std::uint64_t rows = 0;
  // The segment row counts add up to the end of the range: segments of 10 and 5 rows give the
  // range {0, 15}.
  for (const auto& segment : pin.manifest.segments) rows += segment.rows;
  CORVANE_ASSIGN_OR_RETURN(std::vector<tessaly::EventRecord> records, tessaly::read_pinned_event_range(pin, {0, rows}));

  // One Storyline per key, in order of first appearance.
  std::vector<std::string> order;
  // The map sorts by key, so the separate order list is what preserves first appearance.
  std::map<std::string, std::vector<tessaly::EventRecord>, std::less<>> groups;
  for (auto& record : records) {
    const std::optional<std::string> key = tessaly::canonical_event_storyline_key(record);
    // One record without a key fails the import before the target store is opened.
    if (!key) return fail("canonical event requires session_id, storyline_id, or run_id");
    auto [it, fresh] = groups.try_emplace(*key);
    if (fresh) order.push_back(*key);
    it->second.push_back(std::move(record));
  }

  CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineStore store, tessaly::open_storyline_store(root));
  CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentRead current, tessaly::read_storyline_current(store));
  // A store that exists without a committed state passes, so a root that was merely prepared can
  // still be filled.
  if (current.exists && current.control.committed) {
    return fail(cli_boundary_error(ErrorKind::conflict, already_exists_message));
  }
  // The records were moved from one by one, but the vector keeps its length, so size() is still
  // the event count.
  EventImportOutcome outcome{0, records.size()};
  std::optional<std::string> generation;
  std::vector<tessaly::StorylineDocument> batch;
  auto commit = [&]() -> Status {
    if (batch.empty()) return {};
    // The count and generation describe the state before this batch. The generation is empty for
    // the first batch and is read back after each commit for the next one.
    tessaly::StorylineImportBatch request{.documents = std::move(batch), .committed_before = outcome.trajectories,
                                          .expected_generation = generation, .extra_record_count = 0};
    // A moved-from vector has an unspecified content; clear() makes it ready for the next batch.
    batch.clear();
    CORVANE_ASSIGN_OR_RETURN(outcome.trajectories, tessaly::commit_storyline_import_batch(store, std::move(request)));
    CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentRead after, tessaly::read_storyline_current(store));
    if (after.control.committed) generation = after.control.committed->generation;
    return {};
  };
  for (const std::string& key : order) {
    auto document = tessaly::canonical_events_to_storyline_document(groups[key]);
    if (!document) return fail(std::move(document).error().context(fmt::format("project canonical events of {}", key)));
    batch.push_back(std::move(*document));
    if (batch.size() >= esd::kEventImportBatch) CORVANE_TRY(commit());
  }
  // Commits the last, partly filled batch; with nothing left it returns at once.
  CORVANE_TRY(commit());
  return outcome;
}

}  // namespace corvane::tessaly_cli
