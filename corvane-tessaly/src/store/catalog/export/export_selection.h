// Export of trajectories from a catalog snapshot: the exact copy of a lone
// trajectory file already stored in the requested format, the loading of
// selected trajectories as Storyline documents with their checks, and the
// encoding of documents into one exchange document, whole or streamed.
//
// The Dataset is the snapshot's Dataset mounted as "dataset". Functions block
// the calling thread (file and table reads); they write nothing and keep no
// state. Thread safe on distinct arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

// The filters and limits of one export.
struct ExportRequest {
  std::optional<std::string> source;
  std::optional<std::string> run_id;
  std::optional<std::string> document_id;
  std::optional<std::string> session_id;
  std::optional<std::string> where;
  bool strict = false;
  std::uint64_t max_trajectories = 10000;
  std::uint64_t max_output_bytes = 64ull << 20;
};

// One selected trajectory.
struct ExportTrajectoryAddress {
  std::string source_path;
  std::string document_id;
  std::optional<std::string> run_id;
  std::string session_id;
  bool operator==(const ExportTrajectoryAddress&) const = default;
};

struct ExportPayload {
  std::string bytes;
  std::uint64_t trajectory_count = 0;
  bool exact = false;  // `bytes` is a Source file unchanged
};

// True when the request filters by nothing but, at most, the Source.
bool export_request_allows_exact(const ExportRequest& request);

// The exact path: nullopt (declined) unless the Dataset has exactly one
// ready Source (the one named by `source`, when given) that is a local
// trajectory file under `dataset_root` stored in `format`. Fails, in this
// order, with "export Source resolves outside the local Dataset", the read
// error ("read exact export Source"), resource_exhausted "exact export
// exceeds max_output_bytes limit of {}", "exact export Source must be
// UTF-8", a detection error, a decode error or "import contains duplicate
// document_id", and "export Source changed after the Snapshot was created"
// (the file's size or fingerprint differs from the snapshot's).
Result<std::optional<ExportPayload>> try_exact_export(const ExportRequest& request, SourceFormat format,
                                                      const CatalogSnapshot& snapshot,
                                                      const std::filesystem::path& dataset_root);

// The number of documents of the local file `path` decoded as `format`;
// invalid_request "import contains duplicate document_id" when two share an
// identity (trajectory id, else session id).
Result<std::uint64_t> count_source_file_documents(const std::filesystem::path& path, SourceFormat format);

// Sorts `addresses` by Source path, document id and session id (stable) and
// loads each as a Storyline document from its pinned Source (Storyline
// stores and bound projections read at their pinned versions; local files
// decoded). Fails with "load export run {}/{}" around a lookup or read
// failure, "export run disappeared from snapshot: {}/{}", "export run
// document ID changed within the snapshot", "export run runtime ID changed
// within the snapshot", or resource_exhausted "normalized export exceeds
// max_output_bytes limit of {}" once the compact JSON of the documents so far
// passes `max_output_bytes`.
Result<std::vector<StorylineDocument>> load_export_documents(const CatalogSnapshot& snapshot,
                                                             std::vector<ExportTrajectoryAddress> addresses,
                                                             std::uint64_t max_output_bytes);

// The documents as one exchange document of `format`, pretty-printed with a
// two-space indent and a final line feed. Codex and Claude Code fail with
// "{} is decode-only and cannot be exported".
Result<std::string> encode_export_document(SourceFormat format, const std::vector<StorylineDocument>& documents);

// Whether encode_export_document's text of `format` can be made piece by
// piece (stream_export_document), without ever holding it whole.
bool export_document_streams(SourceFormat format);

// Receives an exchange document's text piece by piece, in order.
using ExportTextSink = std::function<Status(std::string_view text)>;

// The bytes of encode_export_document for a format that streams, handed to
// `emit` as they are made: an OpenAI Messages corpus goes out one row at a
// time, so memory stays near one row (each repeats its conversation) beside
// the documents. A failure can come after part of the text was emitted; the
// caller discards what it got. An error of `emit` is passed through. Other
// formats fail with "{} export is not streamed".
Status stream_export_document(SourceFormat format, const std::vector<StorylineDocument>& documents,
                              const ExportTextSink& emit);

}  // namespace corvane::tessaly
