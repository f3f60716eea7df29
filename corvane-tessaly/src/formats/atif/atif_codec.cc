/*
 * Reads ATIF records into Storyline documents and writes Storyline documents back as one ATIF
 * value. On the way in, a byte source is split into records; each is parsed, checked for version,
 * decoded, validated as a tree and flattened into one document per trajectory, root first, before
 * the documents go to the sink. Keys the record types do not know travel as JSON pointers counted
 * from the root of the source record, grouped by a digest of that record. On the way out, children
 * lists and parent links are folded back into nested trajectories, the unknown keys are put back
 * at their pointers, and the result is read once more as ATIF.
 */
#include "corvane-tessaly/src/formats/atif/atif_codec.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

namespace atif_codec_impl {

// Both the origin format stamped on converted documents and the key of their unknown fields; the
// writing side looks up the same text, so the two must stay equal.
constexpr std::string_view kAtifSource = "atif";

// Tests the prefix only, so a text such as "ATIF-v2.0" is still recognised as ATIF and is later
// refused by the version check with a clear message.
bool has_atif_schema(const json::Value& value) {
  const json::Value* v = value.find("schema_version");
  return v && v->is_string() && v->as_string().starts_with("ATIF");
}

// Tests presence only: a key with a null value or one of the wrong type counts as there.
bool has_keys(const json::Value& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return false;
  for (auto k : keys) {
    if (!value.find(k)) return false;
  }
  return true;
}

// Treats an absent text and an empty one alike, which is how validation and the session fallback
// read an id.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

Status issue_status(const IssueStatus& status) {
  if (status) return {};
  return fail(input_issue_error(status.error()));
}

// Checks one trajectory and then its embedded ones, depth first, stopping at the first failure.
// `seen_ids` is shared by the whole tree, so two embedded trajectories may not use the same id
// even under different parents; step and call ids start afresh in each trajectory.
IssueStatus validate_tree(const AtifTrajectory& t, bool embedded, std::set<std::string>& seen_ids) {
  if (embedded) {
    if (!non_empty(t.trajectory_id)) return std::unexpected(invalid_input("embedded ATIF trajectory requires trajectory_id"));
    if (!seen_ids.insert(*t.trajectory_id).second)
      return std::unexpected(invalid_input(fmt::format("duplicate embedded trajectory_id '{}'", *t.trajectory_id)));
  } else {
    if (!non_empty(t.session_id) && !non_empty(t.trajectory_id))
      return std::unexpected(invalid_input("ATIF trajectory requires session_id or trajectory_id"));
    // The root's id joins the set as well, so an embedded trajectory cannot repeat it. A root
    // known only by its session adds nothing.
    if (non_empty(t.trajectory_id)) seen_ids.insert(*t.trajectory_id);
  }
  if (t.agent.name.empty()) return std::unexpected(invalid_input("agent.name is required"));
  if (t.agent.version.empty()) return std::unexpected(invalid_input("agent.version is required"));
  // Step ids must be at least 1 and unique, but need neither be consecutive nor ascending: 3, 1, 7
  // passes.
  std::set<std::int64_t> step_ids;
  // Declared outside the step loop, so a call id used in one step cannot come back in a later step
  // of the same trajectory.
  std::set<std::string> call_ids;
  for (const auto& step : t.steps) {
    if (step.step_id < 1) return std::unexpected(invalid_input(fmt::format("step_id must start from 1, got {}", step.step_id)));
    if (!step_ids.insert(step.step_id).second)
      return std::unexpected(invalid_input(fmt::format("duplicate step_id {}", step.step_id)));
    if (!step.tool_calls) continue;
    for (const auto& call : *step.tool_calls) {
      if (call.tool_call_id.empty()) return std::unexpected(invalid_input("tool_call_id must be non-empty"));
      if (!call_ids.insert(call.tool_call_id).second)
        return std::unexpected(invalid_input(fmt::format("duplicate tool_call_id {}", call.tool_call_id)));
    }
  }
  if (t.subagent_trajectories) {
    for (const auto& sub : *t.subagent_trajectories) {
      if (auto st = validate_tree(sub, true, seen_ids); !st) return st;
    }
  }
  return {};
}

// A metrics number as whole milliseconds: integers as they are, other numbers
// truncated toward zero and saturated, NaN as 0; non-numbers give nothing.
std::optional<std::int64_t> metric_millis(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (auto i = v.get_i64()) return *i;
  auto f = v.get_f64();
  if (!f || std::isnan(*f)) return 0;
  double t = std::trunc(*f);
  // The literal rounds to 2^63 as a double, one more than the largest int64, so the test must be
  // >=: casting 2^63 itself would be undefined. The next smaller double is 2^63 - 1024, which
  // fits. The lower bound, -2^63, is exact.
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// Copies the call and lifts a duration out of `extra`. The key also stays in `extra`, so nothing
// is taken from the source record.
StorylineToolCall tool_call_from_atif(const AtifToolCall& call) {
  StorylineToolCall out;
  out.tcid = call.tool_call_id;
  out.fn = call.function_name;
  out.args = call.arguments;
  out.result = call.result;
  out.extra = call.extra;
  if (call.extra) {
    if (const json::Value* d = call.extra->find("duration_ms"); d && d->is_number()) {
      // Only a non-negative number written as an integer fills the typed field; -5, for example,
      // is left in `extra` alone and `duration_ms` stays empty.
      if (auto i = d->get_i64(); i && *i >= 0 && json::is_integer_text(d->as_number().text)) out.duration_ms = *i;
    }
  }
  return out;
}

// The kind a turn has when nothing else is said. An empty result means the source has no default,
// and step_to_turn then stores the kind explicitly.
std::string_view default_kind_for_source(std::string_view src) {
  if (src == "user") return "dialogue";
  if (src == "system") return "internal";
  if (src == "agent") return "dialogue";
  return "";
}

// Maps one step to a turn. The typed latency fields are derived in addition to `metrics`, which is
// kept whole; keys the step type does not know are not handled here but by convert_atif_tree.
StorylineTurn step_to_turn(const AtifStep& step) {
  StorylineTurn turn;
  turn.id = step.step_id;
  if (step.timestamp) {
    if (auto ts = parse_timestamp_value(json::Value(*step.timestamp))) turn.ts = std::move(*ts);
  }
  turn.src = step.source;
  turn.msg = step.message;
  turn.reason = step.reasoning_content;
  turn.effort = step.reasoning_effort;
  turn.model = step.model_name;
  if (step.tool_calls) {
    std::vector<StorylineToolCall> calls;
    calls.reserve(step.tool_calls->size());
    for (const auto& c : *step.tool_calls) calls.push_back(tool_call_from_atif(c));
    turn.tool_calls = std::move(calls);
  }
  if (step.observation) {
    // Rebuilt from `results` alone. Other members of the observation are recorded by
    // convert_atif_tree under the step's "observation" pointer.
    json::Object obs;
    obs.set("results", json::Value(json::Array(step.observation->results)));
    turn.observation = json::Value(std::move(obs));
  }
  turn.metrics = step.metrics;
  if (step.metrics && step.metrics->is_object()) {
    // The first key present decides, even when its value is not a number: {"latency_ms": "fast",
    // "duration_ms": 20} leaves the latency empty. With {"elapsed_ms": 12.7} alone it becomes 12.
    for (std::string_view key : {"latency_ms", "elapsed_ms", "duration_ms"}) {
      if (const json::Value* v = step.metrics->find(key)) {
        turn.latency_ms = metric_millis(*v);
        break;
      }
    }
    if (const json::Value* v = step.metrics->find("ttft_ms")) turn.ttft_ms = metric_millis(*v);
  }
  turn.extra = step.extra;
  turn.nllm = step.llm_call_count;
  turn.copied = step.is_copied_context;
  // Must come after the other fields are filled, since the kind is worked out from the turn as it
  // stands.
  std::string effective = storyline_turn_effective_kind(turn);
  std::string_view def = default_kind_for_source(turn.src);
  // The kind is stored only where it tells more than the source does: an "agent" turn with
  // effective kind "dialogue" keeps `kind` unset, while a source outside the three known ones gets
  // it written out.
  if (def.empty() || effective != def) turn.kind = effective;
  return turn;
}

// Files the unknown members of one object under the record's digest and the object's pointer,
// which is what lets build_atif_document find their place again.
Status insert_catch_all(StorylineDocument& doc, std::string_view digest, const std::string& pointer,
                        const json::Object& members) {
  if (members.empty()) return {};
  return unknown_fields_insert_object_entries(doc.unknown_fields, kAtifSource, digest, pointer, members);
}

// Parses one record under the record rules: a repeated key fails with the
// record decoder's "duplicate field" message.
Result<json::Value> parse_atif_record(std::string_view bytes) {
  // A whole document was most likely just parsed to tell its format.
  if (auto sniffed = take_sniffed_parse(bytes)) return std::move(*sniffed);
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto parsed = json::parse(bytes, options);
  if (parsed) return parsed;
  // The second decode runs only for its message. Should it succeed where the parse failed, the
  // parse error is returned instead, so a failed parse never turns into a value.
  if (auto typed = json::decode_text<AtifTrajectory>(bytes); !typed) return fail(std::move(typed).error());
  return fail(std::move(parsed).error());
}

// The schema version a record declares: its own `schema_version`, or that of
// the "meta" record that opens newer JSON Lines files.
const std::string* declared_schema_version(const json::Value& record) {
  // The record's own version wins over one inside "meta". The returned pointer refers into
  // `record` and is valid only while that value is neither moved nor changed.
  if (const json::Value* v = record.find("schema_version"); v && v->is_string()) return &v->as_string();
  const json::Value* type = record.find("type");
  const json::Value* meta = record.find("meta");
  if (type && type->is_string() && type->as_string() == "meta" && meta) {
    if (const json::Value* v = meta->find("schema_version"); v && v->is_string()) return &v->as_string();
  }
  return nullptr;
}

// The reader knows the records of every ATIF-v1 release; a later major
// version changes the file's shape.
bool readable_schema_version(std::string_view version) {
  if (!version.starts_with("ATIF")) return true;  // not an ATIF version text; kept as written
  // The dot matters: "ATIF-v1.7" passes, while "ATIF-v10" and "ATIF-v2.0" do not.
  return version.starts_with("ATIF-v1.") || version == "ATIF-v1";
}

// Used for the error text only; readable_schema_version makes the decision, so a change there
// needs a change here.
constexpr std::string_view kReadableVersions = "ATIF-v1.0 to ATIF-v1.7 (any ATIF-v1.x)";

// Where in a record that failed to decode the failure sits: "/steps/{i}" of
// the first step that does not decode as a step, in the trajectory or an
// embedded one; none when every step decodes.
std::optional<std::string> failing_step_pointer(const json::Value& trajectory, const std::string& pointer) {
  // Steps of the trajectory itself are tried before those of embedded ones, and the pointer grows
  // with each level, for example "/subagent_trajectories/1/steps/4" for the fifth step of the
  // second embedded trajectory.
  if (const json::Value* steps = trajectory.find("steps"); steps && steps->is_array()) {
    const json::Array& list = steps->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!json::decode_value<AtifStep>(list[i])) return fmt::format("{}/steps/{}", pointer, i);
    }
  }
  if (const json::Value* subs = trajectory.find("subagent_trajectories"); subs && subs->is_array()) {
    const json::Array& list = subs->as_array();
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (auto found = failing_step_pointer(list[k], fmt::format("{}/subagent_trajectories/{}", pointer, k)))
        return found;
    }
  }
  return std::nullopt;
}

}  // namespace atif_codec_impl


