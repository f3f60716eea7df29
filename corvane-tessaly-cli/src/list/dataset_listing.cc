/*
 * Builds the rows of a listing from a local directory, an object store or a catalog snapshot.
 * list_dataset_children normalises the location, picks the local or the object walk and sorts the
 * result. Both walks use the same name filter, probe each remaining directory's layout and let
 * describe_dataset turn a recognised one into a Dataset row. open_dataset_snapshot takes the other
 * route, a snapshot over a single mount, whose Sources source_response_from_snapshot converts one
 * at a time.
 */
#include "corvane-tessaly-cli/src/list/dataset_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/manifest_file.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly_cli {
namespace dataset_listing_detail {

bool listed_name(std::string_view name) {
  return tessaly::is_visible_dataset_entry_name(name) && !tessaly::is_storyline_layout_entry_name(name);
}

// Format and counts of a recognised Dataset from its first Source and its
// annalis.manifest.
void describe_dataset(const tessaly::DiscoveredEntry& first, std::optional<tessaly::AnnalisManifest> manifest,
                      PathListEntry& entry) {
  // The callers have already set the kind to directory; this raises it to Dataset.
  entry.kind = PathListKind::dataset;
  entry.format = tessaly::catalog_source_row(first).format;
  // Without a manifest or its stats the counts stay as the caller left them, so an unknown count
  // is not shown as 0.
  if (manifest && manifest->stats) {
    entry.record_count = manifest->stats->record_count;
    entry.failed_count = manifest->stats->failed_count;
  }
}

Result<std::vector<PathListEntry>> list_local_children(const std::string& location, const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("read Dataset directory {}", location)));
  }
  // All names are read and the handle closed before any child is classified, so an early error
  // return below cannot leak the handle.
  std::vector<std::string> names;
  while (dirent* child = ::readdir(handle)) names.emplace_back(child->d_name);
  ::closedir(handle);
  std::vector<PathListEntry> entries;
  for (const std::string& name : names) {
    if (!listed_name(name)) continue;
    std::filesystem::path path = dir / name;
    struct stat info {};
    // lstat does not follow links, which is what lets them be recognised and skipped. A child that
    // vanished since readdir is skipped too, without failing the listing.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    PathListEntry entry{name, tessaly::path_display_text(path), PathListKind::file, {}, {}, {}};
    if (S_ISDIR(info.st_mode)) {
      if (name.ends_with(".lance")) continue;
      // An error from one child's classification ends the whole listing; no partial result is
      // returned.
      CORVANE_ASSIGN_OR_RETURN(auto outcome, tessaly::classify_local_dataset_dir(path, path));
      // Stays a plain directory unless the outcome holds Sources.
      entry.kind = PathListKind::directory;
      if (auto* sources = std::get_if<tessaly::LayoutSources>(&outcome)) {
        std::filesystem::path manifest_dir = path;
        // The first entry decides where the manifest is looked for: in the directory itself for
        // these two kinds, in its "storyline" subdirectory for the others. front() relies on the
        // classifier giving at least one entry.
        if (!std::holds_alternative<tessaly::CompactJsonlEntry>(sources->entries.front()) &&
            !std::holds_alternative<tessaly::StorylineStoreEntry>(sources->entries.front())) {
          manifest_dir = path / "storyline";
        }
        describe_dataset(sources->entries.front(), tessaly::read_annalis_manifest_lenient(manifest_dir), entry);
      }
    } else if (S_ISREG(info.st_mode)) {
      if (!tessaly::is_json_family_extension(name)) continue;
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<PathListEntry>> list_object_children(const std::string& location) {
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter adapter,
                           objstore::objstore_operator_for_uri(location, tessaly::storage_object_store_options()));
  CORVANE_ASSIGN_OR_RETURN(auto listed, adapter.store->list("", false));
  std::vector<PathListEntry> entries;
  for (const objstore::ObjectMeta& meta : listed) {
    std::string_view rest = meta.path;
    // Must be decided before the trailing slashes are stripped, since a slash may be the only sign
    // of a directory.
    const bool directory = rest.ends_with('/') || meta.mode == objstore::EntryMode::directory;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Keeps the first path segment: "runs/" gives "runs", and "a/b" gives "a".
    std::string name(rest.substr(0, rest.find('/')));
    // Reached by an empty path or one made only of slashes. These two checks come before the name
    // filter, so a bad name fails the listing even if the filter would have left it out.
    if (name.empty()) return fail("relative object path must not be empty");
    // This is a substring test, so "a..b" is refused as well as "..".
    if (name.find("..") != std::string::npos) return fail("relative object path must not contain '..'");
    if (!listed_name(name)) continue;
    PathListEntry entry{name, tessaly::join_object_path(location, name), PathListKind::file, {}, {}, {}};
    if (directory) {
      if (name.ends_with(".lance")) continue;
      CORVANE_ASSIGN_OR_RETURN(auto probe, tessaly::probe_store_prefix_layout(name, *adapter.store, location, name));
      entry.kind = PathListKind::directory;
      if (auto* found = std::get_if<tessaly::ProbeEntry>(&probe)) {
        std::optional<tessaly::AnnalisManifest> manifest;
        // A manifest that cannot be read, parsed or validated is treated as absent: the child is
        // still listed as a Dataset, only without counts.
        if (auto bytes = adapter.store->read(name + "/annalis.manifest"); bytes) {
          if (auto parsed = tessaly::parse_annalis_manifest_toml(*bytes); parsed && tessaly::validate_annalis_manifest(*parsed)) {
            manifest = std::move(*parsed);
          }
        }
        describe_dataset(found->entry, std::move(manifest), entry);
      }
    } else if (!tessaly::is_json_family_extension(name)) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string discovery_message(std::string_view location, const Error& error) {
  std::string hint;
  if (location.starts_with("s3://")) {
    hint = "; S3-compatible storage uses s3://<bucket>/<prefix>; configure the service endpoint separately with "
           "AWS_ENDPOINT_URL_S3 (or AWS_ENDPOINT), for example AWS_ENDPOINT_URL_S3=http://127.0.0.1:9000";
  }
  return fmt::format("discover Dataset Sources at {}: {}{}", location, error.to_string(), hint);
}

}  // namespace dataset_listing_detail

using namespace dataset_listing_detail;

Result<std::vector<PathListEntry>> list_dataset_children(std::string_view location_text) {
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::normalize_dataset_location(location_text));
  std::vector<PathListEntry> entries;
  if (auto local = tessaly::local_path_from_location_text(location)) {
    CORVANE_ASSIGN_OR_RETURN(entries, list_local_children(location, *local));
  } else {
    CORVANE_ASSIGN_OR_RETURN(entries, list_object_children(location));
  }
  // Neither walk orders its entries, so the sort is what makes the output repeatable. Names
  // compare byte by byte, which puts "B" before "a".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

Result<DatasetSnapshot> open_dataset_snapshot(std::string_view location_text, std::uint64_t max_files,
                                              std::uint64_t max_entries, ErrorPolicy errors) {
  tessaly::CatalogSnapshotOptions options = tessaly::default_catalog_snapshot_options();
  options.manifest.max_files = max_files;
  options.manifest.max_entries = max_entries;
  options.error_policy =
      errors == ErrorPolicy::strict ? tessaly::CatalogErrorPolicy::strict : tessaly::CatalogErrorPolicy::report;
  // Limits are refused before any storage work, in their own words.
  CORVANE_TRY(tessaly::validate_catalog_limits(options));
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::normalize_dataset_location(location_text));
  // The Sources form later finds its Dataset by this mount name, so the two must change together.
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetMount mount, tessaly::dataset_mount_new("dataset", location));
  auto snapshot = tessaly::build_catalog_snapshot({mount}, std::nullopt, options);
  if (!snapshot) {
    Error replaced(discovery_message(location, snapshot.error()));
    // The new error carries the cause only as text, so its kind has to be copied over or callers
    // would lose it.
    if (auto kind = snapshot.error().kind()) replaced.with_kind(*kind);
    return fail(std::move(replaced));
  }
  return DatasetSnapshot{std::move(location), std::move(*snapshot)};
}

SourceResponse source_response_from_snapshot(const tessaly::DiscoveredSource& source) {
  SourceResponse response;
  response.source_path = source.file;
  // "runs" becomes "runs/", while "." and a path that already ends in a slash stay as they are.
  if (source.kind == tessaly::DiscoveredSourceKind::directory && source.file != "." && !source.file.ends_with('/')) {
    response.source_path += "/";
  }
  response.format = source.format;
  response.kind = source.kind == tessaly::DiscoveredSourceKind::store  ? SourceKind::store
                  : source.kind == tessaly::DiscoveredSourceKind::file ? SourceKind::file
                                                                       : SourceKind::directory;
  response.snapshot_ref = tessaly::source_change_token_string(source.revision);
  response.size_bytes = source.size_bytes;
  response.last_modified = source.last_modified;
  // Any status other than ready is listed as an error.
  response.status = source.status == tessaly::SourceStatus::ready ? SourceStatus::ready : SourceStatus::error;
  response.error = source.error;
  response.record_count = source.record_count;
  response.failed_count = source.failed_count;
  return response;
}

}  // namespace corvane::tessaly_cli
