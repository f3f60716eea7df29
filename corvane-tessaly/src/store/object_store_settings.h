// The object-store settings the storage layer opens remote stores with: one
// typed record per process (endpoint, region, credentials, request style),
// logged under "tessaly.object_store".
//
// The record starts as the process environment read at first use; the
// command line fills it from a Dataset pin or a catalog ticket. Stores keep
// the settings they were opened with, so a change reaches only stores opened
// after it. Nothing here writes the process environment. Thread safe.
#pragma once

#include <functional>

#include "corvane-objstore/src/store_options.h"

namespace corvane::tessaly {

inline constexpr std::string_view kObjectStoreLogTarget = "tessaly.object_store";

// A copy of the current record.
objstore::ObjectStoreOptions storage_object_store_options();
// Changes the record in one step under its lock; `change` must not call back
// here. The log target stays kObjectStoreLogTarget.
void update_storage_object_store_options(const std::function<void(objstore::ObjectStoreOptions&)>& change);

}  // namespace corvane::tessaly
