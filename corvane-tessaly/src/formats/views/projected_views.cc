/*
 * Reads ATIF and ACTF JSON in one forward pass from a TextReader into projection structs, keeping
 * the costlier values only when a requested column uses them. The object readers share one
 * pattern: check the JSON kind, walk the members through a ViewKeys, pick an action by key index,
 * then test the required keys after the object has ended. They nest as the documents do:
 * trajectory to step for ATIF, document to attempt to trajectory to step for ACTF. All share one
 * reader position, so a callback must consume exactly its member's value before it reports
 * success. run_view starts the walk and turns its errors into a public Result, while the three
 * record-based entry points go through json::decode_text instead.
 */
#include "corvane-tessaly/src/formats/views/projected_views.h"

#include <array>

#include <fmt/format.h>

#include "corvane-base/src/json/reader.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/common/field_codecs.h"

namespace corvane::tessaly {

namespace projected_views_detail {

using json::CodecError;
using json::CodecStatus;
using json::Next;
using json::TextReader;

// True when at least one of the names was requested; used where one JSON key feeds several
// columns. The set's transparent comparator lets a string_view be looked up without building a
// string.
bool wants_any(const RequestedColumns& columns, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (columns.contains(n)) return true;
  }
  return false;
}

// Tracks which listed keys of one object were seen.
template <std::size_t N>
struct ViewKeys {
  // Position is identity: each reader pairs this list with an enum in the same order, so a new key
  // must be added at the same place in both.
  std::array<std::string_view, N> names;
  std::array<bool, N> seen{};

  // Index of `key` among the listed names, or N.
  std::size_t find(std::string_view key) const {
    // A linear scan is enough for these short lists. N can't be a valid index, so it serves as the
    // "not listed" result.
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) return i;
    }
    return N;
  }
  // Marks `i` seen; fails when it already was.
  CodecStatus mark(TextReader& r, std::size_t i) {
    if (seen[i]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", names[i])));
    seen[i] = true;
    return {};
  }
  // Walks the members of the object `r` stands on: unlisted members are
  // skipped, a listed member seen twice fails, and `read_member(i)` reads the
  // value of listed member i. Stops at the first failure.
  template <class F>
  CodecStatus for_each_member(TextReader& r, F&& read_member) {
    // Consumes the opening of the object, so callers may only peek at it beforehand.
    if (auto st = r.begin_object(); !st) return st;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      const std::size_t i = find(key);
      if (i == N) {
        // The value still has to be consumed, or the next next_key call would start in the middle
        // of this member.
        if (auto st = r.skip(); !st) return st;
        continue;
      }
      // Marking comes before reading, so a repeated key fails before its second value can
      // overwrite or append to the first one's result.
      if (auto st = mark(r, i); !st) return st;
      if (auto st = read_member(i); !st) return st;
    }
  }
  // The first required key (by index) not seen.
  CodecStatus require(TextReader& r, std::initializer_list<std::size_t> required) const {
    // The order of `required` decides which key is reported when several are missing. Call it
    // after for_each_member, since `seen` is complete only then.
    for (std::size_t i : required) {
      if (!seen[i]) return std::unexpected(r.error(fmt::format("missing field `{}`", names[i])));
    }
    return {};
  }
};

// Decodes one value with the codec of its target type and passes a failure through the reader's
// fix, so callers can return the status as it is.
template <class T>
CodecStatus decode_as(TextReader& r, T& out) {
  auto st = json::Codec<T>::decode(r, out);
  if (!st) return std::unexpected(r.fix(st.error()));
  return {};
}

// A value kept as compact JSON text (null reads as absent).
CodecStatus read_json_text(TextReader& r, std::optional<std::string>& out) {
  json::Value v;
  if (auto st = r.read_any(v); !st) return st;
  if (v.is_null()) {
    out.reset();
  } else {
    // Writing the parsed value back gives one compact form whatever the input spacing: `[ ]`
    // becomes `[]`, which the tool_calls test in read_atif_step relies on.
    out = json::to_string(v);
  }
  return {};
}

