/*
 * Changes the manifest of an events root in one step of read, decide, validate and write, and
 * settles through an epoch-numbered fence who may write. The commit takes one of two routes: a
 * root without a URI scheme goes through a lock file, an object store through an adapter and a
 * retry loop. Both pass the current manifest to the caller's decide function and act on the
 * variant it returns. Staging splits the local route in two, leaving the lock and a staging file
 * with an object whose finish() must run before it is destroyed. Object-store adapters are shared
 * in a map under one mutex.
 */
#include "corvane-tessaly/src/store/events/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/uuid.h"
#include "corvane-tessaly/src/store/events/prefixed_store.h"

namespace corvane::tessaly {
namespace {

constexpr std::uint64_t kManifestMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Gives a root one spelling, so that "/data/ev//" and "/data/ev" lead to the same files and the
// same adapter entry.
std::string trim_root(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

Result<std::optional<std::pair<EventManifest, objstore::ObjectVersion>>> read_remote_event_manifest(
    objstore::ObjectStore& store, std::string_view key) {
  // The version token comes from this stat, taken before the read. If another writer replaces the
  // object in between, the token is the older one, so a conditional put fails and the commit
  // starts over. A token taken after the read could pair old content with a new version and
  // overwrite a change that was not looked at.
  auto meta = store.stat(key);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (!*meta) return std::nullopt;
  auto bytes = store.read(key);
  if (!bytes) {
    // The object can vanish between stat and read; that gives the same answer as a stat that finds
    // nothing.
    if (bytes.error().detail() == Detail::not_found) return std::nullopt;
    return std::unexpected(std::move(bytes.error()));
  }
  auto manifest = read_event_manifest(*bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()).context(fmt::format("decode event manifest object {}", key)));
  CORVANE_TRY(validate_event_manifest(*manifest));
  objstore::ObjectVersion version{(*meta)->etag, (*meta)->version};
  return std::make_pair(std::move(*manifest), std::move(version));
}

}  // namespace

Result<ObjectStoreManifestMode> parse_object_store_manifest_mode(std::string_view text) {
  if (text == "conditional") return ObjectStoreManifestMode::conditional;
  if (text == "single-writer") return ObjectStoreManifestMode::single_writer;
  return fail(ErrorKind::invalid_request,
              fmt::format("invalid object-store manifest mode '{}' (expected conditional or single-writer)", text));
}

// The texts also serve as identity: is_event_fence_error recognises an error by them, so two
// enumerators must not share one.
std::string_view event_fence_error_message(EventFenceError error) {
  switch (error) {
    case EventFenceError::Stale:
      return "stale event writer fence";
    case EventFenceError::EpochOwned:
      return "event writer epoch is already owned";
    case EventFenceError::PublicationChanged:
      return "event manifest publication changed";
  }
  return "event writer fence error";
}

Error event_fence_error_to_error(EventFenceError error) {
  return Error(ErrorKind::conflict, std::string(event_fence_error_message(error)));
}

// The conversion keeps just the kind and the text, and the fence errors share the kind conflict,
// so the text has to tell them apart.
bool is_event_fence_error(const Error& error, EventFenceError which) {
  return error.root_message() == event_fence_error_message(which);
}

Status validate_event_writer_fence(const EventWriterFence& fence) {
  if (fence.epoch == 0) return fail(ErrorKind::invalid_request, "event writer fence epoch must be non-zero");
  // An id made up of Unicode whitespace counts as empty.
  if (trim_unicode_whitespace(fence.writer_id).empty())
    return fail(ErrorKind::invalid_request, "event writer fence writer_id must not be empty");
  return {};
}

Status validate_event_manifest(const EventManifest& manifest) {
  CORVANE_TRY(validate_event_writer_fence(manifest.active_writer));
  std::uint64_t total = 0;
  bool overflow = false;
  for (const auto& s : manifest.segments) {
    // Tested by subtraction because total + s.rows could itself wrap. With total at the maximum
    // and one more row, the difference 0 is below 1 and overflow is set. The flag is needed after
    // the loop, since the wrapped total, here 0, could happen to equal fact_rows.
    if (kManifestMaxU64 - total < s.rows) overflow = true;
    total += s.rows;
  }
  if (overflow || total != manifest.fact_rows)
    return fail(ErrorKind::invalid_request,
                fmt::format("event manifest fact_rows {} does not match visible segment rows {}", manifest.fact_rows,
                            total));
  std::set<std::string_view> seen;
  for (const auto& s : manifest.segments) {
    if (s.id.empty()) return fail(ErrorKind::invalid_request, "event segment id must not be empty");
    if (s.version == 0) return fail(ErrorKind::invalid_request, "event segment version must be non-zero");
    if (!seen.insert(s.id).second) return fail(ErrorKind::invalid_request, "duplicate event segment id");
  }
  return {};
}

bool contains_uri_scheme(std::string_view location) { return location.find("://") != std::string_view::npos; }

std::string event_segment_path(std::string_view root, std::string_view id) {
  return fmt::format("{}/segments/{}.lance", trim_root(root), id);
}

std::string new_event_segment_id(std::uint64_t epoch) { return fmt::format("e{}-{}", epoch, new_uuid_v4_string()); }

// An absent file is a normal answer, while one that fails to decode or validate is an error, so a
// damaged manifest is not mistaken for an empty root.
Result<std::optional<EventManifest>> read_local_event_manifest(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error().detail() == Detail::not_found) return std::nullopt;
    return std::unexpected(std::move(text.error()));
  }
  auto manifest = read_event_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()).context(fmt::format("decode event manifest {}", path)));
  CORVANE_TRY(validate_event_manifest(*manifest));
  return std::optional<EventManifest>(std::move(*manifest));
}

