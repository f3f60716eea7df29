/*
 * Turns the accepted JSON forms of an ACTF trajectory into one record type and moves whole
 * documents between JSON and records. Event arrays, empty values and dump strings all go through
 * the event-log builder, while a trajectory object is decoded and then has its blank times filled.
 * The document functions hand the work to the JSON codec, which reaches the trajectory reader
 * through the member codec declared in the header.
 */
#include "corvane-tessaly/src/formats/actf/actf_records.h"

#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::tessaly {

namespace actf_records_detail {

bool is_blank_time(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

// A string dump of a trajectory (its text is not decoded).
bool is_trajectory_dump(std::string_view s) {
  // The prefix must open the trimmed text, but `ACTF_` may stand anywhere, so "run of ACTF_v1.0"
  // counts as a dump too.
  return trim_unicode_whitespace(s).starts_with("Trajectory(") || s.find("ACTF_") != std::string_view::npos;
}

}  // namespace actf_records_detail

ActfTrajectory actf_event_log_header(std::vector<json::Value> events) {
  ActfTrajectory t;
  t.schema_version = std::string(kActfSchemaVersion);
  const std::string* first = nullptr;
  const std::string* last = nullptr;
  for (const auto& event : events) {
    const json::Value* ts = event.find("timestamp");
    if (ts && ts->is_string()) {
      if (!first) first = &ts->as_string();
      // Array order decides, not the time values: stamps 09:00 then 08:00 give a start of 09:00
      // and a finish of 08:00. A single stamped event supplies both times.
      last = &ts->as_string();
    }
  }
  t.started_at = first ? *first : std::string(kActfEpochTime);
  t.finished_at = last ? *last : std::string(kActfEpochTime);
  t.events = std::move(events);
  return t;
}

void actf_fill_trajectory_times(ActfTrajectory& t) {
  using actf_records_detail::is_blank_time;
  if (is_blank_time(t.started_at)) {
    t.started_at = std::string(kActfEpochTime);
    for (const auto& step : t.steps) {
      if (!is_blank_time(step.started_at)) {
        t.started_at = std::string(trim_unicode_whitespace(step.started_at));
        break;
      }
    }
  }
  if (is_blank_time(t.finished_at)) {
    // Relies on `started_at` having been settled above, so a trajectory without any step finish
    // time ends when it starts.
    t.finished_at = t.started_at;
    for (auto it = t.steps.rbegin(); it != t.steps.rend(); ++it) {
      if (!is_blank_time(it->finished_at)) {
        t.finished_at = std::string(trim_unicode_whitespace(it->finished_at));
        break;
      }
    }
  }
  // Must run last, since it copies the settled trajectory times. A blank step takes the bounds of
  // the whole trajectory, not the times of its neighbours.
  for (auto& step : t.steps) {
    if (is_blank_time(step.started_at)) step.started_at = t.started_at;
    if (is_blank_time(step.finished_at)) step.finished_at = t.finished_at;
  }
}

Result<ActfTrajectory> read_actf_trajectory_member(json::Value value) {
  // Handled before decoding because `schema_version` is not a defaulted field of the trajectory
  // record.
  if (value.is_null() || (value.is_object() && value.as_object().empty())) return actf_event_log_header({});
  if (value.is_string()) {
    if (actf_records_detail::is_trajectory_dump(value.as_string())) return actf_event_log_header({});
    return fail(Error(Detail::invalid_data, "ACTF trajectory string is not a Trajectory(...) / ACTF dump"));
  }
  CORVANE_ASSIGN_OR_RETURN(ActfTrajectoryWire wire, json::decode_value<ActfTrajectoryWire>(std::move(value)));
  if (auto* events = std::get_if<std::vector<json::Value>>(&wire)) return actf_event_log_header(std::move(*events));
  ActfTrajectory t = std::move(std::get<ActfTrajectory>(wire));
  actf_fill_trajectory_times(t);
  return t;
}

Result<ActfDocument> read_actf_document(std::string_view json_text) {
  return json::decode_text<ActfDocument>(json_text);
}

Result<ActfDocument> read_actf_document_value(json::Value value) {
  return json::decode_value<ActfDocument>(std::move(value));
}

std::string write_actf_document(const ActfDocument& document) { return json::encode_text(document); }

json::Value actf_document_to_value(const ActfDocument& document) { return json::encode_value(document); }

}  // namespace corvane::tessaly
