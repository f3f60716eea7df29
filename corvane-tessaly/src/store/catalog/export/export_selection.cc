/*
 * Turns trajectories of a catalog snapshot into export payloads along two paths. The exact path
 * hands back one local file byte for byte, after checking that it still matches what the snapshot
 * recorded. The normalized path loads the selected addresses as Storyline documents, reading each
 * Source once through a helper chosen by how that Source was mounted, and then encodes the list
 * whole or streams it. Both paths identify a document by its trajectory id, or by its session id
 * when that is missing or empty. A caller has to ask export_request_allows_exact before
 * try_exact_export, which itself looks at no filter but `source`.
 */
#include "corvane-tessaly/src/store/catalog/export/export_selection.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/catalog/lookup/live_trajectory.h"
#include "corvane-tessaly/src/store/storyline/content_read.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"

namespace corvane::tessaly {
namespace export_selection_detail {

namespace fs = std::filesystem;

// 268435456 is 256 * 1024 * 1024 bytes. It caps the exact path too, because
// count_source_file_documents reads the same file again under this limit, whatever
// max_output_bytes allows.
constexpr std::uint64_t kMaxSourceFileBytes = 268435456;  // the file runtime's byte limit

// The size is checked before the file is opened, so a file already over the limit is refused
// without being loaded. A file of exactly `limit` bytes passes.
Result<std::string> read_whole_file(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("read {}", path.string())));
  if (size > limit) return fail(fmt::format("trajectory file {} exceeds max_file_bytes {}", path.string(), limit));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(Detail::io, "cannot open file").context(fmt::format("read {}", path.string())));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) return fail(Error(Detail::io, "read failed").context(fmt::format("read {}", path.string())));
  return std::move(bytes).str();
}

// Whole path components of `inner` start with those of `root`.
bool lies_under(const fs::path& inner, const fs::path& root) {
  // Components are compared, not characters, so /data/set2 does not lie under /data/set although
  // the text matches that far. Both paths have to be canonical already, since ".." and symbolic
  // links are compared here by name only.
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

// The result points into `snapshot` and must not outlive it. Null means no Dataset is mounted
// under that name, which try_exact_export treats as a decline, not an error.
const CatalogDataset* export_dataset(const CatalogSnapshot& snapshot) {
  for (const CatalogDataset& d : snapshot.datasets) {
    if (d.mount.name == "dataset") return &d;
  }
  return nullptr;
}

// The view borrows from `doc`, so it has to be copied before the document is moved or destroyed.
std::string_view document_identity(const StorylineDocument& doc) {
  if (doc.trajectory && !doc.trajectory->empty()) return *doc.trajectory;
  return doc.session;
}

// Storyline documents of `ids` from one pinned store, by document id.
Result<std::map<std::string, StorylineDocument>> read_store_documents(const PinnedStoryline& store,
                                                                      const std::set<std::string>& ids) {
  // Locations and versions of all three tables come from one pinned pointer, so runs, steps and
  // tool calls are read from the same state of the store. An id without a run row is left out of
  // the result without an error; load_export_documents notices the gap.
  const StorylineTablePaths paths = storyline_paths_for_pointer(store.location, store.pointer);
  const std::string filter = document_id_in_list(ids);
  std::map<std::string, StorylineRowGroup> groups;
  CORVANE_ASSIGN_OR_RETURN(auto stored_runs, read_storyline_table_at_version(paths.runs_uri, paths.runs_version, {}, filter));
  CORVANE_ASSIGN_OR_RETURN(auto runs,
                           hydrate_storyline_snapshot_batches(paths, StorylineTableKind::runs, std::move(stored_runs)));
  // Runs decide which documents exist. This is the only loop that creates groups; the step and
  // tool call loops look theirs up and drop rows whose document has no run.
  for (const auto& batch : runs) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_runs_batch(batch));
    for (auto& row : rows) groups[row.document_id].run = std::move(row);
  }
  // With no matching run, the other two tables could contribute nothing, so their reads are
  // spared.
  if (groups.empty()) return std::map<std::string, StorylineDocument>();
  CORVANE_ASSIGN_OR_RETURN(auto stored_steps,
                           read_storyline_table_at_version(paths.steps_uri, paths.steps_version, {}, filter));
  CORVANE_ASSIGN_OR_RETURN(auto steps,
                           hydrate_storyline_snapshot_batches(paths, StorylineTableKind::steps, std::move(stored_steps)));
  for (const auto& batch : steps) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_steps_batch(batch));
    for (auto& row : rows) {
      if (auto it = groups.find(row.document_id); it != groups.end()) it->second.steps.push_back(std::move(row));
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto stored_calls, read_storyline_table_at_version(paths.tool_calls_uri,
                                                                             paths.tool_calls_version, {}, filter));
  CORVANE_ASSIGN_OR_RETURN(auto calls, hydrate_storyline_snapshot_batches(paths, StorylineTableKind::tool_calls,
                                                                          std::move(stored_calls)));
  for (const auto& batch : calls) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_tool_calls_batch(batch));
    for (auto& row : rows) {
      if (auto it = groups.find(row.document_id); it != groups.end()) it->second.tool_calls.push_back(std::move(row));
    }
  }
  std::map<std::string, StorylineDocument> out;
  // One group that cannot be assembled fails the load of the whole Source, not just its own
  // document.
  for (auto& [id, group] : groups) {
    CORVANE_ASSIGN_OR_RETURN(StorylineDocument doc, storyline_document_from_rows(group));
    out.emplace(id, std::move(doc));
  }
  return out;
}