// Goes from the strongest sign to the weakest: a declared version on the value or its first
// record, then the pair of keys that a trajectory has, then the three keys of a record that
// carries a single step. Key values are not looked at, so a match does not mean that the record
// will decode.
bool looks_like_atif(const json::Value& value) {
  using namespace atif_codec_impl;
  const json::Value& first = json_first_record(value);
  if (has_atif_schema(value) || has_atif_schema(first)) return true;
  // Adds the case that the two tests above miss: a first record of type "meta" whose version sits
  // one level down.
  if (const std::string* v = declared_schema_version(first); v && v->starts_with("ATIF")) return true;
  if (has_keys(value, {"steps", "agent"}) || has_keys(first, {"steps", "agent"})) return true;
  return has_keys(first, {"session_id", "step_id", "agent_name"});
}

// The path parameter is ignored; only the content decides.
FormatRecognition probe_atif_content(std::string_view bytes, std::optional<std::string_view>) {
  using namespace atif_codec_impl;
  return json_content_matches(bytes, looks_like_atif) ? FormatRecognition::by_content
                                                      : FormatRecognition::not_recognized;
}

// Starts with an empty id set on each call, so ids must be unique within one record but may repeat
// between records.
IssueStatus validate_atif_trajectory(const AtifTrajectory& trajectory) {
  using namespace atif_codec_impl;
  std::set<std::string> seen;
  return validate_tree(trajectory, false, seen);
}

