/*
 * Creates, appends to, replaces regions of, copies and maintains the three Lance tables of a
 * Storyline generation. A table is picked by an int kind, 0 for runs, 1 for steps and 2 for
 * tool_calls, which also indexes the batches and versions arrays. The generation-wide functions
 * pass a per-table operation to for_each_storyline_table, which runs it in the chosen order and
 * collects the resulting table versions. Appends and replacements first go through
 * open_recorded_version, so they build on the version the caller recorded. New versions are
 * returned, not written into the caller's paths.
 */
#include "corvane-tessaly/src/store/storyline/generation_tables.h"

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/run_to_completion.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/src/store/storyline/table_join.h"

namespace corvane::tessaly {

namespace {

const std::array<StorylineIndexSpec, 3> kRunsIndexes = {{{"document_id", 1}, {"session_id", 1}, {"run_id", 1}}};
const std::array<StorylineIndexSpec, 5> kStepsIndexes = {
    {{"document_id", 1}, {"session_id", 1}, {"timestamp", 1}, {"effective_kind", 2}, {"source", 2}}};
const std::array<StorylineIndexSpec, 4> kToolCallsIndexes = {
    {{"document_id", 1}, {"session_id", 1}, {"tool_call_id", 1}, {"function_name", 2}}};

// Columns that identify one row in a merge. They match the uniqueness that rebuilding a document
// demands: a step id occurs once in a document, a call index once in a step.
constexpr std::array<std::string_view, 1> kRunsKey = {"document_id"};
constexpr std::array<std::string_view, 2> kStepsKey = {"document_id", "step_id"};
constexpr std::array<std::string_view, 3> kToolCallsKey = {"document_id", "step_id", "call_index"};

// Any kind other than 0 and 1 counts as tool_calls, here and in the lookups below, so a wrong kind
// is not reported.
const arrow::SchemaPtr& schema_of(int kind) {
  switch (kind) {
    case 0: return runs_table_schema();
    case 1: return steps_table_schema();
    default: return tool_calls_table_schema();
  }
}

// Counts rows and not batches, so a list of empty batches is zero just like an empty list.
std::int64_t row_count(const std::vector<arrow::RecordBatch>& batches) {
  std::int64_t rows = 0;
  for (const arrow::RecordBatch& batch : batches) rows += batch.num_rows();
  return rows;
}

}  // namespace

// Remote roots get their tables written one after another; for other roots the three writes may
// overlap.
StorylineWriteOrder storyline_write_order(std::string_view root) {
  return is_remote_root(root) ? StorylineWriteOrder::sequential : StorylineWriteOrder::concurrent;
}

std::span<const StorylineIndexSpec> storyline_table_index_specs(int table_kind) {
  switch (table_kind) {
    case 0: return kRunsIndexes;
    case 1: return kStepsIndexes;
    default: return kToolCallsIndexes;
  }
}

std::span<const std::string_view> storyline_region_key(int table_kind) {
  switch (table_kind) {
    case 0: return kRunsKey;
    case 1: return kStepsKey;
    default: return kToolCallsKey;
  }
}

std::string_view storyline_table_name(int table_kind) {
  return table_kind == 0 ? "runs" : table_kind == 1 ? "steps" : "tool_calls";
}

const std::string& storyline_table_location(const StorylineTablePaths& paths, int table_kind) {
  return table_kind == 0 ? paths.runs_uri : table_kind == 1 ? paths.steps_uri : paths.tool_calls_uri;
}

std::uint64_t storyline_table_version(const StorylineTablePaths& paths, int table_kind) {
  return table_kind == 0 ? paths.runs_version : table_kind == 1 ? paths.steps_version : paths.tool_calls_version;
}

void set_storyline_table_versions(StorylineTablePaths& paths, const StorylineTableVersions& versions) {
  paths.runs_version = versions[0];
  paths.steps_version = versions[1];
  paths.tool_calls_version = versions[2];
}

// Puts the result for each kind at that index. In sequential order a failure stops the loop: if
// steps fails, runs has been written, tool_calls has not been started, and the caller gets the
// error without the version of runs.
Result<StorylineTableVersions> for_each_storyline_table(StorylineWriteOrder order,
                                                        const std::function<Result<std::uint64_t>(int)>& op) {
  StorylineTableVersions versions{};
  if (order == StorylineWriteOrder::sequential) {
    for (int kind = 0; kind < 3; ++kind) {
      CORVANE_ASSIGN_OR_RETURN(versions[static_cast<std::size_t>(kind)], op(kind));
    }
    return versions;
  }
  // Holds op by reference, so the operations must not outlive this call. op may run for several
  // kinds at a time and must keep what it writes apart by kind. The flag handed over by the join
  // is ignored.
  const auto table_op = [&](int kind) -> StorylineJoinOperation<std::uint64_t> {
    return [&op, kind](const std::atomic<bool>&) { return op(kind); };
  };
  return join_storyline_operations<std::uint64_t, 3>({table_op(0), table_op(1), table_op(2)});
}

Result<std::uint64_t> storyline_write_table_and_index(std::string_view location, int kind,
                                                      const std::vector<arrow::RecordBatch>& batches, bool maintain) {
  arrow::VectorBatchReader reader(schema_of(kind), batches);
  return storyline_write_table_and_index(location, kind, reader, maintain);
}

Result<std::uint64_t> storyline_write_table_and_index(std::string_view location, int kind,
                                                      arrow::RecordBatchReader& batches, bool maintain,
                                                      const std::function<Status()>& before_commit) {
  tessaly::io_gate_note_op_kind(1);
  lance::WriteParams params;
  params.before_commit = before_commit;
  auto written = lance::Dataset::write(location, batches, lance::WriteMode::create, params);
  if (!written) {
    return fail(std::move(written).error().context(fmt::format("open Storyline Lance table {}", location)));
  }
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(location));
  if (maintain) {
    Status ensured = run_to_completion(ensure_storyline_indices(table, storyline_table_index_specs(kind)));
    if (!ensured) {
      return fail(std::move(ensured).error().context(fmt::format("ensure Storyline indexes for {}", location)));
    }
  }
  // Read after the index step and not taken from the write, so that a version added by the indexes
  // is the one reported.
  return table.version();
}

