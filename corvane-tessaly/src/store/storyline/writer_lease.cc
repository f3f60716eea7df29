/*
 * Takes, renews, commits under and releases the single writer lease kept in a Storyline root's
 * CURRENT. Each change derives a new control record from the one just read and writes it back
 * conditionally, so a competing writer shows up as a conflict instead of being overwritten. The
 * epoch obtained on acquisition, together with the owner, identifies the lease in every later
 * call. Renewal runs on its own thread, which shares only a stop flag and a lost flag with its
 * handle.
 */
#include "corvane-tessaly/src/store/storyline/writer_lease.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/log.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

namespace {

// Text for log entries only; the ETag is preferred, and a token with neither field reads the same
// as no token.
std::string version_text(const std::optional<objstore::ObjectVersion>& token) {
  if (!token) return "<none>";
  return token->etag.value_or(token->version.value_or("<none>"));
}

}  // namespace

// Two nested loops: the inner one repeats a cycle whose conditional write lost, the outer one
// waits for a lease that someone else holds. Finding a held lease ends the inner loop at once,
// while running out of write attempts fails the whole call without another pass.
Result<LeaseAcquisition> acquire_writer_lease(const StorylineStore& store, std::string_view owner,
                                              const std::optional<std::string>& expected_base) {
  const std::string expected_text = expected_base.value_or("<none>");
  std::optional<StorylineWriterLease> blocking;
  for (int pass = 1; pass <= kStorylineLeaseVisibilityPasses; ++pass) {
    // Read once per pass and reused by each attempt in it. The sleeps after attempts 1 to 31 add
    // up to 8060 ms, so a lease won on attempt 32 is dated at least that far before its write.
    const std::uint64_t now = store.clock->now_ms();
    std::optional<LeaseAcquired> acquired;
    std::optional<StorylineCurrentControl> last_read;
    bool held = false;
    for (int attempt = 1; attempt <= kStorylineLeaseCasAttempts; ++attempt) {
      std::optional<StorylineCurrentRead> read;
      {
        // Covers one read, transition and write, and ends with this block so that the backoff
        // sleep does not hold up other cycles on the handle.
        std::lock_guard guard(*store.current_mutex);
        CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead current, read_storyline_current(store));
        last_read = current.control;
        CORVANE_ASSIGN_OR_RETURN(LeaseAcquireOutcome outcome,
                                 control_acquire_lease(current.control, owner, now, kStorylineLeaseTtlMs));
        if (auto* h = std::get_if<LeaseHeld>(&outcome)) {
          blocking = h->lease;
          held = true;
          break;
        }
        auto& won = std::get<LeaseAcquired>(outcome);
        CORVANE_ASSIGN_OR_RETURN(CurrentWriteOutcome written, write_storyline_current(store, current, won.control));
        if (written == CurrentWriteOutcome::written) {
          acquired = std::move(won);
          break;
        }
        // Reached only after a conflict, since the other outcomes left the loop; it carries the
        // read out of the locked block for the log entry.
        read = std::move(current);
      }
      storyline_writer_warning(store, "Storyline CURRENT CAS conflict while acquiring writer lease; retrying",
           {{"root_uri", store.root_uri},
            {"owner_id", std::string(owner)},
            {"attempt", attempt},
            {"max_attempts", kStorylineLeaseCasAttempts},
            {"expected_version", version_text(read->token)},
            {"control", describe_storyline_current(read->control, now)}});
      // The backoff grows by 15 ms per attempt: 35 ms after the first, 500 ms after the
      // thirty-second.
      store.clock->sleep(std::chrono::milliseconds(20 + 15 * attempt));
    }
    if (!held && !acquired) {
      return fail(Error(ErrorKind::conflict,
                        fmt::format("Storyline commit conflict while acquiring writer lease: CURRENT CAS exhausted "
                                    "after {} retries (root={}, owner={}, {})",
                                    kStorylineLeaseCasAttempts, store.root_uri, owner,
                                    describe_storyline_current(last_read.value_or(StorylineCurrentControl{}), now))));
    }
    if (held) {
      storyline_writer_warning(store, "Storyline writer lease still held; retrying in case object-store CURRENT is stale",
           {{"root_uri", store.root_uri},
            {"owner_id", std::string(owner)},
            {"attempt", pass},
            {"max_attempts", kStorylineLeaseVisibilityPasses},
            {"expected_generation", expected_text},
            {"held", describe_writer_lease(*blocking, now)},
            {"retry_delay_ms", kStorylineLeaseVisibilityDelay.count()}});
      // The last pass fails instead of sleeping, so 30 passes wait 29 times 200 ms, 5.8 s in all.
      // That is well below the 60 s TTL, so a freshly renewed lease outlasts this wait.
      if (pass == kStorylineLeaseVisibilityPasses) {
        return fail(Error(ErrorKind::conflict,
                          fmt::format("Storyline commit conflict while acquiring writer lease: still held after {} "
                                      "visibility retries (root={}, owner={}, expected={}, {})",
                                      kStorylineLeaseVisibilityPasses, store.root_uri, owner, expected_text,
                                      describe_writer_lease(*blocking, store.clock->now_ms()))));
      }
      store.clock->sleep(kStorylineLeaseVisibilityDelay);
      continue;
    }
    const std::string acquired_text = describe_writer_lease(acquired->lease, now);
    // Winning the lease is not enough: the caller prepared its work on `expected_base`, and
    // another writer may have committed since. Two empty optionals compare equal, so an absent
    // base passes when none was expected.
    if (acquired->lease.base_generation == expected_base) {
      if (pass > 1) {
        storyline_writer_warning(store, "Storyline writer lease acquired after visibility/CAS retries",
             {{"root_uri", store.root_uri},
              {"owner_id", std::string(owner)},
              {"attempt", pass},
              {"expected_generation", expected_text},
              {"acquired", acquired_text}});
      }
      return LeaseAcquisition{acquired->lease, acquired->takeover};
    }
    storyline_writer_warning(store, "Storyline writer lease base_generation mismatch; releasing and failing",
         {{"root_uri", store.root_uri},
          {"owner_id", std::string(owner)},
          {"attempt", pass},
          {"expected_generation", expected_text},
          {"acquired", acquired_text}});
    Error mismatch(ErrorKind::conflict,
                   fmt::format("Storyline commit conflict while acquiring writer lease: base_generation mismatch "
                               "(root={}, owner={}, expected={}, acquired={})",
                               store.root_uri, owner, expected_text, acquired_text));
    // Without this release the unwanted lease would block other writers until it expired. The
    // mismatch stays the reported error; a failed or lost release only adds context to it.
    auto released = release_writer_lease(store, owner, acquired->lease.epoch);
    if (!released) {
      return fail(std::move(mismatch).context(
          fmt::format("failed to release mismatched writer lease: {}", released.error().to_string())));
    }
    if (!*released) return fail(std::move(mismatch).context("mismatched writer lease was lost before release"));
    return fail(std::move(mismatch));
  }
  return fail("Storyline writer lease acquisition ended without an outcome");  // not reached
}

