// Compact JSONL Datasets (layout "compact-jsonl/v1") read back: the layout
// check run on every opened table, the `_offload_` cell, the rule that
// restores a record's bytes, and a SQL table over the rows of a set of such
// Datasets. Blocking I/O on the calling thread; thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/type/schema.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/formats/views/projected_views.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"
#include "corvane-tessaly/src/store/files/compact_jsonl_write.h"

namespace corvane::tessaly {

struct CompactJsonlLayout {
  std::vector<CompactJsonlColumn> columns;  // the mappings, from the metadata
  std::size_t raw_index = 0;
  std::size_t offload_index = 0;
};

// Column names and JSON paths are checked by the writer's routines
// (store/files/compact_jsonl_write.h), shared with this reader.

// The layout check of an opened table's schema: "input is not a {} dataset",
// "compact JSONL dataset has no column mappings", "compact JSONL column '{}'
// must be non-null Utf8", "compact JSONL column '{}' must be JSONB",
// "compact JSONL column '_raw_' must be LargeBinary".
Result<CompactJsonlLayout> compact_jsonl_layout_from_schema(const arrow::Schema& schema);
// The `_offload_` cell as JSON text; nullopt for null; "_offload_ must be
// JSONB" for other column types.
Result<std::optional<std::string>> compact_jsonl_offload_value(const arrow::Array& column, std::int64_t row);
// The bytes of an offloaded record below the Dataset root `root`: the file
// must stay inside the Dataset and hash to its key.
Result<std::string> read_compact_jsonl_offload(const std::string& root, std::string_view offload_json);

// The `records` table over the given compact JSONL Sources (each opened and
// checked here): `_file_` (the Source path), `id`, `timestamp`, `filename`,
// `data`, every mapped column of any Source (in first-seen order), `_raw_`
// (each record's bytes, offloaded ones restored). Rows stream Source by
// Source.
Result<sql::TableProviderPtr> compact_jsonl_records_table(
    const std::vector<std::shared_ptr<const MountedSource>>& sources);

}  // namespace corvane::tessaly
