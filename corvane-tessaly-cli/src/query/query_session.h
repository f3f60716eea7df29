// What `query`, `find` and the `stats` commands share: mounting Datasets into
// a catalog snapshot, streaming one statement's result as JSON lines into a
// bounded buffer, and the output size check.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly_cli {

struct QueryMounts {
  std::string names;           // the mounted names joined with ","
  std::string first_location;  // the normalised location of the first mount
  std::shared_ptr<const tessaly::CatalogSnapshot> snapshot;
};

// One resolved Dataset location mounted as `dataset` (when `mounts` is
// empty), or every "NAME=location" text in order. Discovery failures read
// "discover Dataset Sources at <first location>: query discovery failed:
// <cause>". Blocks.
Result<QueryMounts> open_query_mounts(const std::optional<std::string>& location,
                                      const std::vector<std::string>& mounts, std::uint64_t max_files,
                                      std::uint64_t max_entries);

// resource_exhausted "<what> exceeds max_output_bytes limit of <limit>" when
// `bytes` is over `limit`.
Status check_max_output_bytes(std::uint64_t bytes, std::uint64_t limit, std::string_view what);

struct StreamOutcome {
  bool truncated = false;  // the row limit stopped the run
  std::uint64_t rows = 0;  // rows written to the buffer
};

// Runs `sql` and appends each result batch to `buffer` as JSON lines; stops
// (truncated) before a batch that would pass `max_rows`. Errors: the gate's
// own, "plan Tessaly SQL", "stream Tessaly SQL", "encode streaming SQL result
// batch as JSONL" (the buffer's refusal; `buffer.exceeded()` then tells),
// and, after `timeout`, `timeout_message`. Blocks.
// With `join_check`, joins are held to the multi-file join rule first.
// With `kept`, each batch whose lines went to `buffer` is also appended
// there, in order.
Result<StreamOutcome> stream_sql_jsonl(const sql::Session& session, std::string_view sql,
                                       std::optional<std::uint64_t> max_rows, render::BoundedResultBuffer& buffer,
                                       std::chrono::seconds timeout, std::string_view timeout_message,
                                       const std::optional<sql::MultiFileJoinRegistry>& join_check = std::nullopt,
                                       std::vector<arrow::RecordBatch>* kept = nullptr);

// Single-quoted SQL text literal, embedded quotes doubled.
std::string quote_sql_text_literal(std::string_view text);

}  // namespace corvane::tessaly_cli
