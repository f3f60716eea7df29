/*
 * Turns a Storyline document into one run row, a step row per turn and a tool-call row per call,
 * and builds the document back from such rows. Flattening validates and checks limits first;
 * rows_of then fills the run row, copies its ids into the other rows and hands each call the
 * observation results that name it. Rebuilding runs check_steps, which also fills the step index
 * check_tool_calls needs, then orders the turns, attaches the calls and validates the whole. Call
 * results are held twice, in the step's observation and in the call row, and rebuilding demands
 * that the two agree.
 */
#include "corvane-tessaly/src/store/storyline/document_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {
namespace document_rows_detail {

// Flattening refuses what the caller handed in; rebuilding refuses what the
// tables hold.
std::unexpected<Error> input_error(std::string message) {
  return std::unexpected(Error(ErrorKind::invalid_request, std::move(message)));
}
std::unexpected<Error> stored_error(std::string message) {
  return std::unexpected(Error(Detail::invalid_data, std::move(message)));
}

// Serves both directions: it guards the input of flattening and is the last test of a rebuilt
// document, where it covers the document's own rules rather than how the rows fit together.
Status validate_document(const StorylineDocument& doc) {
  auto checked = validate_storyline_document(doc);
  if (!checked) return std::unexpected(input_issue_error(checked.error()));
  return {};
}

// Copies the document-level members into one row. document_of is the reverse, so a member added
// here must be read back there or it is lost on rebuilding.
StorylineRunRow run_row_of(const StorylineDocument& doc) {
  StorylineRunRow row;
  row.schema_version = doc.schema_version;
  row.origin = doc.origin;
  row.document_id = std::string(storyline_document_identity(doc));
  row.storage_ordinal = 0;
  // Since document_id is filled for every document, this flag keeps whether a trajectory was
  // given. document_of sets trajectory only when it is true, so a document without one comes back
  // without one.
  row.trajectory_id_explicit = doc.trajectory.has_value();
  row.run_id = doc.run;
  row.attempt_id = doc.attempt_id;
  row.session_id = doc.session;
  row.agent_id = doc.agent.id;
  row.agent_name = doc.agent.name;
  row.agent_version = doc.agent.ver;
  row.agent_model_name = doc.agent.model;
  row.agent_tool_definitions = doc.agent.tools;
  row.agent_extra = doc.agent.extra;
  row.parent = doc.parent;
  row.child_session_ids = doc.children;
  row.notes = doc.notes;
  row.final_metrics = doc.final_metrics;
  row.continued_trajectory_ref = doc.continued_trajectory_ref;
  row.extra = doc.extra;
  row.meta = doc.meta;
  row.unknown_fields = doc.unknown_fields;
  row.unknown_key_counts = doc.unknown_key_counts;
  row.task = doc.task;
  row.started_at = doc.started_at;
  row.finished_at = doc.finished_at;
  row.prompt = doc.prompt;
  return row;
}

// A member of a turn, moved out when the rows take the turn over and
// copied otherwise.
template <bool kMove, class T>
decltype(auto) take(T& value) {
  if constexpr (kMove) {
    return std::move(value);
  } else {
    return static_cast<const T&>(value);
  }
}

// Leaves turn.id and turn.tool_calls untouched even with kMove, because rows_of reads both
// afterwards.
template <bool kMove, class Turn>
StorylineStepRow step_row_of(const StorylineRunRow& run, Turn& turn, std::int64_t ordinal) {
  StorylineStepRow row;
  row.document_id = run.document_id;
  row.run_id = run.run_id;
  row.session_id = run.session_id;
  row.step_id = turn.id;
  row.turn_ordinal = ordinal;
  // Takes the whole turn, so it must run before the moves below empty its members.
  row.effective_kind = storyline_turn_effective_kind(turn);
  // Tells an absent call list from an empty one: both give zero tool-call rows, and turn_of needs
  // the flag to restore the right one.
  row.had_tool_calls = turn.tool_calls.has_value();
  row.had_observation = turn.observation.has_value();
  row.kind = take<kMove>(turn.kind);
  row.timestamp = take<kMove>(turn.ts);
  row.source = take<kMove>(turn.src);
  row.message = take<kMove>(turn.msg);
  row.reasoning_content = take<kMove>(turn.reason);
  row.reasoning_effort = take<kMove>(turn.effort);
  row.metrics = take<kMove>(turn.metrics);
  row.model_name = take<kMove>(turn.model);
  row.llm_call_count = turn.nllm;
  row.is_copied_context = turn.copied;
  row.latency = turn.latency_ms;
  row.ttft = turn.ttft_ms;
  row.observation = take<kMove>(turn.observation);
  row.extra = take<kMove>(turn.extra);
  row.env = take<kMove>(turn.env);
  row.finished_at = take<kMove>(turn.finished_at);
  row.prompt = take<kMove>(turn.prompt);
  return row;
}

template <bool kMove, class Call>
StorylineToolCallRow tool_call_row_of(const StorylineRunRow& run, std::int64_t step_id, Call& call, std::int64_t index) {
  StorylineToolCallRow row;
  row.document_id = run.document_id;
  row.run_id = run.run_id;
  row.session_id = run.session_id;
  row.step_id = step_id;
  row.call_index = index;
  row.tool_call_id = call.tcid;
  row.function_name = take<kMove>(call.fn);
  row.arguments = take<kMove>(call.args);
  row.result = take<kMove>(call.result);
  // Starts as an empty array rather than null: rows_of appends to it, and check_tool_calls refuses
  // a row whose results are not an array, even for a call without results.
  row.results = json::Value(json::Array{});
  row.duration = call.duration_ms;
  row.extra = take<kMove>(call.extra);
  row.kind = take<kMove>(call.kind);
  row.response = take<kMove>(call.response);
  return row;
}

// Reverses step_row_of. effective_kind, had_observation and turn_ordinal are not carried over: the
// first is derived from the turn, the second was checked against observation, and the third
// becomes the turn's position.
StorylineTurn turn_of(const StorylineStepRow& row) {
  StorylineTurn turn;
  turn.id = row.step_id;
  turn.kind = row.kind;
  turn.ts = row.timestamp;
  turn.src = row.source;
  turn.msg = row.message;
  turn.reason = row.reasoning_content;
  turn.effort = row.reasoning_effort;
  turn.observation = row.observation;
  turn.metrics = row.metrics;
  turn.model = row.model_name;
  turn.nllm = row.llm_call_count;
  turn.copied = row.is_copied_context;
  turn.latency_ms = row.latency;
  turn.ttft_ms = row.ttft;
  turn.extra = row.extra;
  turn.env = row.env;
  turn.prompt = row.prompt;
  turn.finished_at = row.finished_at;
  // Creates the list empty. storyline_document_from_rows later pushes calls through this optional,
  // so it has to exist first.
  if (row.had_tool_calls) turn.tool_calls.emplace();
  return turn;
}

// Leaves out results and call_index: the results already live in the turn's observation, and the
// call takes its place from the order in which it is appended.
StorylineToolCall tool_call_of(const StorylineToolCallRow& row) {
  StorylineToolCall call;
  call.tcid = row.tool_call_id;
  call.fn = row.function_name;
  call.args = row.arguments;
  call.result = row.result;
  call.duration_ms = row.duration;
  call.extra = row.extra;
  call.kind = row.kind;
  call.response = row.response;
  return call;
}

StorylineDocument document_of(const StorylineRunRow& run) {
  StorylineDocument doc;
  doc.schema_version = run.schema_version;
  doc.origin = run.origin;
  doc.run = run.run_id;
  if (run.trajectory_id_explicit) doc.trajectory = run.document_id;
  doc.attempt_id = run.attempt_id;
  doc.session = run.session_id;
  doc.agent.id = run.agent_id;
  doc.agent.name = run.agent_name;
  doc.agent.ver = run.agent_version;
  doc.agent.model = run.agent_model_name;
  doc.agent.tools = run.agent_tool_definitions;
  doc.agent.extra = run.agent_extra;
  doc.parent = run.parent;
  doc.children = run.child_session_ids;
  doc.notes = run.notes;
  doc.task = run.task;
  doc.prompt = run.prompt;
  doc.started_at = run.started_at;
  doc.finished_at = run.finished_at;
  doc.final_metrics = run.final_metrics;
  doc.continued_trajectory_ref = run.continued_trajectory_ref;
  doc.extra = run.extra;
  doc.meta = run.meta;
  doc.unknown_fields = run.unknown_fields.value_or(StorylineUnknownFields{});
  doc.unknown_key_counts = run.unknown_key_counts.value_or(UnknownKeyCounts{});
  return doc;
}

// Compares all three ids copied from the run row, so a row that shares the document id but differs
// in session or run is refused.
template <class Row>
bool belongs_to(const Row& row, const StorylineRunRow& run) {
  return row.document_id == run.document_id && row.session_id == run.session_id && row.run_id == run.run_id;
}

// The results of `observation` addressed to `tool_call_id`, in order.
json::Array results_for(const std::optional<json::Value>& observation, const std::string& tool_call_id) {
  // Recomputes what rows_of stored with the call. A result without a string id yields nullopt,
  // which equals no string, so it is left out.
  json::Array out;
  if (const json::Array* results = observation_results(observation)) {
    for (const json::Value& result : *results)
      if (tool_call_source_id(result) == tool_call_id) out.push_back(result);
  }
  return out;
}

// Checks the steps one by one, then their ordinals as a whole. On success steps_by_id holds a
// pointer into group.steps for each step, so the group must stay alive and unchanged while the map
// is used.
Status check_steps(const StorylineRowGroup& group, const std::set<std::int64_t>& steps_with_calls,
                   std::map<std::int64_t, const StorylineStepRow*>& steps_by_id) {
  const StorylineRunRow& run = group.run;
  // Ordinals 0, 1, 3 have a largest value of 3 and a count of 3, so the gap is refused; 0, 1, 2
  // give 2 against 3 and pass. A group without steps passes too.
  std::set<std::int64_t> ordinals;
  for (const StorylineStepRow& step : group.steps) {
    if (!belongs_to(step, run))
      return stored_error(fmt::format("step {} does not belong to document/session {}/{}", step.step_id,
                                      run.document_id, run.session_id));
    if (!steps_by_id.emplace(step.step_id, &step).second)
      return stored_error(fmt::format("duplicate step ({}, {})", run.session_id, step.step_id));
    if (step.turn_ordinal < 0 || !ordinals.insert(step.turn_ordinal).second)
      return stored_error(
          fmt::format("invalid or duplicate turn ordinal {} in session {}", step.turn_ordinal, run.session_id));
    if (step.had_observation != step.observation.has_value())
      return stored_error(fmt::format("step {} observation presence does not match observation", step.step_id));
    // Only this direction is an error: a step with the flag set and no call rows stands for an
    // empty list.
    if (!step.had_tool_calls && steps_with_calls.contains(step.step_id))
      return stored_error(fmt::format("step {} has tool-call rows but tool_calls was absent", step.step_id));
  }
  // Distinct non-negative ordinals are contiguous from zero exactly when the
  // largest is below their count.
  if (!ordinals.empty() && *ordinals.rbegin() >= static_cast<std::int64_t>(ordinals.size()))
    return stored_error(fmt::format("turn ordinals must be contiguous from zero in session {}", run.session_id));
  return {};
}

Status check_tool_calls(const StorylineRowGroup& group,
                        const std::map<std::int64_t, const StorylineStepRow*>& steps_by_id) {
  const StorylineRunRow& run = group.run;
  // Ids must be unique over the whole document and not just within a step, the same rule rows_of
  // applies with seen_calls.
  std::set<std::string> ids;
  std::map<std::int64_t, std::set<std::int64_t>> indexes_by_step;
  for (const StorylineToolCallRow& call : group.tool_calls) {
    auto step = steps_by_id.find(call.step_id);
    if (!belongs_to(call, run) || step == steps_by_id.end())
      return stored_error(fmt::format("tool_call {} references missing step {} in session {}", call.tool_call_id,
                                      call.step_id, run.session_id));
    if (!ids.insert(call.tool_call_id).second)
      return stored_error(fmt::format("duplicate tool_call ({}, {})", run.session_id, call.tool_call_id));
    // Creates the step's index set on its first call and fills it at once, so no set is empty when
    // the loop below reads rbegin.
    if (call.call_index < 0 || !indexes_by_step[call.step_id].insert(call.call_index).second)
      return stored_error(fmt::format("invalid or duplicate call index {} for step {}", call.call_index, call.step_id));
    const json::Array* results = call.results.if_array();
    if (results) {
      for (const json::Value& result : *results)
        if (tool_call_source_id(result) != call.tool_call_id)
          return stored_error(
              fmt::format("result in tool_call '{}' has a mismatched source_call_id", call.tool_call_id));
    }
    // Order and repetition count as well: if the observation has two different results r1, r2 for
    // this call, a row holding r2, r1 or r1 alone is refused.
    if (!results || *results != results_for(step->second->observation, call.tool_call_id))
      return stored_error(
          fmt::format("derived results for tool_call '{}' do not match observation", call.tool_call_id));
  }
  for (const auto& [step_id, indexes] : indexes_by_step) {
    if (*indexes.rbegin() >= static_cast<std::int64_t>(indexes.size()))
      return stored_error(fmt::format("call indexes must be contiguous from zero for step {}", step_id));
  }
  return {};
}

}  // namespace document_rows_detail

