// Small operations shared by several parts of the trajectory model. Pure
// functions; thread-safe on distinct arguments.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// The order key of an OpenAI corpus session step: its "step_id" when that is
// a JSON number written as an integer (optional '-', digits only) that fits a
// signed 64-bit integer; nullopt otherwise (missing, string, 2.0, 2e0,
// overflow). Sorting steps stably by this key (std::optional's ordering) puts
// keyless steps first, then ascending keys.
std::optional<std::int64_t> session_step_order_key(const json::Value& step);

// Removes and returns the first entry, in key order, whose value is present.
// The absent-valued entries before it stay. Returns nullopt and leaves the map
// unchanged when no entry has a value.
template <class V, class Compare, class Alloc>
std::optional<std::pair<std::string, V>> take_first_ready_entry(
    std::map<std::string, std::optional<V>, Compare, Alloc>& entries) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->second.has_value()) continue;
    std::pair<std::string, V> taken(it->first, std::move(*it->second));
    entries.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace corvane::tessaly
