/*
 * Turns the raw bytes of a provider's event stream into neutral events and accumulates them into
 * one response. parse_provider_sse_frame buffers each chunk, cuts complete frames out of it and
 * hands them to decode_frame, which extracts the JSON and picks the mapper for the protocol.
 * Mappers append events in payload order and keep only what later frames need, such as tool call
 * ids and the end marker. Once the whole chunk has decoded without error, fold applies the events
 * to the candidates, usage and ids in the same state, so chunks must arrive in order.
 */
#include "corvane-gateway/src/conversion/typed_stream/decoder.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-gateway/src/understanding/json_access.h"
#include "corvane-gateway/src/understanding/usage_readers.h"

namespace corvane::gateway {

using tessaly::LlmProtocol;

// The clock starts here, so the time to first token is measured from construction of the state,
// not from the first chunk. Decoding switches on protocol, which starts out equal to
// response_protocol.
StreamDecoderState::StreamDecoderState(LlmProtocol p, std::string model)
    : response_protocol(p), request_model(std::move(model)), started_at(std::chrono::steady_clock::now()), protocol(p) {}

namespace {

using Events = std::vector<ProviderStreamEvent>;

// Chat and Gemini payloads repeat the id and model, and their mappers call this for each payload.
// The start_emitted flag keeps StreamStart to a single event, with the requested model standing in
// when the upstream names none.
void emit_stream_start(StreamDecoderState& s, std::optional<std::string> id, std::optional<std::string> model,
                       Events& out) {
  if (!s.start_emitted) {
    s.start_emitted = true;
    out.emplace_back(StreamStart{std::move(id), model ? std::move(*model) : s.request_model});
  } else if (!s.model && model) {
    s.model = std::move(model);
  }
}

void emit_stream_usage(const json::Value& object, Events& out) {
  TokenUsage usage = token_usage_from_json(object);
  // fold replaces the stored usage outright, so an event with all-zero counts would wipe out
  // counts that came earlier.
  if (!usage.all_zero()) out.emplace_back(StreamUsage{usage});
}

// Walks the choices of one chat chunk and emits text, reasoning, tool calls and finish for each,
// in that order. StreamStart comes before them and usage after them, and a chunk without choices
// can still yield usage.
void map_chat(StreamDecoderState& s, const json::Value& data, Events& out) {
  emit_stream_start(s, as_text(data.find("id")), as_text(data.find("model")), out);
  if (const json::Array* choices = as_array(data.find("choices"))) {
    for (std::size_t p = 0; p < choices->size(); ++p) {
      const json::Value& choice = (*choices)[p];
      // A choice without a usable index takes its array position.
      std::uint64_t i = as_index(choice.find("index")).value_or(p);
      const json::Value& d = member_or_self(choice, "delta");
      if (const std::string* text = text_ptr(d.find("content")); text && !text->empty()) {
        out.emplace_back(TextDelta{*text, i});
      }
      const json::Value* r = d.find("reasoning_content");
      if (!r) r = d.find("reasoning");
      if (const std::string* text = text_ptr(r); text && !text->empty()) out.emplace_back(ReasoningDelta{*text, i});
      if (const json::Array* calls = as_array(d.find("tool_calls"))) {
        for (std::size_t q = 0; q < calls->size(); ++q) {
          const json::Value& tc = (*calls)[q];
          std::uint64_t t = as_index(tc.find("index")).value_or(q);
          const json::Value& f = member_or_self(tc, "function");
          // Tool calls arrive in pieces, and later pieces may lack the id. The pair of choice
          // index and call index identifies the call, so those pieces can recover the id chosen
          // for the first one.
          auto key = std::make_pair(i, t);
          auto remembered = s.tool_call_ids.find(key);
          std::string id;
          if (const std::string* given = text_ptr(tc.find("id")); given && !given->empty()) {
            id = *given;
          } else if (remembered != s.tool_call_ids.end()) {
            id = remembered->second;
          } else {
            // For choice 0 and call 1 this gives "call_stream_0_1". It is stored below, so later
            // pieces of that call find it through remembered.
            id = fmt::format("call_stream_{}_{}", i, t);
          }
          // Only the first piece of a call emits ToolCallStart; its name is taken from that piece.
          if (remembered == s.tool_call_ids.end()) {
            s.tool_call_ids.emplace(key, id);
            out.emplace_back(ToolCallStart{id, text_or_empty(f.find("name")), std::nullopt, i});
          }
          // Not an else branch: the first piece may already carry arguments, which must follow its
          // ToolCallStart.
          if (const std::string* args = text_ptr(f.find("arguments")); args && !args->empty()) {
            out.emplace_back(ToolCallArgumentsDelta{id, *args, i});
          }
        }
      }
      // A finish reason does not set terminated for chat, because usage can still follow;
      // decode_frame sets it on "[DONE]".
      if (auto reason = as_text(choice.find("finish_reason"))) out.emplace_back(StreamFinish{std::move(reason), i});
    }
  }
  emit_stream_usage(data, out);
}

// Dispatches on the payload's own type field, and types not listed here yield no events. This
// protocol has a single answer, so the candidate index is always 0.
void map_messages(StreamDecoderState& s, const json::Value& data, Events& out) {
  auto type = as_text(data.find("type"));
  if (!type) return;
  if (*type == "message_start") {
    const json::Value& m = member_or_self(data, "message");
    emit_stream_start(s, as_text(m.find("id")), as_text(m.find("model")), out);
    emit_stream_usage(m, out);
  } else if (*type == "content_block_start") {
    const json::Value& b = member_or_self(data, "content_block");
    // Text and thinking blocks need no start event, as their deltas say what they are. A missing
    // type compares unequal too and returns here.
    if (as_text(b.find("type")) != "tool_use") return;
    std::uint64_t k = as_index(data.find("index")).value_or(0);
    std::string id = as_text(b.find("id")).value_or("call_stream");
    // Argument deltas carry only the block index, so the id is stored under it. If block 2 opens
    // with id "call_a", the entry is {0, 2} and a later input_json_delta for index 2 is emitted
    // with "call_a".
    s.tool_call_ids[{0, k}] = id;
    out.emplace_back(ToolCallStart{std::move(id), text_or_empty(b.find("name")), std::nullopt, 0});
  } else if (*type == "content_block_delta") {
    const json::Value& d = member_or_self(data, "delta");
    std::string delta_type = text_or_empty(d.find("type"));
    if (delta_type == "text_delta") {
      if (auto text = as_text(d.find("text"))) out.emplace_back(TextDelta{std::move(*text), 0});
    } else if (delta_type == "thinking_delta") {
      if (auto text = as_text(d.find("thinking"))) out.emplace_back(ReasoningDelta{std::move(*text), 0});
    } else if (delta_type == "input_json_delta") {
      auto partial = as_text(d.find("partial_json"));
      if (!partial) return;
      std::uint64_t k = as_index(data.find("index")).value_or(0);
      auto it = s.tool_call_ids.find({0, k});
      out.emplace_back(
          ToolCallArgumentsDelta{it == s.tool_call_ids.end() ? "call_stream" : it->second, std::move(*partial), 0});
    }
  } else if (*type == "message_delta") {
    const json::Value& d = member_or_self(data, "delta");
    if (auto reason = as_text(d.find("stop_reason"))) out.emplace_back(StreamFinish{std::move(reason), 0});
    emit_stream_usage(data, out);
  } else if (*type == "message_stop") {
    // Emits nothing: the stop reason has already come with message_delta, and this only records
    // that the stream ended properly.
    s.terminated = true;
  }
}

// The first payload of any type produces StreamStart, since start_emitted is still false;
// afterwards the lookup of id and model is skipped.
void map_responses(StreamDecoderState& s, const json::Value& data, Events& out) {
  std::string type = text_or_empty(data.find("type"));
  if (!s.start_emitted) {
    const json::Value& r = member_or_self(data, "response");
    emit_stream_start(s, as_text(r.find("id")), as_text(r.find("model")), out);
  }
  if (type == "response.output_text.delta") {
    if (auto delta = as_text(data.find("delta"))) out.emplace_back(TextDelta{std::move(*delta), 0});
  } else if (type == "response.reasoning_summary_text.delta") {
    if (auto delta = as_text(data.find("delta"))) out.emplace_back(ReasoningDelta{std::move(*delta), 0});
  } else if (type == "response.output_item.added") {
    const json::Value& it = member_or_self(data, "item");
    std::string item_type = text_or_empty(it.find("type"));
    // Other items, such as messages and reasoning, need no event here because their text arrives
    // through the delta types above.
    if (item_type != "function_call" && item_type != "custom_tool_call") return;
    const json::Value* id = it.find("call_id");
    if (!id) id = it.find("id");
    out.emplace_back(ToolCallStart{as_text(id).value_or("call_stream"), text_or_empty(it.find("name")), std::nullopt, 0});
  } else if (type == "response.function_call_arguments.delta" || type == "response.custom_tool_call_input.delta") {
    const json::Value* id = data.find("call_id");
    if (!id) id = data.find("item_id");
    if (auto delta = as_text(data.find("delta"))) {
      out.emplace_back(ToolCallArgumentsDelta{as_text(id).value_or("call_stream"), std::move(*delta), 0});
    }
  } else if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
    // The closing payload carries the whole response. Usage is emitted first, then its status
    // becomes the finish reason, for example "completed" or "incomplete". A failed response also
    // counts as terminated, because the upstream itself announced the end.
    const json::Value& r = member_or_self(data, "response");
    emit_stream_usage(r, out);
    out.emplace_back(StreamFinish{as_text(r.find("status")), 0});
    s.terminated = true;
  }
}

// Gemini sends partial responses rather than typed events, so one payload can hold text, calls, a
// finish reason and usage together. Parts are emitted in array order, before the candidate's
// finish.
void map_gemini(StreamDecoderState& s, const json::Value& data, Events& out) {
  emit_stream_start(s, as_text(data.find("responseId")), as_text(data.find("modelVersion")), out);
  if (const json::Array* candidates = as_array(data.find("candidates"))) {
    for (std::size_t p = 0; p < candidates->size(); ++p) {
      const json::Value& c = (*candidates)[p];
      std::uint64_t i = as_index(c.find("index")).value_or(p);
      if (const json::Array* parts = as_array(member(c.find("content"), "parts"))) {
        for (std::size_t q = 0; q < parts->size(); ++q) {
          const json::Value& part = (*parts)[q];
          if (const std::string* text = text_ptr(part.find("text")); text && !text->empty()) {
            const json::Value* thought = part.find("thought");
            // Thought parts use the same text field as the answer; only a thought flag that is
            // true makes them reasoning. A missing or false flag gives a TextDelta.
            if (thought && thought->if_bool() == true) {
              out.emplace_back(ReasoningDelta{*text, i});
            } else {
              out.emplace_back(TextDelta{*text, i});
            }
          }
          if (const json::Value* fc = part.find("functionCall")) {
            std::string id;
            if (const std::string* given = text_ptr(fc->find("id")); given && !given->empty()) {
              id = *given;
            } else {
              id = fmt::format("call_gemini_{}_{}", i, q);
            }
            out.emplace_back(ToolCallStart{id, text_or_empty(fc->find("name")), as_text(part.find("thoughtSignature")), i});
            const json::Value* args = fc->find("args");
            // The arguments come whole as a JSON value, so they are serialised into a single delta
            // right after the start. Absent args become "{}", which keeps the accumulated text
            // valid JSON.
            out.emplace_back(ToolCallArgumentsDelta{id, args ? json::to_string(*args) : std::string("{}"), i});
          }
        }
      }
      if (auto reason = as_text(c.find("finishReason"))) {
        out.emplace_back(StreamFinish{std::move(reason), i});
        s.terminated = true;
      }
    }
  }
  emit_stream_usage(data, out);
}

// Linear search by id within one candidate. The pointer refers into the tool_calls vector, so it
// must not be kept across a push_back.
StreamToolCall* find_call(StreamCandidate& c, const std::string& id) {
  for (auto& call : c.tool_calls) {
    if (call.id == id) return &call;
  }
  return nullptr;
}

// Applies one event to the accumulated response. Text, reasoning and arguments are appended, while
// usage, ids and finish reasons are replaced by the latest value. operator[] creates a candidate
// on its first event, including one that only finishes.
void fold(StreamDecoderState& s, const ProviderStreamEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamStart>) {
          s.id = e.id;
          s.model = e.model;
        } else if constexpr (std::is_same_v<E, TextDelta>) {
          s.candidates[e.index].text += e.text;
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          s.candidates[e.index].reasoning += e.text;
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          StreamCandidate& c = s.candidates[e.index];
          if (StreamToolCall* call = find_call(c, e.id)) {
            // The call is already known, perhaps from arguments that came before its start. Name
            // and signature are filled in and the collected arguments are kept.
            call->name = e.name;
            call->thought_signature = e.thought_signature;
          } else {
            c.tool_calls.push_back(StreamToolCall{e.id, e.name, {}, e.thought_signature});
          }
        } else if constexpr (std::is_same_v<E, ToolCallArgumentsDelta>) {
          StreamCandidate& c = s.candidates[e.index];
          if (StreamToolCall* call = find_call(c, e.id)) {
            call->arguments += e.arguments;
          } else {
            // Arguments for an unknown id create a call with an empty name, so no text is lost; a
            // later ToolCallStart with that id supplies the name.
            c.tool_calls.push_back(StreamToolCall{e.id, {}, e.arguments, std::nullopt});
          }
        } else if constexpr (std::is_same_v<E, StreamUsage>) {
          s.metrics.usage = e.usage;
          s.usage = e.usage;
        } else if constexpr (std::is_same_v<E, StreamFinish>) {
          s.candidates[e.index].finish_reason = e.reason;
        }
      },
      event);
}

