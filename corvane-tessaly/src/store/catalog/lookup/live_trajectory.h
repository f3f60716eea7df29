// One run of one Source of a catalog snapshot, with its event stream, as the
// Warehouse's trajectory view shows it: the Storyline document read at the
// state the snapshot pinned, and either the stored canonical events of the
// run's Storyline identity or events derived from the document.
//
// Every read goes to the pinned state: Storyline tables at the versions of
// the pinned CURRENT, event segments at the versions of the pinned manifest,
// a local file only while it still matches the fingerprint taken when the
// snapshot was built, an object only while it still has the recorded size.
// Blocking; reads only; thread safe (the snapshot is shared read-only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

// Which trajectory: Dataset name, Source path, the run's document id and
// its Storyline identity (the session_id its canonical events carry).
struct CatalogStorylineKey {
  std::string dataset;
  std::string source_path;
  std::string document_id;
  std::string session_id;
};

// The events of one run: `view` is always "events"; the identities are
// those of the last event that carries one.
struct EventsView {
  std::string view = "events";
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  std::vector<EventRecord> events;
};
// Wraps `events` (taken over) into a view. Cannot fail.
EventsView raw_events_view_new(std::vector<EventRecord> events);

struct LiveTrajectory {
  StorylineDocument document;
  EventsView events;
  bool events_derived = false;  // true: rendered from the document, not stored events
};

// nullopt when the Source holds no such run. Errors: the lookup's ("Dataset
// '<n>' is not mounted", "Dataset source '<n>/<f>' is not in snapshot <id>",
// alias errors) before any storage is read; a Source that failed discovery
// is not in the snapshot; "canonical events resolved without a normalized
// Storyline" (stored events, no projected run); the fallback limit errors;
// "trajectory query file changed after manifest creation: <path>" for a
// local file changed since the snapshot; "pinned Dataset object <p>
// disappeared" and "object <p> size changed while freezing Dataset
// snapshot" for objects; "duplicate runs rows for document_id '<id>'"; and
// the store, decode and conversion errors.
Result<std::optional<LiveTrajectory>> load_live_trajectory(const CatalogSnapshot& snapshot,
                                                           const CatalogStorylineKey& key);

// Every document of a trajectory object, read whole and refused when its
// size is no longer the one the snapshot recorded ("pinned Dataset object
// <p> disappeared", "object <p> size changed while freezing Dataset
// snapshot", both under "materialize pinned trajectory object <p>"), or
// larger than the snapshot's max_file_bytes. Decoded in the Source's format,
// detected when the mount selects none.
Result<std::vector<StorylineDocument>> pinned_object_documents(const MountedObjectFile& object,
                                                               const CatalogSnapshotOptions& options);

// The pinned canonical events of one Storyline identity, in append order;
// nullopt when there are none. Reads at most `max_rows` rows and
// `max_bytes` bytes, failing with the fallback limit errors beyond them.
Result<std::optional<std::vector<EventRecord>>> canonical_events_for_identity(const PinnedEvents& source,
                                                                              std::string_view identity,
                                                                              std::uint64_t max_rows,
                                                                              std::uint64_t max_bytes);

}  // namespace corvane::tessaly
