// The parts of `tessaly sync` that are pure or stand alone: the Source
// snapshot of one scan, the changed set between two scans, and the retry
// delay after consecutive failed batches.
//
// Pure functions except scan_sync_source, which reads the file system or
// lists the object store. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {

struct SyncFingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanos = 0;
  bool operator==(const SyncFingerprint&) const = default;
};
using SyncSnapshot = std::map<std::string, SyncFingerprint, std::less<>>;

// A local source must be a directory ("sync source must be a directory");
// its importable files are taken as for an import. An object-store source is
// listed with the import's rules.
Result<SyncSnapshot> scan_sync_source(const tessaly::DatasetLocation& source);

// Paths new, modified or removed between `before` and `after`, sorted.
std::vector<std::string> sync_changed_paths(const SyncSnapshot& before, const SyncSnapshot& after);

// interval × 2^min(previous_failures, 8), at most 60 s.
std::chrono::milliseconds sync_retry_delay(std::chrono::seconds interval, std::uint64_t previous_failures);

}  // namespace corvane::tessaly_cli
