// OpenAI Responses events for a client whose upstream speaks another protocol.
#include <algorithm>

#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"

namespace corvane::gateway {

namespace {

// Increments before writing, so each event carries a number one higher than the last. Events must
// all go through here, or the sequence would have gaps or repeats.
void emit_responses_event(SseTranslatorState& state, std::string_view type, json::Object payload, std::string& out) {
  state.sequence_number += 1;
  payload.set("type", type);
  payload.set("sequence_number", state.sequence_number);
  append_sse_event(out, type, json::Value(std::move(payload)));
}

// Item ids are recomputed from state.id each time instead of being stored. A state.id of "resp_a1"
// gives "msg_resp_a1", so state.id must not change once an item has been announced, or its later
// events would name another item.
std::string message_item_id(const SseTranslatorState& s) { return "msg_" + s.id; }
std::string reasoning_item_id(const SseTranslatorState& s) { return "rs_" + s.id; }
std::string function_item_id(const std::string& call_id) { return "fc_" + call_id; }

// Shared by response.created, which passes an empty output, and by the closing event, which passes
// the finished items and adds usage afterwards.
json::Value response_object(const SseTranslatorState& state, std::string_view status, json::Array output) {
  json::Object response;
  response.set("id", state.id);
  response.set("object", "response");
  response.set("status", status);
  response.set("model", state.model);
  response.set("output", std::move(output));
  return json::Value(std::move(response));
}

// Sets started first and sends the id known at that moment, so the caller must have adopted the
// upstream id already.
void write_created(SseTranslatorState& state, std::string& out) {
  state.started = true;
  json::Object payload;
  payload.set("response", response_object(state, "in_progress", json::Array()));
  emit_responses_event(state, "response.created", std::move(payload), out);
}

// Logprobs are added only for the part inside the finished message item; the content_part events
// are built without them.
json::Value output_text_part(const std::string& text, bool with_logprobs) {
  json::Object part;
  part.set("type", "output_text");
  part.set("text", text);
  part.set("annotations", json::Array());
  if (with_logprobs) part.set("logprobs", json::Array());
  return json::Value(std::move(part));
}

json::Value summary_text_part(const std::string& text) {
  json::Object part;
  part.set("type", "summary_text");
  part.set("text", text);
  return json::Value(std::move(part));
}

// Announces a call and gives it the next output_index, from the same counter that text and
// reasoning use. Callers must first check that tool_indices lacks the id, since a second run would
// assign a new index and announce the call again.
std::uint64_t open_responses_function_call(SseTranslatorState& state, const std::string& id, const std::string& name,
                                           std::string& out) {
  std::uint64_t i = state.next_index++;
  state.tool_indices[id] = i;
  // try_emplace leaves a name that ToolCallStart has already stored, and adds an empty one when
  // arguments come first.
  state.tool_names.try_emplace(id, name);
  state.tool_arguments.try_emplace(id);
  json::Object item;
  item.set("type", "function_call");
  item.set("id", function_item_id(id));
  item.set("call_id", id);
  item.set("name", name);
  // Arguments are empty at this point; they follow as deltas and appear in full in the done
  // events.
  item.set("arguments", "");
  item.set("status", "in_progress");
  json::Object payload;
  payload.set("output_index", i);
  payload.set("item", std::move(item));
  emit_responses_event(state, "response.output_item.added", std::move(payload), out);
  return i;
}

}  // namespace

Status render_responses_stream_event(SseTranslatorState& state, const ProviderStreamEvent& event, std::string& out) {
  // The id is taken over before response.created is written, because that event and the item ids
  // depend on it.
  if (const auto* start = std::get_if<StreamStart>(&event); start && start->id) {
    state.id = "resp_" + alnum_prefix24(*start->id);
  }
  // The first event of any kind triggers response.created, so it precedes every item.
  if (!state.started) write_created(state, out);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TextDelta>) {
          // The full text is kept as well as streamed, because the closing events repeat it whole.
          state.text += e.text;
          // The first text opens the message item and then its only content part; the delta below
          // refers to both, so they must be announced first. Later text skips this and reuses the
          // stored index.
          if (!state.text_block) {
            std::uint64_t i = state.next_index++;
            state.text_block = i;
            json::Object item;
            item.set("type", "message");
            item.set("id", message_item_id(state));
            item.set("role", "assistant");
            item.set("status", "in_progress");
            item.set("content", json::Array());
            json::Object added;
            added.set("output_index", i);
            added.set("item", std::move(item));
            emit_responses_event(state, "response.output_item.added", std::move(added), out);
            json::Object part;
            part.set("item_id", message_item_id(state));
            part.set("output_index", i);
            part.set("content_index", 0);
            part.set("part", output_text_part("", false));
            emit_responses_event(state, "response.content_part.added", std::move(part), out);
          }
          json::Object delta;
          delta.set("item_id", message_item_id(state));
          delta.set("output_index", *state.text_block);
          delta.set("content_index", 0);
          delta.set("delta", e.text);
          delta.set("logprobs", json::Array());
          emit_responses_event(state, "response.output_text.delta", std::move(delta), out);
        } else if constexpr (std::is_same_v<E, ReasoningDelta>) {
          // Reasoning reaches Responses clients as a reasoning item's summary.
          state.reasoning_text += e.text;
          // Follows the same pattern as text: item, then summary part, then deltas. The item gets
          // its own output_index, so text and reasoning may alternate without mixing.
          if (!state.reasoning_block) {
            std::uint64_t i = state.next_index++;
            state.reasoning_block = i;
            json::Object item;
            item.set("type", "reasoning");
            item.set("id", reasoning_item_id(state));
            item.set("summary", json::Array());
            json::Object added;
            added.set("output_index", i);
            added.set("item", std::move(item));
            emit_responses_event(state, "response.output_item.added", std::move(added), out);
            json::Object part;
            part.set("item_id", reasoning_item_id(state));
            part.set("output_index", i);
            part.set("summary_index", 0);
            part.set("part", summary_text_part(""));
            emit_responses_event(state, "response.reasoning_summary_part.added", std::move(part), out);
          }
          json::Object delta;
          delta.set("item_id", reasoning_item_id(state));
          delta.set("output_index", *state.reasoning_block);
          delta.set("summary_index", 0);
          delta.set("delta", e.text);
          emit_responses_event(state, "response.reasoning_summary_text.delta", std::move(delta), out);
        } else if constexpr (std::is_same_v<E, ToolCallStart>) {
          // Assigned and not emplaced, so a name that arrives after the first arguments replaces
          // the empty one and reaches the finished item.
          state.tool_names[e.id] = e.name;
          state.tool_arguments.try_emplace(e.id);
          // A call already opened by its arguments is not announced a second time.
          if (!state.tool_indices.contains(e.id)) open_responses_function_call(state, e.id, e.name, out);
        } else if constexpr (std::is_same_v<E, ToolCallArgumentsDelta>) {
          auto it = state.tool_indices.find(e.id);
          std::uint64_t i =
              it != state.tool_indices.end() ? it->second : open_responses_function_call(state, e.id, "", out);
          // Collected for the done events: pieces "{\"a\":" and "1}" end up as {"a":1} there.
          state.tool_arguments[e.id] += e.arguments;
          json::Object delta;
          delta.set("item_id", function_item_id(e.id));
          delta.set("output_index", i);
          delta.set("delta", e.arguments);
          emit_responses_event(state, "response.function_call_arguments.delta", std::move(delta), out);
        } else if constexpr (std::is_same_v<E, StreamUsage>) {
          // Usage and finish reason write no event of their own; finish_responses_stream puts them
          // to use in the closing response.
          state.usage = e.usage;
        } else if constexpr (std::is_same_v<E, StreamFinish>) {
          state.finish_reason = e.reason;
        }
      },
      event);
  return {};
}

