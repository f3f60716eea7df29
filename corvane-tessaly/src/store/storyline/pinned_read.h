// Reading one Storyline table exactly as a given version holds it, whatever
// was written after that version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Opens the table at `location` through the gated open, checks out
// `version`, and returns every batch of a scan with `columns` (empty = all)
// and `filter`, in scan order. Failures carry "open Storyline Lance table
// {}" (at version {}), "project …", "filter …", "scan …" or "read Storyline
// Lance table {}". Blocking; writes nothing.
Result<std::vector<arrow::RecordBatch>> read_storyline_table_at_version(std::string_view location,
                                                                        std::uint64_t version,
                                                                        const std::vector<std::string>& columns,
                                                                        const std::optional<std::string>& filter);

}  // namespace corvane::tessaly