namespace {

// Opens `location` at `recorded_version` and makes that version the newest
// (versions past it were never committed: writes go on top of the recorded
// rows only).
Result<lance::Dataset> open_recorded_version(std::string_view location, std::uint64_t recorded_version) {
  // With 7 recorded and 9 the newest, the handle opened at 7 is restored, so the rows of 8 and 9
  // are not built upon; with 7 the newest nothing is written. A restore can change the handle's
  // version, so callers return table.version() and not recorded_version.
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(location, recorded_version));
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset newest, open_storyline_table_gated(location));
  if (newest.version() != recorded_version) {
    if (Status restored = table.restore(); !restored) {
      return fail(std::move(restored).error().context(
          fmt::format("restore committed Storyline table version {} for {}", recorded_version, location)));
    }
  }
  return table;
}

Result<std::uint64_t> append_to(lance::Dataset& table, std::string_view location, arrow::RecordBatchReader& batches,
                                const std::function<Status()>& before_commit = {}) {
  lance::WriteParams params;
  params.before_commit = before_commit;
  if (Status appended = table.append(batches, params); !appended) {
    return fail(std::move(appended).error().context(fmt::format("merge replacement rows into {}", location)));
  }
  return table.version();
}

}  // namespace

Result<std::uint64_t> replace_storyline_regions(std::string_view location, int kind, std::uint64_t recorded_version,
                                                const std::string& region_filter,
                                                const std::vector<arrow::RecordBatch>& batches) {
  tessaly::io_gate_note_op_kind(1);
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_recorded_version(location, recorded_version));
  // Without new rows the whole region goes, for instance in tool_calls when the replaced documents
  // no longer make calls.
  if (row_count(batches) == 0) {
    auto deleted = table.delete_rows(region_filter);
    if (!deleted) {
      return fail(std::move(deleted).error().context(fmt::format("delete empty Storyline region from {}", location)));
    }
    return table.version();
  }
  // With steps 1, 2, 3 of a document stored and 1, 2, 4 coming in, 1 and 2 are updated, 4 is
  // inserted and 3 is deleted, all in one merge.
  lance::MergeInsertOptions options;
  for (std::string_view column : storyline_region_key(kind)) options.on.emplace_back(column);
  options.when_matched_update_all = true;
  options.when_not_matched_insert_all = true;
  // Rows of the chunk's documents that the new rows no longer hold go away.
  options.when_not_matched_by_source_delete = true;
  // Confines the deletion to the region. Without the filter, stored rows of every other document
  // would be unmatched as well and would go too.
  options.not_matched_by_source_filter = region_filter;
  arrow::VectorBatchReader reader(schema_of(kind), batches);
  auto merged = table.merge_insert(options, reader);
  if (!merged) {
    return fail(std::move(merged).error().context(fmt::format("merge replacement rows into {}", location)));
  }
  return table.version();
}

