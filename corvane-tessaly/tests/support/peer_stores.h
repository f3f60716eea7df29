// Object stores on the loopback test peers for storage tests: the azurite
// emulator and the fault-injecting S3 server, each started once per test
// program (corvane-objstore/tests/peer_process.h). Every open gets a fresh
// root prefix. When a peer cannot start, the open fails with an error naming
// it: tests report that as a failure and go on, they never crash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::tessaly::testing {

Result<std::shared_ptr<objstore::ObjectStore>> open_azurite_test_store();
Result<std::shared_ptr<objstore::ObjectStore>> open_fault_s3_test_store();

// A fresh "s3://conformance/{label}-{pid}-{n}" root on s3rver, a plain S3
// service. Its endpoint and keys go to the process environment, where the
// storage settings read them (see reload_storage_settings_from_env). Not
// thread safe: call it from the test's own thread.
Result<std::string> s3rver_test_root(std::string_view label);

// Reads the storage layer's object-store settings again from the process
// environment: they are read once, and a peer root made later changes them.
void reload_storage_settings_from_env();

}  // namespace corvane::tessaly::testing
