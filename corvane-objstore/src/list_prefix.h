// Listing helpers shared by the backends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

// The directory prefix a listing or subtree delete works on: "" stays "",
// "a/b/" stays, "a/b" becomes "a/b/" (a name without the slash is taken as a
// directory, never as a name prefix). Fails with Detail::invalid_data on a
// malformed path.
Result<std::string> normalize_list_prefix(std::string_view prefix);

// Sorts entries by path (byte order) and drops duplicate paths.
void sort_listing(std::vector<ObjectMeta>& entries);

}  // namespace corvane::objstore
