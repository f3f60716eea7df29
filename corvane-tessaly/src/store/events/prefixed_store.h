// An object store that shows the objects below one prefix of another store
// as its own root: the way a segment dataset below an object-store events
// root is opened through the root's single store handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane-objstore/src/object_store.h"

namespace corvane::tessaly {

// `prefix` is a directory path of `base` ("" = the root); a missing final
// '/' is added. The result shares `base` and is thread safe like it.
std::shared_ptr<objstore::ObjectStore> make_prefixed_store(std::shared_ptr<objstore::ObjectStore> base,
                                                           std::string_view prefix);

}  // namespace corvane::tessaly
