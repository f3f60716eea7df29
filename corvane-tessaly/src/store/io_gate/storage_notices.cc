/*
 * Passes text notices to one process-wide sink. Reports run under the same lock that installing
 * takes, and a scoped guard holds the sink it displaced and swaps it back on destruction.
 */
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"

#include <mutex>
#include <utility>

namespace corvane::tessaly {
namespace storage_notices_detail {

std::mutex& notice_mutex() {
  static std::mutex* m = new std::mutex();  // outlives every static destructor
  return *m;
}
StorageNoticeSink& notice_slot() {
  static StorageNoticeSink* slot = new StorageNoticeSink();
  return *slot;
}

}  // namespace storage_notices_detail

using namespace storage_notices_detail;

void report_storage_notice(const std::string& text) {
  std::lock_guard guard(notice_mutex());
  // Both tests are needed: the slot may be null, or point to an empty function whose call would
  // throw.
  if (notice_slot() && *notice_slot()) (*notice_slot())(text);
}

StorageNoticeSink set_storage_notice_sink(StorageNoticeSink sink) {
  std::lock_guard guard(notice_mutex());
  // The old sink leaves by return value, so the caller drops that reference after the lock is
  // released.
  return std::exchange(notice_slot(), std::move(sink));
}

ScopedStorageNoticeSink::ScopedStorageNoticeSink(std::function<void(const std::string&)> sink)
    : previous_(set_storage_notice_sink(
          std::make_shared<const std::function<void(const std::string&)>>(std::move(sink)))) {}

ScopedStorageNoticeSink::~ScopedStorageNoticeSink() { set_storage_notice_sink(std::move(previous_)); }

}  // namespace corvane::tessaly
