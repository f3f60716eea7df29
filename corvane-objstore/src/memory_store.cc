/*
 * Keeps objects in a map ordered by full path, with one mutex guarding the map and the write
 * counter. Directories are not stored; stat and list infer them from the keys that start with a
 * given prefix. Paths are validated before the mutex is taken. Stored bytes are immutable and
 * shared, so a write swaps in a new entry instead of changing bytes a reader may hold.
 */
#include "corvane-objstore/src/memory_store.h"

#include <chrono>

#include <fmt/core.h>

#include "corvane-objstore/src/list_prefix.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {

MemoryObjectStore::MemoryObjectStore(std::string uri) : uri_(std::move(uri)) {}

// Reads the entry by reference, so callers hold the mutex until the copy is made.
ObjectMeta MemoryObjectStore::meta_of(const std::string& path, const Entry& entry) {
  ObjectMeta meta;
  meta.path = path;
  meta.mode = EntryMode::file;
  meta.content_length = entry.bytes->size();
  meta.last_modified_unix_ms = entry.last_modified_unix_ms;
  meta.etag = entry.etag;
  return meta;
}

Result<std::optional<ObjectMeta>> MemoryObjectStore::stat(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, true));
  std::lock_guard lock(mutex_);
  if (path.back() == '/') {
    // The first key not less than the path shows whether anything lies below it: with "a/b.txt"
    // stored, "a/" finds that key and is a directory.
    auto it = objects_.lower_bound(path);
    if (it != objects_.end() && it->first.starts_with(path)) {
      ObjectMeta meta;
      meta.path = std::string(path);
      meta.mode = EntryMode::directory;
      return meta;
    }
    return std::nullopt;
  }
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::nullopt;
  return meta_of(it->first, it->second);
}

Result<std::string> MemoryObjectStore::read(std::string_view path, std::optional<ByteRange> range) {
  CORVANE_TRY(validate_object_path(path, true));
  if (path.back() == '/') return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  std::shared_ptr<const std::string> bytes;
  {
    // The lock covers just the lookup and the pointer copy. The shared pointer keeps these bytes
    // alive if a put or remove drops the entry meanwhile, so copying them out needs no lock.
    std::lock_guard lock(mutex_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return fail(storage_error(Detail::not_found, "read", path, "object not found"));
    bytes = it->second.bytes;
  }
  if (!range) return *bytes;
  // substr throws when the offset is past the end, hence this check. It cuts an overlong length
  // itself: offset 8, length 5 on 10 bytes gives 2 bytes.
  if (range->offset >= bytes->size()) return std::string();
  return bytes->substr(range->offset, range->length);
}

Result<ObjectMeta> MemoryObjectStore::put(std::string_view path, std::string_view bytes, const PutOptions& options) {
  CORVANE_TRY(validate_object_path(path, false));
  auto data = std::make_shared<const std::string>(bytes);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  // With both conditions set no write succeeds: an existing object fails here, a missing one fails
  // the If-Match check below.
  if (options.if_not_exists && it != objects_.end()) {
    return fail(storage_error(Detail::already_exists, "put", path, "object already exists"));
  }
  if (options.if_match) {
    if (it == objects_.end()) {
      return fail(storage_error(Detail::condition_not_met, "put", path, "If-Match: object does not exist"));
    }
    if (it->second.etag != *options.if_match) {
      return fail(storage_error(Detail::condition_not_met, "put", path, "If-Match: object has changed"));
    }
  }
  // The counter advances after the conditions pass, so a refused write uses no number. It is not
  // reset by removal, so a token from before a delete cannot match a recreated object.
  Entry entry{std::move(data), fmt::format("\"m-{}\"", next_generation_++), now_ms};
  auto [pos, inserted] = objects_.insert_or_assign(std::string(path), std::move(entry));
  return meta_of(pos->first, pos->second);
}

Result<std::vector<ObjectMeta>> MemoryObjectStore::list(std::string_view raw_prefix, bool recursive) {
  CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
  std::vector<ObjectMeta> out;
  std::lock_guard lock(mutex_);
  // Keys sharing a prefix are adjacent in the ordered map, so the scan can stop at the first
  // mismatch.
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
    if (recursive) {
      out.push_back(meta_of(it->first, it->second));
      continue;
    }
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(meta_of(it->first, it->second));
      continue;
    }
    // For prefix "a/" and key "a/b/c.txt", this yields "a/b/". Keys below one directory are
    // adjacent, so comparing with the last entry is enough to report it once.
    std::string dir = prefix + std::string(rest.substr(0, slash + 1));
    if (out.empty() || out.back().path != dir) {
      ObjectMeta meta;
      meta.path = std::move(dir);
      meta.mode = EntryMode::directory;
      out.push_back(std::move(meta));
    }
  }
  sort_listing(out);
  return out;
}

Status MemoryObjectStore::remove(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, false));
  std::lock_guard lock(mutex_);
  auto it = objects_.find(path);
  if (it != objects_.end()) objects_.erase(it);
  return {};
}

Status MemoryObjectStore::remove_all(std::string_view raw_prefix) {
  CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
  std::lock_guard lock(mutex_);
  // The whole sweep runs under one lock, so other calls never see it half done.
  auto it = objects_.lower_bound(prefix);
  while (it != objects_.end() && it->first.starts_with(prefix)) it = objects_.erase(it);
  return {};
}

}  // namespace corvane::objstore