// Converts one trajectory without its embedded ones, which appear only as ids in `children`.
// Callers pass no parent identity for a root. Unknown members are left to convert_atif_tree.
Result<StorylineDocument> atif_trajectory_to_storyline(const AtifTrajectory& t,
                                                       const std::optional<std::string>& parent_identity,
                                                       const std::optional<std::string>& inherited_session) {
  using namespace atif_codec_impl;
  StorylineDocument doc;
  doc.origin = StorylineOrigin{std::string(kAtifSource), t.schema_version, std::nullopt};
  doc.trajectory = t.trajectory_id;
  // Order of choice: own session, then the parent's, then the own trajectory id. An embedded
  // trajectory without a session under session "s1" gets "s1"; a root that has only the trajectory
  // id "t9" gets "t9" as its session.
  if (non_empty(t.session_id)) {
    doc.session = *t.session_id;
  } else if (parent_identity && inherited_session) {
    doc.session = *inherited_session;
  } else if (non_empty(t.trajectory_id)) {
    doc.session = *t.trajectory_id;
  }
  // ATIF has just a name for the agent, so it serves as the id too. Validation refuses an empty
  // name, and the way back requires a non-empty id.
  doc.agent.id = t.agent.name;
  doc.agent.name = t.agent.name;
  doc.agent.ver = t.agent.version;
  doc.agent.model = t.agent.model_name;
  doc.agent.tools = t.agent.tool_definitions;
  doc.agent.extra = t.agent.extra;
  if (parent_identity) doc.parent = StoryLink{*parent_identity, std::nullopt, std::nullopt, "spawn"};
  if (t.subagent_trajectories) {
    // Set even when the list is empty, so that an empty "subagent_trajectories" array stays
    // distinct from an absent one. Validation has already required an id for each embedded
    // trajectory.
    std::vector<std::string> children;
    for (const auto& sub : *t.subagent_trajectories) children.push_back(sub.trajectory_id.value_or(""));
    doc.children = std::move(children);
  }
  doc.notes = t.notes;
  doc.final_metrics = t.final_metrics;
  doc.continued_trajectory_ref = t.continued_trajectory_ref;
  doc.extra = t.extra;
  doc.turns.reserve(t.steps.size());
  for (const auto& step : t.steps) doc.turns.push_back(step_to_turn(step));
  return doc;
}

