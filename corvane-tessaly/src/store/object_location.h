// Reading one object of a Dataset by its Dataset-relative path, wherever the
// Dataset lives.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly {

// The bytes of the file or object at `relative_path` (leading '/' ignored;
// "" fails with "relative object path must not be empty"; a ".." component
// is refused) below `root`. Local roots read the file (context "read
// <path>"); object-store roots open the store of `root.uri` and read the
// object, a missing one failing with "object not found: <path> under <uri>".
// Blocks the calling thread; thread safe.
Result<std::string> read_dataset_relative_object(const DatasetLocation& root, std::string_view relative_path);

}  // namespace corvane::tessaly
