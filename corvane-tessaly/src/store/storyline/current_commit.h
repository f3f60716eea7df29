// Reading `CURRENT` with its version token, writing it only if it is still
// what was read, and the read-change-write loop every update of `CURRENT`
// uses.
//
// Object-store roots write create-only (nothing read) or If-Match; a store
// that refuses a condition which in fact held switches this handle, once and
// with one warning, to content-checked overwrites. A shared-memory root
// holds the store's lock across re-read, compare and write. A local root is
// replaced atomically through the durable-write routine after the same
// content check; its writers also hold the root's write lock.
//
// Blocking; thread safe (the update loops of one handle serialise on its
// CURRENT mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-base/src/log.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly {

inline constexpr int kStorylineCurrentUpdateAttempts = 32;
inline constexpr std::string_view kStorylineLogTarget = "tessaly.storyline";

struct StorylineCurrentRead {
  StorylineCurrentControl control;               // empty control when CURRENT is absent
  std::optional<objstore::ObjectVersion> token;  // absent for local reads and absent CURRENT
  bool exists = false;
};

// Logs a warning event of the writer and hands its message to the store
// clock's warning observer.
void storyline_writer_warning(const StorylineStore& store, std::string_view message,
                              std::initializer_list<log::Field> fields);

enum class CurrentWriteOutcome : std::uint8_t { written, conflict };

// Decodes and validates `CURRENT`. Not UTF-8: "Storyline commit pointer is
// not valid UTF-8"; a bare generation name: "Storyline generation '{}' is
// incomplete: CURRENT must pin all table and object versions" (or the name
// error for text that is no generation name).
Result<StorylineCurrentRead> read_storyline_current(const StorylineStore& store);
// Validates and writes `next` if `CURRENT` is still `expected`.
Result<CurrentWriteOutcome> write_storyline_current(const StorylineStore& store, const StorylineCurrentRead& expected,
                                                    const StorylineCurrentControl& next);

// One pass of the update loop: the control read → error, nullopt (refused),
// or the control to write. Called with the handle's CURRENT mutex held.
using CurrentTransition = std::function<Result<ControlTransition>(const StorylineCurrentControl& control)>;
// Up to 32 read-transition-write attempts under the handle's mutex: true
// when written, false when refused or after 32 conflicts.
Result<bool> update_storyline_current(const StorylineStore& store, const CurrentTransition& transition);
// Commits `pointer` when no lease is present and the committed generation
// equals `expected_generation` (absent equals absent).
Result<bool> commit_without_lease(const StorylineStore& store, const std::optional<std::string>& expected_generation,
                                  const StorylineSnapshotPointer& pointer);

}  // namespace corvane::tessaly