// Position and length of the first frame separator at or after `from`.
std::pair<std::size_t, std::size_t> find_separator(std::string_view p, std::size_t from) {
  // Two bytes are needed for the shortest separator, so a lone newline at the end of the buffer is
  // not matched until more data arrives.
  for (std::size_t i = from; i + 1 < p.size(); ++i) {
    char c = p[i];
    if (c == '\n') {
      if (p[i + 1] == '\n') return {i, 2};
    } else if (c == '\r') {
      // The length check comes first, so a "\r\n\r" at the end of the buffer is left for the next
      // call instead of being read past.
      if (i + 3 < p.size() && p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return {i, 4};
    }
  }
  return {std::string_view::npos, 0};
}

Status decode_frame(StreamDecoderState& s, std::string_view frame, Events& out) {
  // Checked on the complete frame and not on each chunk, because a chunk boundary may split a
  // multi-byte character.
  if (!is_valid_utf8(frame)) {
    return fail(Error(Detail::invalid_data, "invalid utf-8 sequence").context("provider SSE frame is not UTF-8"));
  }
  std::string data;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    std::size_t nl = frame.find('\n', pos);
    std::string_view line = frame.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after the last line, which has no newline of its own.
    pos = nl == std::string_view::npos ? frame.size() + 1 : nl + 1;
    line = trim_unicode_whitespace(line);
    // Other fields, such as event names, are ignored; the mappers read the type from the JSON
    // instead. Trimming has already removed the "\r" of CRLF line ends.
    if (!line.starts_with("data:")) continue;
    // Several data lines in one frame form a single payload joined by newlines, so "data: {"
    // followed by "data: }" parses as one object.
    if (any) data += '\n';
    data += trim_unicode_whitespace(line.substr(5));
    any = true;
  }
  // Frames holding only comments or other fields are normal and must not reach the JSON parser.
  if (data.empty()) return {};
  if (data == "[DONE]") {
    // The marker is not JSON, so it is handled before parsing. Other protocols skip it without
    // being marked as terminated.
    if (s.protocol == LlmProtocol::chat_completions) s.terminated = true;
    return {};
  }
  auto value = json::parse(data);
  if (!value) return fail(std::move(value.error()).context("parse provider SSE data"));
  switch (s.protocol) {
    case LlmProtocol::chat_completions:
      map_chat(s, *value, out);
      break;
    case LlmProtocol::messages:
      map_messages(s, *value, out);
      break;
    case LlmProtocol::responses:
      map_responses(s, *value, out);
      break;
    case LlmProtocol::gemini:
      map_gemini(s, *value, out);
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

Result<std::vector<ProviderStreamEvent>> parse_provider_sse_frame(StreamDecoderState& s, std::string_view chunk) {
  s.raw.append(chunk);
  s.pending.append(chunk);
  Events events;
  std::size_t consumed = 0;
  // The search resumes where the last call left off, but the first frame still begins at offset 0,
  // which is why consumed and from are separate.
  std::size_t from = s.scanned;
  Status status;
  while (true) {
    auto [at, len] = find_separator(s.pending, from);
    if (at == std::string::npos) break;
    std::string_view frame(s.pending.data() + consumed, at - consumed);
    // Advanced before decoding, so a frame that fails is also removed from pending. For "data:
    // {}\n\ndata: {" the separator is at 8 with length 2, consumed becomes 10 and 7 bytes remain.
    consumed = at + len;
    from = consumed;
    status = decode_frame(s, frame, events);
    if (!status) break;
  }
  // Erased once after the loop, because the offsets and the frame view refer to the unshifted
  // buffer.
  if (consumed) s.pending.erase(0, consumed);
  // A separator may begin in the last three bytes; rescan those next time.
  s.scanned = s.pending.size() > 3 ? s.pending.size() - 3 : 0;
  if (!status) return fail(std::move(status.error()));
  // Measured after complete frames are removed, so a large chunk made of finished frames passes.
  // Exactly kMaxSseFrameBytes left over is still accepted.
  if (s.pending.size() > kMaxSseFrameBytes) {
    return fail(ErrorKind::resource_exhausted, fmt::format("provider SSE frame exceeds {} bytes", kMaxSseFrameBytes));
  }
  // Set once, by the first chunk that yields text, reasoning or a tool call. Start, usage and
  // finish events do not count as output.
  if (!s.metrics.ttft_ms) {
    for (const auto& e : events) {
      if (std::holds_alternative<TextDelta>(e) || std::holds_alternative<ReasoningDelta>(e) ||
          std::holds_alternative<ToolCallStart>(e)) {
        auto elapsed = std::chrono::steady_clock::now() - s.started_at;
        s.metrics.ttft_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        break;
      }
    }
  }
  for (const auto& e : events) fold(s, e);
  return events;
}

}  // namespace corvane::gateway
