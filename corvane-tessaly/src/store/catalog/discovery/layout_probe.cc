/*
 * Decides what a local directory or an object-store prefix holds by testing for marker files in a
 * fixed order, the first match settling the answer. An annalis.manifest outranks the other
 * markers; without one, CURRENT and then the event manifest are tried, and locally a Lance table
 * comes last. The local and the object path share the manifest predicates, but each builds its
 * entries in its own way. The result is a variant that tells the caller to take the entries, walk
 * further down or leave the place alone.
 */
#include "corvane-tessaly/src/store/catalog/discovery/layout_probe.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "corvane-base/src/utf8.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/views/projected_views.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/manifest_file.h"

namespace corvane::tessaly {
namespace layout_probe_detail {

// Links are followed, so a link to a regular file counts, while a directory of that name does not.
// Every stat failure, a permission error included, reads as no marker.
bool is_regular_marker(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Size and modification time of a marker (links followed).
Result<std::pair<std::uint64_t, std::optional<std::string>>> marker_metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("read metadata of {}", path_display_text(path))));
  }
  return std::pair{static_cast<std::uint64_t>(info.st_size),
                   rfc3339_from_unix(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec))};
}

// The column mappings a compact JSONL table records in its schema metadata.
Result<std::vector<CompactJsonlColumn>> compact_jsonl_layout_of(const lance::Dataset& table) {
  const auto& metadata = table.schema()->metadata;
  auto columns = metadata.find("tessaly.columns");
  if (columns == metadata.end()) return fail("compact JSONL table has no tessaly.columns metadata");
  auto layout = json::decode_text<std::vector<CompactJsonlColumn>>(columns->second);
  if (!layout) return fail(std::move(layout).error().context("decode compact JSONL tessaly.columns"));
  return layout;
}

// `file` and `location` come from the store's directory, size and time from its marker. So
// `size_bytes` is the size of the marker, not of the data in the store; a caller that passes `dir`
// as its own marker gets the directory's own figures.
template <class Entry>
Result<DiscoveredEntry> local_store_entry(const std::filesystem::path& root, const std::filesystem::path& dir,
                                          const std::filesystem::path& marker) {
  Entry entry;
  CORVANE_ASSIGN_OR_RETURN(entry.file, relative_source_name(root, dir));
  CORVANE_ASSIGN_OR_RETURN(entry.location, canonical_source_path_text(dir));
  CORVANE_ASSIGN_OR_RETURN(auto meta, marker_metadata(marker));
  entry.size_bytes = meta.first;
  entry.last_modified = std::move(meta.second);
  return DiscoveredEntry(std::move(entry));
}

std::string unsupported_leaf_message(const AnnalisManifest& manifest) {
  return fmt::format("annalis.manifest leaf format {} is not supported for discovery yet",
                     manifest.format ? fmt::format("Some(\"{}\")", *manifest.format) : std::string("None"));
}

// Expects a leaf, as the caller has already turned a branch into a descent. Both predicates
// include validation, so a leaf with a known format that does not validate falls through to the
// unsupported-format error.
Result<DiscoveredEntry> classify_manifest_dataset_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                                                      const AnnalisManifest& manifest) {
  if (annalis_manifest_is_compact_jsonl(manifest)) return local_store_entry<CompactJsonlEntry>(root, dir, dir);
  if (annalis_manifest_is_storyline(manifest)) {
    if (!is_regular_marker(dir / "CURRENT")) {
      return fail(fmt::format("storyline annalis.manifest requires CURRENT at {}", path_display_text(dir)));
    }
    return local_store_entry<StorylineStoreEntry>(root, dir, dir / "CURRENT");
  }
  return fail(unsupported_leaf_message(manifest));
}

// The caller has found events.lance/_manifest.json, so the events entry comes first and
// unconditionally; the storyline entry is added only if its CURRENT exists. For `dir` runs/a under
// the root the names are runs/a/events.lance and runs/a/storyline. An error in either one discards
// both.
Result<std::vector<DiscoveredEntry>> discover_local_canonical_event_sources(const std::filesystem::path& root,
                                                                            const std::filesystem::path& dir) {
  std::vector<DiscoveredEntry> entries;
  CORVANE_ASSIGN_OR_RETURN(auto events,
                           local_store_entry<CanonicalEventsEntry>(root, dir / "events.lance",
                                                                   dir / "events.lance" / "_manifest.json"));
  entries.push_back(std::move(events));
  if (is_regular_marker(dir / "storyline" / "CURRENT")) {
    CORVANE_ASSIGN_OR_RETURN(auto storyline,
                             local_store_entry<StorylineStoreEntry>(root, dir / "storyline", dir / "storyline" / "CURRENT"));
    entries.push_back(std::move(storyline));
  }
  return entries;
}

