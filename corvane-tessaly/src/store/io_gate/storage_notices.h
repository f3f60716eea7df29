// The storage notice sink: the receiver of short throttling, retry and
// index-build notices ("s3 read throttle wait 0.6s ...", "retry open runs
// (1/8)") that a command shows its user while remote storage is slow.
//
// One sink per process. All functions are thread safe; the sink runs under
// the sink lock, so it must return quickly and must not call back here.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace corvane::tessaly {

using StorageNoticeSink = std::shared_ptr<const std::function<void(const std::string&)>>;

// Installs the process-wide notice sink and returns the previous one (none
// to remove). Notices are dropped while no sink is installed.
StorageNoticeSink set_storage_notice_sink(StorageNoticeSink sink);
// Hands `text` to the installed notice sink (dropped when there is none).
void report_storage_notice(const std::string& text);

// Installs a storage notice sink for the guard's lifetime and puts the
// previous sink back when the guard is destroyed. Guards must be destroyed
// in reverse order of creation.
class ScopedStorageNoticeSink {
 public:
  explicit ScopedStorageNoticeSink(std::function<void(const std::string&)> sink);
  ~ScopedStorageNoticeSink();
  ScopedStorageNoticeSink(const ScopedStorageNoticeSink&) = delete;
  ScopedStorageNoticeSink& operator=(const ScopedStorageNoticeSink&) = delete;

 private:
  StorageNoticeSink previous_;
};

}  // namespace corvane::tessaly
