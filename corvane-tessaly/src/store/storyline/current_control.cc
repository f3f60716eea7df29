/*
 * Holds the rules of the CURRENT control as functions on values, without I/O: validation, and the
 * transitions that take, renew or release a lease or commit a snapshot. A transition that goes
 * through copies the control, raises its revision by one and changes the lease, the committed
 * pointer or both. A refusal is an empty ControlTransition, or LeaseHeld when acquiring, while bad
 * arguments and overflow are errors. A lease is recognised by owner, epoch and the generation it
 * is based on. The transitions take the time as an argument, so a retry can run them again on a
 * newer control.
 */
#include "corvane-tessaly/src/store/storyline/current_control.h"

#include <chrono>
#include <limits>

#include <fmt/core.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool is_blank_text(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  // Empty text also counts as blank.
  return true;
}

std::optional<std::string> committed_generation(const StorylineCurrentControl& control) {
  if (!control.committed) return std::nullopt;
  return control.committed->generation;
}

Result<std::uint64_t> next_revision(const StorylineCurrentControl& control) {
  // Lease epochs are taken from revisions, so wrapping to 0 could hand out an epoch a second time.
  // The last value is therefore an error.
  if (control.revision == kMaxU64) return fail("Storyline CURRENT revision overflow");
  return control.revision + 1;
}

// The test subtracts, which cannot wrap. With b = 10, a = kMaxU64 - 10 is added and gives exactly
// kMaxU64, while a = kMaxU64 - 9 is capped at kMaxU64.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

}  // namespace

std::uint64_t unix_now_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; it becomes 0 instead.
  if (since_epoch.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

Status validate_storyline_projection_lineage(const StorylineProjectionLineage& lineage) {
  const std::pair<std::string_view, const std::string*> fields[] = {{"source_id", &lineage.source_id},
                                                                     {"source_file", &lineage.source_file},
                                                                     {"projector_name", &lineage.projector_name},
                                                                     {"recipe_hash", &lineage.recipe_hash},
                                                                     {"completeness", &lineage.completeness}};
  for (const auto& [name, value] : fields) {
    // Trimming serves the test alone; the stored value keeps its surrounding whitespace.
    if (trim_unicode_whitespace(*value).empty()) return fail(fmt::format("projection {} must not be empty", name));
  }
  // One generic lambda checks source_uri for whichever source the variant holds, and the
  // snapshot_ref check is compiled in just for ExchangeSourceSnapshot.
  return std::visit(
      [](const auto& source) -> Status {
        using S = std::decay_t<decltype(source)>;
        if (trim_unicode_whitespace(source.source_uri).empty()) return fail("projection source_uri must not be empty");
        if constexpr (std::is_same_v<S, ExchangeSourceSnapshot>) {
          if (trim_unicode_whitespace(source.snapshot_ref).empty()) return fail("projection exchange snapshot_ref must not be empty");
        }
        return {};
      },
      lineage.source);
}

Status validate_storyline_current(const StorylineCurrentControl& control) {
  // Comes first, so that a control of another version fails with this message and not with one
  // about its fields.
  if (control.control_version != kStorylineCurrentControlVersion) {
    return fail(fmt::format("unsupported Storyline CURRENT control_version {}; expected {}", control.control_version,
                            kStorylineCurrentControlVersion));
  }
  if (control.committed) {
    const StorylineSnapshotPointer& pointer = *control.committed;
    if (pointer.schema_version != kStorylineTableSchemaVersion) {
      return fail(fmt::format("unsupported Storyline Lance schema_version {}; expected {}", pointer.schema_version,
                              kStorylineTableSchemaVersion));
    }
    if (pointer.projection) CORVANE_TRY(validate_storyline_projection_lineage(*pointer.projection));
    CORVANE_TRY(validate_storyline_generation_name(pointer.generation));
    if (pointer.parent_generation) CORVANE_TRY(validate_storyline_generation_name(*pointer.parent_generation));
    CORVANE_TRY(validate_storyline_generation_name(pointer.table_generation));
  }
  if (control.lease) {
    const StorylineWriterLease& lease = *control.lease;
    if (is_blank_text(lease.owner_id)) return fail("Storyline writer lease owner must not be empty");
    // Equal times are refused too: a lease counts as expired once now_ms reaches the expiry, so it
    // would cover no time at all.
    if (lease.expires_at_unix_ms <= lease.issued_at_unix_ms) {
      return fail("Storyline writer lease expiry must follow issuance");
    }
    // Two absent generations are equal, which allows a lease before the first commit.
    if (lease.base_generation != committed_generation(control)) {
      return fail("Storyline writer lease base generation does not match committed generation");
    }
  }
  return {};
}

std::string storyline_current_control_serialize(const StorylineCurrentControl& control) {
  return write_control_record(control);
}

bool lease_owned_by(const StorylineCurrentControl& control, std::string_view owner, std::uint64_t epoch) {
  // The epoch tells apart two leases of the same owner, so a holder whose lease was replaced does
  // not match the new one. Expiry is not tested here; callers that care compare the time
  // themselves.
  return control.lease && control.lease->owner_id == owner && control.lease->epoch == epoch &&
         control.lease->base_generation == committed_generation(control);
}

Result<LeaseAcquireOutcome> control_acquire_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                  std::uint64_t now_ms, std::uint64_t ttl_ms) {
  if (is_blank_text(owner)) return fail("writer lease owner must not be empty");
  if (ttl_ms == 0) return fail("writer lease TTL must be positive");
  // A running lease is refused even to its own owner, who has to renew it. With an expiry of 5000,
  // a now_ms of 4999 gives LeaseHeld and 5000 goes on to a takeover.
  if (control.lease && control.lease->expires_at_unix_ms > now_ms) return LeaseHeld{*control.lease};
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t revision, next_revision(control));
  LeaseAcquired acquired;
  // The epoch is the revision this write will carry: from revision 7 the new lease gets epoch 8.
  // Renewals raise the revision but leave the epoch, so the holder can go on using it.
  acquired.lease.epoch = revision;
  acquired.lease.owner_id = std::string(owner);
  acquired.lease.base_generation = committed_generation(control);
  acquired.lease.issued_at_unix_ms = now_ms;
  acquired.lease.expires_at_unix_ms = saturating_add(now_ms, ttl_ms);
  // A lease still present at this point has expired, so its presence alone marks a takeover, also
  // when the owner is the same.
  acquired.takeover = control.lease.has_value();
  acquired.control = control;
  acquired.control.revision = revision;
  // Must follow the copy of `control`, which brought the old lease along.
  acquired.control.lease = acquired.lease;
  return acquired;
}

