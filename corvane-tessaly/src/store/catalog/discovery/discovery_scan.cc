/*
 * Finds the Sources below a Dataset location, either by walking a local directory tree or by
 * listing an object store prefix by prefix. Both ways first ask a layout probe whether the root is
 * itself a recognised store, then work through a stack of pending directories or prefixes, probing
 * each child before going into it. JSON-family files become single entries, and a recognised store
 * becomes an entry that is not searched further. ScanCounters bounds the work of one scan, and the
 * walks sort their results by file, so stack order does not show.
 */
#include "corvane-tessaly/src/store/catalog/discovery/discovery_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {
namespace discovery_scan_detail {

// Running totals for one whole scan, not per directory. Each call counts first and then compares,
// so a limit of 2 accepts the second item and fails on the third. Exceeding a limit fails the scan
// instead of cutting the result short.
class ScanCounters {
 public:
  ScanCounters(std::uint64_t max_files, std::uint64_t max_entries) : max_files_(max_files), max_entries_(max_entries) {}
  Status count_entry() {
    if (++entries_ > max_entries_) return fail(fmt::format("Dataset manifest exceeds max_entries limit of {}", max_entries_));
    return {};
  }
  Status count_source() {
    if (++sources_ > max_files_) return fail(fmt::format("Dataset manifest exceeds max_files limit of {}", max_files_));
    return {};
  }

 private:
  std::uint64_t max_files_;
  std::uint64_t max_entries_;
  std::uint64_t entries_ = 0;
  std::uint64_t sources_ = 0;
};

// Takes the code as a value because errno can be overwritten by any later library call.
Error os_error(int code, std::string context) {
  return Error(Detail::io, std::strerror(code)).context(std::move(context));
}

// Compares paths byte by byte; entries with equal paths keep the order in which they were found.
void sort_by_file(std::vector<DiscoveredEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DiscoveredEntry& a, const DiscoveredEntry& b) {
    return discovered_entry_file(a) < discovered_entry_file(b);
  });
}

// `type` is the raw d_type from readdir, which may be DT_UNKNOWN on file systems that do not
// report it.
struct DirChild {
  std::string name;
  unsigned char type;
};

// The entries of one directory sorted by name, without "." and "..".
Result<std::vector<DirChild>> read_dir_sorted(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return fail(os_error(errno, fmt::format("read Dataset directory {}", path_display_text(dir))));
  std::vector<DirChild> children;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") children.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) return fail(os_error(read_errno, fmt::format("read Dataset directory {}", path_display_text(dir))));
  // readdir gives no fixed order; sorting makes the walk, and so which error is met first,
  // repeatable.
  std::sort(children.begin(), children.end(), [](const DirChild& a, const DirChild& b) { return a.name < b.name; });
  return children;
}

// `relative` is the file's Dataset-relative path, built by the walk from
// names it has already checked.
Result<LocalFileEntry> local_file_entry(const std::filesystem::path& path, std::string relative) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(os_error(errno, fmt::format("read metadata of {}", path_display_text(path))));
  }
  if (!is_valid_utf8(relative)) return fail("Dataset source path is not UTF-8");
  LocalFileEntry entry;
  entry.file = std::move(relative);
  entry.path = path_display_text(path);
  entry.size_bytes = static_cast<std::uint64_t>(info.st_size);
  entry.last_modified = rfc3339_from_unix(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
  return entry;
}