// Whether a value holds something: not null, not an empty array, object or
// string.
CodecStatus read_non_empty_flag(TextReader& r, bool& out) {
  json::Value v;
  if (auto st = r.read_any(v); !st) return st;
  switch (v.kind()) {
    case json::Kind::null: out = false; break;
    case json::Kind::array: out = !v.as_array().empty(); break;
    case json::Kind::object: out = !v.as_object().empty(); break;
    case json::Kind::string: out = !v.as_string().empty(); break;
    // Numbers and booleans count as content whatever their value, so 0 and false both give true.
    default: out = true;
  }
  return {};
}

// Only peeks, so on success the value is still unread and the caller goes on to open it.
// `expected` is the phrase that ends the type error.
CodecStatus expect_kind(TextReader& r, Next want, std::string_view expected) {
  if (r.peek() != want) return std::unexpected(r.invalid_type(expected));
  return {};
}

// ---- ATIF ----

CodecStatus read_atif_step(TextReader& r, const RequestedColumns& c, ProjectedAtifStep& out) {
  // These indexes must follow the order of the names in `keys`; kCount, being last, gives the
  // array size.
  enum : std::size_t {
    kStepId, kTimestamp, kSource, kModelName, kReasoningEffort, kMessage, kReasoningContent,
    kToolCalls, kObservation, kMetrics, kExtra, kLlmCallCount, kIsCopiedContext, kCount
  };
  ViewKeys<kCount> keys{{"step_id", "timestamp", "source", "model_name", "reasoning_effort", "message",
                         "reasoning_content", "tool_calls", "observation", "metrics", "extra", "llm_call_count",
                         "is_copied_context"}};
  if (auto st = expect_kind(r, Next::object, "an ATIF step object"); !st) return st;
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    CodecStatus st;
    switch (i) {
      // step_id and source are decoded whatever the columns are, as every projected step carries
      // them.
      case kStepId: st = decode_as(r, out.step_id); break;
      case kSource: st = decode_as(r, out.source); break;
      case kTimestamp: st = c.contains("timestamp") ? decode_as(r, out.timestamp) : r.skip(); break;
      case kModelName: st = c.contains("model_name") ? decode_as(r, out.model_name) : r.skip(); break;
      case kReasoningEffort:
        // The column name differs from the JSON key here, as it does for message; the test must
        // use the column's name.
        st = c.contains("reasoning_effort_json") ? decode_as(r, out.reasoning_effort) : r.skip();
        break;
      case kMessage: {
        if (c.contains("message_json")) {
          json::Value v;
          st = r.read_any(v);
          // A message of JSON null still sets the optional, to a null Value, so it stays distinct
          // from a message that was not requested.
          if (st) out.message = std::move(v);
        } else {
          st = r.skip();
        }
        break;
      }
      case kReasoningContent:
        st = c.contains("reasoning_content") ? decode_as(r, out.reasoning_content) : r.skip();
        break;
      case kToolCalls: {
        if (wants_any(c, {"kind", "effective_kind"})) {
          std::optional<std::string> text;
          st = read_json_text(r, text);
          // Null leaves `text` unset and gives false, as do an empty array and an empty object.
          // For example, `[{"id":1}]` gives true and `[]` gives false.
          out.has_tool_calls = text && *text != "[]" && *text != "{}";
        } else {
          st = r.skip();
        }
        break;
      }
      case kObservation: {
        if (c.contains("had_observation")) {
          // The peek must come before the skip below, which moves past the value. Anything but
          // null counts, so an empty array gives true here, unlike in the ACTF view.
          out.has_observation = r.peek() != Next::null;
        }
        st = r.skip();
        break;
      }
      case kMetrics:
        // The text is kept whole because three columns draw on it; the timing numbers are not
        // picked out at this stage.
        st = wants_any(c, {"metrics", "latency", "ttft"}) ? read_json_text(r, out.metrics_json) : r.skip();
        break;
      case kExtra: st = c.contains("extra") ? read_json_text(r, out.extra_json) : r.skip(); break;
      case kLlmCallCount: st = c.contains("llm_call_count") ? decode_as(r, out.llm_call_count) : r.skip(); break;
      case kIsCopiedContext:
        st = c.contains("is_copied_context") ? decode_as(r, out.is_copied_context) : r.skip();
        break;
      default: st = r.skip();
    }
    return st;
  });
  if (!walked) return walked;
  // Tests presence, not content: a message that was skipped because no column wanted it still
  // satisfies this, since its key was marked.
  return keys.require(r, {kStepId, kSource, kMessage});
}

