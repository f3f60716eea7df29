// A fresh table location on the azurite emulator (started once per test
// program on a loopback port); null, with a test failure, when it cannot start.
#pragma once

#include <memory>
#include <string>

#include "corvane-objstore/src/object_store.h"

namespace corvane::lance::testing {

std::shared_ptr<objstore::ObjectStore> open_azurite_store();
// The same at a given root prefix inside the "lance" container.
std::shared_ptr<objstore::ObjectStore> open_azurite_store_at_prefix(const std::string& prefix);

}  // namespace corvane::lance::testing
