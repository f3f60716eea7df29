// `tessaly stats`: the Dataset health report (bare `stats`) and the four
// fixed SQL reports (`stats overview|agents|models|tools`).
#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/list/dataset_listing.h"
#include "corvane-tessaly-cli/src/query/query_session.h"
#include "corvane-tessaly-cli/src/records/command_output.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly-cli/src/render/status_report.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/projection/destination.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"
#include "corvane-tessaly/src/store/storage_paths.h"

namespace corvane::tessaly_cli {
namespace stats_command_detail {

// Scalar subqueries give exactly one row, even over empty tables. UNION removes duplicates, so a
// model declared by a run and also seen in its steps counts once. An empty model name counts here,
// whereas the models report leaves it out.
constexpr std::string_view kOverviewReport = R"(
SELECT
  (SELECT COUNT(*) FROM dataset.sources) AS sources,
  (SELECT COUNT(*) FROM dataset.sources WHERE status = 'ready') AS ready_sources,
  (SELECT COUNT(*) FROM dataset.sources WHERE status = 'error') AS error_sources,
  (SELECT COUNT(*) FROM dataset.runs) AS trajectories,
  (SELECT COUNT(*) FROM dataset.steps) AS steps,
  (SELECT COUNT(*) FROM dataset.steps WHERE source = 'user') AS user_steps,
  (SELECT COUNT(*) FROM dataset.steps WHERE source = 'agent') AS agent_steps,
  (SELECT COUNT(*) FROM dataset.tool_calls) AS tool_calls,
  (SELECT COUNT(DISTINCT agent_id) FROM dataset.runs) AS agents,
  (SELECT COUNT(*) FROM (
     SELECT agent_model_name AS model FROM dataset.runs WHERE agent_model_name IS NOT NULL
     UNION
     SELECT model_name AS model FROM dataset.steps WHERE model_name IS NOT NULL
   ) models) AS models
)";

// Steps and tool calls are summed per trajectory before the joins, so a run meets at most one row
// from each side. Joined raw, a run with 3 steps and 2 tool calls would become 6 rows and inflate
// each sum. The left joins keep runs that have neither, and COALESCE turns their missing counts
// into 0.
constexpr std::string_view kAgentsReport = R"(
WITH step_stats AS (
  SELECT _file_, document_id,
         COUNT(*) AS steps,
         SUM(CASE WHEN source = 'user' THEN 1 ELSE 0 END) AS user_steps,
         SUM(CASE WHEN source = 'agent' THEN 1 ELSE 0 END) AS agent_steps
  FROM dataset.steps
  GROUP BY _file_, document_id
), tool_stats AS (
  SELECT _file_, document_id, COUNT(*) AS tool_calls
  FROM dataset.tool_calls
  GROUP BY _file_, document_id
)
SELECT r.agent_id,
       COALESCE(r.agent_name, '') AS agent_name,
       COALESCE(r.agent_version, '') AS agent_version,
       COUNT(*) AS trajectories,
       COUNT(DISTINCT r._file_) AS sources,
       SUM(COALESCE(s.steps, 0)) AS steps,
       SUM(COALESCE(s.user_steps, 0)) AS user_steps,
       SUM(COALESCE(s.agent_steps, 0)) AS agent_steps,
       SUM(COALESCE(t.tool_calls, 0)) AS tool_calls
FROM dataset.runs r
LEFT JOIN step_stats s ON r._file_ = s._file_ AND r.document_id = s.document_id
LEFT JOIN tool_stats t ON r._file_ = t._file_ AND r.document_id = t.document_id
GROUP BY r.agent_id, r.agent_name, r.agent_version
ORDER BY trajectories DESC, r.agent_id ASC
)";

// Each half fills the other's column with 0, so the outer sum merges them: a model declared by 2
// runs and seen in 5 steps arrives as (2, 0) and (0, 5) and leaves as (2, 5). A model found on one
// side only is kept.
constexpr std::string_view kModelsReport = R"(
SELECT model,
       SUM(declared_trajectories) AS declared_trajectories,
       SUM(observed_steps) AS observed_steps
