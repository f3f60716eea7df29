// JSON form of Storyline documents and the Storyline JSON file codec.
//
// Reading is strict: every record except StorylineTaskResult rejects keys it
// does not know ("unknown field `x`, expected one of ..."); timestamps are
// read by the timestamp parser and a value it rejects fails the read with its
// message. Records also accept the positional array form. Writing directly as
// text keeps declaration order; the file codec writes through json::Value, so
// its members come out sorted by key.
//
// Functions are pure and thread-safe on distinct arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Reads and writes an optional timestamp member: null reads as absent, any
// other value goes through parse_timestamp_value; written as its raw value.
struct OptionalTimestampCodec {
  template <class R>
  static json::CodecStatus decode(R& r, std::optional<Timestamp>& out) {
    if (r.peek() == json::Next::null) {
      out.reset();
      return r.read_null();
    }
    json::Value v;
    if (auto st = r.read_any(v); !st) return st;
    auto ts = parse_timestamp_value(v);
    if (!ts) return std::unexpected(r.error(ts.error().message()));
    out = std::move(*ts);
    return {};
  }
  static void encode(json::Writer& w, const std::optional<Timestamp>& v) {
    if (v) {
      w.value(v->raw);
    } else {
      w.null();
    }
  }
};

// Document JSON text in declaration order (compact or pretty).
std::string write_storyline_document_text(const StorylineDocument& doc, bool pretty = false);
// The byte length of write_storyline_document_text(doc) (compact), counted
// without writing the text.
std::size_t storyline_document_text_size(const StorylineDocument& doc);
// Document as a json::Value (members sorted).
json::Value storyline_document_json(const StorylineDocument& doc);
Result<StorylineDocument> read_storyline_document(std::string_view json_text);
Result<StorylineDocument> read_storyline_document_value(json::Value value);

// The nested records read alone (as the JSON cells of the Storyline tables).
Result<StorylineTurn> read_storyline_turn_value(json::Value value);
Result<StorylineEnv> read_storyline_env(std::string_view json_text);
Result<StorylinePrompt> read_storyline_prompt(std::string_view json_text);
Result<StorylineOrigin> read_storyline_origin(std::string_view json_text);
Result<StoryLink> read_story_link(std::string_view json_text);
Result<StorylineTask> read_storyline_task(std::string_view json_text);
Result<StorylineToolResponse> read_storyline_tool_response(std::string_view json_text);
std::string write_storyline_turn_text(const StorylineTurn& turn);
std::string write_storyline_env_text(const StorylineEnv& env);
std::string write_storyline_prompt_text(const StorylinePrompt& prompt);
std::string write_storyline_origin_text(const StorylineOrigin& origin);
std::string write_story_link_text(const StoryLink& link);
std::string write_storyline_task_text(const StorylineTask& task);
std::string write_storyline_tool_response_text(const StorylineToolResponse& response);

// ---- the Storyline JSON file codec ----

inline constexpr std::string_view kStorylineJsonExtension = "json";

// The value, or the first element of a non-empty array, is an object whose
// `schema_version` is a string starting with "storyline/".
bool looks_like_storyline_document(const json::Value& value);

// Content first (whole text, then up to 32 non-blank lines), then the file
// name (ends with ".storyline.json" in any letter case).
FormatRecognition recognize_storyline_json(std::string_view bytes, std::optional<std::string_view> path);

// Reads every document of a Storyline JSON file (one object, or an array of
// them; "Storyline document cannot be empty" for []), validates each and
// hands it to `consumer` in order. Stops at the first failure; documents
// already handed over stay handed over. Returns the number handed over.
Result<std::size_t> read_storyline_json(std::string_view bytes,
                                        const std::function<Status(StorylineDocument)>& consumer);

// One document as an object, any other count as an array; members sorted.
std::string write_storyline_json(const std::vector<StorylineDocument>& documents, bool pretty = false);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::StorylineOrigin> {
  using T = tessaly::StorylineOrigin;
  static constexpr std::string_view name = "StorylineOrigin";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("format", &T::format), field("schema_version", &T::schema_version),
                           field("document_id", &T::document_id));
  }
};

template <>
struct Record<tessaly::StorylineAgent> {
  using T = tessaly::StorylineAgent;
  static constexpr std::string_view name = "StorylineAgent";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &T::id), field("name", &T::name), field("ver", &T::ver),
                           field("model", &T::model), field("tools", &T::tools), field("extra", &T::extra));
  }
};

inline bool storyline_rel_is_spawn(const std::string& rel) { return rel == "spawn"; }
template <>
struct Record<tessaly::StoryLink> {
  using T = tessaly::StoryLink;
  static constexpr std::string_view name = "StoryLink";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("psid", &T::psid), field("scid", &T::scid), field("ptid", &T::ptid),
                           field("rel", &T::rel, Presence::defaulted).omit_when(storyline_rel_is_spawn));
  }
};

inline bool storyline_state_absent_or_empty(const std::optional<Object>& state) { return !state || state->empty(); }
template <>
struct Record<tessaly::StorylineEnv> {
  using T = tessaly::StorylineEnv;
  static constexpr std::string_view name = "StorylineEnv";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("name", &T::name), field("endpoint", &T::endpoint), field("id", &T::id),
                           field("event_type", &T::event_type), field("request_id", &T::request_id),
                           field("state", &T::state).omit_when(storyline_state_absent_or_empty));
  }
};