// Closes each open item with its done events, then sends the final response with all items and the
// usage. It has to run after the last event, as it reads the text, arguments and finish reason
// collected so far.
void finish_responses_stream(SseTranslatorState& state, bool complete, std::string& out) {
  // A stream without any events still begins with response.created.
  if (!state.started) write_created(state, out);
  // Finished items paired with their output_index. They are gathered by kind here and put in index
  // order before the response is built.
  std::vector<std::pair<std::uint64_t, json::Value>> items;
  if (state.reasoning_block) {
    std::uint64_t i = *state.reasoning_block;
    const std::string& t = state.reasoning_text;
    json::Object done;
    done.set("item_id", reasoning_item_id(state));
    done.set("output_index", i);
    done.set("summary_index", 0);
    done.set("text", t);
    // The done events go from the inside out: text, then part, then item, the reverse of the order
    // in which they were opened.
    emit_responses_event(state, "response.reasoning_summary_text.done", std::move(done), out);
    json::Object part_done;
    part_done.set("item_id", reasoning_item_id(state));
    part_done.set("output_index", i);
    part_done.set("summary_index", 0);
    part_done.set("part", summary_text_part(t));
    emit_responses_event(state, "response.reasoning_summary_part.done", std::move(part_done), out);
    json::Array summary;
    summary.push_back(summary_text_part(t));
    json::Object item;
    item.set("type", "reasoning");
    item.set("id", reasoning_item_id(state));
    item.set("summary", std::move(summary));
    json::Value item_value(std::move(item));
    json::Object item_done;
    item_done.set("output_index", i);
    // The value is used twice, in this event and in the final output, so it is moved only on the
    // second use.
    item_done.set("item", item_value);
    emit_responses_event(state, "response.output_item.done", std::move(item_done), out);
    items.emplace_back(i, std::move(item_value));
  }
  // A stream with only reasoning or tool calls never sets text_block, so no empty message item
  // appears in the output.
  if (state.text_block) {
    std::uint64_t i = *state.text_block;
    const std::string& t = state.text;
    json::Object text_done;
    text_done.set("item_id", message_item_id(state));
    text_done.set("output_index", i);
    text_done.set("content_index", 0);
    text_done.set("text", t);
    text_done.set("logprobs", json::Array());
    emit_responses_event(state, "response.output_text.done", std::move(text_done), out);
    json::Object part_done;
    part_done.set("item_id", message_item_id(state));
    part_done.set("output_index", i);
    part_done.set("content_index", 0);
    part_done.set("part", output_text_part(t, false));
    emit_responses_event(state, "response.content_part.done", std::move(part_done), out);
    json::Array content;
    // Built a second time rather than reused, since this copy carries the logprobs array that the
    // part event above leaves out.
    content.push_back(output_text_part(t, true));
    json::Object item;
    item.set("type", "message");
    item.set("id", message_item_id(state));
    item.set("role", "assistant");
    item.set("status", "completed");
    item.set("content", std::move(content));
    json::Value item_value(std::move(item));
    json::Object item_done;
    item_done.set("output_index", i);
    item_done.set("item", item_value);
    emit_responses_event(state, "response.output_item.done", std::move(item_done), out);
    items.emplace_back(i, std::move(item_value));
  }
  // Brings together what three maps hold under the same call id: index, name and arguments.
  struct Call {
    std::string id;
    std::string name;
    std::uint64_t index;
    std::string arguments;
  };
  std::vector<Call> calls;
  for (const auto& [id, index] : state.tool_indices) {
    auto name = state.tool_names.find(id);
    auto args = state.tool_arguments.find(id);
    // A name or arguments entry that is missing becomes an empty string, so the call is still
    // closed.
    calls.push_back(Call{id, name == state.tool_names.end() ? "" : name->second, index,
                         args == state.tool_arguments.end() ? "" : args->second});
  }
  // tool_indices is keyed by call id, so walking it need not follow the order of opening. Sorting
  // by index closes the calls in the order the client saw them announced.
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.index < b.index; });
  for (const Call& call : calls) {
    json::Object item;
    item.set("type", "function_call");
    item.set("id", function_item_id(call.id));
    item.set("call_id", call.id);
    item.set("name", call.name);
    item.set("arguments", call.arguments);
    item.set("status", "completed");
    json::Value item_value(std::move(item));
    json::Object args_done;
    args_done.set("item_id", function_item_id(call.id));
    args_done.set("output_index", call.index);
    args_done.set("arguments", call.arguments);
    // The complete argument text is sent before the item's own done event, matching the order used
    // for text and reasoning.
    emit_responses_event(state, "response.function_call_arguments.done", std::move(args_done), out);
    json::Object item_done;
    item_done.set("output_index", call.index);
    item_done.set("item", item_value);
    emit_responses_event(state, "response.output_item.done", std::move(item_done), out);
    items.emplace_back(call.index, std::move(item_value));
  }
  // Puts the output array in output_index order. If text opened at 0, a call at 1 and reasoning at
  // 2, items holds them as 2, 0, 1 and the sort restores 0, 1, 2.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array output;
  for (auto& [index, item] : items) output.push_back(std::move(item));

  std::string status = "completed";
  const auto& reason = state.finish_reason;
  // Reasons keep the upstream's spelling, so one meaning has several forms: "length", "max_tokens"
  // and "MAX_TOKENS" all mean the token limit was reached. A reason not listed, or none at all,
  // leaves the status at "completed".
  if (reason) {
    if (*reason == "length" || *reason == "max_tokens" || *reason == "MAX_TOKENS" || *reason == "incomplete") {
      status = "incomplete";
    } else if (*reason == "failed" || *reason == "content_filter") {
      status = "failed";
    }
  }
  // A cut upstream stream ends incomplete, never as a normal completion.
  std::string_view event_type = "response.completed";
  if (!complete) {
    status = "incomplete";
    event_type = "response.incomplete";
  }
  json::Value response = response_object(state, status, std::move(output));
  json::Object usage;
  usage.set("input_tokens", state.usage.input_tokens);
  usage.set("output_tokens", state.usage.output_tokens);
  usage.set("total_tokens", state.usage.total_tokens);
  // Usage is added here and not in response_object, because response.created is sent before the
  // counts are known. Counts are those of the last StreamUsage event, if one came.
  response.as_object().set("usage", std::move(usage));
  json::Object payload;
  payload.set("response", std::move(response));
  emit_responses_event(state, event_type, std::move(payload), out);
}

}  // namespace corvane::gateway
