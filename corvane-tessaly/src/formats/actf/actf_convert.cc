/*
 * Turns ACTF documents into Storyline documents, one per attempt. Input is split by
 * read_actf_input into records or one whole object; decode_actf_document_text takes out the
 * Storyline envelope, parses the rest and hands it to actf_document_to_storylines, which validates
 * it. From there attempt_to_storyline builds the turns from steps or from an event log. The typed
 * document and its serialised JSON value travel side by side: the typed form drives the mapping,
 * the value supplies observations, metrics and the leftover members stored as unknown fields.
 * Their counts must be collected after the last change to that store.
 */
#include "corvane-tessaly/src/formats/actf/actf_convert.h"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/actf/actf_convert_support.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/actf/actf_attempt_pointers.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {
namespace actf_convert_detail {

// Tries `name`, then `function.name`, then the call type; an empty name counts as missing.
// {"type": "function", "function": {"name": "grep"}} gives "grep", and without the inner name it
// gives "function".
std::string call_function_name(const ActfToolCall& call) {
  if (auto name = string_member(call.other_members, "name"); name && !name->empty()) return *name;
  if (const auto* f = call.other_members.find("function"); f && f->is_object()) {
    if (auto name = string_member(f->as_object(), "name"); name && !name->empty()) return *name;
  }
  return call.type;
}

// The first key present wins: `input`, `arguments`, `command`, then `function.arguments`. A bare
// command is wrapped, so "ls" becomes {"command": "ls"}. With none of them, all other members of
// the call become the arguments.
json::Value call_args(const ActfToolCall& call) {
  const auto& o = call.other_members;
  if (const auto* v = o.find("input")) return *v;
  if (const auto* v = o.find("arguments")) return *v;
  if (const auto* v = o.find("command")) {
    json::Object args;
    args.set("command", *v);
    return args;
  }
  if (const auto* f = o.find("function"); f && f->is_object()) {
    if (const auto* a = f->as_object().find("arguments")) return *a;
  }
  return json::Value(o);
}

// Returns "a" the first time and "a#2", "a#3" after that. Each candidate is tested against the set
// too, so an id that was literally "a#2" earlier in the input is skipped over and not handed out
// twice. The result is recorded in `used` before return.
std::string unique_id(std::string base, std::set<std::string>& used) {
  if (used.insert(base).second) return base;
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = fmt::format("{}#{}", base, n);
    if (used.insert(candidate).second) return candidate;
  }
}

// The call an observation names: its `tool_use_id`, else its `id`, as text.
std::optional<std::string> observation_call_name(const ActfObservation& obs) {
  if (auto s = string_member(obs.other_members, "tool_use_id")) return s;
  return string_member(obs.other_members, "id");
}

// `base_id` is the id as the step gives it, or a made-up one, and is what observations are matched
// against. `tcid` is the same id made unique over the whole trajectory and is what the output
// carries.
struct StepCall {
  std::string base_id;
  std::string fn;
  std::string tcid;
};

// For each observation the index of its call, or none.
std::vector<std::optional<std::size_t>> match_observations(const std::vector<ActfObservation>& observations,
                                                           const std::vector<StepCall>& calls) {
  std::vector<bool> claimed(calls.size(), false);
  auto first_with_base = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].base_id == name) return i;
    return std::nullopt;
  };
  // Named calls are claimed in a pass of their own, before any unnamed observation is placed. With
  // calls a and b and the observations [unnamed tool_result, named a], the unnamed one gets b; in
  // a single pass it would take a first.
  for (const auto& obs : observations) {
    if (auto name = observation_call_name(obs))
      if (auto i = first_with_base(*name)) claimed[*i] = true;
  }
  std::vector<std::optional<std::size_t>> matched;
  for (const auto& obs : observations) {
    // A name that fits no call yields none; such an observation is not placed by position. Several
    // observations may name the same call.
    if (auto name = observation_call_name(obs)) {
      matched.push_back(first_with_base(*name));
      continue;
    }
    const auto& o = obs.other_members;
    const auto* names = o.find("tool_names");
    bool has_names = names && names->is_array() && !names->as_array().empty();
    // Only observations that look like tool output are placed by position. An empty `tool_names`
    // array counts as absent, so it neither makes an observation eligible nor restricts which call
    // it may take.
    bool eligible = obs.type == "tool_result" || string_member(o, "role") == std::optional<std::string>("tool") ||
                    has_names;
    std::optional<std::size_t> found;
    if (eligible) {
      for (std::size_t i = 0; i < calls.size() && !found; ++i) {
        if (claimed[i]) continue;
        bool fits = !has_names;
        if (has_names)
          for (const auto& n : names->as_array())
            if (n.is_string() && n.as_string() == calls[i].fn) fits = true;
        if (fits) found = i;
      }
      if (found) claimed[*found] = true;
    }
    matched.push_back(found);
  }
  return matched;
}

