// `tessaly find`: identity lookups and --match searches over one Dataset.
// Text terms are answered by the full-text indexes of the Storyline stores
// before any SQL runs; the statement then reads `dataset.steps` or
// `dataset.runs` under the row, byte and time limits, and the matches are
// printed as a table or one JSON document, then a metadata line.
#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/find/find_query.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/query/query_session.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly-cli/src/render/table.h"
#include "corvane-tessaly-cli/src/render/text.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/search/catalog/source_freeze.h"
#include "corvane-tessaly/src/search/find/match_fts.h"
#include "corvane-tessaly/src/search/find/match_parser.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"

namespace corvane::tessaly_cli {
namespace find_command_detail {

// Called first in run_find, so a bad option is refused before the Dataset is resolved or opened. A
// zero limit is an error here, not a way to ask for no limit. A --match text is trimmed only for
// the emptiness test, while its size is taken untrimmed: 4097 blanks fail as empty, not as too
// long.
Status check_find_options(const FindArgs& args) {
  if (args.max_results == 0) return fail("--max-results must be greater than zero");
  if (args.max_output_bytes == 0) return fail("--max-output-bytes must be greater than zero");
  if (args.timeout_seconds == 0) return fail("--timeout-seconds must be greater than zero");
  if (args.source) CORVANE_TRY(validate_source_option(*args.source));
  CORVANE_TRY(validate_option_text("--run-id", args.run_id));
  CORVANE_TRY(validate_option_text("--document-id", args.document_id));
  CORVANE_TRY(validate_option_text("--session-id", args.session_id));
  for (const std::string& text : args.matches) {
    if (trim_unicode_whitespace(text).empty()) return fail("--match must not be empty");
    if (text.size() > 4096) return fail("--match must not exceed 4096 bytes");
  }
  return {};
}

std::string cell(const std::optional<std::string>& value) { return value ? *value : "-"; }

// The header row goes in first and fixes the layout, so a match row must list its cells in the
// same order: nine for steps, five for runs. Absent optional values become "-". The scope must be
// the one the statement ran with, since run rows carry NULL in the four step columns.
Status render_find_table(const std::vector<FindMatch>& matches, FindScope scope, bool truncated, Writer& out) {
  const bool steps = scope == FindScope::steps;
  render::TableRows rows;
  if (steps) {
    rows.push_back({"SOURCE", "DOCUMENT ID", "RUN ID", "SESSION ID", "STEP ID", "STEP SOURCE", "KIND", "TIMESTAMP",
                    "PREVIEW"});
  } else {
    rows.push_back({"SOURCE", "DOCUMENT ID", "RUN ID", "SESSION ID", "PREVIEW"});
  }
  for (const FindMatch& m : matches) {
    const std::string source = render::truncate_text(m.source_path, 64);
    const std::string preview = m.preview ? render::truncate_text(*m.preview, 96) : "-";
    if (steps) {
      rows.push_back({source, m.document_id, cell(m.run_id), m.session_id,
                      m.step_id ? std::to_string(*m.step_id) : "-", cell(m.step_source), cell(m.effective_kind),
                      cell(m.timestamp), preview});
    } else {
      rows.push_back({source, m.document_id, cell(m.run_id), m.session_id, preview});
    }
  }
  CORVANE_TRY(render::render_table(rows, out, "write Tessaly find table"));
  // An empty result still prints its header row, then this line. The truncated note needs at least
  // one match, which holds in run_find because max_results is never zero there.
  if (matches.empty()) {
    if (auto w = out.write("(0 matches)\n"); !w) return fail(std::move(w).error().context("write empty Tessaly find table"));
  } else if (truncated) {
    if (auto w = out.write("(truncated)\n"); !w) {
      return fail(std::move(w).error().context("write truncated Tessaly find table"));
    }
  }
  return {};
}

}  // namespace find_command_detail

using namespace find_command_detail;

// Control runs from option checks through the match tree, the engine, the predicate and the SQL to
// the rendered text. Nothing goes to `out` before the whole result is rendered and measured, so a
// failing query or an exceeded limit leaves it untouched; search warnings may by then have reached
// `diag`.
Status run_find(Runtime&, FindArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdout_is_terminal) {
  CORVANE_TRY(check_find_options(args));
  CORVANE_ASSIGN_OR_RETURN(std::optional<tessaly::MatchNode> tree, tessaly::combine_match_expressions(args.matches));
  // --source and --step-id only narrow a search: given alone they are refused here, although
  // build_find_sql would accept either as its single condition.
  if (!args.run_id && !args.document_id && !args.session_id && !tree) {
    return fail("find requires an identity predicate or --match");
  }

  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::resolve_dataset_arg_or_default(args.dataset_uri, config));
  CORVANE_ASSIGN_OR_RETURN(QueryMounts opened, open_query_mounts(location, {}, args.max_files, args.max_entries));
  if (opened.first_location.empty()) return fail("find Dataset URI missing after discovery");
  CORVANE_ASSIGN_OR_RETURN(tessaly::CatalogQueryEngine engine, tessaly::open_catalog_query_session(opened.snapshot));

