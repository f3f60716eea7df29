// Removal of old table versions and of the files only they use.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

namespace {

// Every file and index directory one version uses, as paths relative to the
// table root ("_indices/{uuid}/" for a segment's directory).
struct VersionFiles {
  std::set<std::string> files;
  std::set<std::string> index_dirs;
};

Result<VersionFiles> cleanup_version_files(const Manifest& manifest) {
  VersionFiles used;
  for (const Fragment& fragment : manifest.fragments) {
    // A file under another base path is not this table's to remove; it is
    // simply never listed (so never removed).
    for (const DataFile& file : fragment.files) {
      if (!file.base_id) used.files.insert("data/" + file.path);
    }
    if (fragment.deletion_file && !fragment.deletion_file->base_id) {
      used.files.insert(fragment.deletion_file->relative_path(fragment.id));
    }
  }
  if (!manifest.transaction_file.empty()) used.files.insert("_transactions/" + manifest.transaction_file);
  CORVANE_ASSIGN_OR_RETURN(IndexSection section, detail::load_index_section(manifest));
  for (const IndexMetadata& index : section.indices) {
    used.index_dirs.insert("_indices/" + detail::index_uuid_text(index.uuid) + "/");
  }
  return used;
}

std::chrono::system_clock::time_point cleanup_manifest_time(const Manifest& manifest) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(manifest.timestamp_seconds) + std::chrono::nanoseconds(manifest.timestamp_nanos)));
}

}  // namespace

Result<CleanupStats> Dataset::cleanup_old_versions(const CleanupOptions& options) const {
  // Manifest paths by version, straight from the listing so that both name
  // schemes are handled.
  CORVANE_ASSIGN_OR_RETURN(auto entries, store_->list("_versions/", false));
  std::map<std::uint64_t, std::string> manifest_paths;
  for (const auto& entry : entries) {
    if (entry.mode == objstore::EntryMode::directory) continue;
    std::string_view name = entry.path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (auto version = parse_manifest_file_name(name)) manifest_paths[*version] = "_versions/" + std::string(name);
  }
  CleanupStats stats;
  if (manifest_paths.size() < 2) return stats;
  // Versions are committed in order: when the oldest one's successor is not
  // older than the moment, no version is old and no other manifest needs
  // reading (the usual case right after a batched import).
  {
    CORVANE_ASSIGN_OR_RETURN(Manifest second, detail::load_manifest(*store_, std::next(manifest_paths.begin())->first));
    if (cleanup_manifest_time(second) >= options.superseded_before) return stats;
  }

  const std::set<std::uint64_t> keep(options.keep_versions.begin(), options.keep_versions.end());
  const std::uint64_t newest = manifest_paths.rbegin()->first;
  std::vector<std::uint64_t> old_versions;
  std::set<std::string> kept_files;
  std::set<std::string> kept_index_dirs;
  std::set<std::string> old_files;
  std::set<std::string> old_index_dirs;
  // Walk from the newest down, so that each version's successor (the next
  // version still listed, which is no older than its true successor) is at
  // hand when the version is judged.
  std::optional<std::chrono::system_clock::time_point> successor_time;
  for (auto it = manifest_paths.rbegin(); it != manifest_paths.rend(); ++it) {
    const std::uint64_t version = it->first;
    CORVANE_ASSIGN_OR_RETURN(Manifest manifest, detail::load_manifest(*store_, version));
    CORVANE_ASSIGN_OR_RETURN(VersionFiles used, cleanup_version_files(manifest));
    const bool old = version != newest && !keep.contains(version) && successor_time &&
                     *successor_time < options.superseded_before;
    successor_time = cleanup_manifest_time(manifest);
    if (old) {
      old_versions.push_back(version);
      old_files.merge(used.files);
      old_index_dirs.merge(used.index_dirs);
    } else {
      kept_files.merge(used.files);
      kept_index_dirs.merge(used.index_dirs);
    }
  }
  if (old_versions.empty()) return stats;

  // Files first: until the last manifest is gone, a stop leaves only old
  // versions unreadable, and the next run finds the same old versions again.
  for (const std::string& path : old_files) {
    if (kept_files.contains(path)) continue;
    if (Status removed = store_->remove(path); !removed) {
      return std::unexpected(std::move(removed).error().context(fmt::format("remove {}", path)));
    }
    ++stats.files_removed;
  }
  for (const std::string& dir : old_index_dirs) {
    if (kept_index_dirs.contains(dir)) continue;
    if (Status removed = store_->remove_all(dir); !removed) {
      return std::unexpected(std::move(removed).error().context(fmt::format("remove {}", dir)));
    }
    ++stats.files_removed;
  }
  std::sort(old_versions.begin(), old_versions.end());
  for (std::uint64_t version : old_versions) {
    const std::string& path = manifest_paths[version];
    if (Status removed = store_->remove(path); !removed) {
      return std::unexpected(std::move(removed).error().context(fmt::format("remove {}", path)));
    }
    ++stats.versions_removed;
  }
  return stats;
}

}  // namespace corvane::lance
