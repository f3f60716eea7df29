// The backend-independent conformance suite. Each backend test file
// instantiates it with a factory that opens a fresh, empty store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore::testing {

struct BackendCase {
  std::string name;
  // Opens a new, empty store (a fresh prefix or bucket per call).
  std::function<std::shared_ptr<ObjectStore>()> open;
  // False for peers that ignore If-Match / If-None-Match.
  bool conditional = true;
};

class ConformanceTest : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override {
    store_ = GetParam().open();
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<ObjectStore> store_;
};

std::string backend_case_name(const ::testing::TestParamInfo<BackendCase>& info);

}  // namespace corvane::objstore::testing
