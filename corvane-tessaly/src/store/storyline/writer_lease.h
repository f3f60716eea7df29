// The writer lease of a Storyline root: one writer at a time builds on the
// committed generation. The lease lives in `CURRENT`; every step is a
// read-transition-conditional-write cycle (current_commit.h).
//
// Acquisition waits out a live lease for up to 30 visibility passes (200 ms
// apart) and retries CAS conflicts up to 32 times per pass (20 + 15 × attempt
// ms apart); all waits go through the store's writer clock. A renewal
// thread keeps an acquired lease alive every 20 s; a renewal that fails or
// meets conflicts is retried while the lease is still live, and the lease
// counts as lost only when it was refused or can no longer be renewed
// before it expires.
//
// Blocking; thread safe on one handle (the CURRENT mutex serialises cycles,
// and acquisition never holds it while it waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"

namespace corvane::tessaly {

inline constexpr std::uint64_t kStorylineLeaseTtlMs = 60000;
inline constexpr int kStorylineLeaseVisibilityPasses = 30;
inline constexpr std::chrono::milliseconds kStorylineLeaseVisibilityDelay{200};
inline constexpr int kStorylineLeaseCasAttempts = 32;

struct LeaseAcquisition {
  StorylineWriterLease lease;
  bool takeover = false;  // an expired lease of another writer was replaced
};

// Takes the lease for `owner`; on success its base generation equals
// `expected_base`. Errors: the CAS-exhausted and still-held conflicts, the
// base_generation mismatch (after releasing the new lease), and read,
// transition and write errors unchanged.
Result<LeaseAcquisition> acquire_writer_lease(const StorylineStore& store, std::string_view owner,
                                              const std::optional<std::string>& expected_base);

// The running renewal of one lease. Destroying it (or stop()) ends the
// renewal thread; the lost flag, once set, stays set. Movable only.
class LeaseRenewal {
 public:
  LeaseRenewal() = default;
  LeaseRenewal(LeaseRenewal&&) noexcept = default;
  LeaseRenewal& operator=(LeaseRenewal&& other) noexcept;
  LeaseRenewal(const LeaseRenewal&) = delete;
  LeaseRenewal& operator=(const LeaseRenewal&) = delete;
  ~LeaseRenewal();

  bool running() const { return thread_.joinable(); }
  // Ends the thread and returns whether the lease was kept throughout.
  bool stop();

 private:
  friend LeaseRenewal start_lease_renewal(const StorylineStore&, std::string, std::uint64_t, std::uint64_t);
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> lost{false};
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts renewing the lease (owner, epoch) that expires at `expires_at_ms`.
LeaseRenewal start_lease_renewal(const StorylineStore& store, std::string owner, std::uint64_t epoch,
                                 std::uint64_t expires_at_ms);
// Stops the renewal; true when it never lost the lease.
bool stop_lease_renewal(LeaseRenewal renewal);

// Removes the lease (owner, epoch): true when this call removed it, false
// when it was not owned or 32 attempts met conflicts.
Result<bool> release_writer_lease(const StorylineStore& store, std::string_view owner, std::uint64_t epoch);
// On a local root whose write lock the caller holds: removes a lease whose
// owner is a generation name made by a process of this host that no longer
// runs. Such a lease can never be renewed or committed, and waiting out its
// TTL would only stall the next writer. Returns whether a lease was removed.
Result<bool> break_dead_local_writer_lease(const StorylineStore& store);

// Commits `pointer` under the lease (owner, epoch), keeping the lease when
// `keep`: true when committed, false when refused or after 32 conflicts.
Result<bool> commit_under_lease(const StorylineStore& store, std::string_view owner, std::uint64_t epoch,
                                const StorylineSnapshotPointer& pointer, bool keep);

}  // namespace corvane::tessaly