// Documents keyed by their identity (a later one with the same identity is dropped).
std::map<std::string, StorylineDocument> by_identity(std::vector<StorylineDocument> documents) {
  std::map<std::string, StorylineDocument> out;
  for (StorylineDocument& doc : documents) {
    // The id is copied out first because the next line moves the document it would otherwise point
    // into.
    const std::string id(document_identity(doc));
    out.emplace(id, std::move(doc));
  }
  return out;
}

// Every document of one local trajectory file, by identity.
Result<std::map<std::string, StorylineDocument>> read_file_documents(const MountedLocalFile& file,
                                                                     std::string_view source_path) {
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(file.path, kMaxSourceFileBytes));
  // A format recorded at mount time wins; the path and bytes are inspected only when there is
  // none. Either way a format without a codec is refused before decoding starts.
  std::optional<SourceFormat> format = file.format;
  if (!format) {
    CORVANE_ASSIGN_OR_RETURN(format, detect_document_format(file.path, bytes));
  }
  if (!format || !find_document_codec(*format)) {
    return fail(fmt::format("export Source {} is not a trajectory file", source_path));
  }
  DocumentDecodeOptions options;
  options.source_path = std::string(source_path);
  CORVANE_ASSIGN_OR_RETURN(auto docs, decode_document(*format, bytes, options));
  return by_identity(std::move(docs));
}

// The documents of an event store without a Storyline projection, rebuilt
// from each wanted session's pinned events within the fallback budgets.
Result<std::map<std::string, StorylineDocument>> read_event_documents(const CatalogSnapshot& snapshot,
                                                                      const PinnedEvents& events,
                                                                      const std::set<std::string>& sessions) {
  std::vector<StorylineDocument> documents;
  // The set yields sessions in ascending order, so if two rebuilt documents share an identity,
  // by_identity keeps the one from the lower session id. The row and byte budgets are passed
  // afresh for each session. A session for which nothing is found is left out and does not fail
  // the load.
  for (const std::string& session : sessions) {
    CORVANE_ASSIGN_OR_RETURN(auto stored,
                             canonical_events_for_identity(events, session, snapshot.options.max_event_fallback_rows,
                                                           snapshot.options.max_event_fallback_bytes));
    if (!stored) continue;
    CORVANE_ASSIGN_OR_RETURN(StorylineDocument doc, canonical_events_to_storyline_document(*stored));
    documents.push_back(std::move(doc));
  }
  return by_identity(std::move(documents));
}

// Stores are narrowed by `ids`, while an event store without a projection is looked up by
// `sessions`. Local and object files use neither and return all their documents, so the caller has
// to pick out the ones it wants.
Result<std::map<std::string, StorylineDocument>> read_source_documents(const CatalogSnapshot& snapshot,
                                                                       std::string_view source_path,
                                                                       const std::set<std::string>& ids,
                                                                       const std::set<std::string>& sessions) {
  CORVANE_ASSIGN_OR_RETURN(const MountedSource* source, snapshot_source(snapshot, "dataset", source_path));
  if (const auto* storyline = std::get_if<MountedStoryline>(&source->pinned)) {
    return read_store_documents(storyline->pinned, ids);
  }
  if (const auto* events = std::get_if<MountedEvents>(&source->pinned)) {
    if (events->projection) return read_store_documents(*events->projection, ids);
    return read_event_documents(snapshot, events->pinned, sessions);
  }
  if (const auto* file = std::get_if<MountedLocalFile>(&source->pinned)) return read_file_documents(*file, source_path);
  if (const auto* object = std::get_if<MountedObjectFile>(&source->pinned)) {
    CORVANE_ASSIGN_OR_RETURN(auto documents, pinned_object_documents(*object, snapshot.options));
    return by_identity(std::move(documents));
  }
  return fail("compact JSONL has no normalized trajectory tables");
}

}  // namespace export_selection_detail

