/*
 * Turns collected facts into the response records of the one-shot commands, and converts those
 * records to and from JSON. Status and find search facts first pass through builders that fill in
 * the derived members; the encoders then render a finished record as they receive it, without
 * checking that its members agree. The write functions hand that text to the caller's Writer in a
 * single call, while the find document goes into a string buffer instead. No state is kept between
 * calls.
 */
#include "corvane-tessaly-cli/src/records/command_output.h"

#include <algorithm>
#include <utility>

namespace corvane::tessaly_cli {

namespace {

template <class T>
std::string pretty(const T& record) {
  return json::encode_text(record, /*pretty=*/true);
}

}  // namespace

StatusResponse build_status_response(StatusFacts facts) {
  StatusResponse out;
  out.dataset_uri = std::move(facts.dataset_uri);
  out.snapshot_id = std::move(facts.snapshot_id);
  out.created_at = std::move(facts.created_at);
  // Stable, so the first recorded error of a Source is the one kept.
  std::stable_sort(
      facts.source_errors.begin(), facts.source_errors.end(),
      [](const StatusSourceError& a, const StatusSourceError& b) { return a.source_path < b.source_path; });
  for (StatusSourceError& e : facts.source_errors) {
    // Comparing with the last kept entry is enough because sorting made equal paths adjacent. The
    // comparison reads the output list, since entries already kept have been moved out of the
    // input.
    if (!out.source_errors.empty() && out.source_errors.back().source_path == e.source_path) continue;
    out.source_errors.push_back(std::move(e));
  }
  const std::uint64_t total = facts.total_sources;
  // Counted after duplicates are dropped, so a Source that failed three times counts once.
  const std::uint64_t errors = out.source_errors.size();
  // The guard prevents unsigned wraparound: 5 total with 2 errors gives 3 ready, while 2 total
  // with 3 errors gives 0.
  out.sources = StatusSources{.total = total, .ready = errors > total ? 0 : total - errors, .error = errors};
  out.counts_complete = errors == 0;
  // The zero test comes first, so an empty dataset (0 of 0) is ready rather than error.
  out.status = errors == 0 ? DatasetHealth::ready : errors < total ? DatasetHealth::degraded : DatasetHealth::error;
  out.counts = StatusCounts{.runs = facts.counts.runs,
                            .trajectories = facts.counts.runs,
                            .steps = facts.counts.steps,
                            .tool_calls = facts.counts.tool_calls,
                            .events = facts.counts.events};
  out.projections = std::move(facts.projections);
  return out;
}

FindSearchResponse find_search_response(const FindSearchFacts& facts) {
  FindSearchResponse out;
  if (!facts.has_match) {
    out.mode = FindMode::identity;
  } else if (facts.tree_has_text_term && facts.tree_has_json_predicate) {
    out.mode = FindMode::fts_json;
  } else if (facts.tree_has_text_term) {
    out.mode = FindMode::fts;
  } else if (facts.tree_has_json_predicate) {
    out.mode = FindMode::json;
  } else {
    out.mode = FindMode::identity;
  }
  // Tested before the match check, so a step id selects steps even when mode is identity.
  if (facts.has_step_id) {
    out.scope = FindScope::steps;
  } else if (!facts.has_match) {
    out.scope = FindScope::runs;
  } else {
    // A JSON predicate alone does not select steps: mode json pairs with scope runs unless the
    // tree uses metrics JSON.
    out.scope = facts.tree_has_text_term || facts.tree_uses_metrics_json ? FindScope::steps : FindScope::runs;
  }
  out.fts_available = facts.fts_available;
  if (facts.fts_available) out.tokenizer = "jieba";
  return out;
}

std::string encode_list_response(const ListResponse& response) { return pretty(response); }
std::string encode_status_response(const StatusResponse& response) { return pretty(response); }
std::string encode_import_response(const ImportResponse& response) { return pretty(response); }
std::string encode_drop_response(const DropResponse& response) { return pretty(response); }

Status write_list_response(const ListResponse& response, Writer& out) {
  return out.write(encode_list_response(response));
}
Status write_status_response(const StatusResponse& response, Writer& out) {
  return out.write(encode_status_response(response));
}
Status write_import_response(const ImportResponse& response, Writer& out) {
  return out.write(encode_import_response(response));
}
Status write_drop_response(const DropResponse& response, Writer& out) {
  return out.write(encode_drop_response(response));
}

void append_find_response(const FindResponse& response, std::string& buffer) { buffer += pretty(response); }

Result<QueryCounts> decode_query_counts(std::string_view row) { return json::decode_text<QueryCounts>(row); }
Result<FindMatch> decode_find_match(std::string_view row) { return json::decode_text<FindMatch>(row); }
Result<ExportAddress> decode_export_address(std::string_view row) { return json::decode_text<ExportAddress>(row); }

}  // namespace corvane::tessaly_cli
