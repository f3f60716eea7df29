// What a directory of a local Dataset, or a prefix of an object-store
// Dataset, holds: Source stores (Storyline, canonical events, compact JSONL),
// a part of the Dataset to walk into, or something to leave alone. Only
// marker files and objects are read, never trajectory content.
//
// Everything blocks the calling thread and is thread safe; the local probe's
// only side effect is the annalis.manifest it may write into a compact JSONL
// table directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"

namespace corvane::tessaly {

// True for a leaf whose format is exactly "storyline/v1" and which validates.
bool annalis_manifest_is_storyline(const AnnalisManifest& manifest);
// True for a leaf whose format is exactly "compact-jsonl/v1" and which validates.
bool annalis_manifest_is_compact_jsonl(const AnnalisManifest& manifest);

struct LayoutSources {
  std::vector<DiscoveredEntry> entries;  // never empty
};
struct LayoutDescend {};
struct LayoutSkip {};
using LocalLayoutOutcome = std::variant<LayoutSources, LayoutDescend, LayoutSkip>;

// "." when `path` is `root`, else its Dataset-relative path.
Result<std::string> relative_source_name(const std::filesystem::path& root, const std::filesystem::path& path);

// Classifies `dir` (the Dataset root `root` or a directory below it), the
// first rule deciding: a lenient annalis.manifest (branch: descend; leaf:
// its store, "storyline annalis.manifest requires CURRENT at <dir>" or
// "annalis.manifest leaf format Some(\"<f>\") is not supported for discovery
// yet"); a CURRENT file; _manifest.json in a directory named events.lance;
// events.lance/_manifest.json (plus a storyline/CURRENT sibling); a Lance
// table (compact JSONL or skipped); otherwise descend.
Result<LocalLayoutOutcome> classify_local_dataset_dir(const std::filesystem::path& root,
                                                      const std::filesystem::path& dir);

// Whether `dir` is a compact JSONL table; writes its annalis.manifest for the
// current table version when missing (a failed write is only logged). Fails
// only when the row count fails.
Result<bool> ensure_compact_jsonl_manifest(const std::filesystem::path& dir);

struct ProbeEntry {
  DiscoveredEntry entry;
};
struct ProbeBranch {};
struct ProbeNothing {};
using ObjectLayoutProbe = std::variant<ProbeEntry, ProbeBranch, ProbeNothing>;

// Probes the prefix `prefix` of `store` (whose root is shown as
// `root_location`) for annalis.manifest, CURRENT and the event manifest, in
// that order; `name` becomes the entry's `file` for manifest and CURRENT
// finds. Unlike the local probe, a broken manifest fails. An empty `prefix`
// probes the store root: an event manifest there is named "." when the root
// ends with "events.lance" and "events.lance" otherwise.
Result<ObjectLayoutProbe> probe_store_prefix_layout(std::string name, objstore::ObjectStore& store,
                                                    std::string_view root_location, std::string_view prefix);

}  // namespace corvane::tessaly