// Fills `out` from one trajectory and calls itself for each subagent. The request is passed down
// unchanged, so every nested trajectory applies the session test to its own session_id.
CodecStatus read_atif_trajectory_view(TextReader& r, const AtifProjectionRequest& request,
                                      ProjectedAtifTrajectory& out) {
  enum : std::size_t { kSchemaVersion, kSessionId, kTrajectoryId, kAgent, kSteps, kSubagents, kCount };
  ViewKeys<kCount> keys{{"schema_version", "session_id", "trajectory_id", "agent", "steps", "subagent_trajectories"}};
  if (auto st = expect_kind(r, Next::object, "an ATIF trajectory object"); !st) return st;
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    CodecStatus st;
    switch (i) {
      case kSchemaVersion: st = decode_as(r, out.schema_version); break;
      case kSessionId: st = decode_as(r, out.session_id); break;
      case kTrajectoryId: st = decode_as(r, out.trajectory_id); break;
      case kAgent: st = decode_as(r, out.agent); break;
      case kSteps: {
        if (auto k = expect_kind(r, Next::array, "an ATIF steps array"); !k) return k;
        // Depends on member order, as the reader can't go back. With
        // `{"session_id":"s1","steps":[...]}` a refused "s1" prunes; with steps first, session_id
        // is still unset and the steps are read in full. Pruning leaves the subagents alone.
        const bool prune = request.keep_session && out.session_id && !out.session_id->empty() &&
                           !request.keep_session(*out.session_id);
        out.steps_pruned = prune;
        if (auto b = r.begin_array(); !b) return b;
        for (;;) {
          auto element = r.next_element();
          if (!element) return std::unexpected(element.error());
          if (!*element) break;
          // Counts before the prune test, so a refused session with two steps ends with step_count
          // 2 and an empty `steps`. Skipped elements are not checked for step_id, source or
          // message.
          ++out.step_count;
          if (prune) {
            if (auto s = r.skip(); !s) return s;
            continue;
          }
          // The element is created first and filled in place, so a failure leaves a partial step
          // behind; run_view then drops the whole result.
          out.steps.emplace_back();
          if (auto s = read_atif_step(r, request.columns, out.steps.back()); !s) return s;
        }
        break;
      }
      case kSubagents: {
        // Null is accepted and leaves the vector empty, the same outcome as an absent key.
        if (r.peek() == Next::null) {
          st = r.read_null();
          break;
        }
        if (auto k = expect_kind(r, Next::array, "a sequence"); !k) return k;
        if (auto b = r.begin_array(); !b) return b;
        for (;;) {
          auto element = r.next_element();
          if (!element) return std::unexpected(element.error());
          if (!*element) break;
          out.subagent_trajectories.emplace_back();
          // The reference to back() stays valid during the recursion, because the nested call
          // grows the child's own vector and not this one.
          if (auto s = read_atif_trajectory_view(r, request, out.subagent_trajectories.back()); !s) return s;
        }
        break;
      }
      default: st = r.skip();
    }
    return st;
  });
  if (!walked) return walked;
  return keys.require(r, {kSchemaVersion, kAgent, kSteps});
}

// ---- ACTF ----

CodecStatus read_actf_assistant_content(TextReader& r, const RequestedColumns& c, ProjectedActfStep& out) {
  enum : std::size_t { kContent, kReasoningContent, kCount };
  ViewKeys<kCount> keys{{"content", "reasoning_content"}};
  // A null object is allowed and changes nothing: content keeps the empty string read_actf_step
  // gave it, and reasoning_content stays absent.
  if (r.peek() == Next::null) return r.read_null();
  if (auto st = expect_kind(r, Next::object, "an ACTF assistant content object"); !st) return st;
  return keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    CodecStatus st;
    if (i == kContent && c.contains("message_json")) {
      std::string text;
      st = TextOrNull::decode(r, text);
      // TextOrNull is called directly, not through decode_as, so its error needs the same fix step
      // here.
      if (!st) st = std::unexpected(r.fix(st.error()));
      if (st) out.content = std::move(text);
    } else if (i == kReasoningContent && c.contains("reasoning_content")) {
      std::optional<std::string> text;
      st = decode_as(r, text);
      // Null and "" both leave the field absent, whereas content keeps an empty string.
      if (st && text && !text->empty()) out.reasoning_content = std::move(*text);
    } else {
      st = r.skip();
    }
    return st;
  });
}

