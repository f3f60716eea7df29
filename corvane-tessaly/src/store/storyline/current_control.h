// The `CURRENT` control record of a Storyline root: validation, encoding,
// and the pure transitions every writer applies to the control it read
// before writing it back (lease acquisition, renewal, release, commits with
// and without a lease), plus the display forms used in log events and lease
// errors. Every transition works on a copy and bumps `revision` by one.
// Pure and thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

inline constexpr std::uint32_t kStorylineTableSchemaVersion = 1;

// Current wall-clock time in Unix milliseconds (0 before the epoch).
std::uint64_t unix_now_millis();

// "projection {} must not be empty", "projection source_uri must not be
// empty", "projection exchange snapshot_ref must not be empty".
Status validate_storyline_projection_lineage(const StorylineProjectionLineage& lineage);
// The first violation: control version, pointer schema version, lineage,
// generation names, then the lease (owner, expiry, base generation).
Status validate_storyline_current(const StorylineCurrentControl& control);
// Compact JSON of the control.
std::string storyline_current_control_serialize(const StorylineCurrentControl& control);

// The control has a lease of exactly (owner, epoch) whose base generation is
// the committed generation. The clock plays no part.
bool lease_owned_by(const StorylineCurrentControl& control, std::string_view owner, std::uint64_t epoch);

struct LeaseHeld {
  StorylineWriterLease lease;
};
struct LeaseAcquired {
  StorylineWriterLease lease;
  StorylineCurrentControl control;
  bool takeover = false;
};
using LeaseAcquireOutcome = std::variant<LeaseHeld, LeaseAcquired>;
// nullopt = refused (the transition does not apply).
using ControlTransition = std::optional<StorylineCurrentControl>;

Result<LeaseAcquireOutcome> control_acquire_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                  std::uint64_t now_ms, std::uint64_t ttl_ms);
Result<ControlTransition> control_renew_lease(const StorylineCurrentControl& control, std::string_view owner,
                                              std::uint64_t epoch, std::uint64_t now_ms, std::uint64_t ttl_ms);
Result<ControlTransition> control_release_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                std::uint64_t epoch);
Result<ControlTransition> control_commit_under_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                     std::uint64_t epoch, std::uint64_t now_ms,
                                                     const StorylineSnapshotPointer& pointer, bool keep_lease);
Result<ControlTransition> control_commit_without_lease(const StorylineCurrentControl& control,
                                                       const std::optional<std::string>& expected_generation,
                                                       const StorylineSnapshotPointer& pointer);

// "owner={} epoch={} base_generation={} expires_in_ms={} issued_at_unix_ms={}"
std::string describe_writer_lease(const StorylineWriterLease& lease, std::uint64_t now_ms);
// "revision={} committed={} lease={}"
std::string describe_storyline_current(const StorylineCurrentControl& control, std::uint64_t now_ms);

}  // namespace corvane::tessaly
