// Storyline documents exported as one ACTF task document.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/actf/actf_convert.h"
#include "corvane-tessaly/src/formats/actf/actf_convert_support.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {
namespace actf_export_detail {

using namespace actf_convert_detail;

// Builds an ACTF document by turning each Storyline into an attempt with its steps and putting
// task-level values around them. storylines_to_actf_document drives the work: it checks the ids,
// builds each attempt and validates it alone, then joins the attempts, restores unknown fields,
// writes the envelope and validates the whole. That order matters, because restored fields can
// replace values written earlier and the final validation has to see the result. The epoch text
// here stands in where neither a document nor a turn gives a time.
constexpr std::string_view kExportEpochText = "1970-01-01 00:00:00+00:00";


// An absent prompt part becomes an empty string, not null.
json::Value prompt_text_value(const std::optional<std::string>& part) { return json::Value(part.value_or("")); }

// Tells whether a restored unknown field is inserted with the replace flag. The listed keys are
// ones the export may already have filled with a derived or default value, so the imported value
// has to win.
bool is_replaceable_key(std::string_view pointer, std::string_view last) {
  static constexpr std::string_view kRoot[] = {"category", "k", "attempts_tried", "solved_at"};
  static constexpr std::string_view kDeep[] = {"final_answer", "ground_truth", "error", "artifacts",
                                               "extra", "analysis_result", "meta", "max_score",
                                               "schema_version", "started_at", "finished_at", "system_prompt",
                                               "user_content", "type"};
  // The search skips the leading slash, so "/category" is at the root and uses the first list,
  // while "/attempts/1/meta" has a second slash and uses the other.
  const bool at_root = pointer.find('/', 1) == std::string_view::npos;
  for (auto k : at_root ? std::span<const std::string_view>(kRoot) : std::span<const std::string_view>(kDeep))
    if (k == last) return true;
  return false;
}

Result<json::Value> attempt_object(const StorylineDocument& doc) {
  // The static empty result lets the reference below bind without a copy and stay valid when the
  // document has no task result.
  static const StorylineTaskResult no_result;
  const StorylineTaskResult& result = doc.task && doc.task->result ? *doc.task->result : no_result;
  const json::Object& metrics = object_of(doc.final_metrics);
  json::Object a;
  // The task result wins over the final metrics, and the metrics over a default. Status and score
  // follow the same order, ending in "completed" and null.
  if (result.correct) {
    a.set("correct", *result.correct);
  } else if (const auto* c = metrics.find("correct"); c && c->is_bool()) {
    a.set("correct", *c);
  } else {
    a.set("correct", false);
  }
  a.set("final_answer", result.final_answer.value_or(json::Value()));
  a.set("ground_truth", result.ground_truth.value_or(json::Value()));

  json::Object trajectory;
  trajectory.set("schema_version", std::string(kActfSchemaVersion));
  json::Array steps;
  for (const auto& turn : doc.turns) steps.push_back(storyline_turn_to_actf_step(doc, turn));
  trajectory.set("steps", std::move(steps));
  // The start falls back from the document to the first turn and then to the epoch text.
  std::string started;
  if (doc.started_at) {
    started = actf_export_time_text(*doc.started_at);
  } else if (!doc.turns.empty() && doc.turns.front().ts) {
    started = actf_export_time_text(*doc.turns.front().ts);
  } else {
    started = std::string(kExportEpochText);
  }
  // The finish begins as a copy of the start, so an attempt without any end time gets equal times.
  // Otherwise the document's own finish wins, then the last turn's `finished_at`, then that turn's
  // `ts`.
  std::string finished = started;
  if (doc.finished_at) {
    finished = actf_export_time_text(*doc.finished_at);
  } else if (!doc.turns.empty() && (doc.turns.back().finished_at || doc.turns.back().ts)) {
    finished = actf_export_time_text(doc.turns.back().finished_at ? *doc.turns.back().finished_at
                                                                  : *doc.turns.back().ts);
  }
  trajectory.set("started_at", started);
  trajectory.set("finished_at", finished);
  a.set("trajectory", std::move(trajectory));

  if (result.status) {
    a.set("status", *result.status);
  } else if (auto s = string_member(metrics, "status")) {
    a.set("status", *s);
  } else {
    a.set("status", "completed");
  }
  if (result.score) {
    a.set("score", *result.score);
  } else {
    const auto* s = metrics.find("score");
    a.set("score", s ? *s : json::Value());
  }
  a.set("error", result.error.value_or(""));
  a.set("artifacts", result.artifacts.value_or(json::Value()));
  a.set("extra", doc.extra.value_or(json::Value()));
  const auto* analysis = metrics.find("analysis_result");
  a.set("analysis_result", analysis ? *analysis : json::Value());
  a.set("meta", doc.meta.value_or(json::Value()));
  a.set("max_score", result.max_score.value_or(json::Value()));
  return json::Value(std::move(a));
}

json::Object task_level_object(const std::vector<StorylineDocument>& documents) {
  // Needs at least one document, which storylines_to_actf_document checks before calling. Only the
  // count depends on the other documents.
  const StorylineDocument& first = documents.front();
  static const StorylineTaskResult no_result;
  const StorylineTaskResult& result = first.task && first.task->result ? *first.task->result : no_result;
  const json::Object& extra = result.other;
  const json::Object& metrics = object_of(first.final_metrics);
  const auto count = static_cast<std::uint64_t>(documents.size());
  json::Object o;
  o.set("task_id", first.run.value_or(first.session));
  o.set("category", string_member(extra, "category").value_or("unknown"));
  // A missing, zero or negative `k` is replaced by the number of documents, so three documents
  // without one give `k` 3.
  if (first.task && first.task->llm && first.task->llm->k && *first.task->llm->k > 0) {
    o.set("k", *first.task->llm->k);
  } else {
    o.set("k", count);
  }
  if (const auto* c = extra.find("task_correct"); c && c->is_bool()) {
    o.set("correct", *c);
  } else if (const auto* m = metrics.find("task_correct")) {
    o.set("correct", *m);
  } else {
    o.set("correct", false);
  }
  // The recorded number is kept when it reads as unsigned, even if it differs from the number of
  // documents given; the final validation judges the mismatch.
  const auto* tried = extra.find("attempts_tried");
  if (tried && tried->get_u64()) {
    o.set("attempts_tried", *tried);
  } else {
    o.set("attempts_tried", count);
  }
  const auto* solved = extra.find("solved_at");
  o.set("solved_at", solved && solved->is_string() ? *solved : json::Value());
  for (const char* key : {"retry_count", "retry_counts"})
    if (const auto* v = extra.find(key)) o.set(key, *v);
  return o;
}

Status restore_actf_unknown_fields(json::Value& target, const std::vector<StorylineDocument>& documents) {
  std::size_t with_fields = 0;
  std::optional<std::string> source_id;
  // Documents from one import repeat the same task-level fields, so equal values at a pointer
  // merge into one and differing values are an error. The map's order also puts a parent pointer
  // before its children, such as "/a" before "/a/b".
  std::map<std::string, json::Value> merged;
  for (const auto& doc : documents) {
    auto it = doc.unknown_fields.sources.find(std::string(kSource));
    if (it == doc.unknown_fields.sources.end()) continue;
    ++with_fields;
    if (source_id && *source_id != it->second.source_document_id)
      return fail(ErrorKind::invalid_request, "one ACTF document cannot merge multiple source documents");
    source_id = it->second.source_document_id;
    for (const auto& [pointer, value] : it->second.fields) {
      auto [slot, inserted] = merged.emplace(pointer, value);
      if (!inserted && slot->second != value)
        return fail(ErrorKind::invalid_request, fmt::format("ACTF unknown-field conflict at '{}'", pointer));
    }
  }
  // Either all documents carry ACTF unknown fields or none do. With two of three carrying them the
  // export is refused.
  if (with_fields != 0 && with_fields != documents.size())
    return fail(ErrorKind::invalid_request, "cannot mix ACTF unknown fields and unrelated Storylines");
  for (auto& [pointer, value] : merged) {
    CORVANE_ASSIGN_OR_RETURN(auto tokens, json::pointer_tokens(pointer));
    const bool replace = !tokens.empty() && is_replaceable_key(pointer, tokens.back());
    CORVANE_TRY(insert_at_json_pointer(target, pointer, value, replace));
  }
  return {};
}

}  // namespace actf_export_detail

