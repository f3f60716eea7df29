// Whole-object reads with version tokens, listings, subtree deletes,
// conditional writes and the compare-and-swap update, on an opened
// ObjectStoreAdapter. These are what the storage layers above call for
// control objects (manifests, CURRENT, CAS records); bulk data uses the
// ObjectStore interface directly.
//
// Every function blocks the calling thread, is safe to call concurrently on
// one adapter, and takes no lock of its own except objstore_cas_update on a
// shared-memory store (which holds the store's lock across read, change and
// write).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-objstore/src/registry.h"

namespace corvane::objstore {

// The token an If-Match condition carries: the ETag when present, else the
// version id, else nothing.
std::optional<std::string> metadata_etag_or_version(const ObjectVersion& version);
// Copies ETag and version id out of object metadata.
ObjectVersion objstore_metadata_etag_version(const ObjectMeta& meta);

struct VersionedBytes {
  std::string bytes;
  ObjectVersion version;
};

// Stats, then reads the whole object. nullopt when nothing exists at `path`.
// The version is the one the stat saw, so the bytes are never older than it;
// an object deleted between the two steps fails with Detail::not_found.
Result<std::optional<VersionedBytes>> objstore_read_range(const ObjectStoreAdapter& store, std::string_view path);
// Metadata of a file object; nullopt when absent or not a file.
Result<std::optional<ObjectMeta>> objstore_stat_optional(const ObjectStoreAdapter& store, std::string_view path);
// Every file below `path` at any depth.
Result<std::vector<ObjectMeta>> objstore_list_entries(const ObjectStoreAdapter& store, std::string_view path);
// The entries directly below `path`, directories included (mode directory).
Result<std::vector<ObjectMeta>> objstore_list_dir(const ObjectStoreAdapter& store, std::string_view path);
// Whether anything at all exists below the store's root.
Result<bool> objstore_root_has_entries(const ObjectStoreAdapter& store);
// Deletes everything below `path` / below the root.
Status objstore_remove_all(const ObjectStoreAdapter& store, std::string_view path);
Status objstore_remove_all_root(const ObjectStoreAdapter& store);

// Replaces the object only if its ETag (or version id) still equals the
// token of `expected`. On a handle with a lock (shared-memory) it writes
// unconditionally: the caller holds the lock and has compared. Without a
// token (and without a lock) it fails before any request. A lost race fails
// with Detail::condition_not_met (or already_exists) and logs a debug event
// "conditional object write conflict (If-Match)" under the handle's log target.
Status objstore_conditional_put(const ObjectStoreAdapter& store, std::string_view path, std::string bytes,
                                const ObjectVersion& expected);
// Creates the object only if nothing exists at `path`; an existing object
// fails with Detail::already_exists (or condition_not_met).
Status objstore_put_if_absent(const ObjectStoreAdapter& store, std::string_view path, std::string bytes);
// Creates or replaces the object unconditionally.
Status objstore_put_overwrite(const ObjectStoreAdapter& store, std::string_view path, std::string bytes);

// The current bytes of a record (nullopt when absent) → the bytes to store,
// or nullopt to store nothing. An error ends the update with that error.
using CasTransition =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

struct CasUpdateOutcome {
  bool stored = false;  // false when the transition chose to store nothing
  int attempts = 0;     // 1 when the first conditional write won
};

// Compare-and-swap update of one object: read it with its version, apply the
// transition, write create-only (absent) or If-Match (present); a conflict
// starts the next attempt at once, any other failure ends the update. After
// `max_attempts` conflicts fails with "<label> CAS contention exceeded
// <max_attempts> retries" (ErrorKind::conflict). On a shared-memory store
// the store's lock is held across each attempt. The transition may run more
// than once and must be a pure function of its input.
Result<CasUpdateOutcome> objstore_cas_update(const ObjectStoreAdapter& store, std::string_view path,
                                             const CasTransition& transition, std::string_view label,
                                             int max_attempts = 32);

}  // namespace corvane::objstore