// Appends the document for `t` and then those of its embedded trajectories, parent before child.
// `pointer` is the place of `t` in the source record, "" for the root, and `digest` is the same
// for the whole record.
Status convert_atif_tree(const AtifTrajectory& t, const std::optional<std::string>& parent_identity,
                         const std::optional<std::string>& inherited_session, std::string_view digest,
                         const std::string& pointer, std::vector<StorylineDocument>& documents,
                         std::vector<CarrierBinding>& carriers) {
  using namespace atif_codec_impl;
  CORVANE_ASSIGN_OR_RETURN(StorylineDocument doc, atif_trajectory_to_storyline(t, parent_identity, inherited_session));
  CORVANE_TRY(insert_catch_all(doc, digest, pointer, t.other_members));
  CORVANE_TRY(insert_catch_all(doc, digest, json::pointer_append(pointer, "agent"), t.agent.other_members));
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    const AtifStep& step = t.steps[i];
    // The pointer uses the position in the array, not the step_id: the first step is "/steps/0"
    // even when its id is 1.
    std::string step_ptr = json::pointer_append(json::pointer_append(pointer, "steps"), std::to_string(i));
    CORVANE_TRY(insert_catch_all(doc, digest, step_ptr, step.other_members));
    if (step.observation) {
      CORVANE_TRY(insert_catch_all(doc, digest, json::pointer_append(step_ptr, "observation"),
                                   step.observation->other_members));
    }
    if (step.tool_calls) {
      std::string calls_ptr = json::pointer_append(step_ptr, "tool_calls");
      for (std::size_t j = 0; j < step.tool_calls->size(); ++j) {
        CORVANE_TRY(insert_catch_all(doc, digest, json::pointer_append(calls_ptr, std::to_string(j)),
                                     (*step.tool_calls)[j].other_members));
      }
    }
  }
  // Both are copied before `doc` is moved away. References into `documents` would not do either,
  // since the recursion appends to that vector and may reallocate it.
  std::string identity(storyline_document_identity(doc));
  std::string session = doc.session;
  // The index is the size before the push, so the binding must be added first to name the document
  // that follows.
  carriers.push_back(CarrierBinding{pointer, documents.size()});
  documents.push_back(std::move(doc));
  if (t.subagent_trajectories) {
    std::string subs_ptr = json::pointer_append(pointer, "subagent_trajectories");
    for (std::size_t k = 0; k < t.subagent_trajectories->size(); ++k) {
      CORVANE_TRY(convert_atif_tree((*t.subagent_trajectories)[k], identity, session, digest,
                                    json::pointer_append(subs_ptr, std::to_string(k)), documents, carriers));
    }
  }
  return {};
}

// Takes one parsed record through all checks and returns its documents, root first. Nothing is
// handed out until the whole record has converted.
Result<std::vector<StorylineDocument>> decode_atif_record(json::Value record) {
  using namespace atif_codec_impl;
  // Checked before decoding, so that a later major version is reported as unsupported rather than
  // as some field that failed to decode. `version` points into `record` and must not be used after
  // the move below.
  if (const std::string* version = declared_schema_version(record); version && !readable_schema_version(*version)) {
    return fail(input_issue_error(InputIssue{
        InputIssue::Kind::unsupported,
        fmt::format("ATIF schema_version '{}' is not supported; this reader reads {}", *version, kReadableVersions),
        std::nullopt}));
  }
  CORVANE_ASSIGN_OR_RETURN(EnvelopeUnknownFields envelope, take_storyline_envelope(record));
  bool had_envelope = !envelope.empty();
  // Comes after the envelope is taken and before `record` is moved into the reader, which leaves
  // nothing to compute a digest from.
  CORVANE_ASSIGN_OR_RETURN(std::string digest, source_document_id_of(record));
  CORVANE_ASSIGN_OR_RETURN(AtifTrajectory trajectory, read_atif_trajectory_value(std::move(record)));
  CORVANE_TRY(issue_status(validate_atif_trajectory(trajectory)));
  std::vector<StorylineDocument> documents;
  std::vector<CarrierBinding> carriers;
  CORVANE_TRY(convert_atif_tree(trajectory, std::nullopt, std::nullopt, digest, "", documents, carriers));
  if (had_envelope) CORVANE_TRY(merge_storyline_envelope_unknown_fields(SourceFormat::atif, envelope, carriers, documents));
  // The counts come last because merging the envelope may change the unknown fields being counted.
  for (auto& doc : documents) {
    CORVANE_ASSIGN_OR_RETURN(doc.unknown_key_counts, collect_unknown_fields(doc.unknown_fields));
  }
  return documents;
}

// Wraps text as a byte source so that both entry points share one reading path.
Result<std::size_t> decode_atif_stream(std::string_view input, std::uint64_t max_record_bytes,
                                       const StorylineSink& sink) {
  StringByteSource source(input);
  return decode_atif_source(source, max_record_bytes, sink);
}