namespace aed = actf_export_detail;
namespace acd = actf_convert_detail;
std::string actf_export_time_text(const Timestamp& timestamp) {
  const UtcDateTime& u = timestamp.utc;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", u.year, u.month, u.day, u.hour, u.minute,
                                 u.second);
  if (u.nanosecond != 0) {
    // Picks the shortest of the three widths that loses nothing: 120000000 ns gives ".120",
    // 120500000 gives ".120500" and 1 gives ".000000001".
    if (u.nanosecond % 1000000 == 0) {
      text += fmt::format(".{:03}", u.nanosecond / 1000000);
    } else if (u.nanosecond % 1000 == 0) {
      text += fmt::format(".{:06}", u.nanosecond / 1000);
    } else {
      text += fmt::format(".{:09}", u.nanosecond);
    }
  }
  return text + "+00:00";
}

json::Value storyline_tool_call_to_actf(const StorylineToolCall& call) {
  json::Object o;
  o.set("id", call.tcid);
  // A recorded kind is written as it is; without one, only the function name `command_execution`
  // selects the command form and other names become "tool_use".
  std::string type = call.kind ? *call.kind : (call.fn == "command_execution" ? "command_execution" : "tool_use");
  o.set("type", type);
  if (type == "command_execution") {
    if (const auto* command = call.args.find("command")) o.set("command", *command);
  } else {
    o.set("name", call.fn);
    o.set("input", call.args);
  }
  // The importer takes a call's result from `aggregated_output` whatever its
  // type, so every call keeps its result there.
  if (call.result) o.set("aggregated_output", *call.result);
  if (call.response) {
    if (call.response->status) o.set("status", *call.response->status);
    if (call.response->exit_code) o.set("exit_code", *call.response->exit_code);
  }
  return o;
}