  // Without a tree only has_match and has_step_id are set and the tree facts keep their initial
  // values. find_search_response later derives the scope from these facts, so they must be
  // complete before it is called.
  FindSearchFacts facts;
  facts.has_match = tree.has_value();
  facts.has_step_id = args.step_id.has_value();
  std::optional<std::string> expression, predicate;
  std::vector<std::string> diagnostics;
  if (tree) {
    facts.tree_has_text_term = tessaly::match_tree_has_text_term(*tree);
    facts.tree_has_json_predicate = tessaly::match_tree_has_json_predicate(*tree);
    facts.tree_uses_metrics_json = tessaly::match_tree_uses_metrics_json(*tree);
    const bool steps_columns = facts.tree_has_text_term || facts.tree_uses_metrics_json;
    if (facts.tree_has_text_term) {
      // Without identity conditions the statement keeps the first rows of
      // the tree's matches, which the hits alone can tell for plain terms.
      const bool match_only = !args.run_id && !args.document_id && !args.session_id && !args.step_id;
      std::optional<std::uint64_t> first_rows;
      // One row more than asked for is needed to tell a full result from a cut one: 20 results
      // need 21 rows. The bound keeps the addition from wrapping to 0; the largest value skips
      // this path and is refused later by build_find_sql.
      if (match_only && args.max_results < std::numeric_limits<std::uint64_t>::max()) first_rows = args.max_results + 1;
      std::optional<tessaly::MatchFtsCompilation> first_hits;
      if (first_rows) {
        CORVANE_ASSIGN_OR_RETURN(first_hits,
                                 tessaly::compile_match_fts_first_rows(*opened.snapshot, *tree, std::string("dataset"),
                                                                       args.source, *first_rows, engine.freezer.get()));
      }
      tessaly::MatchFtsCompilation compiled;
      if (first_hits) {
        compiled = std::move(*first_hits);
      } else {
        // The general compile runs when identity conditions rule out the first-rows form, or when
        // that form gave no value. Both routes leave their hits in `compiled`, so the steps below
        // need not know which one ran.
        CORVANE_ASSIGN_OR_RETURN(compiled,
                                 tessaly::compile_match_fts_predicates(*opened.snapshot, *tree, std::string("dataset"),
                                                                       args.source, false, engine.freezer.get()));
      }
      facts.fts_available = compiled.searched;
      // The session runs this one statement: its steps scans need read no
      // row but those of the steps the hits say can match.
      tessaly::StepsRestriction restriction = tessaly::StepsRestriction::none;
      // With an identity condition the restriction stays none, so the predicate then comes from
      // the registered hit tables.
      if (match_only) {
        restriction =
            tessaly::restrict_match_steps(*engine.freezer, *opened.snapshot, std::string("dataset"), *tree, compiled);
      }
      if (restriction == tessaly::StepsRestriction::exact) {
        // The text must be present even though it filters nothing: without --source it is the only
        // condition, and build_find_sql fails when it has none.
        predicate = "TRUE";  // every row the scans read is a match: nothing is left to decide
      } else {
        // The hits are registered in engine.session and the returned predicate goes with them, so
        // the statement has to run on this same session, after this call.
        CORVANE_ASSIGN_OR_RETURN(predicate,
                                 tessaly::register_match_hit_tables(*engine.session, *tree, compiled, first_rows));
      }
      // With text terms the two strings part ways: `predicate` is what the statement runs,
      // `expression` is only reported in the response. Without text terms, one rendered SQL text
      // serves as both.
      CORVANE_ASSIGN_OR_RETURN(expression, tessaly::match_display_sql(*tree));
      diagnostics = std::move(compiled.warnings);
    } else {
      CORVANE_ASSIGN_OR_RETURN(expression, tessaly::render_match_sql(*tree, {}, steps_columns));
      predicate = expression;
    }
  }
  // Warnings are written before the statement runs, so they are seen even when the query then
  // fails or times out.
  for (const std::string& line : diagnostics) {
    if (auto w = diag.write(fmt::format("tessaly find: {}\n", line)); !w) {
      return fail(std::move(w).error().context("write FTS diagnostic"));
    }
  }

