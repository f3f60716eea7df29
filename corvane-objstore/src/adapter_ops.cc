/*
 * Turns the calls of an opened adapter's store into whole-object operations with optional results
 * and version tokens. Most functions here make one store call and reshape its result. The
 * compare-and-swap update builds on the others: it reads bytes with their version, hands them to
 * the caller's transition, then writes through the create-only or the conditional put. Write
 * conflicts travel between these steps as ordinary errors, and the update loop tells them from
 * real failures with is_write_conflict.
 */
#include "corvane-objstore/src/adapter_ops.h"

#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/log.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {
namespace adapter_ops_detail {


// Gives the text for the "kind" field of the conflict log event; a detail other than the two
// conflict kinds becomes "other".
std::string_view detail_name(Detail detail) {
  switch (detail) {
    case Detail::already_exists: return "already exists";
    case Detail::condition_not_met: return "condition not met";
    default: return "other";
  }
}

// Reduces a put result to success or failure: the metadata of the written object is dropped, the
// error is passed on unchanged so that callers can still classify it.
Status drop_meta(Result<ObjectMeta> result) {
  if (!result) return fail(std::move(result).error());
  return {};
}

}  // namespace adapter_ops_detail

using namespace adapter_ops_detail;

std::optional<std::string> metadata_etag_or_version(const ObjectVersion& version) {
  if (version.etag) return version.etag;
  return version.version;
}

ObjectVersion objstore_metadata_etag_version(const ObjectMeta& meta) { return ObjectVersion{meta.etag, meta.version}; }

// The stat has to come first. If a writer replaces the object between the two calls, newer bytes
// are paired with the older token, so a later If-Match write fails and is retried instead of
// overwriting a change on the strength of a stale version.
Result<std::optional<VersionedBytes>> objstore_read_range(const ObjectStoreAdapter& store, std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<ObjectMeta> meta, store.store->stat(path));
  if (!meta) return std::nullopt;
  if (meta->mode == EntryMode::directory) {
    return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  }
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, store.store->read(path, std::nullopt));
  return VersionedBytes{std::move(bytes), objstore_metadata_etag_version(*meta)};
}

Result<std::optional<ObjectMeta>> objstore_stat_optional(const ObjectStoreAdapter& store, std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<ObjectMeta> meta, store.store->stat(path));
  if (!meta || meta->mode != EntryMode::file) return std::nullopt;
  // The result carries the path as the caller spelled it, whatever the store filled in.
  meta->path = std::string(path);
  return meta;
}

Result<std::vector<ObjectMeta>> objstore_list_entries(const ObjectStoreAdapter& store, std::string_view path) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<ObjectMeta> entries, store.store->list(path, true));
  // A recursive listing may hold directory entries as well; they are removed here so that callers
  // see files only.
  std::erase_if(entries, [](const ObjectMeta& m) { return m.mode != EntryMode::file; });
  return entries;
}

Result<std::vector<ObjectMeta>> objstore_list_dir(const ObjectStoreAdapter& store, std::string_view path) {
  return store.store->list(path, false);
}

Result<bool> objstore_root_has_entries(const ObjectStoreAdapter& store) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<ObjectMeta> entries, store.store->list("", false));
  return !entries.empty();
}

Status objstore_remove_all(const ObjectStoreAdapter& store, std::string_view path) {
  return store.store->remove_all(path);
}

Status objstore_remove_all_root(const ObjectStoreAdapter& store) { return store.store->remove_all(""); }

Status objstore_conditional_put(const ObjectStoreAdapter& store, std::string_view path, std::string bytes,
                                const ObjectVersion& expected) {
  // This comes before the token check, so a store with a lock needs neither ETag nor version id.
  if (store.lock) return objstore_put_overwrite(store, path, std::move(bytes));
  const std::optional<std::string> token = metadata_etag_or_version(expected);
  if (!token) {
    return fail(storage_error(Detail::invalid_data, "put", path,
                              "the storage backend returned no ETag or version for the conditional write"));
  }
  PutOptions options;
  options.if_match = token;
  auto result = store.store->put(path, bytes, options);
  if (!result) {
    // `error` refers into `result`, so the logging has to finish before the error is moved out
    // below.
    const Error& error = result.error();
    if (is_write_conflict(error)) {
      log::write(log::LogLevel::debug, store.log_target, "conditional object write conflict (If-Match)",
                 {{"path", path}, {"if_match", *token}, {"error", error.to_string()},
                  {"kind", detail_name(error.detail())}});
    }
    return fail(std::move(result).error());
  }
  return {};
}

Status objstore_put_if_absent(const ObjectStoreAdapter& store, std::string_view path, std::string bytes) {
  PutOptions options;
  options.if_not_exists = true;
  return drop_meta(store.store->put(path, bytes, options));
}

Status objstore_put_overwrite(const ObjectStoreAdapter& store, std::string_view path, std::string bytes) {
  return drop_meta(store.store->put(path, bytes, {}));
}

Result<CasUpdateOutcome> objstore_cas_update(const ObjectStoreAdapter& store, std::string_view path,
                                             const CasTransition& transition, std::string_view label,
                                             int max_attempts) {
  // With two lost races and then a win, the outcome is {true, 3}. If max_attempts is below 1, the
  // body never runs and the conflict error is returned without touching the store.
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    // Declared inside the loop, so the lock is released at the end of each attempt and other
    // writers can get in between retries.
    std::unique_lock<StoreLock> guard;
    if (store.lock) guard = std::unique_lock<StoreLock>(*store.lock);
    CORVANE_ASSIGN_OR_RETURN(std::optional<VersionedBytes> current, objstore_read_range(store, path));
    std::optional<std::string> current_bytes;
    if (current) current_bytes = current->bytes;
    CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> next, transition(current_bytes));
    // Storing nothing counts as success; `attempt` still tells how many reads were needed.
    if (!next) return CasUpdateOutcome{false, attempt};
    Status written = current ? objstore_conditional_put(store, path, std::move(*next), current->version)
                             : objstore_put_if_absent(store, path, std::move(*next));
    if (written) return CasUpdateOutcome{true, attempt};
    // Only a conflict falls through to the next attempt, which reads the object again and so
    // applies the transition to the winner's bytes.
    if (!is_write_conflict(written.error())) return fail(std::move(written).error());
  }
  return fail(Error(ErrorKind::conflict, fmt::format("{} CAS contention exceeded {} retries", label, max_attempts)));
}

}  // namespace corvane::objstore