FROM (
  SELECT agent_model_name AS model, COUNT(*) AS declared_trajectories, 0 AS observed_steps
  FROM dataset.runs
  WHERE agent_model_name IS NOT NULL AND agent_model_name <> ''
  GROUP BY agent_model_name
  UNION ALL
  SELECT model_name AS model, 0 AS declared_trajectories, COUNT(*) AS observed_steps
  FROM dataset.steps
  WHERE model_name IS NOT NULL AND model_name <> ''
  GROUP BY model_name
) usage
GROUP BY model
ORDER BY observed_steps DESC, declared_trajectories DESC, model ASC
)";

// Grouping by trajectory first lets the outer COUNT(*) count trajectories: a tool called 3 times
// in one and once in another gives calls = 4 and trajectories = 2. COUNT(duration) skips nulls, so
// an average has to divide by duration_samples, not by calls.
constexpr std::string_view kToolsReport = R"(
WITH per_trajectory AS (
  SELECT _file_, document_id, function_name,
         COUNT(*) AS calls,
         COUNT(duration) AS duration_samples,
         SUM(COALESCE(duration, 0)) AS total_duration_ms
  FROM dataset.tool_calls
  GROUP BY _file_, document_id, function_name
)
SELECT function_name,
       SUM(calls) AS calls,
       COUNT(*) AS trajectories,
       COUNT(DISTINCT _file_) AS sources,
       SUM(duration_samples) AS duration_samples,
       SUM(total_duration_ms) AS total_duration_ms
FROM per_trajectory
GROUP BY function_name
ORDER BY calls DESC, function_name ASC
)";

// The names and the report texts share one index, the integer value of the chosen report, so both
// arrays must keep the order of that enumeration.
constexpr std::array<std::string_view, 4> kReportNames = {"overview", "agents", "models", "tools"};
constexpr std::array<std::string_view, 4> kReports = {kOverviewReport, kAgentsReport, kModelsReport, kToolsReport};

std::string_view stats_form_name(render::OutputForm form) {
  switch (form) {
    case render::OutputForm::table: return "table";
    case render::OutputForm::csv: return "csv";
    default: return "jsonl";
  }
}

Result<QueryCounts> query_status_counts(const sql::Session& session, const std::optional<std::string>& source,
                                        std::uint64_t timeout_seconds) {
  // The path is quoted as a literal because a file name may hold a single quote, which would
  // otherwise end the string early.
  const std::string filter = source ? " WHERE _file_ = " + quote_sql_text_literal(*source) : "";
  const std::string sql = fmt::format(
      "SELECT (SELECT COUNT(*) FROM dataset.runs{0}) AS runs, (SELECT COUNT(*) FROM dataset.steps{0}) AS steps, "
      "(SELECT COUNT(*) FROM dataset.tool_calls{0}) AS tool_calls, (SELECT COUNT(*) FROM dataset.events{0}) AS events",
      filter);
  // No byte limit is needed: the statement yields a single row of four counts, so the callers have
  // no exceeded buffer to handle.
  render::BoundedResultBuffer buffer(std::numeric_limits<std::size_t>::max());
  CORVANE_TRY(stream_sql_jsonl(session, sql, std::nullopt, buffer, std::chrono::seconds(timeout_seconds),
                               fmt::format("Dataset status query timed out after {} seconds", timeout_seconds)));
  const std::vector<std::string_view> rows = render::jsonl_result_rows(buffer.bytes());
  // Subqueries without a FROM give one row, so another number of rows means the result can't be
  // trusted as counts and is an error.
  if (rows.empty()) return fail("Dataset status query returned no row");
  if (rows.size() > 1) return fail("Dataset status query returned multiple rows");
  auto counts = decode_query_counts(rows.front());
  if (!counts) return fail(std::move(counts).error().context("decode Dataset status counts"));
  return *counts;
}

render::StatusReport report_of(const StatusResponse& response) {
  render::StatusReport report;
  // A health value that is neither ready nor degraded is shown as error.
  report.status = response.status == DatasetHealth::ready      ? "ready"
                  : response.status == DatasetHealth::degraded ? "degraded"
                                                               : "error";
  report.sources = response.sources.total;
  report.ready_sources = response.sources.ready;
  report.error_sources = response.sources.error;
  report.runs = response.counts.runs;
  report.trajectories = response.counts.trajectories;
  report.steps = response.counts.steps;
  report.tool_calls = response.counts.tool_calls;
  report.events = response.counts.events;
  report.counts_exact = response.counts_complete;
  for (const auto& p : response.projections) {
    // Indexed by the integer value of the projection state, so the texts must stay in the order of
    // that enumeration; a new state needs an entry here.
    static constexpr std::array<std::string_view, 4> kStates = {"fresh", "stale", "missing", "error"};
    report.projections.push_back({p.source_path, p.projection_path, std::string(kStates[static_cast<int>(p.status)]),
                                  p.fact_version, p.fact_rows, p.generation});
  }
  for (const auto& e : response.source_errors) report.source_errors.push_back({e.source_path, e.error});
  return report;
}

