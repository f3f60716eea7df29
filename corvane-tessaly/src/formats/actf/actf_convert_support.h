// Helpers shared by the ACTF import, event-log and export sources. Pure
// functions over caller-owned values; thread-safe. Not part of the public API.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly::actf_convert_detail {

constexpr std::string_view kSource = "actf";

inline Error invalid_data_error(std::string message) { return Error(Detail::invalid_data, std::move(message)); }

inline Error with_invalid_data(Error e) {
  if (e.detail() == Detail::none) return std::move(e).with_detail(Detail::invalid_data);
  return e;
}

inline bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

inline const json::Object& object_of(const json::Value& v) {
  static const json::Object empty;
  const auto* o = v.if_object();
  return o ? *o : empty;
}

inline const json::Object& object_of(const std::optional<json::Value>& v) {
  static const json::Object empty;
  return v ? object_of(*v) : empty;
}

// Saturating conversion toward zero; NaN gives 0.
inline std::int64_t number_to_i64(const json::Value& v) {
  if (auto i = v.get_i64()) return *i;
  auto d = v.get_f64().value_or(0.0);
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

inline const json::Value* object_member(const std::optional<json::Value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().find(key);
}

inline std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  if (const auto* v = o.find(key); v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The turns of an event-log trajectory with the last model and session
// environment it named. Fails only with "ACTF event-log turn id overflow".
struct EventLogTurns {
  std::vector<StorylineTurn> turns;
  std::optional<std::string> model;
  std::optional<StorylineEnv> env;
};
Result<EventLogTurns> event_log_turns(const std::vector<json::Value>& events);

// A message content's text of one block kind ("text", "thinking"): a string
// content as it is, else the blocks of that type joined with "\n".
std::string content_block_text(const json::Value& content, std::string_view kind);

}  // namespace corvane::tessaly::actf_convert_detail
