// Small helpers for the gateway tests: JSON literals and compact text.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"

namespace corvane::gateway::testing {

inline json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? std::move(*v) : json::Value();
}
// The canonical compact text of a JSON literal (keys sorted).
inline std::string C(std::string_view text) { return json::to_string(J(text)); }

}  // namespace corvane::gateway::testing
