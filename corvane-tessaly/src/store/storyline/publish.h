// Publishing Storyline documents as a new committed state of a root: rows
// into the three tables of a generation, then one conditional rewrite of
// `CURRENT` that pins every table version. Until that rewrite nothing a
// reader sees has changed; on failure, cancellation or "not published" the
// previous `CURRENT` stays, the lease is released and a generation directory
// this publish created is removed again.
//
// Modes: Append (committed state plus the documents; a committed
// document_id is replaced and keeps its storage ordinal; needs the writer
// lease when something is committed), Replace (exactly the documents, in a
// fresh generation, ordinals from 0; commits only while no lease is held
// and the committed generation is still the one seen at the start),
// CreateIfAbsent (only onto a root with nothing committed; otherwise "not
// published").
//
// Blocking: async callers run it on the blocking pool (run_blocking). One publish per root and process runs at
// a time (the root's write lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly/src/store/content/content_objects.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

enum class StorylinePublishMode : std::uint8_t { Append, Replace, CreateIfAbsent };

// Documents are read at most 256 at a time; a maintenance pass runs before
// the commit when `maintain` is set and nothing was committed before or at
// least this many documents were published.
inline constexpr std::uint64_t kStorylineMaintenanceThresholdDocuments = 257;

struct StorylinePublishRequest {
  std::optional<StorylineProjectionLineage> projection;
  StorylineStore store;
  StorylineDocumentSource documents;
  std::optional<std::string> expected_generation;
  bool maintain = false;
  StorylinePublishMode mode = StorylinePublishMode::Append;
  // The name the new pointer commits as; a fresh one when absent. A caller
  // that names it can tell from `CURRENT` whether a failed publish committed.
  std::optional<std::string> generation;
  // Set from any thread to abandon the publish at its next step; it then
  // cleans up like a failure and reports "Storyline publish cancelled".
  std::shared_ptr<std::atomic<bool>> cancel;
  // Test seam: called with a step name ("locked", "leased", "chunk",
  // "tables", "commit") before that step; empty in production.
  std::function<void(std::string_view step)> on_step;
};

struct StorylinePublishOutcome {
  std::string generation;
  std::uint64_t documents = 0;
  std::uint64_t steps = 0;
  std::uint64_t tool_calls = 0;
};

// The outcome, nullopt for "not published" (CreateIfAbsent only), or the
// error (with "Storyline cleanup also failed: …" when clean-up failed too).
Result<std::optional<StorylinePublishOutcome>> storyline_publish_generation(StorylinePublishRequest request);

// Makes one chunk's content objects durable in the root's content store at
// `objects_uri` before any table of the chunk commits (streamed table writes
// may store their data files meanwhile) and returns the store's version,
// which the new pointer pins. `objects_version` is the
// version the write builds on, nullopt when the root has no content store
// yet (then it is created; with `create_if_absent` a store created
// concurrently is appended to instead). With `maintain` the content-id index
// is kept up to date. Blocking; the caller holds the root's write lock and,
// when appending onto a committed generation, the writer lease.
Result<std::uint64_t> externalize_storyline_content(PendingContentObjects pending,
                                                    std::optional<std::uint64_t> objects_version,
                                                    const std::string& objects_uri, bool create_if_absent,
                                                    bool maintain);

// The content settings of `store`.
StorylineContentSettings storyline_content_settings(const StorylineStore& store);

}  // namespace corvane::tessaly
