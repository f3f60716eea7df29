// The backend-independent conformance suite. Each backend test file
// instantiates it with a factory that opens a fresh, empty store.
#pragma once

#include <functional>
#include <ostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore::testing {

struct BackendCase {
  std::string name;
  // Opens a new, empty store (a fresh prefix or bucket per call).
  std::function<std::shared_ptr<ObjectStore>()> open;
};

inline void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class ConformanceTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    store_ = GetParam().open();
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<ObjectStore> store_;
};

// The conditional-write part, instantiated only for backends that honour
// If-Match and If-None-Match.
class ConditionalConformanceTest : public ConformanceTest {};

std::string backend_case_name(const ::testing::TestParamInfo<BackendCase>& info);

}  // namespace corvane::objstore::testing
