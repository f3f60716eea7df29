/*
 * Turns a canonical LLM response into the reply JSON of the client's protocol. render_llm_response
 * picks a body builder by protocol and serialises its result; the builders walk the candidates and
 * their parts through the finish-reason, text, tool-call and usage helpers. Unknown parts are
 * copied through as raw JSON except in chat completions, which takes just text, reasoning and tool
 * calls. No state is kept between calls, but the chat and Responses builders read the clock.
 */
#include "corvane-gateway/src/conversion/semantic/response_render.h"

#include <chrono>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"

namespace corvane::gateway {

using namespace tessaly;

std::int64_t unix_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Accepts the spellings of several providers, as the canonical reason is a free string. A
// recognised reason wins over the flag, so a truncated turn with a call still gives "length"; a
// missing or other reason, "stop" included, is decided by the flag.
std::string chat_finish_reason(const std::optional<std::string>& reason, bool has_tool_call) {
  if (reason) {
    const std::string& r = *reason;
    if (r == "length" || r == "max_tokens" || r == "MAX_TOKENS") return "length";
    if (r == "content_filter" || r == "SAFETY" || r == "RECITATION" || r == "BLOCKLIST" || r == "PROHIBITED_CONTENT") {
      return "content_filter";
    }
    if (r == "tool_calls" || r == "tool_use") return "tool_calls";
  }
  return has_tool_call ? "tool_calls" : "stop";
}

// Same scheme in Anthropic's words: "length" becomes "max_tokens", while "stop" gives "tool_use"
// if there is a tool call and "end_turn" if not.
std::string anthropic_stop_reason(const std::optional<std::string>& reason, bool has_tool_use) {
  if (reason) {
    const std::string& r = *reason;
    if (r == "length" || r == "max_tokens" || r == "MAX_TOKENS") return "max_tokens";
    if (r == "tool_calls" || r == "tool_use") return "tool_use";
  }
  return has_tool_use ? "tool_use" : "end_turn";
}

// Takes no tool-call flag: "tool_calls" comes out as "STOP", and the client finds the call among
// the parts.
std::string gemini_finish_reason(const std::optional<std::string>& reason) {
  if (!reason) return "STOP";
  if (*reason == "length" || *reason == "max_tokens") return "MAX_TOKENS";
  if (*reason == "content_filter") return "SAFETY";
  return "STOP";
}

// The total is copied, not summed here. cache_write_tokens has no place in this form.
json::Value render_chat_usage(const TokenUsage& u) {
  json::Object o;
  o.set("prompt_tokens", u.input_tokens);
  o.set("completion_tokens", u.output_tokens);
  o.set("total_tokens", u.total_tokens);
  json::Object prompt_details;
  prompt_details.set("cached_tokens", u.cache_read_tokens);
  o.set("prompt_tokens_details", std::move(prompt_details));
  json::Object completion_details;
  completion_details.set("reasoning_tokens", u.reasoning_tokens);
  o.set("completion_tokens_details", std::move(completion_details));
  return json::Value(std::move(o));
}

TokenUsage token_usage_of(const LlmUsage& u) {
  // Filled by position, so this order must match the members of TokenUsage; two swapped counts of
  // the same type would still compile.
  return TokenUsage{u.input_tokens,      u.output_tokens,      u.total_tokens,
                    u.cache_read_tokens, u.cache_write_tokens, u.reasoning_tokens};
}

// Joins the text parts in order with no separator: "Hel" and "lo" give "Hello". The result is
// empty when there is no text, which callers test before writing a text field.
std::string candidate_text(const LlmCandidate& c) {
  std::string out;
  for (const auto& part : c.message.parts) {
    if (const auto* t = std::get_if<LlmTextPart>(&part)) out += t->text;
  }
  return out;
}

std::string candidate_reasoning_text(const LlmCandidate& c) {
  std::string out;
  for (const auto& part : c.message.parts) {
    // A reasoning part can lack text, for instance when it holds just a signature; it then adds
    // nothing.
    if (const auto* r = std::get_if<LlmReasoningPart>(&part); r && r->text) out += *r->text;
  }
  return out;
}

bool candidate_has_tool_call(const LlmCandidate& c) {
  for (const auto& part : c.message.parts) {
    if (std::holds_alternative<LlmToolCallPart>(part)) return true;
  }
  return false;
}

std::string arguments_text(const json::Value& arguments) { return json::to_string(arguments); }

json::Array candidate_chat_tool_calls(const LlmCandidate& c, std::string_view response_id) {
  json::Array calls;
  for (std::size_t p = 0; p < c.message.parts.size(); ++p) {
    const auto* call = std::get_if<LlmToolCallPart>(&c.message.parts[p]);
    if (!call) continue;
    // p counts all parts, not just calls: text at 0 and an id-less call at 1 in response "r1" give
    // "call_r1_1".
    std::string id = call->id.empty() ? fmt::format("call_{}_{}", response_id, p) : call->id;
    // The chat tool call has no field for a signature, so it rides at the end of the id: "call_1"
    // with signature "abc" becomes "call_1__thought__abc". A client that echoes the id returns the
    // signature with it.
    if (call->signature) id += "__thought__" + *call->signature;
    json::Object function;
    function.set("name", call->name);
    // Chat completions carries arguments as a string of JSON text, whereas the Anthropic and
    // Gemini forms embed the value itself.
    function.set("arguments", arguments_text(call->arguments));
    json::Object o;
    o.set("id", std::move(id));
    o.set("type", "function");
    o.set("function", std::move(function));
    calls.emplace_back(std::move(o));
  }
  return calls;
}

std::optional<json::Value> anthropic_content_block(const LlmContentPart& part) {
  json::Object o;
  if (const auto* t = std::get_if<LlmTextPart>(&part)) {
    // The Anthropic API rejects empty text blocks when a client sends the turn back as history, so
    // none is produced.
    if (t->text.empty()) return std::nullopt;
    o.set("type", "text");
    o.set("text", t->text);
  } else if (const auto* call = std::get_if<LlmToolCallPart>(&part)) {
    o.set("type", "tool_use");
    o.set("id", call->id);
    o.set("name", call->name);
    o.set("input", call->arguments);
  } else if (const auto* r = std::get_if<LlmReasoningPart>(&part)) {
    o.set("type", "thinking");
    // The key is written even without text, so a part holding just a signature still yields a
    // complete thinking block.
    o.set("thinking", r->text.value_or(""));
    if (r->signature) o.set("signature", *r->signature);
  } else if (const auto* u = std::get_if<LlmUnknownPart>(&part)) {
    return u->value;
  } else {
    return std::nullopt;
  }
  return json::Value(std::move(o));
}

// Empty text is kept here, unlike in the Anthropic form. Reasoning is also a text part, told apart
// by "thought": true, and a signature sits beside the text or functionCall, not inside it.
std::optional<json::Value> gemini_response_part(const LlmContentPart& part) {
  json::Object o;
  if (const auto* t = std::get_if<LlmTextPart>(&part)) {
    o.set("text", t->text);
  } else if (const auto* r = std::get_if<LlmReasoningPart>(&part)) {
    o.set("text", r->text.value_or(""));
    o.set("thought", true);
    if (r->signature) o.set("thoughtSignature", *r->signature);
  } else if (const auto* call = std::get_if<LlmToolCallPart>(&part)) {
    json::Object fc;
    fc.set("name", call->name);
    fc.set("args", call->arguments);
    o.set("functionCall", std::move(fc));
    if (call->signature) o.set("thoughtSignature", *call->signature);
  } else if (const auto* u = std::get_if<LlmUnknownPart>(&part)) {
    return u->value;
  } else {
    return std::nullopt;
  }
  return json::Value(std::move(o));
}

json::Value render_chat_choice(const LlmCandidate& c, std::string_view response_id) {
  bool has_call = candidate_has_tool_call(c);
  json::Object message;
  message.set("role", "assistant");
  std::string text = candidate_text(c);
  // Content is left out only when a tool call stands in for it. With neither text nor call, as in
  // a reasoning-only reply, the key is written as "".
  if (!text.empty() || !has_call) message.set("content", std::move(text));
  std::string reasoning = candidate_reasoning_text(c);
  if (!reasoning.empty()) message.set("reasoning_content", std::move(reasoning));
  json::Array calls = candidate_chat_tool_calls(c, response_id);
  if (!calls.empty()) message.set("tool_calls", std::move(calls));
  json::Object choice;
  choice.set("index", c.index);
  choice.set("message", std::move(message));
  choice.set("finish_reason", chat_finish_reason(c.finish_reason, has_call));
  return json::Value(std::move(choice));
}

json::Value render_gemini_candidate(const LlmCandidate& c) {
  json::Array parts;
  for (const auto& part : c.message.parts) {
    if (auto p = gemini_response_part(part)) parts.push_back(std::move(*p));
  }
  json::Object content;
  content.set("role", "model");
  content.set("parts", std::move(parts));
  json::Object o;
  o.set("index", c.index);
  o.set("content", std::move(content));
  o.set("finishReason", gemini_finish_reason(c.finish_reason));
  return json::Value(std::move(o));
}

void strip_null_members(json::Value& value) {
  json::Object* o = value.if_object();
  if (!o) return;
  // Keys are gathered first so that the object is not changed while it is iterated; they are
  // copies, so they outlive the erased members.
  std::vector<std::string> nulls;
  for (const auto& [key, member] : *o) {
    if (member.is_null()) nulls.push_back(key);
  }
  for (const auto& key : nulls) o->erase(key);
  // Runs after the erase, so just the remaining members are visited. An object emptied this way
  // stays as {}.
  for (auto& [key, member] : *o) strip_null_members(member);
}

std::string alnum_prefix24(std::string_view id) {
  std::string out;
  for (char ch : id) {
    // The limit applies to kept characters, not input ones. "chatcmpl-a_1" gives "chatcmpla1", and
    // an id of punctuation alone gives an empty string, which the caller must handle.
    if (out.size() == 24) break;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) out += ch;
  }
  return out;
}