// Streams records one after another and returns the number of documents handed to the sink.
// Documents of earlier records have already been handed over when a later record fails, so a
// caller that needs all or nothing must hold them back itself.
Result<std::size_t> decode_atif_source(ByteSource& source, std::uint64_t max_record_bytes, const StorylineSink& sink) {
  using namespace atif_codec_impl;
  std::size_t handed = 0;
  // Every record failure names its record and, when one is at fault, the step.
  auto located = [](Error error, std::string_view bytes, const std::string& record) -> Error {
    std::string location = record;
    // The text is parsed again because the decoder has consumed the value; this cost arises only
    // on failure. Text that is not JSON at all gets the record's position without a step.
    if (auto value = json::parse(bytes)) {
      if (auto step = failing_step_pointer(*value, "")) location += ", step " + *step;
    }
    // Only "unsupported" keeps its kind; other failures of a record become invalid requests.
    ErrorKind kind = error.kind() == ErrorKind::unsupported ? ErrorKind::unsupported : ErrorKind::invalid_request;
    return Error(kind, fmt::format("{} ({})", error.message(), location));
  };
  // Parse and decode failures are given a location, while an error from the sink is passed on as
  // it is.
  auto handle = [&](std::string_view bytes, const std::string& record) -> Status {
    auto parsed = parse_atif_record(bytes);
    if (!parsed) return fail(located(std::move(parsed).error(), bytes, record));
    auto decoded = decode_atif_record(std::move(*parsed));
    if (!decoded) return fail(located(std::move(decoded).error(), bytes, record));
    auto& documents = *decoded;
    for (auto& doc : documents) {
      CORVANE_TRY(sink(std::move(doc)));
      ++handed;
    }
    return {};
  };
  BufferedInput buffered(source);
  CORVANE_ASSIGN_OR_RETURN(std::string_view head, buffered.fill());
  // Skips the three bytes of a UTF-8 byte order mark, which would otherwise stand before the first
  // JSON character.
  if (head.starts_with("\xEF\xBB\xBF")) buffered.consume(3);
  JsonStreamConsumer consumer;
  consumer.record = [&](std::string_view bytes, JsonRecordPosition position) {
    return handle(bytes, "record at " + position.text());
  };
  consumer.single = [&](BufferedInput& in) -> Status {
    std::string storage;
    CORVANE_ASSIGN_OR_RETURN(const std::string_view text, in.take_rest(storage));
    // Input without a name that starts with '{' is either one object or JSON
    // Lines; it is JSON Lines when its first line is a whole value by itself.
    std::string_view first_line = text.substr(0, text.find('\n'));
    // The size test requires a line break. `{"a":1}` followed by a second line is read as JSON
    // Lines, whereas a pretty-printed object, whose first line is just "{", fails the parse and is
    // read as one record.
    if (first_line.size() < text.size() && json::parse(trim_json_whitespace(first_line))) {
      std::size_t pos = 0;
      std::size_t line_number = 0;
      while (pos < text.size()) {
        // Counted before blank lines are skipped, so the number in an error matches the line in
        // the input.
        ++line_number;
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_json_whitespace(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        // In JSON Lines the limit holds for each line after trimming; for a single object, below,
        // it holds for the whole text.
        if (line.size() > max_record_bytes)
          return fail(Error(Detail::invalid_data, fmt::format("JSONL record exceeded max_record_bytes {}", max_record_bytes)));
        CORVANE_TRY(handle(line, fmt::format("record at JSONL line {}", line_number)));
      }
      return {};
    }
    if (text.size() > max_record_bytes)
      return fail(Error(Detail::invalid_data, fmt::format("JSON record exceeded max_record_bytes {}", max_record_bytes)));
    return handle(text, "record 1");
  };
  auto summary = read_json_stream("", buffered, max_record_bytes, consumer);
  if (!summary) {
    // An input with no record at all is an empty ATIF document.
    const std::string& m = summary.error().message();
    // These are compared by their exact text, so they must stay in step with the messages that
    // read_json_stream gives.
    if (m == "JSON input is empty" || m == "JSON input contains no objects" || m == "JSON array contains no objects") {
      return fail(input_issue_error(InputIssue{InputIssue::Kind::unsupported, "ATIF document cannot be empty", {}}));
    }
    return fail(std::move(summary).error());
  }
  // A decoded record hands over at least its root document, so zero here means that no record was
  // decoded.
  if (handed == 0) {
    return fail(input_issue_error(InputIssue{InputIssue::Kind::unsupported, "ATIF document cannot be empty", {}}));
  }
  return handed;
}

// ---- writing ----

namespace atif_codec_impl {

// The reverse of tool_call_from_atif. A typed duration is set in `extra` even when the call had
// none: a duration of 40 and no extra gives {"duration_ms":40}. With neither, `extra` stays
// absent.
AtifToolCall tool_call_to_atif_record(const StorylineToolCall& call) {
  AtifToolCall out;
  out.tool_call_id = call.tcid;
  out.function_name = call.fn;
  out.arguments = call.args;
  out.result = call.result;
  std::optional<json::Object> extra;
  if (!call.extra) {
    extra = json::Object{};
  } else if (const auto* obj = call.extra->if_object()) {
    extra = *obj;
  }
  if (extra && call.duration_ms) extra->set("duration_ms", json::Value(*call.duration_ms));
  if (extra && !extra->empty()) out.extra = json::Value(std::move(*extra));
  return out;
}

}  // namespace atif_codec_impl

// Builds one trajectory from one document; the embedded ones come ready-made in `subagents`.
// Unknown fields are not restored here but later, on the JSON value, by build_atif_document.
Result<AtifTrajectory> storyline_to_atif_trajectory(const StorylineDocument& doc,
                                                    std::optional<std::vector<AtifTrajectory>> subagents) {
  using namespace atif_codec_impl;
  if (doc.session.empty() || doc.agent.id.empty()) return fail(Error(ErrorKind::invalid_request, "invalid Storyline identity for ATIF conversion"));
  AtifTrajectory t;
  // Only a version that came from ATIF is kept. One that belongs to another format would mean
  // nothing in this field.
  if (doc.origin && doc.origin->format == kAtifSource && doc.origin->schema_version) {
    t.schema_version = *doc.origin->schema_version;
  } else {
    t.schema_version = std::string(kAtifWrittenSchemaVersion);
  }
  t.session_id = doc.session;
  t.trajectory_id = doc.trajectory;
  t.agent.name = doc.agent.name.value_or(doc.agent.id);
  // Validation on reading refuses an empty version, so an absent one is written as a word.
  t.agent.version = doc.agent.ver.value_or("unknown");
  t.agent.model_name = doc.agent.model;
  t.agent.tool_definitions = doc.agent.tools;
  t.agent.extra = doc.agent.extra;
  t.notes = doc.notes;
  t.final_metrics = doc.final_metrics;
  t.continued_trajectory_ref = doc.continued_trajectory_ref;
  t.extra = doc.extra;
  if (subagents) {
    t.subagent_trajectories = std::move(*subagents);
  } else if (doc.children && doc.children->empty()) {
    t.subagent_trajectories = std::vector<AtifTrajectory>{};
  }
  t.steps.reserve(doc.turns.size());
  for (std::size_t i = 0; i < doc.turns.size(); ++i) {
    const StorylineTurn& turn = doc.turns[i];
    AtifStep step;
    step.step_id = turn.id;
    if (turn.ts) step.timestamp = timestamp_text(*turn.ts);
    step.source = turn.src;
    step.model_name = turn.model;
    step.reasoning_effort = turn.effort;
    step.message = turn.msg;
    step.reasoning_content = turn.reason;
    if (turn.tool_calls) {
      std::vector<AtifToolCall> calls;
      for (const auto& c : *turn.tool_calls) calls.push_back(tool_call_to_atif_record(c));
      step.tool_calls = std::move(calls);
    }
    if (turn.observation) {
      // A turn's observation is free JSON and may not have the shape ATIF needs; the error then
      // names the position of the step, counted from 0.
      auto obs = json::decode_value<AtifObservation>(*turn.observation);
      if (!obs) return fail(std::move(obs).error().context(fmt::format("decode ATIF step[{}].observation from Storyline", i)));
      step.observation = std::move(*obs);
    }
    // Starts from the original metrics and lays the typed values over them, so a latency that was
    // read from "elapsed_ms" is written as "latency_ms" beside the original key.
    json::Object metrics;
    if (turn.metrics) {
      if (const auto* obj = turn.metrics->if_object()) metrics = *obj;
    }
    if (turn.latency_ms) metrics.set("latency_ms", json::Value(*turn.latency_ms));
    if (turn.ttft_ms) metrics.set("ttft_ms", json::Value(*turn.ttft_ms));
    if (!metrics.empty()) step.metrics = json::Value(std::move(metrics));
    step.extra = turn.extra;
    step.llm_call_count = turn.nllm;
    step.is_copied_context = turn.copied;
    t.steps.push_back(std::move(step));
  }
  return t;
}

namespace atif_codec_impl {

constexpr int kMaxAtifNesting = 1000;

// The parent and child relations of a set of documents. It holds positions in that vector, so the
// vector must not change while the graph is in use.
struct AtifGraph {
  std::unordered_map<std::string, std::size_t> identity_index;
  // Per document: the identities embedded under it, `children` as written,
  // then the documents whose parent link names it (session logs link a
  // subagent to its parent only from the subagent's side). None when the
  // document has neither.
  std::vector<std::optional<std::vector<std::string>>> children;
  std::vector<std::size_t> roots;
};

// The document a parent link names: the one with that identity, else the one
// document with that session.
std::optional<std::size_t> linked_parent(const StoryLink& link, const std::vector<StorylineDocument>& docs,
                                         const AtifGraph& g) {
  if (auto it = g.identity_index.find(link.psid); it != g.identity_index.end()) return it->second;
  std::optional<std::size_t> found;
  // Sessions may be shared, so a second match makes the link ambiguous and it names no document at
  // all.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (docs[i].session != link.psid) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// Works in passes that depend on their order: identities and written children first, then parent
// links, which need the complete index, and last the roots, meaning the documents that nobody has
// claimed as a child.
Result<AtifGraph> check_atif_graph(const std::vector<StorylineDocument>& docs) {
  AtifGraph g;
  g.children.resize(docs.size());
  std::set<std::string> child_set;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string id(storyline_document_identity(docs[i]));
    if (!g.identity_index.emplace(id, i).second)
      return fail(Error(ErrorKind::invalid_request, fmt::format("duplicate Storyline document identity '{}'", id)));
    if (!docs[i].children) continue;
    g.children[i] = *docs[i].children;
    // One set covers all documents, so a child listed twice is refused, whether by two parents or
    // twice by the same one.
    for (const auto& child : *docs[i].children) {
      if (!child_set.insert(child).second)
        return fail(Error(ErrorKind::invalid_request, fmt::format("Storyline child '{}' has multiple parents", child)));
    }
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::string id(storyline_document_identity(docs[i]));
    // A written children list goes before a parent link: a document already claimed is not added a
    // second time.
    if (!docs[i].parent || child_set.contains(id)) continue;
    auto parent = linked_parent(*docs[i].parent, docs, g);
    // A link that names no document here, or the document itself, is passed over, and the document
    // then becomes a root.
    if (!parent || *parent == i) continue;
    if (!g.children[*parent]) g.children[*parent].emplace();
    g.children[*parent]->push_back(id);
    child_set.insert(id);
  }
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!child_set.contains(std::string(storyline_document_identity(docs[i])))) g.roots.push_back(i);
  }
  // With documents but no root, each one is the child of another or of itself, as when A lists B
  // and B lists A.
  if (!docs.empty() && g.roots.empty()) return fail(Error(ErrorKind::invalid_request, "Storyline child graph has no root document"));
  return g;
}