using namespace export_selection_detail;

// An exact copy carries the whole file, so a filter that could select only some of its documents
// rules it out. `source` is allowed because it selects a file, not a part of one.
bool export_request_allows_exact(const ExportRequest& request) {
  return !request.run_id && !request.document_id && !request.session_id && !request.where;
}

// The codec is checked before the read, so an unsupported format costs no file access. Counting
// needs a full decode, and identities must be unique: a file holding t1, t2 and t1 fails at its
// third document and returns neither 2 nor 3.
Result<std::uint64_t> count_source_file_documents(const std::filesystem::path& path, SourceFormat format) {
  if (!find_document_codec(format)) {
    return fail(fmt::format("unsupported document source format '{}' in {}", source_format_identifier(format),
                            path.string()));
  }
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path, kMaxSourceFileBytes));
  std::set<std::string> seen;
  std::uint64_t count = 0;
  DocumentDecodeOptions options;
  options.source_path = path.filename().string();
  CORVANE_ASSIGN_OR_RETURN(auto docs, decode_document(format, bytes, options));
  for (const StorylineDocument& doc : docs) {
    if (!seen.emplace(document_identity(doc)).second) {
      return fail(ErrorKind::invalid_request, "import contains duplicate document_id");
    }
    ++count;
  }
  return count;
}

// An empty optional means the exact path does not apply; an error means the chosen file could not
// be exported. The order of the steps decides which one a caller sees: output size and UTF-8 are
// checked before the format is detected, so an oversized file fails even if its format would have
// led to a decline.
Result<std::optional<ExportPayload>> try_exact_export(const ExportRequest& request, SourceFormat format,
                                                      const CatalogSnapshot& snapshot,
                                                      const std::filesystem::path& dataset_root) {
  const CatalogDataset* dataset = export_dataset(snapshot);
  if (!dataset) return std::optional<ExportPayload>();
  const DiscoveredSource* only = nullptr;
  std::size_t ready = 0;
  // With three ready Sources and no `source` filter, `ready` ends at 3 and the export is declined;
  // naming one of them brings it to 1. `only` is null while `ready` is 0, so the test below must
  // check the count before it dereferences the pointer.
  for (const DiscoveredSource& source : dataset->sources) {
    if (source.status != SourceStatus::ready) continue;
    if (request.source && source.file != *request.source) continue;
    ++ready;
    only = &source;
  }
  std::error_code ec;
  if (ready != 1 || only->kind != DiscoveredSourceKind::file || !fs::is_directory(dataset_root, ec)) {
    return std::optional<ExportPayload>();
  }
  CORVANE_ASSIGN_OR_RETURN(const MountedSource* mounted, snapshot_source(snapshot, "dataset", only->file));
  const auto* local = std::get_if<MountedLocalFile>(&mounted->pinned);
  if (!local) return std::optional<ExportPayload>();

  // Root and file are both resolved before they are compared, so a symbolic link inside the
  // Dataset is judged by its target, and a root reached through a link still matches its own
  // files.
  const fs::path canonical_root = fs::canonical(dataset_root, ec);
  if (ec) return fail(Error(Detail::io, ec.message()).context("canonicalize export Source"));
  const fs::path canonical = fs::canonical(dataset_root / only->file, ec);
  if (ec) return fail(Error(Detail::io, ec.message()).context("canonicalize export Source"));
  if (!lies_under(canonical, canonical_root)) return fail("export Source resolves outside the local Dataset");
  // The read has no limit of its own, so a file that is too large gets the resource_exhausted
  // error below and not the max_file_bytes message of read_whole_file.
  auto bytes = read_whole_file(canonical, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(std::move(bytes).error().context("read exact export Source"));
  if (bytes->size() > request.max_output_bytes) {
    return fail(ErrorKind::resource_exhausted,
                fmt::format("exact export exceeds max_output_bytes limit of {}", request.max_output_bytes));
  }
  if (!is_valid_utf8(*bytes)) return fail("exact export Source must be UTF-8");
  CORVANE_ASSIGN_OR_RETURN(std::optional<SourceFormat> detected, detect_document_format(canonical.string(), *bytes));
  if (!detected || *detected != format) return std::optional<ExportPayload>();
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t count, count_source_file_documents(canonical, format));
  // This comparison comes after both reads, so a change made while they ran can still be noticed.
  // The fingerprint also hashes the path text, so it is taken over the mounted path; `canonical`
  // may be spelled differently and would then never match. A missing size or token counts as a
  // change.
  const std::optional<std::string> token = source_change_token_string(only->revision);
  if (!only->size_bytes || *only->size_bytes != bytes->size() || !token ||
      *token != local_file_fingerprint(local->path)) {
    return fail("export Source changed after the Snapshot was created");
  }
  return std::optional<ExportPayload>(ExportPayload{std::move(*bytes), count, true});
}

