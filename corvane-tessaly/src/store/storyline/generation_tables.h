// Writing the three tables (`runs`, `steps`, `tool_calls`) of one Storyline
// generation: creating them from a first chunk, replacing the regions of a
// chunk's documents in existing tables, copying committed tables into a
// takeover generation, and the maintenance pass over all three.
//
// On local roots the three table operations run concurrently, on object
// stores one after another (the first failure stops the rest); the takeover
// copy is always concurrent. Tables already written when a failure occurs
// are not rolled back here: the publish removes a generation it created.
// Blocking; thread safe on distinct tables.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/batch_stream.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

enum class StorylineWriteOrder : std::uint8_t { sequential, concurrent };
// Concurrent for local roots, sequential for object stores.
StorylineWriteOrder storyline_write_order(std::string_view root);

using StorylineTableBatches = std::array<std::vector<arrow::RecordBatch>, 3>;  // runs, steps, tool_calls
using StorylineTableVersions = std::array<std::uint64_t, 3>;

// The index specifications and region keys of table kind 0, 1 or 2.
std::span<const StorylineIndexSpec> storyline_table_index_specs(int table_kind);
std::span<const std::string_view> storyline_region_key(int table_kind);
// "runs", "steps" or "tool_calls".
std::string_view storyline_table_name(int table_kind);

// The location and the version of table kind 0, 1 or 2 of `paths`. Pure.
const std::string& storyline_table_location(const StorylineTablePaths& paths, int table_kind);
std::uint64_t storyline_table_version(const StorylineTablePaths& paths, int table_kind);
// Sets the three table versions of `paths` (table order).
void set_storyline_table_versions(StorylineTablePaths& paths, const StorylineTableVersions& versions);

// Runs `op(kind)` for the three tables in `order`; the versions in table
// order, or the first failure.
Result<StorylineTableVersions> for_each_storyline_table(StorylineWriteOrder order,
                                                        const std::function<Result<std::uint64_t>(int)>& op);

// Creates a new table at `location` from `batches` (schema of `kind`) and,
// when `maintain`, its indexes. Returns the table's version.
Result<std::uint64_t> storyline_write_table_and_index(std::string_view location, int kind,
                                                      const std::vector<arrow::RecordBatch>& batches, bool maintain);
// The same, reading the rows from `batches` as they come. `before_commit`,
// when set, runs once the table's data files are stored and before the table
// is committed; its failure is returned and nothing is committed.
Result<std::uint64_t> storyline_write_table_and_index(std::string_view location, int kind,
                                                      arrow::RecordBatchReader& batches, bool maintain,
                                                      const std::function<Status()>& before_commit = {});
// Makes `recorded_version` the newest (restoring it when newer versions
// exist), then replaces the rows matching `region_filter` by `batches`
// (matched on the region key; deleted when `batches` hold no rows).
// Returns the new version.
Result<std::uint64_t> replace_storyline_regions(std::string_view location, int kind, std::uint64_t recorded_version,
                                                const std::string& region_filter,
                                                const std::vector<arrow::RecordBatch>& batches);

// Makes `recorded_version` the newest like replace_storyline_regions, then
// appends `batches`: the same result when no row of the table belongs to
// the batches' documents, without matching keys.
Result<std::uint64_t> append_storyline_rows(std::string_view location, int kind, std::uint64_t recorded_version,
                                            const std::vector<arrow::RecordBatch>& batches);
// The same, reading the rows from `batches` as they are pushed; a stream
// closed without rows adds no version. `before_commit` as for
// storyline_write_table_and_index (not called when no rows came).
Result<std::uint64_t> append_storyline_rows(std::string_view location, std::uint64_t recorded_version,
                                            StorylineBatchStream& batches,
                                            const std::function<Status()>& before_commit = {});

Result<StorylineTableVersions> create_generation_tables(const StorylineTablePaths& paths,
                                                        const StorylineTableBatches& batches, bool maintain,
                                                        StorylineWriteOrder order);
// `target` carries the three locations and recorded versions.
Result<StorylineTableVersions> replace_generation_regions(const StorylineTablePaths& target,
                                                          const std::string& region_filter,
                                                          const StorylineTableBatches& batches,
                                                          StorylineWriteOrder order);
// The same for a chunk none of whose documents the target holds yet.
Result<StorylineTableVersions> append_generation_rows(const StorylineTablePaths& target,
                                                      const StorylineTableBatches& batches, StorylineWriteOrder order);
// Reads the committed tables at their pinned versions and writes them, with
// indexes, into `takeover_generation`; the result names that generation with
// the new versions, the committed objects version and projection.
Result<StorylineTablePaths> copy_committed_tables(std::string_view root, const StorylineTablePaths& committed,
                                                  std::string_view takeover_generation);
// The maintenance pass over the three tables at their recorded versions.
Result<StorylineTableVersions> maintain_generation_tables(const StorylineTablePaths& target,
                                                          StorylineWriteOrder order);

}  // namespace corvane::tessaly