// Gives the text that marker names are appended to: "a/b//" becomes "a/b/", while "" and "/"
// become "", so that keys at the store root get no leading slash.
std::string normalised_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix.empty() ? std::string() : std::string(prefix) + "/";
}

template <class Entry>
DiscoveredEntry object_store_entry(std::string file, std::string location, const objstore::ObjectMeta& marker) {
  Entry entry;
  entry.file = std::move(file);
  entry.location = std::move(location);
  entry.size_bytes = marker.content_length;
  entry.last_modified = object_last_modified_text(marker);
  return DiscoveredEntry(std::move(entry));
}

}  // namespace layout_probe_detail

using namespace layout_probe_detail;

bool annalis_manifest_is_storyline(const AnnalisManifest& manifest) {
  return manifest.kind == ManifestKind::leaf && manifest.format == "storyline/v1" && validate_annalis_manifest(manifest);
}
bool annalis_manifest_is_compact_jsonl(const AnnalisManifest& manifest) {
  return manifest.kind == ManifestKind::leaf && manifest.format == "compact-jsonl/v1" &&
         validate_annalis_manifest(manifest);
}

// Both comparisons work on the path text alone, so links are not resolved. The normal form catches
// spellings such as /data/./set for /data/set, which the component walk in
// dataset_relative_source_path would reject.
Result<std::string> relative_source_name(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (root == path || root.lexically_normal() == path.lexically_normal()) return std::string(".");
  return dataset_relative_source_path(root, path, true);
}

Result<bool> ensure_compact_jsonl_manifest(const std::filesystem::path& dir) {
  if (auto manifest = read_annalis_manifest_lenient(dir)) return annalis_manifest_is_compact_jsonl(*manifest);
  auto table = lance::Dataset::open(dir.string());
  // A table that does not open counts as not compact JSONL rather than as an error, so one
  // unreadable directory does not make the classification fail.
  if (!table) return false;
  const auto& metadata = table->schema()->metadata;
  auto format = metadata.find("tessaly.format");
  if (format == metadata.end() || format->second != "compact-jsonl/v1") return false;
  // A table whose column layout cannot be read is still a compact JSONL
  // Dataset, but no manifest is written for it.
  if (!compact_jsonl_layout_of(*table)) return true;
  const std::uint64_t version = table->version();
  // The manifest is read again because another thread or process may have written one since the
  // first read; if it matches this table version, the row count and the write are spared.
  if (auto manifest = read_annalis_manifest_lenient(dir); manifest && compact_jsonl_manifest_is_current(*manifest, version)) {
    return true;
  }
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t rows, table->count_rows());
  // Writing is best effort: the answer is already known from the table's metadata, so a read-only
  // directory, say, still yields a Source.
  if (auto written = write_compact_jsonl_manifest(dir, version, rows); !written) {
    log::warn("corvane_tessaly::store::catalog",
              {{"error", written.error().to_string()}, {"dir", path_display_text(dir)}},
              "failed to ensure annalis.manifest for compact JSONL dataset");
  } else {
    (void)read_annalis_manifest_lenient(dir);
  }
  return true;
}

Result<LocalLayoutOutcome> classify_local_dataset_dir(const std::filesystem::path& root,
                                                      const std::filesystem::path& dir) {
  // A missing manifest and one the lenient reader gives nothing for look the same here, and both
  // leave the decision to the markers below.
  if (auto manifest = read_annalis_manifest_lenient(dir)) {
    if (manifest->kind == ManifestKind::branch) return LayoutDescend{};
    CORVANE_ASSIGN_OR_RETURN(auto entry, classify_manifest_dataset_dir(root, dir, *manifest));
    return LayoutSources{{std::move(entry)}};
  }
  if (is_regular_marker(dir / "CURRENT")) {
    CORVANE_ASSIGN_OR_RETURN(auto entry, local_store_entry<StorylineStoreEntry>(root, dir, dir / "CURRENT"));
    return LayoutSources{{std::move(entry)}};
  }
  // A path with a trailing separator has an empty filename: for /d/events.lance/ the parent path
  // is /d/events.lance, whose filename is the wanted name.
  std::filesystem::path last = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
  if (last == "events.lance" && is_regular_marker(dir / "_manifest.json")) {
    CORVANE_ASSIGN_OR_RETURN(auto entry, local_store_entry<CanonicalEventsEntry>(root, dir, dir / "_manifest.json"));
    return LayoutSources{{std::move(entry)}};
  }
  if (is_regular_marker(dir / "events.lance" / "_manifest.json")) {
    CORVANE_ASSIGN_OR_RETURN(auto entries, discover_local_canonical_event_sources(root, dir));
    return LayoutSources{std::move(entries)};
  }
  // This test must stay behind the events rules: a directory named events.lance also passes
  // is_lance_dataset_dir by its extension and would be opened as a compact JSONL candidate instead
  // of being reported as canonical events.
  if (is_lance_dataset_dir(dir)) {
    CORVANE_ASSIGN_OR_RETURN(bool compact, ensure_compact_jsonl_manifest(dir));
    if (!compact) return LayoutSkip{};
    CORVANE_ASSIGN_OR_RETURN(auto entry, local_store_entry<CompactJsonlEntry>(root, dir, dir));
    return LayoutSources{{std::move(entry)}};
  }
  return LayoutDescend{};
}