namespace {

json::Value render_chat_body(const LlmResponse& r, std::string_view model) {
  // One clock reading serves both the fallback id and "created", so they agree: 1700000000123
  // gives "chatcmpl_1700000000123" and 1700000000.
  std::int64_t now_ms = unix_time_ms();
  std::string id = r.id ? *r.id : fmt::format("chatcmpl_{}", now_ms);
  json::Array choices;
  for (const auto& c : r.candidates) choices.push_back(render_chat_choice(c, id));
  // Chat clients commonly read choices[0], so a response with no candidates gets one empty
  // assistant choice.
  if (r.candidates.empty()) {
    json::Object message;
    message.set("role", "assistant");
    message.set("content", "");
    json::Object choice;
    choice.set("index", 0);
    choice.set("message", std::move(message));
    choice.set("finish_reason", "stop");
    choices.emplace_back(std::move(choice));
  }
  json::Object body;
  body.set("id", id);
  body.set("object", "chat.completion");
  body.set("created", now_ms / 1000);
  body.set("model", model);
  body.set("choices", std::move(choices));
  if (r.usage) body.set("usage", render_chat_usage(token_usage_of(*r.usage)));
  return json::Value(std::move(body));
}

json::Value render_messages_body(const LlmResponse& r, std::string_view model) {
  // A messages reply is a single message, so just the first candidate is rendered. With none, c0
  // is null and the reply has empty content and "end_turn".
  const LlmCandidate* c0 = r.candidates.empty() ? nullptr : &r.candidates[0];
  json::Array content;
  if (c0) {
    for (const auto& part : c0->message.parts) {
      if (auto block = anthropic_content_block(part)) content.push_back(std::move(*block));
    }
  }
  // Missing usage becomes a default LlmUsage, so the "usage" key is present in every messages
  // reply; the chat body omits it instead.
  LlmUsage u = r.usage.value_or(LlmUsage{});
  json::Object usage;
  usage.set("input_tokens", u.input_tokens);
  usage.set("output_tokens", u.output_tokens);
  usage.set("cache_read_input_tokens", u.cache_read_tokens);
  usage.set("cache_creation_input_tokens", u.cache_write_tokens);
  json::Object body;
  body.set("id", r.id.value_or("msg_proxy"));
  body.set("type", "message");
  body.set("role", "assistant");
  body.set("model", model);
  body.set("content", std::move(content));
  body.set("stop_reason", c0 ? anthropic_stop_reason(c0->finish_reason, candidate_has_tool_call(*c0))
                             : anthropic_stop_reason(std::nullopt, false));
  body.set("stop_sequence", json::Value());
  body.set("usage", std::move(usage));
  return json::Value(std::move(body));
}

json::Value render_responses_body(const LlmResponse& r, std::string_view model) {
  // x is the stem of the generated ids: "chatcmpl-abc" gives "resp_chatcmplabc" and
  // "msg_chatcmplabc_0". A missing id, or one with no letter or digit, uses "proxy".
  std::string x = r.id ? alnum_prefix24(*r.id) : std::string();
  if (x.empty()) x = "proxy";
  std::string status = "completed";
  json::Array output;
  for (const auto& c : r.candidates) {
    if (c.finish_reason &&
        (*c.finish_reason == "length" || *c.finish_reason == "max_tokens" || *c.finish_reason == "MAX_TOKENS")) {
      // One truncated candidate marks the whole response; later candidates do not set it back.
      status = "incomplete";
    }
    // The candidate's text forms one message item ahead of its other items, so parts [reasoning,
    // text, call] come out as message, reasoning, function_call.
    std::string text = candidate_text(c);
    if (!text.empty()) {
      json::Object part;
      part.set("type", "output_text");
      part.set("text", std::move(text));
      part.set("annotations", json::Array());
      json::Array content;
      content.emplace_back(std::move(part));
      json::Object item;
      item.set("type", "message");
      item.set("id", fmt::format("msg_{}_{}", x, c.index));
      item.set("role", "assistant");
      item.set("status", "completed");
      item.set("content", std::move(content));
      output.emplace_back(std::move(item));
    }
    for (std::size_t p = 0; p < c.message.parts.size(); ++p) {
      const LlmContentPart& part = c.message.parts[p];
      if (const auto* rs = std::get_if<LlmReasoningPart>(&part)) {
        json::Array summary;
        // Without text the summary stays an empty array, but the item is still emitted so that a
        // signature can travel in encrypted_content.
        if (rs->text) {
          json::Object s;
          s.set("type", "summary_text");
          s.set("text", *rs->text);
          summary.emplace_back(std::move(s));
        }
        json::Object item;
        item.set("type", "reasoning");
        item.set("id", fmt::format("rs_{}_{}", x, p));
        item.set("summary", std::move(summary));
        if (rs->signature) item.set("encrypted_content", *rs->signature);
        output.emplace_back(std::move(item));
      } else if (const auto* call = std::get_if<LlmToolCallPart>(&part)) {
        // Fills both id and call_id. The client quotes call_id when it returns the tool's output,
        // so it must not be empty.
        std::string id = call->id.empty() ? fmt::format("call_{}_{}", x, p) : call->id;
        json::Object item;
        item.set("type", "function_call");
        item.set("id", id);
        item.set("call_id", id);
        item.set("name", call->name);
        item.set("arguments", arguments_text(call->arguments));
        item.set("status", "completed");
        output.emplace_back(std::move(item));
      } else if (const auto* u = std::get_if<LlmUnknownPart>(&part)) {
        output.push_back(u->value);
      }
    }
  }
  LlmUsage u = r.usage.value_or(LlmUsage{});
  json::Object usage;
  usage.set("input_tokens", u.input_tokens);
  usage.set("output_tokens", u.output_tokens);
  usage.set("total_tokens", u.total_tokens);
  json::Object input_details;
  input_details.set("cached_tokens", u.cache_read_tokens);
  usage.set("input_tokens_details", std::move(input_details));
  json::Object output_details;
  output_details.set("reasoning_tokens", u.reasoning_tokens);
  usage.set("output_tokens_details", std::move(output_details));
  json::Object body;
  body.set("id", "resp_" + x);
  body.set("object", "response");
  body.set("created_at", unix_time_ms() / 1000);
  body.set("status", status);
  body.set("model", model);
  body.set("output", std::move(output));
  body.set("usage", std::move(usage));
  return json::Value(std::move(body));
}

json::Value render_gemini_body(const LlmResponse& r, std::string_view model) {
  json::Array candidates;
  for (const auto& c : r.candidates) candidates.push_back(render_gemini_candidate(c));
  json::Object body;
  body.set("responseId", r.id ? json::Value(*r.id) : json::Value());
  body.set("modelVersion", model);
  body.set("candidates", std::move(candidates));
  if (r.usage) {
    json::Object meta;
    meta.set("promptTokenCount", r.usage->input_tokens);
    meta.set("candidatesTokenCount", r.usage->output_tokens);
    meta.set("totalTokenCount", r.usage->total_tokens);
    meta.set("cachedContentTokenCount", r.usage->cache_read_tokens);
    meta.set("thoughtsTokenCount", r.usage->reasoning_tokens);
    body.set("usageMetadata", std::move(meta));
  }
  json::Value v(std::move(body));
  // Drops a null responseId, set above when the response has no id. "candidates" is an array,
  // which the function does not enter, so a null inside tool arguments such as {"a":null}
  // survives.
  strip_null_members(v);
  return v;
}

}  // namespace

Result<std::string> render_llm_response(const LlmResponse& response, LlmProtocol protocol, std::string_view model) {
  switch (protocol) {
    case LlmProtocol::chat_completions:
      return json::to_string(render_chat_body(response, model));
    case LlmProtocol::messages:
      return json::to_string(render_messages_body(response, model));
    case LlmProtocol::responses:
      return json::to_string(render_responses_body(response, model));
    case LlmProtocol::gemini:
      return json::to_string(render_gemini_body(response, model));
    // A protocol value without a case ends here as an error result. This default also keeps
    // compilers from warning about a missing case, so a new protocol has to be added by hand.
    default:
      return fail(ErrorKind::unsupported, "cannot render an unknown LLM response protocol");
  }
}

}  // namespace corvane::gateway