CodecStatus read_actf_step(TextReader& r, const RequestedColumns& c, ProjectedActfStep& out) {
  enum : std::size_t { kStepId, kAssistantContent, kMetric, kTools, kObservation, kStartedAt, kCount };
  ViewKeys<kCount> keys{{"step_id", "assistant_content", "metric", "tools", "observation", "started_at"}};
  if (auto st = expect_kind(r, Next::object, "an ACTF step object"); !st) return st;
  // Set before the walk so that a step whose assistant_content is missing, null or without a
  // content key still reports "" when the column was requested. Without the request it stays
  // absent.
  if (c.contains("message_json")) out.content = std::string();
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    CodecStatus st;
    switch (i) {
      case kStepId: st = decode_as(r, out.step_id); break;
      case kStartedAt: st = decode_as(r, out.started_at); break;
      case kAssistantContent:
        st = wants_any(c, {"message_json", "reasoning_content"}) ? read_actf_assistant_content(r, c, out) : r.skip();
        break;
      case kMetric:
        st = wants_any(c, {"metrics", "latency"}) ? read_json_text(r, out.metric_json) : r.skip();
        break;
      case kTools:
        // An empty tools value gives false. When neither column is requested the flag also stays
        // false, so false alone doesn't prove that the step has no tools.
        st = wants_any(c, {"kind", "effective_kind"}) ? read_non_empty_flag(r, out.has_tools) : r.skip();
        break;
      case kObservation:
        st = c.contains("had_observation") ? read_non_empty_flag(r, out.has_observation) : r.skip();
        break;
      default: st = r.skip();
    }
    return st;
  });
  if (!walked) return walked;
  // Only these two keys are required; a step without assistant_content, metric, tools or
  // observation is accepted.
  return keys.require(r, {kStepId, kStartedAt});
}

// Appends the steps of one trajectory to `out`, which must arrive empty for the check on an empty
// `steps` array to work. read_actf_attempt_view passes the vector of a newly created attempt.
CodecStatus read_actf_trajectory_view(TextReader& r, const RequestedColumns& c, std::vector<ProjectedActfStep>& out) {
  enum : std::size_t { kSteps, kCount };
  ViewKeys<kCount> keys{{"steps"}};
  // Tested ahead of the general kind check, which would otherwise report an array as a plain type
  // error and lose the hint to use the full decode.
  if (r.peek() == Next::array) return std::unexpected(r.error("ACTF trajectory is an event log; use full decode"));
  if (auto st = expect_kind(r, Next::object, "an ACTF trajectory object"); !st) return st;
  // The index goes unused because `steps` is the single listed key, so the callback can run for
  // nothing else.
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    if (auto st = expect_kind(r, Next::array, "an ACTF steps array"); !st) return st;
    if (auto st = r.begin_array(); !st) return st;
    for (;;) {
      auto element = r.next_element();
      if (!element) return std::unexpected(element.error());
      if (!*element) break;
      out.emplace_back();
      if (auto st = read_actf_step(r, c, out.back()); !st) return st;
    }
    if (out.empty()) return std::unexpected(r.error("ACTF trajectory steps must not be empty"));
    return {};
  });
  if (!walked) return walked;
  return keys.require(r, {kSteps});
}

// Unwraps the one key of an attempt that matters here and lets the trajectory reader fill the
// attempt's steps directly.
CodecStatus read_actf_attempt_view(TextReader& r, const RequestedColumns& c, ProjectedActfAttempt& out) {
  enum : std::size_t { kTrajectory, kCount };
  ViewKeys<kCount> keys{{"trajectory"}};
  if (auto st = expect_kind(r, Next::object, "an ACTF attempt object"); !st) return st;
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    return read_actf_trajectory_view(r, c, out.steps);
  });
  if (!walked) return walked;
  return keys.require(r, {kTrajectory});
}

