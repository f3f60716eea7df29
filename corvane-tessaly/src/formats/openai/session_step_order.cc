#include "corvane-tessaly/src/formats/openai/session_step_order.h"

namespace corvane::tessaly {

std::optional<std::int64_t> session_step_order_key(const json::Value& step) {
  const json::Value* id = step.find("step_id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  // get_i64 accepts only integer text (no fraction, no exponent) that fits.
  return id->get_i64();
}

}  // namespace corvane::tessaly