// Starts from the serialised observation, so members without a special meaning pass through and
// walk_unknown_fields need not look inside. The unique call id is preferred over the one the
// observation names, since repeated ids were renamed. `aggregated_output` replaces `content` when
// both exist.
json::Value observation_object(const json::Value& encoded, const ActfObservation& obs,
                               const std::optional<std::string>& tcid) {
  json::Object out = object_of(encoded);
  if (tcid) {
    out.set("source_call_id", *tcid);
  } else if (auto own = observation_call_name(obs)) {
    out.set("source_call_id", *own);
  }
  if (const auto* agg = obs.other_members.find("aggregated_output")) {
    out.set("content", *agg);
  } else if (const auto* content = obs.other_members.find("content")) {
    out.set("content", *content);
  }
  return out;
}

// Attempt values go to the fixed fields, where empty strings, arrays, objects and nulls stay
// unset; a score of 0 still counts as a value. Facts about the whole task go to `other`.
StorylineTaskResult task_result(const ActfDocument& doc, const ActfAttempt& attempt) {
  StorylineTaskResult r;
  r.correct = attempt.correct;
  if (!attempt.status.empty()) r.status = attempt.status;
  if (!attempt.error.empty()) r.error = attempt.error;
  auto keep = [](const json::Value& v) -> std::optional<json::Value> {
    if (json_value_non_empty(v)) return v;
    return std::nullopt;
  };
  r.final_answer = keep(attempt.final_answer);
  r.ground_truth = keep(attempt.ground_truth);
  r.score = keep(attempt.score);
  r.artifacts = keep(attempt.artifacts);
  r.max_score = keep(attempt.max_score);
  r.other.set("task_correct", doc.correct);
  if (!doc.category.empty()) r.other.set("category", doc.category);
  if (doc.attempts_tried <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    r.other.set("attempts_tried", doc.attempts_tried);
  if (doc.solved_at.is_string()) r.other.set("solved_at", doc.solved_at);
  for (const char* key : {"retry_count", "retry_counts"})
    if (const auto* v = doc.other_members.find(key)) r.other.set(key, *v);
  return r;
}

// Unlike task_result, this keeps score, status and analysis_result even when they are empty or
// null; only max_score is tested first.
json::Value final_metrics(const ActfDocument& doc, const ActfAttempt& attempt) {
  json::Object m;
  m.set("correct", attempt.correct);
  m.set("score", attempt.score);
  m.set("status", attempt.status);
  m.set("task_correct", doc.correct);
  m.set("analysis_result", attempt.analysis_result);
  if (json_value_non_empty(attempt.max_score)) m.set("max_score", attempt.max_score);
  return m;
}

// Dereferences without a check: `doc_value` must be the serialised form of the document that `key`
// was taken from.
const json::Value& attempt_value(const json::Value& doc_value, const std::string& key) {
  return *doc_value.find("attempts")->find(key);
}

// `trajectory_value` must be the serialised form of `trajectory`, because step j and observation k
// are looked up by the same index in both. A timestamp that fails to parse in any step fails the
// whole list.
Result<std::vector<StorylineTurn>> step_turns(const ActfTrajectory& trajectory, const json::Value& trajectory_value,
                                              std::optional<std::pair<std::string, std::string>> document_prompt) {
  std::vector<StorylineTurn> turns;
  std::set<std::string> used_ids;
  const auto& step_values = trajectory_value.find("steps")->as_array();
  for (std::size_t j = 0; j < trajectory.steps.size(); ++j) {
    const ActfStep& step = trajectory.steps[j];
    const json::Value& step_value = step_values[j];
    const auto& calls = step.tools.empty() ? step.assistant_content.tool_calls : step.tools;
    std::vector<StepCall> step_calls;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      StepCall c;
      // A blank id is filled from the step id and the position: the first call of step 3 becomes
      // "step-3-tool-0".
      c.base_id = is_blank(calls[i].id) ? fmt::format("step-{}-tool-{}", step.step_id, i) : calls[i].id;
      c.fn = call_function_name(calls[i]);
      // `used_ids` lives across steps, so an id "c1" used again in a later step comes out as
      // "c1#2" there, while observations of that step still match it as "c1".
      c.tcid = unique_id(c.base_id, used_ids);
      step_calls.push_back(std::move(c));
    }
    auto matched = match_observations(step.observation, step_calls);

    StorylineTurn turn;
    turn.id = step.step_id;
    turn.src = "agent";
    turn.msg = json::Value(step.assistant_content.content);
    if (!step.assistant_content.reasoning_content.empty()) turn.reason = step.assistant_content.reasoning_content;
    if (!calls.empty()) {
      turn.kind = "autonomous";
      std::vector<StorylineToolCall> out_calls;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        StorylineToolCall tc;
        tc.tcid = step_calls[i].tcid;
        tc.fn = step_calls[i].fn;
        tc.args = call_args(call);
        if (const auto* agg = call.other_members.find("aggregated_output")) tc.result = *agg;
        if (!call.type.empty()) tc.kind = call.type;
        StorylineToolResponse response;
        response.status = string_member(call.other_members, "status");
        if (const auto* code = call.other_members.find("exit_code")) response.exit_code = code->get_i64();
        if (response.status || response.exit_code) tc.response = response;
        // The time belongs to the whole step, so it can be credited to a call only when the step
        // has exactly one.
        if (calls.size() == 1 && step.metric.env_action_ms.is_number())
          tc.duration_ms = number_to_i64(step.metric.env_action_ms);
        out_calls.push_back(std::move(tc));
      }
      turn.tool_calls = std::move(out_calls);
    }
    if (!step.observation.empty()) {
      const auto& obs_values = step_value.find("observation")->as_array();
      json::Array results;
      for (std::size_t k = 0; k < step.observation.size(); ++k) {
        std::optional<std::string> tcid;
        if (matched[k]) tcid = step_calls[*matched[k]].tcid;
        results.push_back(observation_object(obs_values[k], step.observation[k], tcid));
      }
      json::Object observation;
      observation.set("results", std::move(results));
      turn.observation = json::Value(std::move(observation));
    }
    turn.metrics = *step_value.find("metric");
    turn.nllm = 1;
    if (step.metric.llm_infer_ms.is_number()) turn.latency_ms = number_to_i64(step.metric.llm_infer_ms);
    // A turn carries a prompt only where it differs from the document's. With document prompt (S,
    // U), a step (S, V) gets its own prompt, a step (S, U) gets none, and a step with both parts
    // empty gets an explicit empty prompt, because an unset one would read as (S, U).
    if (document_prompt && *document_prompt != std::pair(step.system_prompt, step.user_content)) {
      if (step.system_prompt.empty() && step.user_content.empty()) {
        turn.prompt = StorylinePrompt{std::string(), std::string()};
      } else {
        turn.prompt = storyline_prompt_from_parts(step.system_prompt, step.user_content);
      }
    }
    CORVANE_ASSIGN_OR_RETURN(auto started, parse_timestamp_text(step.started_at));
    CORVANE_ASSIGN_OR_RETURN(auto finished, parse_timestamp_text(step.finished_at));
    turn.ts = std::move(started);
    turn.finished_at = std::move(finished);
    turns.push_back(std::move(turn));
  }
  return turns;
}