// Depth-first walk with an explicit stack, so deep trees do not use up the call stack. The first
// error ends the walk and drops what was found so far.
Result<std::vector<DiscoveredEntry>> walk_local(const std::filesystem::path& root, ScanCounters& counters) {
  std::vector<DiscoveredEntry> result;
  // Each directory with its Dataset-relative path ("" for the root).
  std::vector<std::pair<std::filesystem::path, std::string>> stack{{root, std::string()}};
  while (!stack.empty()) {
    // Moved out before pop_back, which destroys the stack's element.
    auto [dir, dir_relative] = std::move(stack.back());
    stack.pop_back();
    CORVANE_ASSIGN_OR_RETURN(auto children, read_dir_sorted(dir));
    for (const DirChild& child : children) {
      std::filesystem::path path = dir / child.name;
      unsigned char type = child.type;
      // lstat looks at the entry itself, so a link is still recognised as a link and skipped
      // below.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return fail(os_error(errno, fmt::format("read metadata of {}", path_display_text(path))));
        type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK) continue;  // links are neither counted nor followed
      // Counted before any filtering: files with other extensions, directories and special files
      // all use up max_entries.
      CORVANE_TRY(counters.count_entry());
      if (type == DT_REG) {
        if (!is_json_family_extension(child.name)) continue;
        CORVANE_TRY(counters.count_source());
        CORVANE_ASSIGN_OR_RETURN(auto entry,
                                 local_file_entry(path, dir_relative.empty() ? child.name : dir_relative + "/" + child.name));
        result.emplace_back(std::move(entry));
      } else if (type == DT_DIR) {
        // Three outcomes: a recognised layout adds its entries and is not walked into, a descend
        // result queues the directory, and anything else leaves it out.
        CORVANE_ASSIGN_OR_RETURN(auto outcome, classify_local_dataset_dir(root, path));
        if (auto* sources = std::get_if<LayoutSources>(&outcome)) {
          for (auto& entry : sources->entries) {
            CORVANE_TRY(counters.count_source());
            result.push_back(std::move(entry));
          }
        } else if (std::holds_alternative<LayoutDescend>(outcome)) {
          stack.emplace_back(std::move(path), dir_relative.empty() ? child.name : dir_relative + "/" + child.name);
        }
      }
    }
  }
  sort_by_file(result);
  return result;
}

