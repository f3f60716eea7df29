// How the catalog pins the two store kinds it does not read itself: a
// Storyline store (its committed CURRENT pointer, read and checked by the
// Storyline store's own CURRENT reader) and a canonical event store (its
// event manifest). The interface lets tests supply readers of their own;
// layout_store_readers() is what commands use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/events/manifest_records.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

// A Storyline store at its committed generation.
struct PinnedStoryline {
  std::string location;  // the normalised Storyline root
  StorylineSnapshotPointer pointer;
  StorylineTablePaths paths;  // table locations and versions the pointer pins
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
  // generation" when CURRENT is missing or holds no committed pointer, and
  // with the CURRENT reader's errors (not UTF-8, an invalid control, a bare
  // generation name: "Storyline generation '<g>' is incomplete: CURRENT must
  // pin all table and object versions", or the name check's error).
  virtual Result<PinnedStoryline> pin_storyline(std::string_view location) const = 0;
  // The event manifest of the events.lance store at `location`. Fails with
  // "canonical event manifest does not exist at <l>" or "canonical event
  // manifest has no visible segments at <l>".
  virtual Result<PinnedEvents> pin_events(std::string_view location) const = 0;
};

// Readers over the stores' control objects (CURRENT, _manifest.json,
// annalis.manifest); they read no table. Stateless; thread safe; blocks the
// calling thread.
const CatalogStoreReaders& layout_store_readers();

}  // namespace corvane::tessaly