// Inserts the members of `level` not in `consumed` under `pointer`.
Status walk_level(StorylineUnknownFields& store, const std::string& doc_id, const std::string& pointer,
                  const json::Value& level, std::initializer_list<std::string_view> consumed,
                  std::string_view not_object_message) {
  const auto* obj = level.if_object();
  if (!obj) return fail(std::string(not_object_message));
  for (const auto& [key, value] : *obj) {
    bool skip = false;
    for (auto c : consumed) skip = skip || key == c;
    if (skip) continue;
    CORVANE_TRY(unknown_fields_insert(store, kSource, doc_id, json::pointer_append(pointer, key), value));
  }
  return {};
}

// A missing or non-array list is accepted silently, but an element that is not an object is an
// error. The keys listed are those that the call mapping in step_turns reads.
Status walk_calls(StorylineUnknownFields& store, const std::string& doc_id, const std::string& pointer,
                  const json::Value* calls) {
  if (!calls || !calls->is_array()) return {};
  const auto& arr = calls->as_array();
  for (std::size_t k = 0; k < arr.size(); ++k) {
    CORVANE_TRY(walk_level(store, doc_id, json::pointer_append(pointer, std::to_string(k)), arr[k],
                           {"type", "id", "name", "input", "arguments", "command", "aggregated_output", "status",
                            "exit_code", "function"},
                           "serialized ACTF step must be an object"));
  }
  return {};
}

