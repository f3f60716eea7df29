/*
 * Builds a compact JSONL Dataset from local input files and reports the row count. Checks on mode,
 * paths and columns come first, then consent to a replacement, and only then is a staging
 * directory made next to the output. The build fills that directory, which is synced and published
 * under the final name. The result object and the notice follow publication, so a failure to write
 * them leaves the new Dataset in place.
 */
#include "corvane-tessaly-cli/src/exchange/import/compact_jsonl_import.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly-cli/src/exchange/drop/dataset_drop.h"
#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"
#include "corvane-tessaly/src/store/files/compact_jsonl_write.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {

Result<std::uint64_t> import_compact_jsonl(const CompactJsonlImportRequest& request, Reader& in, Writer& out,
                                           DiagnosticWriter& diag, bool stdin_is_terminal, bool stderr_is_terminal) {
  if (request.mode == ImportMode::append) return fail("compact JSONL append is not supported; use sync or replace");
  if (request.stdin_input) return fail("compact JSONL import does not support stdin");
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation output, tessaly::parse_dataset_uri(request.to));
  // Every object-store output is refused: the layout is written only to local paths.
  if (!output.local_path) return fail("compact JSONL currently requires local paths");
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link at the output path also counts as
  // existing.
  const bool exists = std::filesystem::symlink_status(*output.local_path, ec).type() != std::filesystem::file_type::not_found &&
                      !ec;
  if (exists && request.mode != ImportMode::replace) return fail("import output already exists");
  CORVANE_ASSIGN_OR_RETURN(auto columns, tessaly::parse_compact_jsonl_column_spec(request.columns));
  if (exists) {
    // The question comes after the column text is parsed, so a malformed column list fails before
    // the user is asked to give up the old Dataset.
    CORVANE_TRY(confirm_dataset_destruction("replace", output.uri, request.yes, stdin_is_terminal, in, diag));
  }
  std::filesystem::path parent = output.local_path->parent_path();
  // A bare name such as "out" has an empty parent path; "." stands for the current directory
  // there.
  if (parent.empty()) parent = ".";
  CORVANE_ASSIGN_OR_RETURN(std::filesystem::path staging, create_staging_directory(parent, ".tessaly-compact-jsonl-"));
  // From here until release() an early return leaves the staging directory to the guard.
  StagingGuard guard(staging);

  CliProgress progress(diag, stderr_is_terminal);
  CORVANE_TRY(tessaly::validate_compact_jsonl_columns(columns));
  const std::filesystem::path input(request.from);
  CORVANE_ASSIGN_OR_RETURN(auto files, tessaly::discover_compact_jsonl_inputs(input));
  std::uint64_t bytes = 0;
  for (const auto& file : files) {
    const auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read adds 0 to the byte total instead of stopping the import.
    const std::uint64_t counted = ec ? 0 : size;
    // Tested before the addition, because an unsigned sum would wrap silently.
    if (bytes > UINT64_MAX - counted) return fail("compact JSONL listed byte count overflow");
    bytes += counted;
  }
  if (files.empty()) return fail("compact JSONL input contains no .json, .jsonl, or .ndjson files");
  progress.announce_sources(files.size(), bytes);
  tessaly::CompactJsonlProgress events;
  // The second of five files shows as "name 2/5". Both callbacks hold references to locals and
  // must not outlive this call.
  events.file = [&](std::string_view name, std::uint64_t index, std::uint64_t count) {
    progress.set_detail(ProgressStage::reading, fmt::format("{} {}/{}", name, index, count));
  };
  events.phase = [&](std::string_view phase, std::uint64_t rows, std::optional<std::uint64_t> total) {
    progress.set_detail(ProgressStage::commit, total ? fmt::format("{} rows={} total={}", phase, rows, *total)
                                                     : fmt::format("{} rows={}", phase, rows));
  };
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t rows, tessaly::build_compact_jsonl_dataset(input, files, staging, columns, events));
  progress.commit_finished(rows, bytes);
  // The staged files are synced before they are published, so the final name is not given to data
  // that may not have reached the disk.
  if (Status synced = fsync_dataset_parent(staging); !synced) return fail(std::move(synced).error());
  std::filesystem::path canonical_parent = std::filesystem::canonical(parent, ec);
  // If the parent cannot be resolved, the path is used as it was spelled.
  if (ec) canonical_parent = parent;
  const std::filesystem::path final_path = canonical_parent / output.local_path->filename();
  StagedPublication publication{staging, final_path, exists,
                                [&](auto done, auto total, auto entry) { progress.item_progress(done, total, entry); }};
  CORVANE_TRY(publish_staged_dataset(publication));
  // Released only after publication succeeded; an earlier release would leave the staging
  // directory behind on failure.
  guard.release();
  CORVANE_TRY(progress.finish_progress_display());
  json::Object result;
  result.set("dataset_uri", json::Value(request.to));
  result.set("output_format", json::Value(std::string("compact-jsonl")));
  result.set("rows", json::Value::number_text(std::to_string(rows)));
  if (Status written = out.write(json::to_pretty_string(json::Value(std::move(result))) + "\n"); !written) {
    return fail(std::move(written).error().context("write Tessaly import JSON"));
  }
  CORVANE_TRY(progress.write_import_notice(
      fmt::format("dataset_uri={} output_format=compact-jsonl rows={}", request.to, rows)));
  CORVANE_TRY(progress.flush_progress_log(diag));
  return rows;
}

}  // namespace corvane::tessaly_cli