Result<std::vector<DiscoveredEntry>> discover_local(std::string_view location, const std::string& local_path,
                                                    std::uint64_t max_files, std::uint64_t max_entries) {
  if (max_entries == 0) return fail("catalog max_entries must be positive");
  if (max_files == 0) return fail("catalog max_files must be positive");
  std::filesystem::path input(local_path);
  struct stat info {};
  // stat follows links, so the Dataset root may be a link even though links found during the walk
  // are skipped.
  if (::stat(input.c_str(), &info) != 0) return fail(fmt::format("Dataset input does not exist: {}", location));
  if (S_ISREG(info.st_mode)) {
    if (!is_json_family_extension(local_path)) return fail(fmt::format("unsupported Dataset file: {}", location));
    std::string name = input.filename().native();
    if (!is_valid_utf8(name)) return fail("Dataset input filename is not UTF-8");
    LocalFileEntry entry;
    entry.file = name;
    entry.path = path_display_text(input);
    entry.size_bytes = static_cast<std::uint64_t>(info.st_size);
    entry.last_modified = rfc3339_from_unix(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
    // A single file needs no counters, as max_files is at least 1 here.
    return std::vector<DiscoveredEntry>{std::move(entry)};
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("Dataset input is not a directory: {}", location));
  CORVANE_ASSIGN_OR_RETURN(auto outcome, classify_local_dataset_dir(input, input));
  if (auto* sources = std::get_if<LayoutSources>(&outcome)) {
    // These entries bypass the counters, so the limit is applied directly; exactly max_files
    // entries still pass.
    if (sources->entries.size() > max_files) return fail(fmt::format("Dataset manifest exceeds max_files limit of {}", max_files));
    return std::move(sources->entries);
  }
  if (std::holds_alternative<LayoutSkip>(outcome)) return std::vector<DiscoveredEntry>{};
  ScanCounters counters(max_files, max_entries);
  return walk_local(input, counters);
}

// Joins without doubled or leading slashes: "a/" and "b" give "a/b", and an empty prefix gives
// "b".
std::string child_prefix(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
}

Result<std::vector<DiscoveredEntry>> discover_objects(std::string_view location, std::uint64_t max_files,
                                                      std::uint64_t max_entries) {
  if (max_files == 0) return fail("catalog max_files must be positive");
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter adapter,
                           objstore::objstore_operator_for_uri(location, storage_object_store_options()));
  std::shared_ptr<objstore::ObjectStore> store = adapter.store;
  // The root may itself be a store; it is then the single result, reported without listing
  // anything.
  CORVANE_ASSIGN_OR_RETURN(auto root_probe, probe_store_prefix_layout(".", *store, location, ""));
  if (auto* found = std::get_if<ProbeEntry>(&root_probe)) {
    std::vector<DiscoveredEntry> one;
    one.push_back(std::move(found->entry));
    return one;
  }
  ScanCounters counters(max_files, max_entries);
  std::vector<DiscoveredEntry> result;
  // A storyline store next to events.lance is reached twice when both are
  // listed under one prefix: as the event store's sibling and as a listed
  // sub-prefix. Each store is reported once, as the local scan does.
  std::set<std::string> reported_stores;
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    std::string prefix = std::move(stack.back());
    stack.pop_back();
    // With the slash included, stripping the listing "a/" from "a/b.json" leaves "b.json".
    const std::string listing = prefix.empty() ? std::string() : prefix + "/";
    auto listed = store->list(listing, false);
    if (!listed) return fail(std::move(listed.error()).context(fmt::format("list object prefix '{}'", listing)));
    // The pointers refer into `listed`, which lives until the end of this loop pass.
    std::vector<std::pair<std::string, const objstore::ObjectMeta*>> objects;
    std::vector<std::string> prefixes;
    for (const objstore::ObjectMeta& meta : *listed) {
      std::string_view rest = meta.path;
      if (rest.starts_with(listing)) rest.remove_prefix(listing.size());
      while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
      // Nothing is left when the listing returns the prefix itself, for example an "a/"
      // placeholder object.
      if (rest.empty()) continue;
      // Anything that is not a direct file is reduced to its first component, so "x/y.json" yields
      // the prefix "x".
      if (meta.mode != objstore::EntryMode::file || rest.find('/') != std::string_view::npos) {
        prefixes.emplace_back(rest.substr(0, rest.find('/')));
      } else {
        objects.emplace_back(std::string(rest), &meta);
      }
    }
    for (const auto& [name, meta] : objects) {
      CORVANE_TRY(counters.count_entry());
      if (!is_json_family_extension(name)) continue;
      CORVANE_TRY(counters.count_source());
      StoreObjectEntry entry;
      entry.file = child_prefix(prefix, name);
      entry.location = join_object_path(location, entry.file);
      entry.meta = *meta;
      entry.size_bytes = meta->content_length;
      entry.last_modified = object_last_modified_text(*meta);
      entry.store = store;
      result.emplace_back(std::move(entry));
    }
    for (const std::string& name : prefixes) {
      CORVANE_TRY(counters.count_entry());
      std::string child = child_prefix(prefix, name);
      CORVANE_ASSIGN_OR_RETURN(auto probe, probe_store_prefix_layout(child, *store, location, child));
      if (std::holds_alternative<ProbeBranch>(probe)) {
        stack.push_back(std::move(child));
      } else if (std::holds_alternative<ProbeNothing>(probe)) {
        // An unrecognised prefix is still searched, unless its name ends in ".lance".
        if (!name.ends_with(".lance")) stack.push_back(std::move(child));
      } else {
        DiscoveredEntry entry = std::move(std::get<ProbeEntry>(probe).entry);
        const std::string& file = discovered_entry_file(entry);
        // A store already reported as a sibling has used up an entry count but is not counted as a
        // Source again.
        if (reported_stores.contains(file)) continue;
        const bool events_store = std::holds_alternative<CanonicalEventsEntry>(entry) &&
                                  (file == "events.lance" || file.ends_with("/events.lance"));
        std::optional<DiscoveredEntry> sibling;
        if (events_store) {
          // "/events.lance" is 13 characters long, so "a/events.lance" becomes "a/storyline".
          std::string storyline =
              file == "events.lance" ? std::string("storyline") : file.substr(0, file.size() - 13) + "/storyline";
          if (!reported_stores.contains(storyline)) {
            CORVANE_ASSIGN_OR_RETURN(auto sibling_probe,
                                     probe_store_prefix_layout(storyline, *store, location, storyline));
            if (auto* found = std::get_if<ProbeEntry>(&sibling_probe)) sibling = std::move(found->entry);
          }
        }
        CORVANE_TRY(counters.count_source());
        // Must come before the move, because `file` refers into `entry`.
        reported_stores.insert(file);
        result.push_back(std::move(entry));
        if (sibling) {
          CORVANE_TRY(counters.count_source());
          // Remembering the sibling makes a later listing of the same prefix skip it.
          reported_stores.insert(discovered_entry_file(*sibling));
          result.push_back(std::move(*sibling));
        }
      }
    }
  }
  sort_by_file(result);
  return result;
}

}  // namespace discovery_scan_detail

Result<std::vector<DiscoveredEntry>> discover_dataset_sources(std::string_view location, std::uint64_t max_files,
                                                              std::uint64_t max_entries) {
  // A location that yields a local path is scanned on disk; any other is opened as an object store
  // URI.
  if (auto local = local_path_from_location_text(location)) {
    return discovery_scan_detail::discover_local(location, *local, max_files, max_entries);
  }
  return discovery_scan_detail::discover_objects(location, max_files, max_entries);
}

}  // namespace corvane::tessaly
