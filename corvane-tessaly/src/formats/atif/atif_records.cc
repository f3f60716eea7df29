/*
 * Moves one ATIF trajectory between JSON text, parsed JSON values and records, leaving member
 * names and unknown members to the header's Record tables; writing text first builds the value
 * form, whose objects are key-sorted.
 */
#include "corvane-tessaly/src/formats/atif/atif_records.h"

#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {

Result<AtifTrajectory> read_atif_trajectory(std::string_view json_text) {
  return json::decode_text<AtifTrajectory>(json_text);
}

Result<AtifTrajectory> read_atif_trajectory_value(json::Value value) {
  return json::decode_value<AtifTrajectory>(std::move(value));
}

json::Value atif_trajectory_to_value(const AtifTrajectory& trajectory) { return json::encode_value(trajectory); }

std::string write_atif_trajectory(const AtifTrajectory& trajectory) {
  return json::to_string(atif_trajectory_to_value(trajectory));
}

}  // namespace corvane::tessaly
