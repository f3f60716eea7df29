/*
 * Answers from one lstat for a local path and from the store root's entries for any other
 * location.
 */
#include "corvane-tessaly-cli/src/lib/location_occupancy.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

#include <sys/stat.h>

#include "corvane-objstore/src/adapter_ops.h"

namespace corvane::tessaly::cli {

Result<bool> location_is_nonempty(const DatasetLocation& location) {
  if (location.local_path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link counts as occupied.
    return ::lstat(location.local_path->c_str(), &info) == 0;
  }
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter store, objstore::objstore_operator_for_uri(location.uri, storage_object_store_options()));
  return objstore::objstore_root_has_entries(store);
}

}  // namespace corvane::tessaly::cli