// Works level by level for one attempt, with pointers that start at the ACTF root, as in
// "/attempts/1/trajectory/steps/0/note". The consumed lists have to follow the mapping code: a key
// newly mapped but not listed would come out twice. Leftover members of the root are recorded
// again for each attempt, since each becomes a document of its own.
Status walk_unknown_fields(StorylineUnknownFields& store, const ActfDocument& doc, const json::Value& doc_value,
                           const std::string& attempt_key) {
  const std::string& id = doc.task_id;
  CORVANE_TRY(walk_level(store, id, "", doc_value,
                         {"task_id", "correct", "attempts", "category", "k", "attempts_tried", "solved_at",
                          "retry_count", "retry_counts"},
                         "serialized ACTF document must be an object"));
  const auto attempt_ptr = json::pointer_append(json::pointer_append("", "attempts"), attempt_key);
  const json::Value& attempt = attempt_value(doc_value, attempt_key);
  CORVANE_TRY(walk_level(store, id, attempt_ptr, attempt,
                         {"correct", "trajectory", "status", "score", "analysis_result", "final_answer",
                          "ground_truth", "error", "artifacts", "extra", "meta", "max_score"},
                         "serialized ACTF attempt must be an object"));
  const auto traj_ptr = json::pointer_append(attempt_ptr, "trajectory");
  const json::Value* traj = attempt.find("trajectory");
  static const json::Value null_value;
  // A missing trajectory is passed as null, so walk_level fails on it and the dereference of
  // `traj` below is reached only with a real object. The same holds for `content` further down.
  CORVANE_TRY(walk_level(store, id, traj_ptr, traj ? *traj : null_value,
                         {"schema_version", "steps", "started_at", "finished_at", "events"},
                         "serialized ACTF trajectory must be an object"));
  const json::Value* steps = traj->find("steps");
  if (!steps || !steps->is_array()) return {};
  for (std::size_t j = 0; j < steps->as_array().size(); ++j) {
    const auto& step = steps->as_array()[j];
    const auto step_ptr = json::pointer_append(json::pointer_append(traj_ptr, "steps"), std::to_string(j));
    CORVANE_TRY(walk_level(store, id, step_ptr, step,
                           {"step_id", "assistant_content", "metric", "tools", "observation", "started_at",
                            "finished_at", "system_prompt", "user_content"},
                           "serialized ACTF step must be an object"));
    const auto content_ptr = json::pointer_append(step_ptr, "assistant_content");
    const json::Value* content = step.find("assistant_content");
    CORVANE_TRY(walk_level(store, id, content_ptr, content ? *content : null_value,
                           {"content", "reasoning_content", "tool_calls"},
                           "serialized ACTF assistant content must be an object"));
    CORVANE_TRY(walk_calls(store, id, json::pointer_append(step_ptr, "tools"), step.find("tools")));
    CORVANE_TRY(walk_calls(store, id, json::pointer_append(content_ptr, "tool_calls"), content->find("tool_calls")));
  }
  return {};
}