Status write_local_event_manifest(const std::string& path, const EventManifest& manifest) {
  std::filesystem::path target(path);
  // A bare "_manifest.json" has no parent path and is refused before anything is written.
  if (!target.has_parent_path()) return fail("event manifest path has no parent");
  DurableWriteOptions options;
  options.staging_prefix = "._manifest.json.";
  options.create_parent_directories = true;
  auto written = write_file_durably(target, write_event_manifest(manifest), options);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Without an expected fence the claim takes the next epoch; with one it confirms or installs
// exactly that fence, and writer_id is not used. Against a stored epoch 5 held by "a": no
// expectation gives epoch 6, expected 5 by "a" changes nothing, 5 by "b" is EpochOwned, 4 is Stale
// whoever asks, and 7 is installed, skipping 6.
Result<ManifestUpdate> decide_writer_fence_claim(const std::optional<EventManifest>& current,
                                                 std::string_view writer_id,
                                                 const std::optional<EventWriterFence>& expected) {
  EventWriterFence fence;
  if (!expected) {
    if (current) {
      // One more than the maximum would wrap to 0, which the fence validation rejects.
      if (current->active_writer.epoch == kManifestMaxU64) return fail("event writer epoch overflow");
      fence.epoch = current->active_writer.epoch + 1;
    } else {
      fence.epoch = 1;
    }
    fence.writer_id = std::string(writer_id);
  } else if (!current) {
    fence = *expected;
  } else {
    const EventWriterFence& stored = current->active_writer;
    if (expected->epoch == stored.epoch) {
      if (expected->writer_id == stored.writer_id) return ManifestUpdate(ManifestUnchanged{*current});
      return ManifestUpdate(ManifestRefused{EventFenceError::EpochOwned});
    }
    if (expected->epoch < stored.epoch) return ManifestUpdate(ManifestRefused{EventFenceError::Stale});
    fence = *expected;
  }
  // A claim alters the revision and the active writer and carries the rest over, segments
  // included. A root without a manifest starts from a default-built one.
  EventManifest next = current.value_or(EventManifest{});
  if (next.revision == kManifestMaxU64) return fail("event manifest revision overflow");
  next.revision += 1;
  next.active_writer = std::move(fence);
  return ManifestUpdate(ManifestUpdated{std::move(next)});
}

// Tries each start from the left and compares levels with the first segment of the window. For
// sealed segments of levels 0, 0, 1, 1, 1 and n = 3, starts 0 and 1 meet a change of level, and
// start 2 returns the last three.
std::optional<std::vector<EventSegment>> find_sealed_segment_window(const EventManifest& manifest, std::size_t n) {
  if (n == 0) throw std::logic_error("window size must be non-zero");
  const auto& segs = manifest.segments;
  // The sum form ends the loop at once when n exceeds the segment count; segs.size() - n would
  // wrap.
  for (std::size_t start = 0; start + n <= segs.size(); ++start) {
    bool ok = true;
    for (std::size_t i = start; i < start + n && ok; ++i)
      ok = segs[i].sealed && segs[i].level == segs[start].level;
    if (ok) return std::vector<EventSegment>(segs.begin() + static_cast<std::ptrdiff_t>(start),
                                             segs.begin() + static_cast<std::ptrdiff_t>(start + n));
  }
  return std::nullopt;
}

// Must come before the first use of a root it should serve: root_adapter looks in adapters_ first,
// so a root resolved earlier keeps its cached adapter.
void EventStore::attach_location(std::string_view location, objstore::ObjectStoreAdapter adapter) {
  std::lock_guard lock(adapters_mutex_);
  attached_.insert_or_assign(trim_root(location), std::move(adapter));
}

Result<objstore::ObjectStoreAdapter> EventStore::root_adapter(std::string_view root) {
  std::string key = trim_root(root);
  std::lock_guard lock(adapters_mutex_);
  if (auto it = adapters_.find(key); it != adapters_.end()) return it->second;
  for (const auto& [location, adapter] : attached_) {
    if (key == location || key.starts_with(location + "/")) {
      objstore::ObjectStoreAdapter below = adapter;
      if (key != location) below.store = make_prefixed_store(adapter.store, key.substr(location.size() + 1));
      adapters_.emplace(key, below);
      return below;
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto adapter, objstore::objstore_operator_for_uri(key));
  adapters_.emplace(key, adapter);
  return adapter;
}

Result<std::shared_ptr<objstore::ObjectStore>> EventStore::sub_store(std::string_view root, std::string_view sub) {
  CORVANE_ASSIGN_OR_RETURN(auto adapter, root_adapter(root));
  return make_prefixed_store(adapter.store, sub);
}

Result<std::optional<EventManifest>> EventStore::read_manifest(std::string_view root) {
  std::string base = trim_root(root);
  if (!contains_uri_scheme(base)) return read_local_event_manifest(base + "/" + std::string(kEventManifestFileName));
  CORVANE_ASSIGN_OR_RETURN(auto adapter, root_adapter(base));
  CORVANE_ASSIGN_OR_RETURN(auto found, read_remote_event_manifest(*adapter.store, kEventManifestFileName));
  if (!found) return std::nullopt;
  return std::optional<EventManifest>(std::move(found->first));
}

// On the remote route decide runs again after each lost race, so it must work from its argument
// and not build up state between calls.
Result<EventManifest> EventStore::commit(std::string_view root, const Decide& decide) {
  std::string base = trim_root(root);
  if (contains_uri_scheme(base)) return commit_remote(base, decide);
  return commit_local(base, decide);
}

Result<EventManifest> EventStore::commit_local(const std::string& root, const Decide& decide) {
  // Durably: a root whose directory entry is lost would take every
  // acknowledged event in it along.
  if (auto made = create_directories_durably(root); !made)
    return std::unexpected(std::move(made.error()).context(fmt::format("create_dir_all {}", root)));
  // The lock sits on a file of its own because the manifest is replaced by each write: a lock on
  // the old file would not hold back a process that opens the new one.
  std::string lock_path = root + "/" + std::string(kEventManifestLockName);
  auto lock_fd = open_fd(lock_path, O_RDWR | O_CREAT, 0666);
  if (!lock_fd) return std::unexpected(std::move(lock_fd.error()).context(fmt::format("open event manifest lock {}", lock_path)));
  const int fd = lock_fd->get();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_failure(errno, fmt::format("lock event manifest {}", lock_path));
  }
  std::string manifest_path = root + "/" + std::string(kEventManifestFileName);
  // A lambda, so that each early return inside it still reaches the unlock below.
  auto outcome = [&]() -> Result<EventManifest> {
    CORVANE_ASSIGN_OR_RETURN(auto current, read_local_event_manifest(manifest_path));
    CORVANE_ASSIGN_OR_RETURN(auto update, decide(current));
    if (auto* same = std::get_if<ManifestUnchanged>(&update)) return std::move(same->current);
    if (auto* refused = std::get_if<ManifestRefused>(&update)) return fail(event_fence_error_to_error(refused->error));
    auto& next = std::get<ManifestUpdated>(update).next;
    CORVANE_TRY(validate_event_manifest(next));
    CORVANE_TRY(write_local_event_manifest(manifest_path, next));
    return std::move(next);
  }();
  // An unlock failure is reported only if the commit succeeded; otherwise the earlier error is the
  // one returned.
  if (::flock(fd, LOCK_UN) != 0 && outcome)
    return os_failure(errno, fmt::format("unlock event manifest {}", lock_path));
  return outcome;
}

// Empties the source's optionals explicitly, because a moved-from std::optional stays engaged.
// Both objects would otherwise close the same descriptor and remove the same files.
StagedEventManifest::StagedEventManifest(StagedEventManifest&& other) noexcept
    : root_(std::move(other.root_)),
      manifest_(std::move(other.manifest_)),
      staging_(std::exchange(other.staging_, std::nullopt)),
      lock_fd_(std::exchange(other.lock_fd_, std::nullopt)),
      replaced_(std::exchange(other.replaced_, std::nullopt)),
      finished_(other.finished_) {}

// Files go before the lock is released. An unfinished change loses its staging file, and a
// finished swap loses the previous manifest unless take_replaced() has handed its name out.
StagedEventManifest::~StagedEventManifest() {
  if (staging_ && !finished_) ::unlink(staging_->c_str());
  if (replaced_) ::unlink(replaced_->c_str());
  if (lock_fd_) ::close(*lock_fd_);  // closing releases the lock
}

Status StagedEventManifest::finish() {
  if (finished_) return {};
  finished_ = true;
  if (!staging_) return {};
  std::string target = root_ + "/" + std::string(kEventManifestFileName);
  auto swapped = rename_path(*staging_, target, PublishMode::exchange);
  if (swapped) {
    // After the swap the staging name holds the previous manifest. finished_ stops the destructor
    // from removing it as an abandoned staging file, so replaced_ now carries the duty.
    replaced_ = staging_;
    return {};
  }
  // No manifest yet (or no exchange on this file system): a plain rename.
  if (auto renamed = rename_path(*staging_, target, PublishMode::replace); !renamed) {
    ::unlink(staging_->c_str());
    return std::unexpected(std::move(renamed.error()).context(fmt::format("publish event manifest {}", target)));
  }
  return {};
}

// Returns with the lock still held. A thread that keeps the result must not commit to the same
// root meanwhile: flock treats separately opened descriptors as different holders, so the thread
// would wait for itself.
Result<StagedEventManifest> EventStore::stage_local_commit(std::string_view raw_root, const Decide& decide) {
  std::string root = trim_root(raw_root);
  if (contains_uri_scheme(root)) return fail(fmt::format("event manifest of {} is not local", root));
  // Durably: a root whose directory entry is lost would take every
  // acknowledged event in it along.
  if (auto made = create_directories_durably(root); !made)
    return std::unexpected(std::move(made.error()).context(fmt::format("create_dir_all {}", root)));
  std::string lock_path = root + "/" + std::string(kEventManifestLockName);
  auto lock_fd = open_fd(lock_path, O_RDWR | O_CREAT, 0666);
  if (!lock_fd) return std::unexpected(std::move(lock_fd.error()).context(fmt::format("open event manifest lock {}", lock_path)));
  StagedEventManifest staged;
  staged.root_ = root;
  // The descriptor passes to staged before the wait, so each error return below closes it and
  // frees the lock.
  staged.lock_fd_ = lock_fd->release();
  while (::flock(*staged.lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return os_failure(errno, fmt::format("lock event manifest {}", lock_path));
  }
  std::string manifest_path = root + "/" + std::string(kEventManifestFileName);
  CORVANE_ASSIGN_OR_RETURN(auto current, read_local_event_manifest(manifest_path));
  CORVANE_ASSIGN_OR_RETURN(auto update, decide(current));
  if (auto* same = std::get_if<ManifestUnchanged>(&update)) {
    staged.manifest_ = std::move(same->current);
    return staged;
  }
  if (auto* refused = std::get_if<ManifestRefused>(&update)) return fail(event_fence_error_to_error(refused->error));
  auto& next = std::get<ManifestUpdated>(update).next;
  CORVANE_TRY(validate_event_manifest(next));
  // Placed in the root itself because a rename works only within one file system.
  std::string staging = root + "/" + staging_file_name("._manifest.json.");
  auto file = open_fd(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("create staging file in {}", root)));
  // Recorded once O_EXCL has shown that the file is newly made here; from now on a failed step
  // leaves its removal to the destructor.
  staged.staging_ = staging;
  CORVANE_TRY(write_all_fd(file->get(), write_event_manifest(next)));
  CORVANE_TRY(file->close());
  staged.manifest_ = std::move(next);
  return staged;
}

Result<EventManifest> EventStore::commit_remote(const std::string& root, const Decide& decide) {
  CORVANE_ASSIGN_OR_RETURN(auto adapter, root_adapter(root));
  std::unique_lock<objstore::StoreLock> uri_lock;
  // Held across all attempts, so holders of the same lock take turns instead of using up each
  // other's retries.
  if (adapter.lock) uri_lock = std::unique_lock<objstore::StoreLock>(*adapter.lock);
  for (int attempt = 0; attempt < kEventManifestCommitAttempts; ++attempt) {
    CORVANE_ASSIGN_OR_RETURN(auto found, read_remote_event_manifest(*adapter.store, kEventManifestFileName));
    std::optional<EventManifest> current;
    if (found) current = found->first;
    CORVANE_ASSIGN_OR_RETURN(auto update, decide(current));
    if (auto* same = std::get_if<ManifestUnchanged>(&update)) return std::move(same->current);
    if (auto* refused = std::get_if<ManifestRefused>(&update)) return fail(event_fence_error_to_error(refused->error));
    auto& next = std::get<ManifestUpdated>(update).next;
    CORVANE_TRY(validate_event_manifest(next));
    objstore::PutOptions put;
    // The first manifest is create-only in both modes. Replacing one is conditional in conditional
    // mode and a plain overwrite in single_writer mode.
    if (!found) {
      put.if_not_exists = true;
    } else if (mode_ == ObjectStoreManifestMode::conditional) {
      // The etag is preferred and the version stands in for it. With neither, the put would carry
      // no condition, so the commit fails instead.
      put.if_match = found->second.etag ? found->second.etag : found->second.version;
      if (!put.if_match) return fail("event manifest object has no version token for a conditional write");
    }
    auto written = adapter.store->put(kEventManifestFileName, write_event_manifest(next), put);
    if (written) return std::move(next);
    Detail d = written.error().detail();
    // Another writer got there first, so read and decide afresh. Sending the same next again would
    // drop that writer's change.
    if (d == Detail::already_exists || d == Detail::condition_not_met) continue;
    return std::unexpected(std::move(written.error()));
  }
  return fail(event_fence_error_to_error(EventFenceError::PublicationChanged));
}

Result<EventManifest> EventStore::claim_writer_fence(std::string_view root, std::string_view writer_id,
                                                     const std::optional<EventWriterFence>& expected) {
  std::string id(writer_id);
  // Capturing by reference works because commit runs decide before it returns. With no expected
  // fence a retry computes the epoch anew: if another claimant has just taken 6, this one asks for
  // 7.
  return commit(root, [&](const std::optional<EventManifest>& current) {
    return decide_writer_fence_claim(current, id, expected);
  });
}

}  // namespace corvane::tessaly
