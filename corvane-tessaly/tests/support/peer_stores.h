// Object stores on the loopback test peers for storage tests: the azurite
// emulator and the fault-injecting S3 server, each started once per test
// program (corvane-objstore/tests/peer_process.h). Every open gets a fresh
// root prefix. When a peer cannot start, the open fails with an error naming
// it: tests report that as a failure and go on, they never crash.
#pragma once

#include <memory>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::tessaly::testing {

Result<std::shared_ptr<objstore::ObjectStore>> open_azurite_test_store();
Result<std::shared_ptr<objstore::ObjectStore>> open_fault_s3_test_store();

}  // namespace corvane::tessaly::testing