Result<ObjectLayoutProbe> probe_store_prefix_layout(std::string name, objstore::ObjectStore& store,
                                                    std::string_view root_location, std::string_view prefix) {
  // Two forms of the prefix are kept: for "runs/a/" `base` is "runs/a/" for building object keys,
  // and `trimmed_prefix` is "runs/a" for names and locations.
  const std::string base = normalised_prefix(prefix);
  std::string_view trimmed_prefix = prefix;
  while (!trimmed_prefix.empty() && trimmed_prefix.back() == '/') trimmed_prefix.remove_suffix(1);
  const std::string prefix_location = join_object_path(root_location, trimmed_prefix);

  // A failed stat ends the probe with its error; only a successful answer of no object moves on to
  // the next marker, so a store failure is not mistaken for an absent manifest.
  CORVANE_ASSIGN_OR_RETURN(auto manifest_meta, store.stat(base + "annalis.manifest"));
  if (manifest_meta) {
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, store.read(base + "annalis.manifest"));
    if (!is_valid_utf8(bytes)) return fail("annalis.manifest must be UTF-8");
    auto manifest = parse_annalis_manifest_toml(bytes);
    if (!manifest) return fail(std::move(manifest.error()).context("parse annalis.manifest"));
    // Validating before looking at the kind makes an invalid branch an error too, and leaves only
    // the format to decide between the leaf cases below.
    CORVANE_TRY(validate_annalis_manifest(*manifest));
    if (manifest->kind == ManifestKind::branch) return ProbeBranch{};
    if (annalis_manifest_is_compact_jsonl(*manifest)) {
      return ProbeEntry{object_store_entry<CompactJsonlEntry>(std::move(name), prefix_location, *manifest_meta)};
    }
    if (annalis_manifest_is_storyline(*manifest)) {
      CORVANE_ASSIGN_OR_RETURN(auto current, store.stat(base + "CURRENT"));
      if (!current) return fail(fmt::format("storyline annalis.manifest requires CURRENT under {}", prefix));
      return ProbeEntry{object_store_entry<StorylineStoreEntry>(std::move(name), prefix_location, *current)};
    }
    return fail(unsupported_leaf_message(*manifest));
  }
  CORVANE_ASSIGN_OR_RETURN(auto current, store.stat(base + "CURRENT"));
  if (current) return ProbeEntry{object_store_entry<StorylineStoreEntry>(std::move(name), prefix_location, *current)};

  const bool names_events = trimmed_prefix.ends_with("events.lance");
  // For "runs/a" the key is "runs/a/events.lance/_manifest.json"; for "runs/events.lance", already
  // the events store, it is "runs/events.lance/_manifest.json".
  const std::string event_manifest =
      base.empty() || names_events ? base + "_manifest.json" : base + "events.lance/_manifest.json";
  CORVANE_ASSIGN_OR_RETURN(auto events, store.stat(event_manifest));
  if (!events) return ProbeNothing{};
  std::string file;
  if (trimmed_prefix.empty()) {
    // The store root itself holds the event manifest: it is the events store.
    file = ".";
  } else if (names_events) {
    file = std::string(trimmed_prefix);
  } else {
    file = std::string(trimmed_prefix) + "/events.lance";
  }
  // The location must be built before `file` is moved into the call below. It follows `file`
  // instead of using `prefix_location`, which may name the directory above the events store.
  std::string location = file == "." ? join_object_path(root_location, "") : join_object_path(root_location, file);
  return ProbeEntry{object_store_entry<CanonicalEventsEntry>(std::move(file), std::move(location), *events)};
}

}  // namespace corvane::tessaly
