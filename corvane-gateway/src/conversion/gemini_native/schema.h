// Rewrite of any JSON Schema into the subset that Gemini accepts for function
// parameters and structured output. Never fails; pure and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "corvane-base/src/json/value.h"

namespace corvane::gateway {

// A rewritten copy of `schema`: "$defs"/"definitions" references inlined
// (cycles stopped by the expansion stack, unresolvable references left to
// lose "$ref" to the allow-list), allOf/const/type arrays/nullable anyOf
// normalised, and every key outside Gemini's allow-list removed.
json::Value to_gemini_schema(const json::Value& schema);

// Steps of the rewrite, exposed for tests. `definitions` maps names to
// schemas; `stack` holds the names being expanded.
void inline_schema_refs(json::Value& node, const json::Object& definitions, std::vector<std::string>& stack);
void sanitize_gemini_schema(json::Value& node);

}  // namespace corvane::gateway
