// The handle of one Storyline root that every store operation takes: the
// normalised root, its local directory (local roots), the object-store
// adapter, the per-location write lock, the mutex that serialises this
// handle's read-change-write cycles on `CURRENT`, the If-Match fallback
// flag, the fixed store settings and the writer clock.
//
// Copies share the mutex, the flag and the clock. Thread safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly/src/store/dataset_write_lock.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"

namespace corvane::tessaly {

struct StorylineStoreSettings {
  StorylineImportLimits limits{.max_document_rows = std::nullopt,
                               .max_document_bytes = std::nullopt,
                               .max_chunk_rows = std::nullopt,
                               .max_chunk_bytes = 268435456,
                               .max_import_documents = std::nullopt};
  std::uint64_t content_inline_threshold = 65536;
  std::uint64_t content_preview_length = 256;
  std::uint64_t unknown_field_count_limit = kNoUnknownFieldLimit;
  std::uint64_t unknown_field_byte_limit = kNoUnknownFieldLimit;
  int content_compression_level = 3;
};

// Time as writers see it, and where their warnings go. Production uses the
// wall clock and real sleeps; tests swap in a manual clock so lease waits
// take no real time. Every member may be called from several threads.
struct StorylineWriterClock {
  std::function<std::uint64_t()> now_ms;                     // Unix ms
  std::function<void(std::chrono::milliseconds)> sleep;      // a back-off wait
  // Waits up to `duration` for `stop` to become true; returns true when it did.
  std::function<bool(std::chrono::milliseconds, const std::function<bool()>& stop)> wait_until_stopped;
  std::function<void(std::string_view message)> on_warning;  // after the log event; may be empty
  std::chrono::milliseconds renewal_interval{20000};
  // Pause before retrying a renewal that failed while the lease is still live.
  std::chrono::milliseconds renewal_retry_delay{1000};
};
// The wall clock, real sleeps, no warning observer.
std::shared_ptr<StorylineWriterClock> system_storyline_writer_clock();

struct StorylineStore {
  std::string root_uri;
  std::optional<std::filesystem::path> local_root;  // scheme file (or a plain path)
  objstore::ObjectStoreAdapter objects;
  std::shared_ptr<DatasetWriteLock> write_lock;
  std::shared_ptr<std::mutex> current_mutex;
  std::shared_ptr<std::atomic<bool>> if_match_fallback;
  StorylineStoreSettings settings;
  std::shared_ptr<StorylineWriterClock> clock;

  // True for a root read as a local file (no "://" in it).
  bool reads_local_file() const { return root_uri.find("://") == std::string::npos; }
  // True for a root whose CURRENT is replaced as a local file.
  bool writes_local_file() const { return local_root.has_value(); }
};

// Normalises `root`, opens its object-store adapter and builds a handle with
// a fresh mutex and flag and the system clock (or `clock`). Writes nothing.
Result<StorylineStore> open_storyline_store(std::string_view root,
                                            std::shared_ptr<StorylineWriterClock> clock = nullptr);

}  // namespace corvane::tessaly