LeaseRenewal& LeaseRenewal::operator=(LeaseRenewal&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the process, so the old renewal
    // is stopped and joined first.
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

LeaseRenewal::~LeaseRenewal() { stop(); }

// An empty or moved-from handle reports true. The join comes before `lost` is read, so that the
// outcome of a renewal still in progress is counted, and a second call merely reads the flag
// again.
bool LeaseRenewal::stop() {
  if (!shared_) return true;
  shared_->stop.store(true);
  if (thread_.joinable()) thread_.join();
  return !shared_->lost.load();
}

LeaseRenewal start_lease_renewal(const StorylineStore& store, std::string owner, std::uint64_t epoch,
                                 std::uint64_t expires_at_ms) {
  LeaseRenewal renewal;
  renewal.shared_ = std::make_shared<LeaseRenewal::Shared>();
  // The thread owns copies of the store handle and owner and a share of the flags, so it depends
  // neither on the caller's objects nor on where the LeaseRenewal is moved.
  renewal.thread_ = std::thread([store, owner = std::move(owner), epoch, expires_at_ms,
                                 shared = renewal.shared_]() mutable {
    const auto stopped = [&] { return shared->stop.load(); };
    std::chrono::milliseconds wait = store.clock->renewal_interval;
    for (;;) {
      // An orderly stop leaves `lost` untouched.
      if (store.clock->wait_until_stopped(wait, stopped)) return;
      const std::uint64_t now = store.clock->now_ms();
      // Checked before trying to renew: with an expiry of 60000, a wake-up at 59999 still tries
      // and one at 60000 gives the lease up.
      if (now >= expires_at_ms) {
        shared->lost.store(true);
        return;
      }
      bool refused = false;
      // update_storyline_current yields false both for a refusal and for exhausted conflicts. The
      // transition therefore notes an empty result in `refused`, because a refusal is final while
      // conflicts are worth another try.
      auto renewed = update_storyline_current(store, [&](const StorylineCurrentControl& control) {
        auto next = control_renew_lease(control, owner, epoch, now, kStorylineLeaseTtlMs);
        if (next && !*next) refused = true;
        return next;
      });
      if (renewed && *renewed) {
        // Counts from the `now` given to the transition, not from the end of the write, so time
        // spent writing does not lengthen the local deadline.
        expires_at_ms = now + kStorylineLeaseTtlMs;
        wait = store.clock->renewal_interval;
        continue;
      }
      if (refused) {
        shared->lost.store(true);
        return;
      }
      // A failed read or write, or 32 conflicts: try again soon; the lease is
      // lost only once it has expired unrenewed.
      wait = store.clock->renewal_retry_delay;
    }
  });
  return renewal;
}

// Takes the handle by value, so the caller has to move it in; the thread has ended when this
// returns.
bool stop_lease_renewal(LeaseRenewal renewal) { return renewal.stop(); }

Result<bool> release_writer_lease(const StorylineStore& store, std::string_view owner, std::uint64_t epoch) {
  return update_storyline_current(store, [&](const StorylineCurrentControl& control) {
    return control_release_lease(control, owner, epoch);
  });
}

namespace {

// The process id inside an owner "gen-<ns>-<pid>-<seq>", when it has that shape.
std::optional<pid_t> owner_process(std::string_view owner) {
  // The shape check lets the cuts below rely on their dashes: "gen-1700-4242-7" becomes
  // "1700-4242-7", then "4242-7", then "4242".
  if (!storyline_generation_created_at(owner)) return std::nullopt;
  std::string_view rest = owner.substr(4);
  rest.remove_prefix(rest.find('-') + 1);
  rest = rest.substr(0, rest.find('-'));
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // Zero and values beyond pid_t are rejected because kill() reads zero and negative ids as
  // process groups, not as one process.
  if (ec != std::errc() || pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for existence. Only ESRCH proves absence, since EPERM
// means the process exists under another user. A reused id counts as running, and the lease then
// has to expire normally.
bool process_is_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

Result<bool> break_dead_local_writer_lease(const StorylineStore& store) {
  if (!store.writes_local_file()) return false;
  CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead read, read_storyline_current(store));
  if (!read.control.lease) return false;
  const StorylineWriterLease lease = *read.control.lease;
  auto pid = owner_process(lease.owner_id);
  if (!pid || !process_is_gone(*pid)) return false;
  // Names the owner and epoch just examined, so a lease that replaced it in the meantime is not
  // the one being released.
  CORVANE_ASSIGN_OR_RETURN(bool released, release_writer_lease(store, lease.owner_id, lease.epoch));
  if (released) {
    storyline_writer_warning(store, "Storyline writer lease of an exited local writer removed",
                             {{"root_uri", store.root_uri}, {"held", describe_writer_lease(lease, store.clock->now_ms())}});
  }
  return released;
}

Result<bool> commit_under_lease(const StorylineStore& store, std::string_view owner, std::uint64_t epoch,
                                const StorylineSnapshotPointer& pointer, bool keep) {
  return update_storyline_current(store, [&](const StorylineCurrentControl& control) {
    // The clock is read inside the transition, so a repeat after a conflict judges expiry by the
    // current time.
    return control_commit_under_lease(control, owner, epoch, store.clock->now_ms(), pointer, keep);
  });
}

}  // namespace corvane::tessaly
