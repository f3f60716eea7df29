#include "corvane-tessaly/src/store/storyline/ordinals.h"

#include <limits>

#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"

namespace corvane::tessaly {

namespace {

constexpr std::string_view kOrdinalInvalid = "Storyline runs storage_ordinal column is missing or invalid";

}  // namespace

Result<std::int64_t> next_storage_ordinal(std::string_view runs_location, std::uint64_t runs_version) {
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(runs_location, runs_version));
  if (!table.schema()->field_index("storage_ordinal")) {
    return fail(Error("column 'storage_ordinal' does not exist")
                    .context(fmt::format("project Storyline Lance table {}", runs_location)));
  }
  lance::ScanOptions options;
  options.columns = {"storage_ordinal"};
  auto reader = table.scan(options);
  if (!reader) {
    return fail(std::move(reader).error().context(fmt::format("scan Storyline Lance table {}", runs_location)));
  }
  std::optional<std::int64_t> max;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) {
      return fail(std::move(next).error().context(fmt::format("read Storyline Lance table {}", runs_location)));
    }
    if (!*next) break;
    const arrow::Array* column = (*next)->column_by_name("storage_ordinal");
    if (column == nullptr) return fail(std::string(kOrdinalInvalid));
    auto values = column->as<arrow::Int64Array>();
    if (!values) return fail(std::string(kOrdinalInvalid));
    for (std::int64_t i = 0; i < values->length(); ++i) {
      const std::int64_t v = values->value(i);
      if (v < 0) return fail("negative Storyline storage ordinal");
      if (!max || v > *max) max = v;
    }
  }
  if (!max) return 0;
  if (*max == std::numeric_limits<std::int64_t>::max()) return fail("Storyline storage ordinal overflow");
  return *max + 1;
}

Result<std::unordered_map<std::string, std::int64_t>> committed_run_map(std::string_view runs_location,
                                                                       std::uint64_t runs_version,
                                                                       const std::set<std::string>& ids) {
  std::unordered_map<std::string, std::int64_t> map;
  if (ids.empty()) return map;
  CORVANE_ASSIGN_OR_RETURN(auto batches,
                           read_storyline_table_at_version(runs_location, runs_version,
                                                           {"document_id", "storage_ordinal"},
                                                           document_id_in_list(ids)));
  for (const arrow::RecordBatch& batch : batches) {
    const arrow::Array* id_column = batch.column_by_name("document_id");
    auto id_values = id_column ? id_column->as<arrow::StringArray>() : std::nullopt;
    if (!id_values) return fail("Storyline runs document_id column is missing or invalid");
    const arrow::Array* ordinal_column = batch.column_by_name("storage_ordinal");
    auto ordinals = ordinal_column ? ordinal_column->as<arrow::Int64Array>() : std::nullopt;
    if (!ordinals) return fail(std::string(kOrdinalInvalid));
    if (id_values->length() != ordinals->length()) {
      return fail("Storyline storage ordinal projection has inconsistent lengths");
    }
    for (std::int64_t i = 0; i < id_values->length(); ++i) {
      std::string id(id_values->view(i));
      const std::int64_t ordinal = ordinals->value(i);
      if (ordinal < 0) return fail(fmt::format("negative storage ordinal for '{}'", id));
      if (!map.emplace(id, ordinal).second) {
        return fail(fmt::format("duplicate Storyline run for document_id '{}'", id));
      }
    }
  }
  return map;
}

Status tally_import_document(StorylineDocument document, std::set<std::string>& seen, std::uint64_t& count) {
  std::string identity(storyline_document_identity(document));
  if (!seen.insert(std::move(identity)).second) {
    return fail(ErrorKind::invalid_request, "import contains duplicate document_id");
  }
  if (count == std::numeric_limits<std::uint64_t>::max()) return fail("import document count overflow");
  ++count;
  return {};
}

}  // namespace corvane::tessaly
