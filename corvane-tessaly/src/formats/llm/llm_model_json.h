// Record-codec declarations of the LLM model records, for code that nests
// them inside its own records. Most callers want the functions of
// llm_model.h instead.
#pragma once

#include <array>
#include <string_view>
#include <tuple>

#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"

namespace corvane::tessaly::llm_json {

// An unsigned machine-size integer (read like u64, named "usize" in messages).
struct UsizeCodec {
  // Tries the unsigned parse first and sorts out the reason for a failure afterwards, so `out` is
  // written just on success. With "7" it stores 7; "-1" is reported as an integer of the wrong
  // value, and "1.5" as a floating point of the wrong type.
  template <class R>
  static json::CodecStatus decode(R& r, std::uint64_t& out) {
    // Peeking comes before any read, so a string or an object is reported as a wrong type and is
    // not consumed as a number.
    if (r.peek() != json::Next::number) return std::unexpected(r.invalid_type("usize"));
    std::string text;
    if (auto st = r.read_number_text(text); !st) return st;
    if (auto v = json::parse_u64_text(text)) {
      out = *v;
      return {};
    }
    // This test has to precede the two below: a reader with this setting reports the plain
    // "invalid number" in place of the messages that quote the text.
    if (r.value_number_errors()) return std::unexpected(r.error("invalid number"));
    if (json::is_integer_text(text)) {
      return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected usize", text)));
    }
    return std::unexpected(r.error(fmt::format("invalid type: floating point `{}`, expected usize", text)));
  }
  // Writes the full unsigned 64-bit range; the usize wording matters to decoding errors alone.
  static void encode(json::Writer& w, std::uint64_t v) { w.u64(v); }
};

}  // namespace corvane::tessaly::llm_json

