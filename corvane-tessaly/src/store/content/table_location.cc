/*
 * Turns a table location into an object store and opens the Lance table in it, passing each open
 * through the I/O gate keyed by the location's text.
 */
#include "corvane-tessaly/src/store/content/table_location.h"

#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {

Result<std::shared_ptr<objstore::ObjectStore>> storyline_table_store(const StorylineTableLocation& location) {
  if (location.store) return location.store;
  return objstore::open_object_store(location.uri, storage_object_store_options());
}

Result<lance::Dataset> open_lance_dataset_gated(const StorylineTableLocation& location) {
  std::optional<lance::Dataset> opened;
  // The store is obtained inside the callback, so a retried attempt repeats that step as well.
  // `opened` is set just before success is returned, which makes the dereference below valid.
  Status status = io_gate_state().run_gated_open(location.uri, [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto store, storyline_table_store(location));
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, lance::Dataset::open(std::move(store)));
    opened.emplace(std::move(table));
    return {};
  });
  if (!status) return fail(std::move(status).error());
  return std::move(*opened);
}

std::string lance_table_label_from_path(std::string_view path) { return gated_table_name(path); }

}  // namespace corvane::tessaly
