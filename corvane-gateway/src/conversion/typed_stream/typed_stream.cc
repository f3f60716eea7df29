/*
 * Creates the relay state for one response, turns upstream chunks into client bytes, and reports
 * on what was accumulated. Chunks go through stream.decoder first; on a translated stream the
 * decoded events then go to the renderer for translator.target, which appends framed events to one
 * output string. Pass-through streams run the decoder only for its accumulated state. The
 * reporting functions at the end read that decoder state and never the translator, so they serve
 * both kinds of stream.
 */
#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::gateway {

using namespace tessaly;

std::optional<TypedStream> new_typed_stream(std::uint8_t code, LlmProtocol client, std::string_view model) {
  // The range test compares enum numbers, so it relies on gemini having the highest number among
  // the accepted protocols.
  if (client == LlmProtocol::unknown || static_cast<std::uint8_t>(client) > static_cast<std::uint8_t>(LlmProtocol::gemini)) {
    return std::nullopt;
  }
  // The code picks the protocol the upstream speaks: 4 reads as Gemini, 1 as chat completions, and
  // 0 or anything above 5 as the client's own.
  LlmProtocol parse = code >= 3 && code <= 5   ? LlmProtocol::gemini
                      : code >= 1 && code <= 2 ? LlmProtocol::chat_completions
                                               : client;
  std::int64_t now_ms = unix_time_ms();
  TypedStream stream{StreamDecoderState(parse, std::string(model)), SseTranslatorState{}, code == 0};
  SseTranslatorState& t = stream.translator;
  t.model = std::string(model);
  t.id = fmt::format("stream_{}", now_ms);
  // Responses clients need a "resp_" id from the first event on.
  if (client == LlmProtocol::responses) t.id = "resp_" + alnum_prefix24(t.id);
  // Whole seconds, while now_ms counts milliseconds: 1700000000123 becomes 1700000000.
  t.created = now_ms / 1000;
  t.target = client;
  return stream;
}

Result<std::string> format_sse_event(std::optional<std::string_view> name, const json::Value& payload) {
  std::string out;
  append_sse_event(out, name, payload);
  return out;
}

void append_sse_event(std::string& out, std::optional<std::string_view> name, const json::Value& payload) {
  if (name) {
    out += "event: ";
    out += *name;
    out += '\n';
  }
  out += "data: ";
  out += json::to_string(payload);
  // The empty line ends the event; without it a client would keep collecting fields into the same
  // one.
  out += "\n\n";
}

std::uint64_t tool_call_index(SseTranslatorState& state, const std::string& id) {
  // The map size is read before the insertion, so the first id gets 0 and the second 1. A known id
  // keeps its stored number, and nothing is ever erased here, so numbers stay unique.
  auto [it, inserted] = state.tool_indices.try_emplace(id, state.tool_indices.size());
  return it->second;
}

Result<std::string> translate_sse_stream(SseTranslatorState& state, const std::vector<ProviderStreamEvent>& events) {
  std::string out;
  for (const auto& event : events) {
    Status status;
    switch (state.target) {
      case LlmProtocol::chat_completions:
        status = render_chat_stream_event(state, event, out);
        break;
      case LlmProtocol::messages:
        status = render_messages_stream_event(state, event, out);
        break;
      case LlmProtocol::responses:
        status = render_responses_stream_event(state, event, out);
        break;
      default:
        break;
    }
    // An error drops what earlier events of this call already put in out.
    if (!status) return fail(std::move(status.error()));
  }
  return out;
}

Result<std::string> process_stream_chunk(TypedStream& stream, std::string_view chunk) {
  if (stream.passthrough) {
    // Called for its effect on stream.decoder, which the snapshot and the text functions read
    // later. A decoding error is only logged, because the client's bytes do not depend on it.
    if (auto decoded = parse_provider_sse_frame(stream.decoder, chunk); !decoded) {
      spdlog::warn("passthrough stream semantic decode: {}", decoded.error().to_string());
    }
    return std::string(chunk);
  }
  CORVANE_ASSIGN_OR_RETURN(auto events, parse_provider_sse_frame(stream.decoder, chunk));
  return translate_sse_stream(stream.translator, events);
}

Result<std::string> finish_typed_stream(TypedStream& stream) {
  if (stream.passthrough) return std::string();
  SseTranslatorState& t = stream.translator;
  if (t.finished) return std::string();
  // Set before the closing bytes are built, so a second call returns an empty string.
  t.finished = true;
  const bool complete = stream.decoder.terminated;
  std::string out;
  switch (t.target) {
    case LlmProtocol::chat_completions:
      if (complete) out = "data: [DONE]\n\n";
      break;
    case LlmProtocol::messages:
      close_messages_stream(t, complete, out);
      break;
    case LlmProtocol::responses:
      finish_responses_stream(t, complete, out);
      break;
    default:
      break;
  }
  return out;
}

// Parts are ordered as reasoning, text, then tool calls, whatever order they arrived in. Empty
// reasoning or text adds no part.
LlmResponseEventPayload stream_response_snapshot(const TypedStream& stream) {
  const StreamDecoderState& d = stream.decoder;
  LlmResponse r;
  r.id = d.id;
  r.model = d.model;
  for (const auto& [index, c] : d.candidates) {
    LlmCandidate candidate;
    candidate.index = index;
    candidate.message.role = LlmRole::assistant;
    if (!c.reasoning.empty()) candidate.message.parts.emplace_back(LlmReasoningPart{c.reasoning, std::nullopt});
    if (!c.text.empty()) candidate.message.parts.emplace_back(LlmTextPart{c.text, std::nullopt});
    for (const auto& call : c.tool_calls) {
      // Arguments are collected as text. If they do not parse, for example because the stream
      // stopped at {"a":, the raw text is kept as a JSON string.
      auto parsed = json::parse(call.arguments);
      candidate.message.parts.emplace_back(LlmToolCallPart{
          call.id, call.name, parsed ? std::move(*parsed) : json::Value(call.arguments), call.thought_signature});
    }
    candidate.finish_reason = c.finish_reason;
    r.candidates.push_back(std::move(candidate));
  }
  if (d.usage) {
    const TokenUsage& u = *d.usage;
    r.usage = LlmUsage{u.input_tokens,      u.output_tokens,      u.total_tokens,
                       u.cache_read_tokens, u.cache_write_tokens, u.reasoning_tokens};
  }
  return LlmResponseEventPayload{d.response_protocol, std::move(r)};
}

// Clears the reasoning it returns, so a later stream_response_snapshot has no reasoning part and
// streamed_assistant_text loses its fallback. Call those first if they need it. Text and tool
// calls stay in place.
std::pair<std::vector<std::string>, std::string> take_stream_reasoning(TypedStream& stream) {
  std::vector<std::string> ids;
  std::string reasoning;
  for (auto& [index, c] : stream.decoder.candidates) {
    for (const auto& call : c.tool_calls) ids.push_back(call.id);
    reasoning += c.reasoning;
    c.reasoning.clear();
  }
  return {std::move(ids), std::move(reasoning)};
}

std::optional<std::string> streamed_assistant_text(const TypedStream& stream) {
  std::string text;
  for (const auto& [index, c] : stream.decoder.candidates) text += c.text;
  // Trimming serves only the blank test; the text is returned with its whitespace.
  if (!trim_unicode_whitespace(text).empty()) return text;
  std::string reasoning;
  for (const auto& [index, c] : stream.decoder.candidates) reasoning += c.reasoning;
  if (!trim_unicode_whitespace(reasoning).empty()) return reasoning;
  return std::nullopt;
}

}  // namespace corvane::gateway
