/*
 * Turns Dataset locations into one catalog snapshot and streams SQL results from a session as JSON
 * lines. Callers open the mounts first, build a session on the returned snapshot, then stream into
 * a buffer they own and check the size of whatever they render from it. The limits surface in
 * different ways: too many rows come back as a truncated outcome, while a full buffer or a timeout
 * comes back as an error.
 */
#include "corvane-tessaly-cli/src/query/query_session.h"

#include <fmt/format.h>

#include "corvane-sql/src/engine/value.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/settings/references.h"

namespace corvane::tessaly_cli {
namespace query_session_detail {

std::string discovery_failure(std::string_view location, const Error& cause) {
  std::string hint;
  if (location.starts_with("s3://")) {
    hint = "; S3-compatible storage uses s3://<bucket>/<prefix>; configure the service endpoint separately with "
           "AWS_ENDPOINT_URL_S3 (or AWS_ENDPOINT), for example AWS_ENDPOINT_URL_S3=http://127.0.0.1:9000";
  }
  return fmt::format("discover Dataset Sources at {}: query discovery failed: {}{}", location, cause.to_string(), hint);
}

// Gate refusals are recognised by their text, so a reworded join message must be changed here too.
// One that is not recognised still fails, but wrapped in the planning context.
bool is_gate_error(const Error& error, const sql::StatementGateMessages& gate) {
  const std::string& message = error.message();
  return message == gate.one_statement || message == gate.read_only || message == gate.parse_context ||
         message.ends_with(gate.one_statement) || message.ends_with(gate.read_only) ||
         message.starts_with("multi-file trajectory joins must include");
}

}  // namespace query_session_detail

using namespace query_session_detail;

Result<QueryMounts> open_query_mounts(const std::optional<std::string>& location,
                                      const std::vector<std::string>& mounts, std::uint64_t max_files,
                                      std::uint64_t max_entries) {
  std::vector<tessaly::DatasetMount> list;
  QueryMounts out;
  if (mounts.empty()) {
    // A missing location is normalised as empty text. The mount name is fixed because the stats
    // reports address their tables as `dataset.…`.
    CORVANE_ASSIGN_OR_RETURN(std::string normalised, settings::normalize_dataset_location(location.value_or("")));
    CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetMount mount, tessaly::dataset_mount_new("dataset", normalised));
    list.push_back(std::move(mount));
    out.first_location = normalised;
  } else {
    for (const std::string& text : mounts) {
      const auto eq = text.find('=');
      if (eq == std::string::npos) return fail("--mount must use NAME=DATASET");
      if (eq == 0) return fail("--mount name must not be empty");
      CORVANE_ASSIGN_OR_RETURN(std::string normalised, settings::normalize_dataset_location(text.substr(eq + 1)));
      CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetMount mount, tessaly::dataset_mount_new(text.substr(0, eq), normalised));
      // Kept for discovery_failure, which names this location even when a later mount is the one
      // that failed.
      if (out.first_location.empty()) out.first_location = normalised;
      list.push_back(std::move(mount));
    }
  }
  for (const auto& mount : list) out.names += (out.names.empty() ? "" : ",") + mount.name;
  tessaly::CatalogSnapshotOptions options = tessaly::default_catalog_snapshot_options();
  options.manifest.max_files = max_files;
  options.manifest.max_entries = max_entries;
  auto snapshot = tessaly::build_catalog_snapshot(list, std::nullopt, options);
  if (!snapshot) {
    Error replaced(discovery_failure(out.first_location, snapshot.error()));
    // The replacement is a new Error holding only text, so the kind of the cause has to be copied
    // across.
    if (auto kind = snapshot.error().kind()) replaced.with_kind(*kind);
    return fail(std::move(replaced));
  }
  out.snapshot = std::move(*snapshot);
  return out;
}

Status check_max_output_bytes(std::uint64_t bytes, std::uint64_t limit, std::string_view what) {
  if (bytes <= limit) return {};
  return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                 fmt::format("{} exceeds max_output_bytes limit of {}", what, limit)));
}

Result<StreamOutcome> stream_sql_jsonl(const sql::Session& session, std::string_view sql,
                                       std::optional<std::uint64_t> max_rows, render::BoundedResultBuffer& buffer,
                                       std::chrono::seconds timeout, std::string_view timeout_message,
                                       const std::optional<sql::MultiFileJoinRegistry>& join_check,
                                       std::vector<arrow::RecordBatch>* kept) {
  if (max_rows && *max_rows == 0) return fail("query max_rows must be greater than zero");
  const auto started = std::chrono::steady_clock::now();
  // Any failure that arrives after the deadline is reported as a timeout, whatever its own message
  // says. The steady clock keeps wall-clock changes out of this.
  auto timed_out = [&] { return std::chrono::steady_clock::now() - started >= timeout; };
  sql::ExecuteOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  options.join_check = join_check;
  auto stream = session.execute(sql, options);
  if (!stream) {
    if (timed_out()) return fail(std::string(timeout_message));
    if (is_gate_error(stream.error(), session.options().gate_messages)) return fail(std::move(stream).error());
    return fail(sql::sqlengine_error_with_context(std::move(stream).error(), "plan Tessaly SQL"));
  }
  StreamOutcome outcome;
  std::string lines;
  while (true) {
    auto batch = (*stream)->next();
    if (!batch) {
      if (timed_out()) return fail(std::string(timeout_message));
      return fail(sql::sqlengine_error_with_context(std::move(batch).error(), "stream Tessaly SQL"));
    }
    // A null batch marks the normal end of the stream.
    if (!*batch) return outcome;
    const auto rows = static_cast<std::uint64_t>((*batch)->num_rows());
    // Batches are taken whole or not at all. With a limit of 100 and 80 rows written, a batch of
    // 30 would make 110, so the run stops with rows = 80; a batch of 20 still fits.
    if (max_rows && outcome.rows + rows > *max_rows) {
      outcome.truncated = true;
      return outcome;
    }
    lines.clear();
    sql::append_json_lines(**batch, lines);
    if (auto written = buffer.write(lines); !written) {
      return fail(std::move(written).error().context("encode streaming SQL result batch as JSONL"));
    }
    outcome.rows += rows;
    // Moving the batch out has to come last, after its rows have been encoded.
    if (kept) kept->push_back(std::move(**batch));
  }
}

// For example `it's` becomes `'it''s'`; other characters, backslashes included, pass through
// unchanged.
std::string quote_sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace corvane::tessaly_cli
