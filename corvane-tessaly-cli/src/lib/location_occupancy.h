// Whether an import's output location is already occupied.
#pragma once

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly::cli {

// Local: true when the path's metadata can be read (a file, an empty or a
// full directory), false otherwise (never an error). Object store: true
// when any object exists below the prefix, at any depth; opening the store
// or listing fails with its error unchanged. Blocking; thread safe.
Result<bool> location_is_nonempty(const DatasetLocation& location);

}  // namespace corvane::tessaly::cli
