/*
 * Builds the handle that store operations share, along with the default clock for writers. Opening
 * first normalises the root, then derives the location, the adapter and the write lock from that
 * same normalised string, so that they agree on the place they refer to.
 */
#include "corvane-tessaly/src/store/storyline/store_handle.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

#include <condition_variable>
#include <thread>

#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

std::shared_ptr<StorylineWriterClock> system_storyline_writer_clock() {
  auto clock = std::make_shared<StorylineWriterClock>();
  clock->now_ms = [] { return unix_now_millis(); };
  clock->sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  clock->wait_until_stopped = [](std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    // Polled in short slices: a stop request is seen within 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The stop test comes before the deadline test, so a request that is already set returns true
    // even for a zero duration.
    while (!stop()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Sleeps for the shorter of the time left and 10 ms, so a 25 ms wait takes slices of about
      // 10, 10 and 5 ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                 std::chrono::milliseconds(10)));
    }
    return true;
  };
  return clock;
}

Result<StorylineStore> open_storyline_store(std::string_view root, std::shared_ptr<StorylineWriterClock> clock) {
  CORVANE_ASSIGN_OR_RETURN(std::string normalized, normalize_storyline_root(root));
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation location, parse_dataset_uri(normalized));
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter objects, objstore::objstore_operator_for_uri(normalized, storage_object_store_options()));
  StorylineStore store;
  store.root_uri = normalized;
  const std::string_view scheme = storyline_root_scheme(normalized);
  // Having a local path is not enough: under another scheme local_root stays empty and
  // writes_local_file() is false.
  if (location.local_path && (scheme == "file" || scheme == "file+uring")) store.local_root = location.local_path;
  store.objects = std::move(objects);
  store.write_lock = dataset_write_lock_for(normalized);
  // Created anew here, so handles opened separately do not exclude each other through this mutex;
  // copies of one handle do.
  store.current_mutex = std::make_shared<std::mutex>();
  store.if_match_fallback = std::make_shared<std::atomic<bool>>(false);
  store.clock = clock ? std::move(clock) : system_storyline_writer_clock();
  return store;
}

}  // namespace corvane::tessaly