// Builds the trajectory for `identity` with its children nested in list order, children first.
// Each document built is noted in `visited`, by which the caller finds those that no root reaches.
Result<AtifTrajectory> build_tree(const std::string& identity, const std::vector<StorylineDocument>& docs,
                                  const AtifGraph& g, std::set<std::size_t>& visited, int depth) {
  auto it = g.identity_index.find(identity);
  if (it == g.identity_index.end())
    return fail(Error(ErrorKind::invalid_request, fmt::format("Storyline child '{}' has no matching document", identity)));
  const StorylineDocument& doc = docs[it->second];
  // Each identity is a child at most once, so a fold cannot revisit a document;
  // the bound keeps a long chain of children from exhausting the stack.
  if (depth > kMaxAtifNesting)
    return fail(Error(ErrorKind::invalid_request, fmt::format("Storyline child graph nests deeper than {} levels", kMaxAtifNesting)));
  std::optional<std::vector<AtifTrajectory>> subs;
  if (const auto& children = g.children[it->second]) {
    subs.emplace();
    for (const auto& child : *children) {
      CORVANE_ASSIGN_OR_RETURN(AtifTrajectory sub, build_tree(child, docs, g, visited, depth + 1));
      // An embedded trajectory is known by its trajectory id.
      if (!sub.trajectory_id || sub.trajectory_id->empty()) sub.trajectory_id = child;
      subs->push_back(std::move(sub));
    }
  }
  visited.insert(it->second);
  return storyline_to_atif_trajectory(doc, std::move(subs));
}

