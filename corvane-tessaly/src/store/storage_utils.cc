/*
 * Swaps the storage notice sink for a scope and rebuilds an error from a cached failure.
 */
#include "corvane-tessaly/src/store/storage_utils.h"

namespace corvane::tessaly {

ScopedStorageNoticeSink::ScopedStorageNoticeSink(std::function<void(const std::string&)> sink)
    : previous_(objstore::set_storage_notice_sink(
          std::make_shared<const std::function<void(const std::string&)>>(std::move(sink)))) {}

ScopedStorageNoticeSink::~ScopedStorageNoticeSink() { objstore::set_storage_notice_sink(std::move(previous_)); }

Error CachedResolutionFailure::to_error() const {
  // Works on a copy, so the shared cause does not gather the context at each call.
  Error error = cause ? *cause : Error("unknown failure");
  error.context("cached Dataset source resolution failure");
  return error;
}

}  // namespace corvane::tessaly
