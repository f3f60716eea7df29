// The event manifest of one events root and the single-writer fence that
// guards it.
//
// An events root (a local directory or an object-store URI) holds
// `_manifest.json`, the list of segment datasets readers may see, and the
// segments under "segments/<id>.lance". Every change is read, decided by a
// pure rule function, validated and then written: locally under an
// exclusive flock on `_manifest.lock` with an atomic durable replacement; on
// object stores with create-only / If-Match writes (at most 64 attempts).
//
// Every function blocks the calling thread (run it off async worker
// threads) and is thread safe; concurrent changes of one root, from threads
// or processes, are serialised by the lock or the conditional writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly/src/formats/events/manifest_records.h"

namespace corvane::tessaly {

inline constexpr std::string_view kEventManifestFileName = "_manifest.json";
inline constexpr std::string_view kEventManifestLockName = "_manifest.lock";
inline constexpr int kEventManifestCommitAttempts = 64;

enum class EventFenceError : std::uint8_t { Stale, EpochOwned, PublicationChanged };

// How manifests on object stores are replaced: `conditional` (If-Match) or
// `single_writer` (plain overwrite; one process owns the Dataset).
enum class ObjectStoreManifestMode : std::uint8_t { conditional, single_writer };

// "conditional" / "single-writer"; anything else fails naming the value.
Result<ObjectStoreManifestMode> parse_object_store_manifest_mode(std::string_view text);

// The outcome of deciding a change against the current manifest.
struct ManifestUnchanged {
  EventManifest current;
};
struct ManifestUpdated {
  EventManifest next;
};
struct ManifestRefused {
  EventFenceError error;
};
using ManifestUpdate = std::variant<ManifestUnchanged, ManifestUpdated, ManifestRefused>;

// The fixed message of a fence error ("stale event writer fence", ...).
std::string_view event_fence_error_message(EventFenceError error);
// The program error of a fence error (kind conflict, the fixed message).
Error event_fence_error_to_error(EventFenceError error);
// Whether `error` is the given fence error.
bool is_event_fence_error(const Error& error, EventFenceError which);

Status validate_event_writer_fence(const EventWriterFence& fence);
// Fence, then fact_rows against the segment total, then segments in order.
Status validate_event_manifest(const EventManifest& manifest);

bool contains_uri_scheme(std::string_view location);
// "{root}/segments/{id}.lance", the root stripped of trailing '/' first.
std::string event_segment_path(std::string_view root, std::string_view id);
// "e{epoch}-{uuid v4}".
std::string new_event_segment_id(std::uint64_t epoch);

// The stored manifest of a local file; nullopt when the file is absent.
Result<std::optional<EventManifest>> read_local_event_manifest(const std::string& path);
// Atomic durable replacement of the local manifest file at `path`.
Status write_local_event_manifest(const std::string& path, const EventManifest& manifest);

// The pure decision of a fence claim against the current manifest.
Result<ManifestUpdate> decide_writer_fence_claim(const std::optional<EventManifest>& current,
                                                 std::string_view writer_id,
                                                 const std::optional<EventWriterFence>& expected);

// First run of `n` consecutive sealed segments of one level; `n` >= 1.
std::optional<std::vector<EventSegment>> find_sealed_segment_window(const EventManifest& manifest, std::size_t n);

// A change of a local root's manifest that is decided, validated and
// written to a staging file beside the manifest, but neither flushed nor in
// place. It holds the root's manifest lock until it is destroyed, so that
// nothing else changes the manifest in between; destroying it without
// finish() abandons the change (the staging file is removed). Several staged
// changes of different roots let one sync step flush all their staging files
// at once. Used by one thread at a time.
class StagedEventManifest {
 public:
  StagedEventManifest(StagedEventManifest&& other) noexcept;
  StagedEventManifest& operator=(StagedEventManifest&&) noexcept = delete;
  StagedEventManifest(const StagedEventManifest&) = delete;
  ~StagedEventManifest();

  // The manifest once the change is finished (the current one when the
  // decision changed nothing).
  const EventManifest& manifest() const { return manifest_; }
  // The staging file to flush before finish(); none when nothing changes.
  const std::optional<std::string>& staging_path() const { return staging_; }
  // The root directory, which holds the manifest's directory entry.
  const std::string& root() const { return root_; }
  // Puts the staged manifest in place (nothing to do when nothing
  // changes). An existing manifest is swapped with the staging file rather
  // than replaced, because freeing the old file can take the disk
  // milliseconds; its content is left under a staging name that
  // take_replaced() hands out for removal later. The change is durable
  // only once root() has been flushed.
  Status finish();
  // After finish(): the staging name now holding the previous manifest,
  // once; the caller removes it (a leftover is a harmless staging file).
  std::optional<std::string> take_replaced() { return std::exchange(replaced_, std::nullopt); }

 private:
  friend class EventStore;
  StagedEventManifest() = default;
  std::string root_;
  EventManifest manifest_;
  std::optional<std::string> staging_;
  std::optional<int> lock_fd_;
  std::optional<std::string> replaced_;
  bool finished_ = false;
};

// The handle through which every manifest change and segment write of the
// event store goes. It caches one storage adapter per object-store root so
// that `memory://` roots (a new store per open) keep their objects for the
// handle's lifetime. Thread safe; share it with std::shared_ptr.
class EventStore {
 public:
  explicit EventStore(ObjectStoreManifestMode mode = ObjectStoreManifestMode::conditional) : mode_(mode) {}

  ObjectStoreManifestMode manifest_mode() const { return mode_; }

  // Serves every object-store root at or below `location` from `adapter`
  // (a store the caller opened for `location`).
  void attach_location(std::string_view location, objstore::ObjectStoreAdapter adapter);
  // The adapter rooted at an object-store events root (opened on first use).
  Result<objstore::ObjectStoreAdapter> root_adapter(std::string_view root);
  // A store rooted at `sub` below an object-store events root.
  Result<std::shared_ptr<objstore::ObjectStore>> sub_store(std::string_view root, std::string_view sub);

  // The current manifest of a root (local or object store); nullopt when none.
  Result<std::optional<EventManifest>> read_manifest(std::string_view root);

  // Reads, decides with `decide`, validates and writes the manifest of
  // `root` as one serialised step; returns the manifest current afterwards.
  // A refusal becomes event_fence_error_to_error.
  using Decide = std::function<Result<ManifestUpdate>(const std::optional<EventManifest>&)>;
  Result<EventManifest> commit(std::string_view root, const Decide& decide);

  // The first half of commit() for a local root: lock, read, decide,
  // validate and stage the new manifest without flushing it (see
  // StagedEventManifest). A refusal becomes event_fence_error_to_error.
  Result<StagedEventManifest> stage_local_commit(std::string_view root, const Decide& decide);

  // Claims (or confirms) the writer fence of `root`.
  Result<EventManifest> claim_writer_fence(std::string_view root, std::string_view writer_id,
                                           const std::optional<EventWriterFence>& expected = std::nullopt);

 private:
  Result<EventManifest> commit_local(const std::string& root, const Decide& decide);
  Result<EventManifest> commit_remote(const std::string& root, const Decide& decide);

  ObjectStoreManifestMode mode_;
  std::mutex adapters_mutex_;
  std::map<std::string, objstore::ObjectStoreAdapter, std::less<>> adapters_;
  std::map<std::string, objstore::ObjectStoreAdapter, std::less<>> attached_;
};

}  // namespace corvane::tessaly