// Records where each document stands in the output, walking the children in the same order as
// build_tree so that the positions agree. It has no depth bound of its own and relies on
// build_tree having succeeded on the same graph.
void bind_carriers(std::size_t index, const std::string& pointer, const std::vector<StorylineDocument>& docs,
                   const AtifGraph& g, std::vector<CarrierBinding>& carriers) {
  carriers.push_back(CarrierBinding{pointer, index});
  if (!g.children[index]) return;
  const auto& children = *g.children[index];
  for (std::size_t k = 0; k < children.size(); ++k) {
    auto it = g.identity_index.find(children[k]);
    if (it == g.identity_index.end()) continue;
    bind_carriers(it->second, json::pointer_append(json::pointer_append(pointer, "subagent_trajectories"), std::to_string(k)),
                  docs, g, carriers);
  }
}

// Unknown fields of other formats ride in one `_storyline` envelope at the
// root of an object document, so several roots cannot carry them.
Status require_one_tree_for_foreign_fields(const std::vector<StorylineDocument>& docs, const AtifGraph& g) {
  // With a single root, or none, there is no choice to make about where the envelope goes.
  if (g.roots.size() <= 1) return {};
  bool foreign = false;
  for (const auto& doc : docs) {
    for (const auto& [source, fields] : doc.unknown_fields.sources) {
      if (source != kAtifSource && !fields.fields.empty()) foreign = true;
    }
  }
  if (!foreign) return {};
  std::string names;
  // The roots are named in the error because they are the documents that lack a parent in this
  // set.
  for (std::size_t r : g.roots) {
    if (!names.empty()) names += ", ";
    names += fmt::format("'{}'", storyline_document_identity(docs[r]));
  }
  return fail(Error(ErrorKind::invalid_request,
                    fmt::format("the {} documents do not form one trajectory tree, so one ATIF document cannot keep "
                                "their unknown fields: {} have no parent among them",
                                docs.size(), names)));
}

}  // namespace atif_codec_impl