  const FindSearchResponse search = find_search_response(facts);
  // This must come before the streaming call: it refuses the largest max_results, so the additions
  // of 1 below cannot wrap.
  CORVANE_ASSIGN_OR_RETURN(std::string sql, build_find_sql(args, search.scope, predicate));
  render::BoundedResultBuffer buffer(args.max_output_bytes);
  std::vector<arrow::RecordBatch> batches;
  // The same rows arrive twice, as JSON lines in `buffer`, which counts them against the byte
  // limit, and as record batches in `batches`, which are cheaper to read back.
  auto streamed = stream_sql_jsonl(*engine.session, sql, args.max_results + 1, buffer,
                                   std::chrono::seconds(args.timeout_seconds),
                                   fmt::format("Dataset find timed out after {} seconds", args.timeout_seconds),
                                   std::nullopt, &batches);
  // Tested ahead of `streamed`, so that running over the byte limit is reported as such and not as
  // whatever error the stopped stream returned.
  if (buffer.exceeded()) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("find result exceeds max_output_bytes limit of {}", args.max_output_bytes)));
  }
  if (!streamed) return fail(std::move(streamed).error());
  // The statement's LIMIT and the stream's row cap are the same number. For max_results 20 both
  // are 21, so a 21st row is the ordinary sign of more matches, while a truncated stream is an
  // error.
  if (streamed->truncated) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("find result exceeds row limit of {}", args.max_results + 1)));
  }
  if (!is_valid_utf8(buffer.bytes())) return fail("find JSONL is not UTF-8");

  FindResponse response;
  response.dataset_uri = opened.first_location;
  response.snapshot_id = opened.snapshot->snapshot_id;
  response.query = {args.source, args.document_id, args.run_id, args.session_id, args.step_id, args.matches, expression};
  response.search = search;
  // The rows as their lines decode, read from the batches where they can be.
  if (std::optional<std::vector<FindMatch>> read = find_matches_of_batches(batches)) {
    response.matches = std::move(*read);
  } else {
    // The batches could not be read directly, so every row is decoded from its JSON line instead.
    // One line that does not decode fails the whole find.
    for (const std::string_view line : render::jsonl_result_rows(buffer.bytes())) {
      auto decoded = decode_find_match(line);
      if (!decoded) return fail(std::move(decoded).error().context("decode Tessaly find match"));
      response.matches.push_back(std::move(*decoded));
    }
  }
  for (FindMatch& match : response.matches) {
    // Text is extracted before the cut, because a stored preview may be JSON and would no longer
    // parse once shortened. The table later cuts the same text again, to 96.
    if (match.preview) match.preview = render::truncate_text(extract_preview_text(*match.preview), 320);
  }
  // Drops the extra row that was fetched as a probe. With max_results 20, 21 rows become 20 and
  // truncated is set; exactly 20 rows stay as they are, unmarked.
  if (response.matches.size() > args.max_results) {
    response.matches.resize(args.max_results);
    response.truncated = true;
  }

  const bool json = render::resolve_display_format(args.format, stdout_is_terminal) == render::OutputForm::json;
  std::string rendered;
  if (json) {
    append_find_response(response, rendered);
    rendered += '\n';
  } else {
    // No limit is needed on this buffer, since the finished text is measured just below for both
    // output forms.
    render::BoundedResultBuffer table(std::numeric_limits<std::size_t>::max());
    CORVANE_TRY(render_find_table(response.matches, search.scope, response.truncated, table));
    rendered = table.take();
  }
  // The byte limit applies a second time because the rendered form differs in size from the JSON
  // lines counted while streaming.
  CORVANE_TRY(check_max_output_bytes(rendered.size(), args.max_output_bytes, "encoded find result"));
  if (auto w = out.write(rendered); !w) {
    return fail(std::move(w).error().context(json ? "write Tessaly find JSON" : "write Tessaly find table"));
  }
  // Goes to `diag`, apart from the result, and only after the result was written. The count is
  // taken after the cut, so a truncated find reports max_results matches.
  if (auto w = diag.write(fmt::format("snapshot_id={} matches={} truncated={}\n", response.snapshot_id,
                                      response.matches.size(), response.truncated ? "true" : "false"));
      !w) {
    return fail(std::move(w).error().context("write Tessaly find metadata"));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