template <>
struct Record<tessaly::StorylineTaskLlm> {
  static constexpr std::string_view name = "StorylineTaskLlm";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() { return std::make_tuple(field("k", &tessaly::StorylineTaskLlm::k)); }
};

template <>
struct Record<tessaly::StorylineTaskResult> {
  using T = tessaly::StorylineTaskResult;
  static constexpr std::string_view name = "StorylineTaskResult";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::other;
  static constexpr auto fields() {
    return std::make_tuple(field("correct", &T::correct), field("final_answer", &T::final_answer),
                           field("ground_truth", &T::ground_truth), field("status", &T::status),
                           field("score", &T::score), field("error", &T::error), field("artifacts", &T::artifacts),
                           field("max_score", &T::max_score));
  }
};

template <>
struct Record<tessaly::StorylineTask> {
  using T = tessaly::StorylineTask;
  static constexpr std::string_view name = "StorylineTask";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("env", &T::env), field("llm", &T::llm), field("result", &T::result));
  }
};

template <>
struct Record<tessaly::StorylinePrompt> {
  using T = tessaly::StorylinePrompt;
  static constexpr std::string_view name = "StorylinePrompt";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() { return std::make_tuple(field("system", &T::system), field("user", &T::user)); }
};

// A prompt is read like any record, but written with both members as "" when
// it is the explicit empty prompt, and otherwise with only its non-empty
// members.
template <>
struct Codec<tessaly::StorylinePrompt> {
  using T = tessaly::StorylinePrompt;
  template <class R>
  static CodecStatus decode(R& r, T& out) {
    Next n = r.peek();
    if (n == Next::object) return codec_detail::decode_record_object<T>(r, out);
    if (n == Next::array) return codec_detail::decode_record_array<T>(r, out);
    return std::unexpected(r.invalid_type("struct StorylinePrompt"));
  }
  static void encode(Writer& w, const T& v) {
    const bool explicit_empty = v.system && v.user && v.system->empty() && v.user->empty();
    w.begin_object();
    if (v.system && (explicit_empty || !v.system->empty())) {
      w.key("system");
      w.string(*v.system);
    }
    if (v.user && (explicit_empty || !v.user->empty())) {
      w.key("user");
      w.string(*v.user);
    }
    w.end_object();
  }
};

template <>
struct Record<tessaly::StorylineToolResponse> {
  using T = tessaly::StorylineToolResponse;
  static constexpr std::string_view name = "StorylineToolResponse";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("status", &T::status), field("exit_code", &T::exit_code));
  }
};

template <>
struct Record<tessaly::StorylineToolCall> {
  using T = tessaly::StorylineToolCall;
  static constexpr std::string_view name = "StorylineToolCall";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("tcid", &T::tcid), field("fn", &T::fn), field("args", &T::args),
                           field("result", &T::result), field("duration_ms", &T::duration_ms),
                           field("extra", &T::extra), field("kind", &T::kind), field("response", &T::response));
  }
};

template <>
struct Record<tessaly::StorylineTurn> {
  using T = tessaly::StorylineTurn;
  using Ts = tessaly::OptionalTimestampCodec;
  static constexpr std::string_view name = "StorylineTurn";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(
        field("id", &T::id), field("kind", &T::kind), field_as<Ts>("ts", &T::ts, Presence::optional),
        field("src", &T::src), field("msg", &T::msg), field("reason", &T::reason), field("effort", &T::effort),
        field("tool_calls", &T::tool_calls), field("observation", &T::observation), field("metrics", &T::metrics),
        field("model", &T::model), field("nllm", &T::nllm), field("copied", &T::copied),
        field("latency_ms", &T::latency_ms), field("ttft_ms", &T::ttft_ms), field("extra", &T::extra),
        field("env", &T::env), field("prompt", &T::prompt).omit_when(tessaly::storyline_prompt_skip_if_empty),
        field_as<Ts>("finished_at", &T::finished_at, Presence::optional));
  }
};

inline bool storyline_unknown_fields_omitted(const tessaly::StorylineUnknownFields& u) {
  return tessaly::unknown_fields_empty(u);
}
template <>
struct Record<tessaly::StorylineDocument> {
  using T = tessaly::StorylineDocument;
  using Ts = tessaly::OptionalTimestampCodec;
  static constexpr std::string_view name = "StorylineDocument";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(
        field("schema_version", &T::schema_version), field("origin", &T::origin), field("run", &T::run),
        field("trajectory", &T::trajectory), field("attempt_id", &T::attempt_id), field("session", &T::session),
        field("agent", &T::agent), field("parent", &T::parent), field("children", &T::children),
        field("notes", &T::notes), field("task", &T::task),
        field("prompt", &T::prompt).omit_when(tessaly::storyline_prompt_absent_or_blank),
        field_as<Ts>("started_at", &T::started_at, Presence::optional),
        field_as<Ts>("finished_at", &T::finished_at, Presence::optional),
        field("final_metrics", &T::final_metrics),
        field("continued_trajectory_ref", &T::continued_trajectory_ref), field("extra", &T::extra),
        field("meta", &T::meta),
        field("unknown_fields", &T::unknown_fields, Presence::defaulted).omit_when(storyline_unknown_fields_omitted),
        field("unknown_key_counts", &T::unknown_key_counts, Presence::defaulted)
            .omit_when(omit_empty<tessaly::UnknownKeyCounts>),
        field("turns", &T::turns));
  }
};

}  // namespace corvane::json