namespace corvane::json {

// The names stand in enumerator order, so `assistant`, value 3, is names[3]. A new role needs its
// name at the same position, and the array length has to grow with it.
template <>
struct EnumNames<tessaly::LlmRole> {
  static constexpr std::string_view name = "LlmRole";
  static constexpr std::array<std::string_view, 5> names = {"system", "developer", "user", "assistant", "tool"};
};
// The first name is "auto" while the enumerator is `auto_`, because `auto` is a C++ keyword.
template <>
struct EnumNames<tessaly::LlmToolChoiceMode> {
  static constexpr std::string_view name = "LlmToolChoiceMode";
  static constexpr std::array<std::string_view, 4> names = {"auto", "none", "required", "tool"};
};
// "unknown" is a wire name like the others, so it can be written and read back. It is also the
// value a fresh event payload starts with.
template <>
struct EnumNames<tessaly::LlmProtocol> {
  static constexpr std::string_view name = "LlmProtocol";
  static constexpr std::array<std::string_view, 5> names = {"chat_completions", "messages", "responses", "gemini",
                                                            "unknown"};
};

// The three image source records list just their own key; the `type` tag comes from the variant
// below. A URL source reads {"type":"url","url":"..."}.
template <>
struct Record<tessaly::LlmImageUrl> {
  static constexpr std::string_view name = "LlmImageSource::Url";
  static constexpr auto fields() { return std::make_tuple(field("url", &tessaly::LlmImageUrl::url)); }
};
template <>
struct Record<tessaly::LlmImageData> {
  static constexpr std::string_view name = "LlmImageSource::Data";
  static constexpr auto fields() { return std::make_tuple(field("data", &tessaly::LlmImageData::data)); }
};
template <>
struct Record<tessaly::LlmImageFile> {
  static constexpr std::string_view name = "LlmImageSource::File";
  static constexpr auto fields() { return std::make_tuple(field("uri", &tessaly::LlmImageFile::uri)); }
};
// The names follow the order of the alternatives in LlmImageSource: index 2 is LlmImageFile and
// "file". Reordering one list without the other would bind a tag to the wrong record.
template <>
struct Variant<tessaly::LlmImageSource> {
  static constexpr std::string_view name = "LlmImageSource";
  static constexpr Tagging tagging = Tagging::internal;
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> names = {"url", "data", "file"};
};

// `text` is required, while `cache_control` is an optional raw JSON value that is carried without
// being interpreted.
template <>
struct Record<tessaly::LlmTextPart> {
  using T = tessaly::LlmTextPart;
  static constexpr std::string_view name = "LlmContentPart::Text";
  static constexpr auto fields() {
    return std::make_tuple(field("text", &T::text), field("cache_control", &T::cache_control));
  }
};
// `source` is a tagged object of its own, so a part carries two `type` keys at different depths:
// {"type":"image","source":{"type":"data","data":"..."}}.
template <>
struct Record<tessaly::LlmImagePart> {
  using T = tessaly::LlmImagePart;
  static constexpr std::string_view name = "LlmContentPart::Image";
  static constexpr auto fields() {
    return std::make_tuple(field("source", &T::source), field("media_type", &T::media_type),
                           field("detail", &T::detail));
  }
};
// Both members are optional, so a part may hold a signature without text; code using it has to
// test each one.
template <>
struct Record<tessaly::LlmReasoningPart> {
  using T = tessaly::LlmReasoningPart;
  static constexpr std::string_view name = "LlmContentPart::Reasoning";
  static constexpr auto fields() { return std::make_tuple(field("text", &T::text), field("signature", &T::signature)); }
};
// `arguments` is a JSON value, not a string of JSON text, so a converter whose provider sends text
// has to parse it before filling this record.
template <>
struct Record<tessaly::LlmToolCallPart> {
  using T = tessaly::LlmToolCallPart;
  static constexpr std::string_view name = "LlmContentPart::ToolCall";
  static constexpr auto fields() {
    return std::make_tuple(field("id", &T::id), field("name", &T::name), field("arguments", &T::arguments),
                           field("signature", &T::signature));
  }
};
// `is_error` has three states: absent, false and true. Absent is left out on write, whereas false
// is written, so the two must not be merged.
template <>
struct Record<tessaly::LlmToolResultPart> {
  using T = tessaly::LlmToolResultPart;
  static constexpr std::string_view name = "LlmContentPart::ToolResult";
  static constexpr auto fields() {
    return std::make_tuple(field("call_id", &T::call_id), field("name", &T::name), field("content", &T::content),
                           field("is_error", &T::is_error), field("cache_control", &T::cache_control));
  }
};
// The provider's own name goes under `kind` because `type` is taken by the variant tag, which for
// this part is the literal "unknown": {"type":"unknown","kind":"...","value":...}.
template <>
struct Record<tessaly::LlmUnknownPart> {
  using T = tessaly::LlmUnknownPart;
  static constexpr std::string_view name = "LlmContentPart::Unknown";
  static constexpr auto fields() { return std::make_tuple(field("kind", &T::kind), field("value", &T::value)); }
};
// Names and alternatives pair up by position: index 3 is LlmToolCallPart and "tool_call". A new
// part type needs a Record, an alternative and a name at the same index. No part record may use
// `type` as a key of its own, since the tag shares its object.
template <>
struct Variant<tessaly::LlmContentPart> {
  static constexpr std::string_view name = "LlmContentPart";
  static constexpr Tagging tagging = Tagging::internal;
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 6> names = {"text",      "image",       "reasoning",
                                                            "tool_call", "tool_result", "unknown"};
};

// `role` is required even though the struct initialises it to `user`, so a message without one
// fails instead of passing as a user message. Empty `parts` are still written as [], while empty
// `extensions` are left out.
template <>
struct Record<tessaly::LlmMessage> {
  using T = tessaly::LlmMessage;
  // Type errors quote this name, as in "expected struct LlmMessage", so renaming it changes
  // visible error text.
  static constexpr std::string_view name = "LlmMessage";
  static constexpr auto fields() {
    // Field order is part of the input format, because records also accept a positional array:
    // here position 0 is the role and position 1 the parts. Inserting or swapping fields would
    // change how such arrays are read.
    return std::make_tuple(field("role", &T::role), field("parts", &T::parts, Presence::defaulted),
                           field("name", &T::name),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// A missing `kind` is accepted, but `kind` is written even when it is "function", as it has no
// omit rule. `name` and `input_schema` are required.
template <>
struct Record<tessaly::LlmToolDefinition> {
  using T = tessaly::LlmToolDefinition;
  static constexpr std::string_view name = "LlmToolDefinition";
  static constexpr auto fields() {
    return std::make_tuple(field("kind", &T::kind, Presence::defaulted),
                           field("name", &T::name), field("description", &T::description), field("input_schema", &T::input_schema),
                           field("strict", &T::strict),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// `mode` must be present although the struct starts at `auto_`. To express no choice at all, the
// request leaves its optional `tool_choice` unset.
template <>
struct Record<tessaly::LlmToolChoice> {
  using T = tessaly::LlmToolChoice;
  static constexpr std::string_view name = "LlmToolChoice";
  static constexpr auto fields() {
    return std::make_tuple(field("mode", &T::mode), field("name", &T::name), field("parallel", &T::parallel),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// An unset number differs from zero: a `temperature` of 0 is written, an absent one is not.
// `stop_sequences` has no such distinction, since it is a plain vector and an empty list
// disappears on write.
template <>
struct Record<tessaly::LlmGenerationParams> {
  using T = tessaly::LlmGenerationParams;
  static constexpr std::string_view name = "LlmGenerationParams";
  static constexpr auto fields() {
    return std::make_tuple(
        field("temperature", &T::temperature), field("top_p", &T::top_p), field("top_k", &T::top_k),
        field("max_output_tokens", &T::max_output_tokens),
        field("stop_sequences", &T::stop_sequences, Presence::defaulted).omit_when(omit_empty<std::vector<std::string>>),
        field("seed", &T::seed), field("frequency_penalty", &T::frequency_penalty),
        field("presence_penalty", &T::presence_penalty), field("candidate_count", &T::candidate_count),
        field("reasoning_effort", &T::reasoning_effort), field("thinking_budget", &T::thinking_budget),
        field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// `kind` is a free string and not an enum, so a format name that this model does not list still
// decodes.
template <>
struct Record<tessaly::LlmResponseFormat> {
  using T = tessaly::LlmResponseFormat;
  static constexpr std::string_view name = "LlmResponseFormat";
  static constexpr auto fields() {
    return std::make_tuple(field("kind", &T::kind), field("name", &T::name), field("schema", &T::schema),
                           field("strict", &T::strict),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// Every field is optional or defaulted, so {} is a valid request. Writing differs by field: empty
// `system` and `messages` and a false `stream` are kept, but empty `tools` and `extensions` are
// dropped. A default request gives {"generation":{},"messages":[],"stream":false,"system":[]}.
template <>
struct Record<tessaly::LlmRequest> {
  using T = tessaly::LlmRequest;
  static constexpr std::string_view name = "LlmRequest";
  static constexpr auto fields() {
    return std::make_tuple(
        field("model", &T::model), field("system", &T::system, Presence::defaulted),
        field("messages", &T::messages, Presence::defaulted),
        field("tools", &T::tools, Presence::defaulted).omit_when(omit_empty<std::vector<tessaly::LlmToolDefinition>>),
        field("tool_choice", &T::tool_choice), field("generation", &T::generation, Presence::defaulted),
        field("response_format", &T::response_format), field("stream", &T::stream, Presence::defaulted),
        field("metadata", &T::metadata),
        field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// Each count is a plain integer, so a missing one cannot be told from a reported zero, and all six
// are written. The total is not derived: input 10 and output 5 without `total_tokens` leave it at
// 0. A response with no usage data at all leaves its optional `usage` unset.
template <>
struct Record<tessaly::LlmUsage> {
  using T = tessaly::LlmUsage;
  static constexpr std::string_view name = "LlmUsage";
  static constexpr auto fields() {
    return std::make_tuple(field("input_tokens", &T::input_tokens, Presence::defaulted),
                           field("output_tokens", &T::output_tokens, Presence::defaulted),
                           field("total_tokens", &T::total_tokens, Presence::defaulted),
                           field("cache_read_tokens", &T::cache_read_tokens, Presence::defaulted),
                           field("cache_write_tokens", &T::cache_write_tokens, Presence::defaulted),
                           field("reasoning_tokens", &T::reasoning_tokens, Presence::defaulted));
  }
};
// `message` is required, while `index` may be missing. Candidates are not numbered by their place
// in the list, so several without an index share the same one.
template <>
struct Record<tessaly::LlmCandidate> {
  using T = tessaly::LlmCandidate;
  static constexpr std::string_view name = "LlmCandidate";
  static constexpr auto fields() {
    // `index` is stored as a 64-bit integer but goes through UsizeCodec, so that its errors say
    // "usize".
    return std::make_tuple(field_as<tessaly::llm_json::UsizeCodec>("index", &T::index, Presence::defaulted),
                           field("message", &T::message), field("finish_reason", &T::finish_reason),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// `candidates` is written even when empty, so a default response gives {"candidates":[]}.
template <>
struct Record<tessaly::LlmResponse> {
  using T = tessaly::LlmResponse;
  static constexpr std::string_view name = "LlmResponse";
  static constexpr auto fields() {
    return std::make_tuple(field("id", &T::id), field("model", &T::model),
                           field("candidates", &T::candidates, Presence::defaulted), field("usage", &T::usage),
                           field("extensions", &T::extensions, Presence::defaulted).omit_when(omit_empty<Object>));
  }
};
// Both keys are required: a payload without `input_format` fails instead of falling back to
// `unknown`. The request stays nested under its own key.
template <>
struct Record<tessaly::LlmRequestEventPayload> {
  using T = tessaly::LlmRequestEventPayload;
  static constexpr std::string_view name = "LlmRequestEventPayload";
  static constexpr auto fields() {
    return std::make_tuple(field("input_format", &T::input_format), field("request", &T::request));
  }
};
// Mirrors the request payload, but the protocol key is `output_format`, so the two forms are not
// interchangeable.
template <>
struct Record<tessaly::LlmResponseEventPayload> {
  using T = tessaly::LlmResponseEventPayload;
  static constexpr std::string_view name = "LlmResponseEventPayload";
  static constexpr auto fields() {
    return std::make_tuple(field("output_format", &T::output_format), field("response", &T::response));
  }
};

}  // namespace corvane::json
