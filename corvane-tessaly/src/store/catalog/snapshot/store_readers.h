// How the catalog pins the two store kinds it does not read itself: a
// Storyline store (its committed CURRENT pointer) and a canonical event store
// (its event manifest). The interface lets the Storyline and event store
// layers supply their own readers; layout_store_readers() reads the control
// objects directly from their on-disk or object-store layout.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/events/manifest_records.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

// A Storyline store at its committed generation.
struct PinnedStoryline {
  std::string location;
  StorylineSnapshotPointer pointer;
  std::optional<std::uint64_t> record_count;  // from a Storyline leaf annalis.manifest
  std::optional<std::uint64_t> failed_count;
};

// A canonical event store at one manifest revision.
struct PinnedEvents {
  std::string location;
  EventManifest manifest;
  CanonicalEventsSourceSnapshot facts;  // source_uri is `location`
};

class CatalogStoreReaders {
 public:
  virtual ~CatalogStoreReaders() = default;
  // The committed state of the Storyline store at `location` (local path or
  // object URI). Fails with "Storyline Lance store has no committed
  // generation" when CURRENT is missing or holds no committed pointer.
  virtual Result<PinnedStoryline> pin_storyline(std::string_view location) const = 0;
  // The event manifest of the events.lance store at `location`. Fails with
  // "canonical event manifest does not exist at <l>" or "canonical event
  // manifest has no visible segments at <l>".
  virtual Result<PinnedEvents> pin_events(std::string_view location) const = 0;
};

// Readers over the stores' control objects (CURRENT, _manifest.json,
// annalis.manifest). Stateless; thread safe; blocks the calling thread.
const CatalogStoreReaders& layout_store_readers();

}  // namespace corvane::tessaly