Result<StorylineDocument> attempt_to_storyline(const ActfDocument& doc, const json::Value& doc_value,
                                               const std::string& key, const ActfAttempt& attempt,
                                               bool several_attempts) {
  const ActfTrajectory& trajectory = attempt.trajectory;
  // Events are used only when there are no steps; with both present the steps win.
  const bool event_log = trajectory.steps.empty() && !trajectory.events.empty();
  StorylineDocument out;
  out.origin = StorylineOrigin{"actf", std::string(kActfSchemaVersion), std::nullopt};
  out.run = doc.task_id;
  out.attempt_id = key;
  // Sessions of one task stay distinct: with several attempts, task "t1" and key "2" give
  // "t1#attempt-2"; a single attempt keeps plain "t1".
  out.session = several_attempts ? fmt::format("{}#attempt-{}", doc.task_id, key) : doc.task_id;
  out.agent.id = "actf-agent";
  out.agent.name = "ACTF Agent";

  StorylineTask task;
  // The range test keeps the cast to int64 from wrapping; 0 or a value above 2^63 - 1 leaves
  // `task.llm` unset.
  if (doc.k > 0 && doc.k <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    task.llm = StorylineTaskLlm{static_cast<std::int64_t>(doc.k)};
  task.result = task_result(doc, attempt);

  if (event_log) {
    CORVANE_ASSIGN_OR_RETURN(auto converted, event_log_turns(trajectory.events));
    out.agent.model = std::move(converted.model);
    task.env = std::move(converted.env);
    out.turns = std::move(converted.turns);
  } else {
    std::optional<std::pair<std::string, std::string>> prompt_pair;
    // The first step with any prompt text sets the document prompt. Each step is later compared
    // against that raw pair in step_turns, so steps before it, which have no text, get an explicit
    // empty prompt.
    for (const auto& step : trajectory.steps) {
      if (!step.system_prompt.empty() || !step.user_content.empty()) {
        prompt_pair = std::pair(step.system_prompt, step.user_content);
        out.prompt = storyline_prompt_from_parts(step.system_prompt, step.user_content);
        break;
      }
    }
    const json::Value& traj_value = *attempt_value(doc_value, key).find("trajectory");
    CORVANE_ASSIGN_OR_RETURN(out.turns, step_turns(trajectory, traj_value, prompt_pair));
  }
  out.task = std::move(task);
  CORVANE_ASSIGN_OR_RETURN(auto started, parse_timestamp_text(trajectory.started_at));
  CORVANE_ASSIGN_OR_RETURN(auto finished, parse_timestamp_text(trajectory.finished_at));
  out.started_at = std::move(started);
  out.finished_at = std::move(finished);
  out.final_metrics = final_metrics(doc, attempt);
  if (json_value_non_empty(attempt.extra)) out.extra = attempt.extra;
  if (json_value_non_empty(attempt.meta)) out.meta = attempt.meta;

  CORVANE_TRY(walk_unknown_fields(out.unknown_fields, doc, doc_value, key));
  // Counts are taken from the finished store; adding to unknown_fields later calls for a new
  // count, as in decode_actf_document_text.
  CORVANE_ASSIGN_OR_RETURN(out.unknown_key_counts, collect_unknown_fields(out.unknown_fields));
  return out;
}

// Success passes through. A failure gets the record position and input name in its text, while
// detail and kind are carried to the new error so that callers can still tell failures apart.
Status finish_record_error(Status status, const JsonRecordPosition& position, std::string_view name) {
  if (status) return status;
  Error inner = with_invalid_data(std::move(status.error()));
  Error outer(inner.detail(), fmt::format("parse ACTF {} in {}: {}", position.text(), name, inner.to_string()));
  if (auto kind = inner.kind()) outer.with_kind(*kind);
  return fail(std::move(outer));
}

// `out` grows only after the whole text has converted, so a failed record adds no partial set of
// attempts.
Status parse_actf_text(std::string_view text, std::vector<StorylineDocument>& out) {
  auto converted = decode_actf_document_text(text);
  if (!converted) return fail(with_invalid_data(std::move(converted.error())));
  for (auto& d : *converted) out.push_back(std::move(d));
  return {};
}


// ---- export ----
}  // namespace actf_convert_detail

namespace acd = actf_convert_detail;

// Numbers and booleans count as non-empty whatever their value: 0 and false give true, while null,
// "", [] and {} give false.
bool json_value_non_empty(const json::Value& value) {
  if (value.is_null()) return false;
  if (const auto* s = value.if_string()) return !s->empty();
  if (const auto* a = value.if_array()) return !a->empty();
  if (const auto* o = value.if_object()) return !o->empty();
  return true;
}

// The value is serialised once and shared by all attempts. A failure in one attempt fails the call
// and drops the documents already built.
Result<std::vector<StorylineDocument>> actf_document_to_storylines(const ActfDocument& document) {
  if (auto valid = validate_actf_document(document); !valid) return fail(input_issue_error(valid.error()));
  const json::Value doc_value = actf_document_to_value(document);
  std::vector<StorylineDocument> out;
  const bool several = document.attempts.size() > 1;
  for (const auto& [key, attempt] : document.attempts) {
    CORVANE_ASSIGN_OR_RETURN(auto converted, acd::attempt_to_storyline(document, doc_value, key, attempt, several));
    out.push_back(std::move(converted));
  }
  return out;
}