// Adds the rows without matching them against stored ones, so a row that is already in the table
// would be there twice; replace_storyline_regions is the way to overwrite.
Result<std::uint64_t> append_storyline_rows(std::string_view location, int kind, std::uint64_t recorded_version,
                                            const std::vector<arrow::RecordBatch>& batches) {
  tessaly::io_gate_note_op_kind(1);
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_recorded_version(location, recorded_version));
  if (row_count(batches) == 0) return table.version();
  arrow::VectorBatchReader reader(schema_of(kind), batches);
  return append_to(table, location, reader);
}

Result<std::uint64_t> append_storyline_rows(std::string_view location, std::uint64_t recorded_version,
                                            StorylineBatchStream& batches,
                                            const std::function<Status()>& before_commit) {
  tessaly::io_gate_note_op_kind(1);
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_recorded_version(location, recorded_version));
  // Asks the stream for rows before starting the append, so an empty stream appends nothing and
  // before_commit is not handed on.
  CORVANE_ASSIGN_OR_RETURN(bool has_rows, batches.wait_for_rows());
  if (!has_rows) return table.version();
  return append_to(table, location, batches, before_commit);
}

// Each table starts from the version target holds for it. target is not changed, so a second call
// with the same paths would start from the old versions and leave out the rows of the first.
Result<StorylineTableVersions> append_generation_rows(const StorylineTablePaths& target,
                                                      const StorylineTableBatches& batches, StorylineWriteOrder order) {
  return for_each_storyline_table(order, [&](int kind) {
    return append_storyline_rows(storyline_table_location(target, kind), kind, storyline_table_version(target, kind),
                                 batches[static_cast<std::size_t>(kind)]);
  });
}

Result<StorylineTableVersions> create_generation_tables(const StorylineTablePaths& paths,
                                                        const StorylineTableBatches& batches, bool maintain,
                                                        StorylineWriteOrder order) {
  return for_each_storyline_table(order, [&](int kind) {
    return storyline_write_table_and_index(storyline_table_location(paths, kind), kind, batches[static_cast<std::size_t>(kind)],
                                           maintain);
  });
}

// One filter serves all three tables, so it may name only columns that all of them have, such as
// document_id.
Result<StorylineTableVersions> replace_generation_regions(const StorylineTablePaths& target,
                                                          const std::string& region_filter,
                                                          const StorylineTableBatches& batches,
                                                          StorylineWriteOrder order) {
  return for_each_storyline_table(order, [&](int kind) {
    return replace_storyline_regions(storyline_table_location(target, kind), kind, storyline_table_version(target, kind), region_filter,
                                     batches[static_cast<std::size_t>(kind)]);
  });
}


// Reads the three committed tables into memory, then writes them as the tables of
// takeover_generation. A failed read returns before anything is written.
Result<StorylineTablePaths> copy_committed_tables(std::string_view root, const StorylineTablePaths& committed,
                                                  std::string_view takeover_generation) {
  StorylineTableBatches batches;
  CORVANE_TRY(for_each_storyline_table(StorylineWriteOrder::concurrent, [&](int kind) -> Result<std::uint64_t> {
    CORVANE_ASSIGN_OR_RETURN(batches[static_cast<std::size_t>(kind)],
                             read_storyline_table_at_version(storyline_table_location(committed, kind),
                                                             storyline_table_version(committed, kind), {}, std::nullopt));
    // The value only satisfies the callback's type and is dropped. The rows go into batches, one
    // slot per kind, so concurrent reads do not share a slot.
    return 0;
  }));
  StorylineTablePaths copy = StorylineTablePaths::for_generation(root, takeover_generation);
  // Asks for maintenance because only rows were read, so the copy's indexes have to be built anew.
  CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions,
                           create_generation_tables(copy, batches, true, StorylineWriteOrder::concurrent));
  set_storyline_table_versions(copy, versions);
  // for_generation is given only the root and the generation name, and neither of these two values
  // comes from the tables written above, so they are taken over from the committed paths.
  copy.objects_version = committed.objects_version;
  copy.projection = committed.projection;
  return copy;
}

// Hands each table's recorded version to its maintenance and waits for the result, which becomes
// that table's entry in the returned versions.
Result<StorylineTableVersions> maintain_generation_tables(const StorylineTablePaths& target,
                                                          StorylineWriteOrder order) {
  return for_each_storyline_table(order, [&](int kind) {
    return run_to_completion(maintain_storyline_table(storyline_table_location(target, kind), storyline_table_index_specs(kind),
                                                      storyline_table_version(target, kind)));
  });
}

}  // namespace corvane::tessaly
