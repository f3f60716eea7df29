// The `sources` table of a mounted Dataset: one row per discovered Source,
// failed ones included, in catalog order. Pure.
#pragma once

#include <memory>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"

namespace corvane::tessaly {

// `_file_`, `format`, `kind`, `snapshot_ref`, `projection_status`,
// `projection_generation`, `projection_candidates`, `size_bytes`,
// `last_modified`, `status`, `error`.
const arrow::SchemaPtr& sources_table_schema();
Result<std::shared_ptr<const sql::MemoryTable>> build_sources_table(const std::vector<DiscoveredSource>& sources);
// The same table, its rows built when a statement first scans it (most
// sessions never read it): `sources` is borrowed from `owner`, which the
// provider keeps alive. Filters, plans and rows are those of
// build_sources_table's table; a failed build fails each scan.
sql::TableProviderPtr deferred_sources_table(std::shared_ptr<const void> owner,
                                             const std::vector<DiscoveredSource>& sources);

}  // namespace corvane::tessaly
