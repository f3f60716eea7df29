// In-process object store: objects live in a map owned by the store and die
// with it. Backs `memory://` (a new, empty store per open) and, through the
// shared registry, `shared-memory://` (one store per location text for the
// life of the process).
//
// ETags are "\"m-<n>\"" with n a per-store counter that grows with every
// write, so each stored version has its own token. If-Match and create-only
// conditions are checked under the store's mutex, so they are atomic.
// Thread safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

class MemoryObjectStore final : public ObjectStore {
 public:
  // `uri` is reported by uri(); the store starts empty.
  explicit MemoryObjectStore(std::string uri);

  const std::string& uri() const override { return uri_; }
  Result<std::optional<ObjectMeta>> stat(std::string_view path) override;
  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) override;
  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) override;
  Status remove(std::string_view path) override;
  Status remove_all(std::string_view prefix) override;

 private:
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    std::string etag;
    std::int64_t last_modified_unix_ms = 0;
  };
  static ObjectMeta meta_of(const std::string& path, const Entry& entry);

  std::string uri_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> objects_;
  std::uint64_t next_generation_ = 1;
};

}  // namespace corvane::objstore