Result<std::vector<StorylineDocument>> load_export_documents(const CatalogSnapshot& snapshot,
                                                             std::vector<ExportTrajectoryAddress> addresses,
                                                             std::uint64_t max_output_bytes) {
  // The returned documents follow this order, not the caller's. The run id is no sort key, so
  // addresses differing only in it keep their relative order.
  std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source_path, a.document_id, a.session_id) < std::tie(b.source_path, b.document_id, b.session_id);
  });
  // Each Source is read once, for all of its addresses.
  std::map<std::string, std::set<std::string>> wanted, wanted_sessions;
  for (const auto& address : addresses) {
    wanted[address.source_path].insert(address.document_id);
    wanted_sessions[address.source_path].insert(address.session_id);
  }
  // Entries stay until the function returns, so memory holds the loaded documents of every Source
  // visited so far, besides the copies in `documents`.
  std::map<std::string, Result<std::map<std::string, StorylineDocument>>> loaded;

  std::vector<StorylineDocument> documents;
  documents.reserve(addresses.size());
  std::uint64_t total = 0;
  for (const ExportTrajectoryAddress& address : addresses) {
    auto it = loaded.find(address.source_path);
    if (it == loaded.end()) {
      it = loaded.emplace(address.source_path,
                          read_source_documents(snapshot, address.source_path, wanted[address.source_path],
                                                wanted_sessions[address.source_path]))
               .first;
    }
    if (!it->second) {
      return fail(Error(it->second.error())
                      .context(fmt::format("load export run {}/{}", address.source_path, address.session_id)));
    }
    // The session has to agree as well as the id. For an address t1/s1 in a file that now holds
    // t2/s1, the id lookup misses, the session scan finds t2, and the identity check below reports
    // a changed document ID, not a disappeared run.
    auto found = it->second->find(address.document_id);
    if (found == it->second->end() || found->second.session != address.session_id) {
      // A file document may be known by its session id only.
      found = std::find_if(it->second->begin(), it->second->end(),
                           [&](const auto& entry) { return entry.second.session == address.session_id; });
    }
    if (found == it->second->end()) {
      return fail(fmt::format("export run disappeared from snapshot: {}/{}", address.source_path, address.session_id));
    }
    const StorylineDocument& doc = found->second;
    if (document_identity(doc) != address.document_id) {
      return fail("export run document ID changed within the snapshot");
    }
    if (doc.run != address.run_id) return fail("export run runtime ID changed within the snapshot");
    const std::uint64_t size = storyline_document_text_size(doc);
    // The sum stops at the maximum and does not wrap. With `total` at max - 5 and `size` 10, plain
    // addition would give 4 and slip under the limit. A total equal to the limit is still
    // accepted.
    total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    if (total > max_output_bytes) {
      return fail(ErrorKind::resource_exhausted,
                  fmt::format("normalized export exceeds max_output_bytes limit of {}", max_output_bytes));
    }
    // The document is copied because a later address may resolve to the same map entry. Such
    // repeats count towards the size each time.
    documents.push_back(doc);
  }
  return documents;
}

// The codec writes compact JSON, which is parsed again and printed with indentation. Compact text,
// parsed value and pretty text can therefore be in memory together, the cost that
// stream_export_document avoids.
Result<std::string> encode_export_document(SourceFormat format, const std::vector<StorylineDocument>& documents) {
  if (format == SourceFormat::codex || format == SourceFormat::claude_code) {
    return fail(fmt::format("{} is decode-only and cannot be exported", source_format_identifier(format)));
  }
  std::string compact;
  CORVANE_TRY(encode_document(format, documents, compact));
  auto value = json::parse(compact);
  if (!value) return fail(std::move(value).error().context("encode export JSON"));
  return json::to_pretty_string(*value) + "\n";
}

bool export_document_streams(SourceFormat format) { return format == SourceFormat::openai_msg; }

// The closing line feed goes out as a piece of its own, only after the corpus was written without
// error, and matches the one encode_export_document appends.
Status stream_export_document(SourceFormat format, const std::vector<StorylineDocument>& documents,
                              const ExportTextSink& emit) {
  if (!export_document_streams(format)) {
    return fail(fmt::format("{} export is not streamed", source_format_identifier(format)));
  }
  CORVANE_TRY(write_openai_stream(documents, emit, OpenAiTextForm::pretty));
  return emit("\n");
}

}  // namespace corvane::tessaly