// At most this many projections are inspected at once.
constexpr std::size_t kProjectionInspections = 16;

ProjectionState projection_state_of(tessaly::ProjectionStatusCode code) {
  switch (code) {
    case tessaly::ProjectionStatusCode::Current: return ProjectionState::fresh;
    case tessaly::ProjectionStatusCode::Stale: return ProjectionState::stale;
    case tessaly::ProjectionStatusCode::NotProjected: return ProjectionState::missing;
    case tessaly::ProjectionStatusCode::InspectionFailed: return ProjectionState::error;
  }
  // A code outside the listed ones is reported as an error rather than as a usable projection.
  return ProjectionState::error;
}

// The Storyline projection of every canonical event Source of the Dataset,
// inspected now against the facts the snapshot pinned: the projection the
// snapshot bound to the Source, else the store beside its events.
std::vector<ProjectionStatusResponse> projection_statuses(const tessaly::MountedDatasetSources* mounted) {
  std::vector<ProjectionStatusResponse> out;
  // A snapshot without a matching mount has no projections to report, which is not a failure.
  if (!mounted) return out;
  std::vector<tessaly::ProjectionTarget> targets;
  for (const auto& pinned : mounted->sources) {
    const auto* events = std::get_if<tessaly::MountedEvents>(&pinned->pinned);
    // Sources of other kinds are passed over and leave no entry in the report.
    if (!events) continue;
    std::string destination;
    if (events->projection) {
      destination = events->projection->location;
    } else if (auto beside = tessaly::storyline_location_for_event_location(events->pinned.location)) {
      destination = *beside;
    } else {
      // With no bound projection and no location that can be derived, there is nothing to inspect.
      // The Source still gets an error entry, with no projection path, so that it doesn't vanish
      // from the report.
      ProjectionStatusResponse failed;
      failed.source_path = pinned->file;
      failed.status = ProjectionState::error;
      out.push_back(std::move(failed));
      continue;
    }
    targets.push_back({destination, events->pinned.facts, pinned->file, destination});
  }
  std::vector<tessaly::ProjectionInspectionStatus> inspected;
  // Works in groups: 40 targets run as 16, 16 and 8. Each group is finished before the next one
  // starts, so its slowest inspection sets the pace.
  for (std::size_t start = 0; start < targets.size(); start += kProjectionInspections) {
    const std::size_t end = std::min(targets.size(), start + kProjectionInspections);
    std::vector<std::future<tessaly::ProjectionInspectionStatus>> running;
    for (std::size_t i = start; i < end; ++i) {
      // The task holds a reference into `targets`, which must therefore not change until the
      // futures are done. Futures from std::async wait in their destructors, so this also holds if
      // one of the inspections throws.
      running.push_back(std::async(std::launch::async, [&target = targets[i]] {
        return tessaly::inspect_projection_status(target);
      }));
    }
    // Collected in launch order, so the results line up with `targets` however the threads finish.
    for (auto& future : running) inspected.push_back(future.get());
  }
  for (const tessaly::ProjectionInspectionStatus& status : inspected) {
    ProjectionStatusResponse p;
    p.source_path = status.source_name;
    p.projection_path = status.output_name;
    p.status = projection_state_of(status.code);
    p.generation = status.generation;
    p.fact_version = status.fact_version;
    p.fact_rows = status.fact_rows;
    out.push_back(std::move(p));
  }
  // Puts the entries that failed without an inspection, added first, in their place among the
  // others and makes the order independent of the Sources' order in the snapshot.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.source_path < b.source_path; });
  return out;
}

}  // namespace stats_command_detail

using namespace stats_command_detail;

