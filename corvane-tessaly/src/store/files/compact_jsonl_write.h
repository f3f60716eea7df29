// Writing a compact JSONL Dataset ("compact-jsonl/v1"): the column mappings
// and their JSON path subset, the table schema, the discovery of input files,
// and the one-shot build of a Dataset directory (rows read into memory, ids
// and timestamps derived, records of 4 MiB or more moved to the content-
// addressed `_offload` directory, one Lance write, `annalis.manifest`).
//
// Pure functions are thread safe; the build blocks and owns only the
// directory it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/type/schema.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/views/projected_views.h"

namespace corvane::tessaly {

inline constexpr std::string_view kCompactJsonlFormat = "compact-jsonl/v1";
inline constexpr std::uint64_t kCompactJsonlOffloadThreshold = 4194304;

// Name and path rules of one mapping built from user input.
Result<CompactJsonlColumn> new_compact_jsonl_column(std::string_view name, std::string_view path);
// "NAME=JSON_PATH" texts, in order.
Result<std::vector<CompactJsonlColumn>> parse_compact_jsonl_column_spec(const std::vector<std::string>& texts);
// Reserved names, duplicates and path subset, mapping by mapping.
Status validate_compact_jsonl_columns(const std::vector<CompactJsonlColumn>& columns);
bool is_supported_json_path(std::string_view path);
// The value `path` selects in `value`, or nullptr.
const json::Value* lookup_json_path(const json::Value& value, std::string_view path);
// id, timestamp, filename, data, the mapped columns, _offload_, _raw_; with
// the format and mapping list in the schema metadata.
Result<arrow::SchemaPtr> compact_jsonl_schema(const std::vector<CompactJsonlColumn>& columns);

// One file, or the json/jsonl/ndjson files under a directory (symbolic links
// skipped), sorted by path.
Result<std::vector<std::filesystem::path>> discover_compact_jsonl_inputs(const std::filesystem::path& input);

struct CompactJsonlProgress {
  std::function<void(std::uint64_t files, std::uint64_t bytes)> listed;
  std::function<void(std::string_view file, std::uint64_t index, std::uint64_t count)> file;
  std::function<void(std::string_view phase, std::uint64_t rows, std::optional<std::uint64_t> total)> phase;
};

// Builds the Dataset in `root` (an existing empty directory) from the
// discovered inputs of `input`; returns the number of rows.
Result<std::uint64_t> build_compact_jsonl_dataset(const std::filesystem::path& input,
                                                  const std::vector<std::filesystem::path>& files,
                                                  const std::filesystem::path& root,
                                                  const std::vector<CompactJsonlColumn>& columns,
                                                  const CompactJsonlProgress& progress = {});

}  // namespace corvane::tessaly
