// The order of the steps of an OpenAI corpus session. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// The order key of an OpenAI corpus session step: its "step_id" when that is
// a JSON number written as an integer (optional '-', digits only) that fits a
// signed 64-bit integer; nullopt otherwise (missing, string, 2.0, 2e0,
// overflow). Sorting steps stably by this key (std::optional's ordering) puts
// keyless steps first, then ascending keys.
std::optional<std::int64_t> session_step_order_key(const json::Value& step);

}  // namespace corvane::tessaly