// A source_call_id of the wrong type does not fall back: with source_call_id 7 and tool_call_id
// "a" the answer is nullopt, not "a".
std::optional<std::string> tool_call_source_id(const json::Value& result) {
  const json::Value* id = result.find("source_call_id");
  if (!id) id = result.find("tool_call_id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

const json::Array* observation_results(const std::optional<json::Value>& observation) {
  if (!observation) return nullptr;
  const json::Value* results = observation->find("results");
  return results ? results->if_array() : nullptr;
}

namespace document_rows_detail {

// The rows of a validated document whose unknown fields were checked; with
// kMove the turns' members are moved into the rows.
template <bool kMove, class Doc>
Result<StorylineRowGroup> rows_of(Doc& doc) {
  StorylineRowGroup group;
  // Spans all turns, while turn_calls below is made afresh for each one, so a result can reach
  // only a call of its own turn.
  std::set<std::string> seen_calls;
  group.run = run_row_of(doc);
  group.steps.reserve(doc.turns.size());
  for (std::size_t i = 0; i < doc.turns.size(); ++i) {
    auto& turn = doc.turns[i];
    group.steps.push_back(step_row_of<kMove>(group.run, turn, static_cast<std::int64_t>(i)));
    if (!turn.tool_calls) continue;
    // Call rows of all turns share one vector. If three are there already, first is 3 and this
    // turn's second call lands at 3 + 1 = 4. A position stays valid when the vector grows, where a
    // pointer might not.
    const std::size_t first = group.tool_calls.size();
    std::map<std::string, std::size_t> turn_calls;  // tcid -> row position
    for (std::size_t j = 0; j < turn.tool_calls->size(); ++j) {
      auto& call = (*turn.tool_calls)[j];
      // With kMove, the members of earlier turns and of this one are already moved out at this
      // point, which is why document_to_rows clears the turns on this failure as well.
      if (!seen_calls.insert(call.tcid).second) {
        return input_error(fmt::format("duplicate tool_call ({}, {})", doc.session, call.tcid));
      }
      turn_calls.emplace(call.tcid, first + j);
      group.tool_calls.push_back(tool_call_row_of<kMove>(group.run, turn.id, call, static_cast<std::int64_t>(j)));
    }
    // The step row holds the turn's observation now.
    if (const json::Array* results = observation_results(group.steps.back().observation)) {
      for (const json::Value& result : *results) {
        auto source = tool_call_source_id(result);
        // A result that names no call, or a call of another turn, stays in the step's observation
        // alone and is not an error.
        if (!source) continue;
        auto target = turn_calls.find(*source);
        if (target == turn_calls.end()) continue;
        group.tool_calls[target->second].results.as_array().push_back(result);
      }
    }
  }
  return group;
}

// Runs after validate_document, which has already matched the key counts
// against the fields; only the limits are left to check.
Status check_unknown_fields(const StorylineDocument& doc, std::uint64_t count_limit, std::uint64_t byte_limit) {
  return check_unknown_field_limits(doc.unknown_fields, count_limit, byte_limit);
}

// Validates `doc` and flattens it; with kMove its turns go into the rows and
// are cleared, whatever the outcome.
template <bool kMove, class Doc>
Result<StorylineRowGroup> document_to_rows(Doc& doc, std::uint64_t count_limit, std::uint64_t byte_limit) {
  // Both checks come before any turn is touched, so a document refused by them keeps its turns.
  CORVANE_TRY(validate_document(doc));
  CORVANE_TRY(check_unknown_fields(doc, count_limit, byte_limit));
  Result<StorylineRowGroup> rows = rows_of<kMove>(doc);
  if constexpr (kMove) doc.turns.clear();
  return rows;
}

}  // namespace document_rows_detail

Result<StorylineRowGroup> storyline_document_to_rows(const StorylineDocument& doc,
                                                     std::uint64_t unknown_field_count_limit,
                                                     std::uint64_t unknown_field_byte_limit) {
  return document_rows_detail::document_to_rows<false>(doc, unknown_field_count_limit, unknown_field_byte_limit);
}

Result<StorylineRowGroup> storyline_document_to_rows(const StorylineDocument& doc, const StorylineRowOptions& options) {
  return storyline_document_to_rows(doc, options.unknown_field_count_limit, options.unknown_field_byte_limit);
}

Result<StorylineRowGroup> storyline_document_to_rows_taking_turns(StorylineDocument& doc,
                                                                  const StorylineRowOptions& options) {
  return document_rows_detail::document_to_rows<true>(doc, options.unknown_field_count_limit,
                                                      options.unknown_field_byte_limit);
}

Result<StorylineDocument> storyline_document_from_rows(const StorylineRowGroup& group) {
  namespace d = document_rows_detail;
  // Gathered ahead of the checks because check_steps has to know which steps own call rows. An id
  // without a step row is not caught here; check_tool_calls reports it.
  std::set<std::int64_t> steps_with_calls;
  for (const StorylineToolCallRow& call : group.tool_calls) steps_with_calls.insert(call.step_id);
  std::map<std::int64_t, const StorylineStepRow*> steps_by_id;
  CORVANE_TRY(d::check_steps(group, steps_with_calls, steps_by_id));
  CORVANE_TRY(d::check_tool_calls(group, steps_by_id));

  std::vector<const StorylineStepRow*> ordered;
  ordered.reserve(group.steps.size());
  for (const StorylineStepRow& step : group.steps) ordered.push_back(&step);
  // After check_steps the ordinals are distinct and run from zero, so a turn's position equals its
  // ordinal: rows with ordinals 2, 0, 1 become turns 0, 1, 2.
  std::stable_sort(ordered.begin(), ordered.end(), [](const StorylineStepRow* a, const StorylineStepRow* b) {
    return a->turn_ordinal < b->turn_ordinal;
  });

  StorylineDocument doc = d::document_of(group.run);
  doc.turns.reserve(ordered.size());
  std::map<std::int64_t, std::size_t> turn_of_step;
  for (const StorylineStepRow* step : ordered) {
    turn_of_step.emplace(step->step_id, doc.turns.size());
    doc.turns.push_back(d::turn_of(*step));
  }
  // Neither the lookup nor the dereference can fail: check_tool_calls found a step for every call,
  // and check_steps made sure that step had tool_calls set.
  for (const StorylineToolCallRow& call : group.tool_calls)
    doc.turns[turn_of_step.at(call.step_id)].tool_calls->push_back(d::tool_call_of(call));
  CORVANE_TRY(d::validate_document(doc));
  return doc;
}

}  // namespace corvane::tessaly