// Runs one fixed report through the same steps as a user query: check the options, resolve the
// Dataset, mount it, stream into a bounded buffer, render, and only then write.
Status run_stats_report(Runtime&, StatsCommand command, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                        bool stdout_is_terminal) {
  const AnalysisOptions& args = command.options;
  if (args.limit == 0) return fail("--limit must be greater than zero");
  // Accepted limits run from 1 to 10000, both ends included.
  if (args.limit > 10000) return fail("--limit must not exceed 10000; use query for larger custom results");
  if (args.max_output_bytes == 0) return fail("--max-output-bytes must be greater than zero");
  if (args.timeout_seconds == 0) return fail("--timeout-seconds must be greater than zero");
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::resolve_dataset_arg_or_default(args.dataset_uri, config));
  // The empty mount list makes the location appear as `dataset`, the name the report texts use.
  CORVANE_ASSIGN_OR_RETURN(QueryMounts opened, open_query_mounts(location, {}, args.max_files, args.max_entries));
  CORVANE_ASSIGN_OR_RETURN(tessaly::CatalogQueryEngine engine, tessaly::open_catalog_query_session(opened.snapshot));
  const auto index = static_cast<std::size_t>(command.report);
  // The limit is appended as text, so a report must end with its ORDER BY or body and carry
  // neither a LIMIT nor a semicolon of its own.
  const std::string sql = fmt::format("{}\nLIMIT {}", kReports[index], args.limit);
  render::BoundedResultBuffer buffer(args.max_output_bytes);
  // The same limit goes into the SQL and the stream. With 250 agents and a limit of 100, the SQL
  // itself stops at the first 100 rows, so the report succeeds with those and the truncated branch
  // below is only a backstop.
  auto streamed = stream_sql_jsonl(*engine.session, sql, args.limit, buffer, std::chrono::seconds(args.timeout_seconds),
                                   fmt::format("Dataset analysis timed out after {} seconds", args.timeout_seconds),
                                   engine.join_check);
  // Checked ahead of `streamed`, since a full buffer also shows up there as a less helpful
  // encoding error.
  if (buffer.exceeded()) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("analysis result exceeds max_output_bytes limit of {}", args.max_output_bytes)));
  }
  if (!streamed) return fail(std::move(streamed).error());
  if (streamed->truncated) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("analysis result exceeds row limit of {}", args.limit)));
  }
  if (!is_valid_utf8(buffer.bytes())) return fail("analysis JSONL is not UTF-8");
  const render::OutputForm form = render::resolve_query_format(args.format, stdout_is_terminal);
  std::string rendered;
  // JSON lines go out as buffered; the other forms need the rows decoded first, and whatever is
  // not a table is rendered as CSV.
  if (form == render::OutputForm::jsonl) {
    rendered = buffer.take();
  } else {
    CORVANE_ASSIGN_OR_RETURN(render::QueryRows rows, render::decode_query_rows(buffer.bytes()));
    if (form == render::OutputForm::table) {
      CORVANE_ASSIGN_OR_RETURN(rendered, render::render_query_table(rows));
    } else {
      rendered = render::render_query_csv(rows);
    }
  }
  CORVANE_TRY(check_max_output_bytes(rendered.size(), args.max_output_bytes, "encoded analysis result"));
  if (auto written = out.write(rendered); !written) {
    return fail(std::move(written).error().context("write Tessaly analysis output"));
  }
  // Follows the result, so a failure here is reported after the analysis has already been written.
  if (auto written = diag.write(fmt::format("snapshot_id={} analysis={} rows={} format={} output_bytes={}\n",
                                            opened.snapshot->snapshot_id, kReportNames[index], streamed->rows,
                                            stats_form_name(form), rendered.size()));
      !written) {
    return fail(std::move(written).error().context("write Tessaly analysis metadata"));
  }
  return {};
}

