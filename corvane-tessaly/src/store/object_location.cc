/*
 * Reads one Dataset object by relative path: a local root is handed straight to the local reader,
 * while any other root has the path checked here before its store is opened.
 */
#include "corvane-tessaly/src/store/object_location.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {

Result<std::string> read_dataset_relative_object(const DatasetLocation& root, std::string_view relative_path) {
  if (root.local_path) return read_local_dataset_relative_object(root, relative_path);
  while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
  if (relative_path.empty()) return fail("relative object path must not be empty");
  // The check compares whole components, so "a/../b" is refused while "a..b/c" passes.
  for (const auto& component : std::filesystem::path(relative_path)) {
    if (component == "..") return fail("relative object path must stay inside the Dataset");
  }
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter store, objstore::objstore_operator_for_uri(root.uri, storage_object_store_options()));
  CORVANE_ASSIGN_OR_RETURN(auto object, objstore::objstore_read_range(store, relative_path));
  // An empty result means the read itself worked but found no object.
  if (!object) return fail(fmt::format("object not found: {} under {}", relative_path, root.uri));
  return std::move(object->bytes);
}

}  // namespace corvane::tessaly
