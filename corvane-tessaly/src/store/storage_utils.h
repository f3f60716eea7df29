// Small process-wide storage helpers: the storage notice sink held for a
// scope, and the error that repeats a cached Dataset source resolution
// failure. Thread safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/io_gate.h"

namespace corvane::tessaly {

// Installs a storage notice sink (the receiver of short throttling and
// retry notices; see objstore::set_storage_notice_sink) for the guard's
// lifetime and puts the previous sink back when the guard is destroyed.
// Guards must be destroyed in reverse order of creation.
class ScopedStorageNoticeSink {
 public:
  explicit ScopedStorageNoticeSink(std::function<void(const std::string&)> sink);
  ~ScopedStorageNoticeSink();
  ScopedStorageNoticeSink(const ScopedStorageNoticeSink&) = delete;
  ScopedStorageNoticeSink& operator=(const ScopedStorageNoticeSink&) = delete;

 private:
  objstore::StorageNoticeSink previous_;
};

// A Dataset source resolution failure kept in a cache: later callers get
// to_error(), whose text is "cached Dataset source
// resolution failure" with the shared original failure as its cause.
struct CachedResolutionFailure {
  std::shared_ptr<const Error> cause;

  Error to_error() const;
};

}  // namespace corvane::tessaly