json::Value storyline_observation_to_actf(json::Object observation) {
  // The id is taken out first so that the internal key does not reach the output; it is put back
  // below under the key this observation uses.
  auto source_call_id = observation.take("source_call_id");
  if (acd::string_member(observation, "type") == std::optional<std::string>("command_execution")) {
    if (auto content = observation.take("content")) observation.set("aggregated_output", std::move(*content));
  }
  if (source_call_id) {
    // An existing `tool_use_id` is overwritten, and it is also the key used when there is no id at
    // all. Only a lone `id` is reused: {"id": "r1", "source_call_id": "c7"} ends with `id` "c7".
    if (observation.contains("tool_use_id") || !observation.contains("id")) {
      observation.set("tool_use_id", std::move(*source_call_id));
    } else {
      observation.set("id", std::move(*source_call_id));
    }
  }
  // Runs after the id is restored, so an observation that had only `source_call_id` is also typed
  // as a tool result.
  if (!observation.contains("type") && (observation.contains("tool_use_id") || observation.contains("id")))
    observation.set("type", "tool_result");
  return observation;
}

json::Value storyline_turn_to_actf_step(const StorylineDocument& document, const StorylineTurn& turn) {
  json::Object step;
  step.set("step_id", turn.id);
  json::Array calls;
  if (turn.tool_calls)
    for (const auto& call : *turn.tool_calls) calls.push_back(storyline_tool_call_to_actf(call));
  json::Object content;
  content.set("content", turn.msg.is_string() ? turn.msg.as_string() : std::string());
  content.set("reasoning_content", turn.reason.value_or(""));
  // The calls are copied here because the same list is moved into `tools` further down.
  content.set("tool_calls", calls);
  step.set("assistant_content", std::move(content));

  // object_of returns a reference into the temporary, so the object must be copied within this
  // statement.
  json::Object metric = acd::object_of(turn.metrics.value_or(json::Value()));
  // Adds a key only when the metrics lack it, so imported values survive. With `prompt_tokens`
  // 1200 and no `prompt_tokens_len`, the step gets both, each 1200.
  auto fill = [&](std::string_view key, json::Value value) {
    if (!metric.contains(key)) metric.set(std::string(key), std::move(value));
  };
  auto source = [&](std::string_view key) -> const json::Value* { return metric.find(key); };
  {
    // Each source is looked up just before its own fill and copied into the argument, so no
    // pointer into `metric` is used after a set changes it.
    const auto* p = source("prompt_tokens");
    fill("prompt_tokens_len", p ? *p : json::Value(0));
    const auto* c = source("completion_tokens");
    fill("completion_tokens_len", c ? *c : json::Value(0));
    const auto* l = source("total_latency_ms");
    fill("llm_infer_ms", l ? *l : (turn.latency_ms ? json::Value(*turn.latency_ms) : json::Value()));
    fill("env_action_ms", json::Value());
    const auto* f = source("finish_reason");
    fill("stop_reason", f ? *f : json::Value());
  }
  step.set("metric", std::move(metric));

  // A turn's prompt replaces the document's prompt whole. If it has only a system part,
  // `user_content` is empty even when the document has a user part.
  const std::optional<StorylinePrompt>& prompt = turn.prompt ? turn.prompt : document.prompt;
  step.set("system_prompt", prompt ? aed::prompt_text_value(prompt->system) : json::Value(""));
  step.set("user_content", prompt ? aed::prompt_text_value(prompt->user) : json::Value(""));
  step.set("tools", std::move(calls));

  json::Array observations;
  if (const auto* results = acd::object_member(turn.observation, "results"); results && results->is_array()) {
    for (const auto& r : results->as_array()) observations.push_back(storyline_observation_to_actf(acd::object_of(r)));
  }
  step.set("observation", std::move(observations));
  std::string started = turn.ts ? actf_export_time_text(*turn.ts) : std::string(aed::kExportEpochText);
  step.set("started_at", started);
  step.set("finished_at", turn.finished_at ? actf_export_time_text(*turn.finished_at) : started);
  return step;
}

