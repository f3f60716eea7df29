#include "corvane-base/src/json/codec.h"

#include "corvane-base/src/json/parse.h"

namespace corvane::json {

Value encode_to_value_text(const std::string& text) {
  // The writer only produces valid JSON, so this parse cannot fail; an
  // unlimited budget keeps deep records intact.
  ParseOptions options;
  options.depth_budget = static_cast<std::size_t>(-1);
  auto parsed = parse(text, options);
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace corvane::json