// Builds the health report from one snapshot: Source errors and projection states first, then the
// counts, with a fallback to counting Source by Source when the error policy allows it.
Status run_stats_status(Runtime&, StatusArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                        bool stdout_is_terminal) {
  if (args.timeout_seconds == 0) return fail("--timeout-seconds must be greater than zero");
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::resolve_dataset_arg_or_default(args.dataset_uri, config));
  CORVANE_ASSIGN_OR_RETURN(DatasetSnapshot opened,
                           open_dataset_snapshot(location, args.max_files, args.max_entries, args.errors));
  const tessaly::CatalogSnapshot& snapshot = *opened.snapshot;
  auto dataset = std::find_if(snapshot.datasets.begin(), snapshot.datasets.end(),
                              [](const auto& d) { return d.mount.name == "dataset"; });
  if (dataset == snapshot.datasets.end()) return fail("default Dataset missing from Snapshot");
  // May stay null when the snapshot lists no such mount; projection_statuses accepts that and
  // returns an empty list.
  const tessaly::MountedDatasetSources* mounted = nullptr;
  for (const auto& m : snapshot.dataset_sources) {
    if (m.name == "dataset") mounted = &m;
  }
  StatusFacts facts;
  facts.dataset_uri = opened.location;
  facts.snapshot_id = snapshot.snapshot_id;
  facts.created_at = snapshot.created_at;
  // Includes the Sources that failed discovery, which are listed again as errors below.
  facts.total_sources = dataset->sources.size();
  facts.projections = projection_statuses(mounted);
  for (const auto& source : dataset->sources) {
    if (source.status == tessaly::SourceStatus::error) facts.source_errors.push_back({source.file, "Source discovery failed"});
  }
  CORVANE_ASSIGN_OR_RETURN(tessaly::CatalogQueryEngine engine, tessaly::open_catalog_query_session(opened.snapshot));
  // One statement over the whole Dataset is tried first; the slower count for each Source is used
  // only if this is not enough.
  auto counts = query_status_counts(*engine.session, std::nullopt, args.timeout_seconds);
  // Under the strict policy a failed count ends the command; other policies go on to the fallback.
  if (!counts && args.errors == ErrorPolicy::strict) return fail(std::move(counts).error());
  // Entered when the total count failed, or when it worked but discovery errors are known under
  // the report policy. In the second case the total is dropped and rebuilt from the Sources
  // without an error.
  if (!counts || (!facts.source_errors.empty() && args.errors == ErrorPolicy::report)) {
    // Source by Source, so one broken Source costs only its own counts.
    QueryCounts total;
    // Kept apart until the loop ends, so the `known` test compares with discovery errors only.
    std::vector<StatusSourceError> failed;
    for (const auto& source : dataset->sources) {
      if (source.status == tessaly::SourceStatus::error) continue;
      // Catches an entry that is not in error itself but shares its file with one that is.
      const bool known = std::any_of(facts.source_errors.begin(), facts.source_errors.end(),
                                     [&](const auto& e) { return e.source_path == source.file; });
      if (known) continue;
      // Each Source gets the full timeout again: with 30 seconds and 3 Sources, this loop can take
      // about 90 seconds on top of the first attempt.
      auto one = query_status_counts(*engine.session, source.file, args.timeout_seconds);
      if (!one) {
        log::warn("tessaly::stats", {{"source_path", source.file}, {"error", one.error().to_string()}},
                  "Tessaly Dataset source status query failed");
        // The report carries a general text; the actual cause goes to the log only.
        failed.push_back({source.file, "Source status query failed"});
        continue;
      }
      total.runs += one->runs;
      total.steps += one->steps;
      total.tool_calls += one->tool_calls;
      total.events += one->events;
    }
    for (auto& e : failed) facts.source_errors.push_back(std::move(e));
    // Sums only the Sources that answered, so it can be lower than the Dataset's real totals.
    facts.counts = total;
  } else {
    facts.counts = *counts;
  }
  // `facts` is moved from here on; the lines below read the response, `opened` and `snapshot`
  // instead.
  StatusResponse response = build_status_response(std::move(facts));
  const bool json = render::resolve_display_format(args.format, stdout_is_terminal) == render::OutputForm::json;
  if (json) {
    if (auto written = out.write(encode_status_response(response) + "\n"); !written) {
      return fail(std::move(written).error().context("write Tessaly status JSON"));
    }
  } else {
    CORVANE_TRY(render::render_status_report(out, report_of(response)));
  }
  // Indexed by the integer value of the health, so the order must match that enumeration.
  static constexpr std::array<std::string_view, 3> kHealth = {"ready", "degraded", "error"};
  if (auto written = diag.write(fmt::format("snapshot_id={} dataset_uri={} status={} counts_complete={}\n",
                                            snapshot.snapshot_id, opened.location,
                                            kHealth[static_cast<int>(response.status)], response.counts_complete));
      !written) {
    return fail(std::move(written).error().context("write Tessaly status metadata"));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
