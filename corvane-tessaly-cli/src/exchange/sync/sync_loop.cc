/*
 * Detects changes in a sync source without comparing file contents. scan_sync_source reduces the
 * source to a map from relative path to size and modification time, and sync_changed_paths
 * compares two such maps, the older one first. sync_retry_delay is independent of both and spaces
 * out batches that keep failing. No state is kept between calls, so the caller must hold on to the
 * previous snapshot.
 */
#include "corvane-tessaly-cli/src/exchange/sync/sync_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/import/import_decode.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly_cli {

Result<SyncSnapshot> scan_sync_source(const tessaly::DatasetLocation& source) {
  SyncSnapshot snapshot;
  if (source.local_path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*source.local_path, ec)) return fail("sync source must be a directory");
    auto entries = scan_import_input(*source.local_path);
    if (!entries) {
      // An empty source is an empty snapshot; the caller decides what that means.
      if (entries.error().kind() == ErrorKind::invalid_request) return snapshot;
      return fail(std::move(entries).error());
    }
    for (const auto& entry : *entries) {
      struct stat info {};
      if (::stat(entry.absolute_path.c_str(), &info) != 0) {
        return fail(Error(Detail::io, std::strerror(errno))
                        .context(fmt::format("stat importable file {}", entry.absolute_path.string())));
      }
      snapshot[entry.relative_path] = SyncFingerprint{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                                                      info.st_mtim.tv_nsec};
    }
    return snapshot;
  }
  CORVANE_ASSIGN_OR_RETURN(auto store,
                           objstore::objstore_operator_for_uri(source.uri, tessaly::storage_object_store_options()));
  auto entries = objstore::objstore_list_entries(store, "");
  if (!entries) return fail(std::move(entries).error().context(fmt::format("list sync source objects under {}", source.uri)));
  for (const auto& entry : *entries) {
    std::string path = entry.path;
    while (path.starts_with('/')) path.erase(0, 1);
    // Tests the path segment by segment: runs/.tmp/a.json and runs/x.lance/a.json are skipped,
    // runs/a.json is kept.
    bool skip = path.empty();
    std::size_t start = 0;
    while (!skip && start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string_view segment(path.data() + start, end - start);
      // The last segment is the object's own name. The .lance and layout name tests apply only to
      // the directories above it, the dot and _meta tests to it as well.
      const bool last = end == path.size();
      if (segment.starts_with('.') || segment == "_meta" ||
          (!last && (segment.ends_with(".lance") || tessaly::is_storyline_layout_entry_name(segment)))) {
        skip = true;
      }
      start = end + 1;
    }
    const std::size_t dot = path.find_last_of('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (skip || (extension != "json" && extension != "jsonl" && extension != "ndjson")) continue;
    const std::int64_t ms = entry.last_modified_unix_ms.value_or(0);
    // 1700000000123 ms is kept as 1700000000 s. A missing or negative time becomes 0, which leaves
    // the size alone to show a change.
    snapshot[path] = SyncFingerprint{entry.content_length, ms > 0 ? ms / 1000 : 0, 0};
    // Tested after the insert, so 1000000 paths pass and the next one fails the scan.
    if (snapshot.size() > 1000000) return fail("import input exceeds max_files limit of 1000000");
  }
  return snapshot;
}

std::vector<std::string> sync_changed_paths(const SyncSnapshot& before, const SyncSnapshot& after) {
  std::set<std::string> changed;
  for (const auto& [path, print] : after) {
    auto it = before.find(path);
    if (it == before.end() || !(it->second == print)) changed.insert(path);
  }
  // The first loop sees only paths that still exist; removed ones turn up here.
  for (const auto& [path, _] : before) {
    if (!after.contains(path)) changed.insert(path);
  }
  return {changed.begin(), changed.end()};
}

// With a 1 second interval and 3 earlier failures the delay is 1000 << 3 = 8000 ms; with 6 or more
// it is 60000. Capping the exponent at 8 keeps the shift below the width of the integer however
// many failures there are.
std::chrono::milliseconds sync_retry_delay(std::chrono::seconds interval, std::uint64_t previous_failures) {
  const std::uint64_t exponent = std::min<std::uint64_t>(previous_failures, 8);
  const std::uint64_t base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1)) * 1000;
  const std::uint64_t delay = base_ms << exponent;
  return std::chrono::milliseconds(std::min<std::uint64_t>(delay, 60000));
}

}  // namespace corvane::tessaly_cli