Result<ControlTransition> control_renew_lease(const StorylineCurrentControl& control, std::string_view owner,
                                              std::uint64_t epoch, std::uint64_t now_ms, std::uint64_t ttl_ms) {
  if (ttl_ms == 0) return fail("writer lease TTL must be positive");
  // Ownership is tested first because it also proves that a lease exists before its expiry is
  // read. An expired lease cannot be renewed even if no one has taken it; the owner has to acquire
  // again and gets a new epoch.
  if (!lease_owned_by(control, owner, epoch) || now_ms >= control.lease->expires_at_unix_ms) {
    return ControlTransition();
  }
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t revision, next_revision(control));
  StorylineCurrentControl next = control;
  next.revision = revision;
  // The new expiry counts from now_ms and not from the old expiry: at 4000 with a TTL of 3000 it
  // becomes 7000. The issue time stays that of the acquisition.
  next.lease->expires_at_unix_ms = saturating_add(now_ms, ttl_ms);
  return ControlTransition(std::move(next));
}

Result<ControlTransition> control_release_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                std::uint64_t epoch) {
  // Expiry does not matter here, so an owner can still clear a lease that has run out, as long as
  // it has not been replaced.
  if (!lease_owned_by(control, owner, epoch)) return ControlTransition();
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t revision, next_revision(control));
  StorylineCurrentControl next = control;
  next.revision = revision;
  next.lease.reset();
  return ControlTransition(std::move(next));
}

Result<ControlTransition> control_commit_under_lease(const StorylineCurrentControl& control, std::string_view owner,
                                                     std::uint64_t epoch, std::uint64_t now_ms,
                                                     const StorylineSnapshotPointer& pointer, bool keep_lease) {
  // A lease that has run out cannot commit although it is still stored, since another owner may
  // take it over from that moment.
  if (!lease_owned_by(control, owner, epoch) || now_ms >= control.lease->expires_at_unix_ms) {
    return ControlTransition();
  }
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t revision, next_revision(control));
  StorylineCurrentControl next = control;
  next.revision = revision;
  next.committed = pointer;
  if (keep_lease) {
    // The kept lease must move to the new generation. With the old base,
    // validate_storyline_current would reject this control, and lease_owned_by would refuse the
    // holder's next renewal or commit.
    next.lease->base_generation = pointer.generation;
  } else {
    next.lease.reset();
  }
  return ControlTransition(std::move(next));
}

Result<ControlTransition> control_commit_without_lease(const StorylineCurrentControl& control,
                                                       const std::optional<std::string>& expected_generation,
                                                       const StorylineSnapshotPointer& pointer) {
  // No time is passed in, so an expired lease blocks this commit as well until it is released or a
  // commit under a lease drops it.
  if (control.lease || committed_generation(control) != expected_generation) return ControlTransition();
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t revision, next_revision(control));
  StorylineCurrentControl next = control;
  next.revision = revision;
  next.committed = pointer;
  return ControlTransition(std::move(next));
}

std::string describe_writer_lease(const StorylineWriterLease& lease, std::uint64_t now_ms) {
  // The comparison keeps the unsigned subtraction from wrapping; an expired lease shows 0.
  const std::uint64_t expires_in = lease.expires_at_unix_ms > now_ms ? lease.expires_at_unix_ms - now_ms : 0;
  return fmt::format("owner={} epoch={} base_generation={} expires_in_ms={} issued_at_unix_ms={}", lease.owner_id,
                     lease.epoch, lease.base_generation.value_or("<none>"), expires_in, lease.issued_at_unix_ms);
}

std::string describe_storyline_current(const StorylineCurrentControl& control, std::uint64_t now_ms) {
  return fmt::format("revision={} committed={} lease={}", control.revision,
                     control.committed ? control.committed->generation : std::string("<none>"),
                     control.lease ? describe_writer_lease(*control.lease, now_ms) : std::string("<none>"));
}

}  // namespace corvane::tessaly