Status push_actf_documents(const ActfDocument& document, std::vector<StorylineDocument>& out) {
  auto converted = actf_document_to_storylines(document);
  if (!converted) return fail(acd::with_invalid_data(std::move(converted.error())));
  for (auto& d : *converted) out.push_back(std::move(d));
  return {};
}

Result<std::vector<StorylineDocument>> decode_actf_document_text(std::string_view text) {
  auto value = parse_actf_json(text);
  if (!value) return fail(acd::invalid_data_error(value.error().message));
  // An earlier export may have carried other formats' unknown fields here.
  CORVANE_ASSIGN_OR_RETURN(EnvelopeUnknownFields envelope, take_storyline_envelope(*value));
  // The envelope has to be taken before this, because the value is moved into the parser.
  auto document = parse_actf_document_value(std::move(*value));
  if (!document) return fail(input_issue_error(document.error()));
  CORVANE_ASSIGN_OR_RETURN(auto documents, actf_document_to_storylines(*document));
  if (envelope.empty()) return documents;
  std::vector<CarrierBinding> bindings;
  // Numbering starts at 0 because `documents` holds the attempts of this text alone; the index is
  // the place in that vector.
  for (auto& [pointer, index] : actf_attempt_pointers(documents, 0)) bindings.push_back({std::move(pointer), index});
  CORVANE_TRY(merge_storyline_envelope_unknown_fields(SourceFormat::actf, envelope, bindings, documents));
  // The merge may add unknown fields, so the counts made by attempt_to_storyline are taken again.
  for (auto& d : documents) {
    CORVANE_ASSIGN_OR_RETURN(d.unknown_key_counts, collect_unknown_fields(d.unknown_fields));
  }
  return documents;
}

Status parse_actf_record(std::string_view bytes, std::vector<StorylineDocument>& out) {
  return acd::parse_actf_text(bytes, out);
}

Result<std::vector<StorylineDocument>> read_actf_input(std::string_view input_name, ByteSource& input,
                                                       std::uint64_t max_record_bytes) {
  std::vector<StorylineDocument> out;
  BufferedInput buffered(input);
  JsonStreamConsumer consumer;
  consumer.record = [&](std::string_view bytes, JsonRecordPosition position) -> Status {
    return acd::finish_record_error(parse_actf_record(bytes, out), position, input_name);
  };
  consumer.single = [&](BufferedInput& in) -> Status {
    // The one object is cut out by the array framing scanner so that its
    // closing brace is seen and the record bound applies.
    std::string text;
    JsonArrayElementReader element(in, max_record_bytes);
    BufferedInput element_input(element);
    auto read = element_input.read_to_end(text);
    // An unexpected end is let through to the next test, which reports it with the same message as
    // an object left open; any other read error is returned unchanged.
    if (!read && read.error().detail() != Detail::unexpected_eof) return read;
    if (!read || !element.done()) {
      return fail(Error(Detail::unexpected_eof, "ACTF JSON object was not fully consumed"));
    }
    // After the object only JSON whitespace may follow. The rest is read from `in`, past the point
    // where the element reader stopped.
    std::string rest;
    CORVANE_TRY(in.read_to_end(rest));
    if (!trim_json_whitespace(rest).empty()) {
      return fail(acd::invalid_data_error("trailing characters after the document")
                      .context("finish ACTF document deserialization"));
    }
    auto converted = decode_actf_document_text(text);
    if (!converted) {
      return fail(acd::with_invalid_data(std::move(converted.error())).context("deserialize ACTF document"));
    }
    for (auto& d : *converted) out.push_back(std::move(d));
    return {};
  };
  auto summary = read_json_stream(input_name, buffered, max_record_bytes, consumer);
  if (!summary) return fail(std::move(summary.error()).context(fmt::format("read ACTF input {}", input_name)));
  // Input that parses but holds no attempts is an error too, so a successful result has at least
  // one document.
  if (out.empty()) return fail(fmt::format("ACTF input contains no trajectories: {}", input_name));
  return out;
}


}  // namespace corvane::tessaly