// Turns the documents into one object when there is a single root, otherwise into an array of
// roots. The steps run in a fixed order: graph, nested trajectories, "atif" unknown fields,
// envelope, and a final read of the result.
Result<json::Value> build_atif_document(const std::vector<StorylineDocument>& docs) {
  using namespace atif_codec_impl;
  CORVANE_ASSIGN_OR_RETURN(AtifGraph g, check_atif_graph(docs));
  CORVANE_TRY(require_one_tree_for_foreign_fields(docs, g));
  std::set<std::size_t> visited;
  std::vector<json::Value> roots;
  for (std::size_t r : g.roots) {
    CORVANE_ASSIGN_OR_RETURN(AtifTrajectory t,
                             build_tree(std::string(storyline_document_identity(docs[r])), docs, g, visited, 0));
    roots.push_back(atif_trajectory_to_value(t));
  }
  // Catches loops beside a proper root: if A is a root while B and C list each other as children,
  // B and C are neither roots nor reached from one.
  if (visited.size() < docs.size())
    return fail(Error(ErrorKind::invalid_request, "Storyline child graph contains unreachable documents"));
  bool single = g.roots.size() == 1;
  std::vector<CarrierBinding> carriers;
  std::vector<std::string> root_pointers;
  // `roots`, `root_pointers` and `g.roots` share the index j. With two roots the pointers are "/0"
  // and "/1"; a single root is the output itself, so its pointer is "".
  for (std::size_t j = 0; j < g.roots.size(); ++j) {
    std::string p = single ? std::string() : "/" + std::to_string(j);
    root_pointers.push_back(p);
    bind_carriers(g.roots[j], p, docs, g, carriers);
  }
  // Restore the "atif" unknown fields, per source document, into its root.
  std::map<std::string, std::size_t> root_of_source;  // source document id -> position among roots
  for (std::size_t j = 0; j < g.roots.size(); ++j) {
    auto it = docs[g.roots[j]].unknown_fields.sources.find(std::string(kAtifSource));
    if (it == docs[g.roots[j]].unknown_fields.sources.end()) continue;
    if (!root_of_source.emplace(it->second.source_document_id, j).second)
      return fail(Error(ErrorKind::invalid_request,
                        fmt::format("ATIF source document '{}' has multiple root trajectories", it->second.source_document_id)));
  }
  // Collects the fields of each source record from the documents it was split into. The same
  // pointer with an equal value is accepted; different values are refused, as one would overwrite
  // the other.
  std::map<std::string, std::map<std::string, json::Value>> unions;
  for (const auto& doc : docs) {
    auto it = doc.unknown_fields.sources.find(std::string(kAtifSource));
    if (it == doc.unknown_fields.sources.end()) continue;
    auto& u = unions[it->second.source_document_id];
    for (const auto& [ptr, value] : it->second.fields) {
      auto [slot, inserted] = u.emplace(ptr, value);
      if (!inserted && slot->second != value)
        return fail(Error(ErrorKind::invalid_request, fmt::format("ATIF source '{}' has conflicting unknown field at '{}'",
                                                                  it->second.source_document_id, ptr)));
    }
  }
  for (const auto& [source_id, fields] : unions) {
    auto r = root_of_source.find(source_id);
    if (r == root_of_source.end())
      return fail(Error(ErrorKind::invalid_request, fmt::format("ATIF source document '{}' has no root trajectory", source_id)));
    json::Value& root = roots[r->second];
    const StorylineDocument& root_doc = docs[g.roots[r->second]];
    // The pointers count from the source record, so they apply to the root value itself, without
    // the "/j" of the output array. The map yields them in text order, which puts a pointer before
    // longer ones that extend it.
    for (const auto& [ptr, value] : fields) {
      if (auto st = insert_at_json_pointer(root, ptr, value, false); !st) {
        return fail(std::move(st).error().context(fmt::format("restore ATIF unknown-field pointer '{}' for trajectory '{}'",
                                                             ptr, storyline_document_identity(root_doc))));
      }
    }
  }
  // Empties `roots`, so the unknown fields must be back in place by now.
  json::Value output = single ? std::move(roots.front()) : json::Value(json::Array(std::move(roots)));
  CORVANE_TRY(write_storyline_envelope(SourceFormat::atif, output, docs, carriers));
  // Read the result back as ATIF: restored keys land in the catch-alls, and
  // anything that would not read back fails here instead of in a later import.
  if (single) {
    CORVANE_ASSIGN_OR_RETURN(AtifTrajectory t, read_atif_trajectory_value(output));
    return atif_trajectory_to_value(t);
  }
  json::Array out;
  for (auto& element : output.as_array()) {
    CORVANE_ASSIGN_OR_RETURN(AtifTrajectory t, read_atif_trajectory_value(std::move(element)));
    out.push_back(atif_trajectory_to_value(t));
  }
  return json::Value(std::move(out));
}

// Appends to `out` and leaves it untouched when building fails.
Status write_atif_document(const std::vector<StorylineDocument>& documents, std::string& out) {
  using namespace atif_codec_impl;
  CORVANE_ASSIGN_OR_RETURN(json::Value value, build_atif_document(documents));
  out += json::to_string(value);
  return {};
}

}  // namespace corvane::tessaly