namespace actf_export_detail {

// Attempts are keyed by attempt id; a lone document is attempt "1", but
// several documents (a session and its subagents, say) cannot be told apart
// without one. The refusal names the documents that lack it.
Status require_attempt_ids(const std::vector<StorylineDocument>& documents) {
  if (documents.size() == 1) return {};
  std::string names;
  std::size_t missing = 0;
  // Goes through all the documents before failing, so the message names every one without an id.
  for (const auto& doc : documents) {
    if (doc.attempt_id) continue;
    ++missing;
    if (!names.empty()) names += ", ";
    names += fmt::format("'{}'", storyline_document_identity(doc));
  }
  if (missing == 0) return {};
  return fail(ErrorKind::invalid_request,
              fmt::format("ACTF multi-attempt Storyline requires attempt_id: one ACTF document holds the attempts of "
                          "one task, keyed by attempt id, and {} of the {} documents have none: {}",
                          missing, documents.size(), names));
}

}  // namespace actf_export_detail

Result<ActfDocument> storylines_to_actf_document(const std::vector<StorylineDocument>& documents) {
  if (documents.empty()) return fail(ErrorKind::invalid_request, "ACTF conversion requires at least one Storyline");
  // Only presence is checked here; duplicate ids are caught in the loop below.
  CORVANE_TRY(aed::require_attempt_ids(documents));
  json::Object attempts;
  std::vector<CarrierBinding> bindings;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const StorylineDocument& doc = documents[i];
    std::string key;
    if (doc.attempt_id) {
      key = *doc.attempt_id;
    } else {
      key = "1";
    }
    // Checked before the attempt is built, since an empty session or agent id leaves the document
    // without a usable identity.
    if (doc.session.empty() || doc.agent.id.empty())
      return fail(ErrorKind::invalid_request, "invalid Storyline identity for ACTF conversion");
    CORVANE_ASSIGN_OR_RETURN(auto attempt, aed::attempt_object(doc));
    // The attempt alone must already form a valid document.
    json::Object single = aed::task_level_object(documents);
    // `attempts_tried` has to be read before the next line sets it to 1. A recorded value of 3
    // gives the trial document `k` 3 with one attempt tried, matching the single attempt it holds.
    single.set("k", std::max<std::uint64_t>(1, single.find("attempts_tried")->get_u64().value_or(1)));
    single.set("attempts_tried", 1);
    json::Object one;
    // The attempt is copied into the trial document because the original is moved into `attempts`
    // after the checks.
    one.set(key, attempt);
    single.set("attempts", std::move(one));
    CORVANE_ASSIGN_OR_RETURN(auto single_doc, read_actf_document_value(json::Value(std::move(single))));
    if (auto valid = validate_actf_document(single_doc); !valid) return fail(input_issue_error(valid.error()));
    if (attempts.contains(key))
      return fail(ErrorKind::invalid_request, fmt::format("duplicate ACTF attempt id '{}'", key));
    attempts.set(key, std::move(attempt));
    // Ties the attempt's pointer, "/attempts/1" for key "1", to the index of its document, so the
    // envelope writer can relate the two.
    bindings.push_back(CarrierBinding{json::pointer_append(json::pointer_append("", "attempts"), key), i});
  }
  json::Object root = aed::task_level_object(documents);
  root.set("attempts", std::move(attempts));
  json::Value value(std::move(root));
  // Works on a local value, so a failure halfway through the restore leaves nothing for the caller
  // to undo.
  CORVANE_TRY(aed::restore_actf_unknown_fields(value, documents));
  CORVANE_TRY(write_storyline_envelope(SourceFormat::actf, value, documents, bindings));
  CORVANE_ASSIGN_OR_RETURN(auto document, read_actf_document_value(std::move(value)));
  // The earlier checks saw each attempt alone; this one covers the joined attempts, the real
  // counts and the restored fields.
  if (auto valid = validate_actf_document(document); !valid) return fail(input_issue_error(valid.error()));
  return document;
}

}  // namespace corvane::tessaly