CodecStatus read_actf_document_view(TextReader& r, const RequestedColumns& c, ProjectedActfDocument& out) {
  enum : std::size_t { kTaskId, kAttempts, kCount };
  ViewKeys<kCount> keys{{"task_id", "attempts"}};
  if (auto st = expect_kind(r, Next::object, "an ACTF document object"); !st) return st;
  auto walked = keys.for_each_member(r, [&](std::size_t i) -> CodecStatus {
    // Returns early, so everything below in this callback handles `attempts`.
    if (i == kTaskId) return decode_as(r, out.task_id);
    if (auto st = expect_kind(r, Next::object, "an ACTF attempts map"); !st) return st;
    if (auto st = r.begin_object(); !st) return st;
    std::string attempt_id;
    for (;;) {
      // Walked by hand and not with ViewKeys because the keys are attempt ids, that is data with
      // no fixed list. Repeated ids are therefore not rejected, and each one adds its own attempt.
      auto next = r.next_key(attempt_id);
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      out.attempts.emplace_back();
      // Copied, not moved or referenced, since the loop reuses the attempt_id string for the next
      // key.
      out.attempts.back().attempt_id = attempt_id;
      if (auto st = read_actf_attempt_view(r, c, out.attempts.back()); !st) return st;
    }
    if (out.attempts.empty()) return std::unexpected(r.error("ACTF attempts must not be empty"));
    return {};
  });
  if (!walked) return walked;
  return keys.require(r, {kTaskId, kAttempts});
}

// Runs one view reader over a whole text. `read` fills a default-built T, which is returned only
// if the read and the check for trailing content both succeed, so callers never see a half-filled
// view.
template <class T, class F>
Result<T> run_view(std::string_view text, F&& read) {
  TextReader r(text);
  // Empty or blank text gets its own unexpected_eof detail before any view runs, instead of a type
  // error about a missing object. The white-space search confirms that the text really holds
  // nothing else.
  if (r.peek() == Next::end && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(Error(Detail::unexpected_eof, r.error("EOF while parsing a value").message));
  }
  T out{};
  if (auto st = read(r, out); !st) return fail(json::codec_failure(r.fix(st.error())));
  // Reached only after a complete value, this rejects further content: `{...} x` fails even though
  // the object itself was read.
  if (auto st = r.finish(); !st) return fail(json::codec_failure(st.error()));
  return out;
}

}  // namespace projected_views_detail

// Driven by the type's Record with no column choice, so every listed field is decoded at each
// nesting level.
Result<SourceOnlyAtifTrajectory> read_source_only_atif_trajectory(std::string_view json_text) {
  return json::decode_text<SourceOnlyAtifTrajectory>(json_text);
}

// Works on the text of a metrics object alone, not on a whole step or trajectory.
Result<MetricsProjection> read_metrics_projection(std::string_view json_text) {
  return json::decode_text<MetricsProjection>(json_text);
}

// The ACTF counterpart, for the text of a step's metric object.
Result<ActfMetricProjection> read_actf_metric_projection(std::string_view json_text) {
  return json::decode_text<ActfMetricProjection>(json_text);
}

// The lambda holds the request by reference, which is sound because run_view calls it before
// returning and doesn't store it.
Result<ProjectedAtifTrajectory> read_projected_atif_trajectory(std::string_view json_text,
                                                               const AtifProjectionRequest& request) {
  return projected_views_detail::run_view<ProjectedAtifTrajectory>(
      json_text, [&](json::TextReader& r, ProjectedAtifTrajectory& out) {
        return projected_views_detail::read_atif_trajectory_view(r, request, out);
      });
}

// Takes just the column set: ACTF has no session test, so the steps of every attempt are read.
Result<ProjectedActfDocument> read_projected_actf_document(std::string_view json_text,
                                                           const RequestedColumns& columns) {
  return projected_views_detail::run_view<ProjectedActfDocument>(
      json_text, [&](json::TextReader& r, ProjectedActfDocument& out) {
        return projected_views_detail::read_actf_document_view(r, columns, out);
      });
}

}  // namespace corvane::tessaly
