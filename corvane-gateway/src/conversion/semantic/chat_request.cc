/*
 * Renders a canonical request as an upstream JSON body, choosing the Gemini or the
 * chat-completions renderer by conversion code. On the chat path, each message is split into
 * content items and tool calls, which are buffered and flushed as chat messages; the finished list
 * then goes into a body with sampling, tool and format options. The client's input format steers
 * many choices on the way, above all whether content is sent as separate messages or as one array.
 * A gate computed once from the model name decides whether cache markers are written.
 */
#include "corvane-gateway/src/conversion/semantic/chat_request.h"

#include <charconv>

#include "corvane-base/src/json/write.h"
#include "corvane-gateway/src/conversion/semantic/gemini_request.h"
#include "corvane-gateway/src/conversion/semantic/tools.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {

// Accepts one leading plus sign, which from_chars itself does not. The whole text must be
// consumed, so "6a" fails, as do empty text and values beyond 32 bits.
std::optional<std::uint32_t> parse_u32_plus(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view chat_role_name(LlmRole role) {
  switch (role) {
    case LlmRole::system:
    case LlmRole::developer:
      return "system";
    case LlmRole::user:
      return "user";
    case LlmRole::assistant:
      return "assistant";
    case LlmRole::tool:
      return "tool";
  }
  return "user";
}

json::Value breakpoint() {
  json::Object b;
  b.set("mode", "explicit");
  return json::Value(std::move(b));
}

// Each result becomes a message of its own, tied to its call by tool_call_id.
void append_tool_message(const LlmToolResultPart& result, LlmProtocol input_format, bool gate, json::Array& out) {
  json::Object m;
  m.set("role", "tool");
  m.set("tool_call_id", result.call_id);
  m.set("content", render_chat_tool_result_content(result.content, result.cache_control, input_format, gate));
  if (result.name) m.set("name", *result.name);
  out.emplace_back(std::move(m));
}

// Emits the buffered items and empties both buffers, so the caller can go on collecting after a
// tool result. With nothing buffered it emits nothing.
void flush_chat_message(const LlmMessage& message, LlmProtocol input_format, json::Array& content, json::Array& calls,
                        json::Array& out) {
  if (content.empty() && calls.empty()) return;
  std::string_view role = chat_role_name(message.role);
  // For Responses input each content item becomes its own message, and tool calls follow in a last
  // one. Two texts and one call therefore give three messages.
  if (input_format == LlmProtocol::responses && !content.empty()) {
    for (auto& item : content) {
      json::Object m;
      m.set("role", role);
      m.set("content", std::move(item));
      out.emplace_back(std::move(m));
    }
    content.clear();
    if (calls.empty()) return;
  }
  json::Object m;
  m.set("role", role);
  if (!content.empty()) {
    m.set("content", std::move(content));
  } else if (input_format == LlmProtocol::responses) {
    // A Responses message that holds only tool calls gets an explicit null content; for other
    // inputs the member is left out.
    m.set("content", json::Value());
  }
  if (!calls.empty()) m.set("tool_calls", std::move(calls));
  if (message.name) m.set("name", *message.name);
  out.emplace_back(std::move(m));
  // The arrays may have been moved from, and clearing them gives a known empty state for reuse.
  content.clear();
  calls.clear();
}

}  // namespace

bool prompt_cache_breakpoint_gate(std::string_view model) {
  if (!model.starts_with("gpt-")) return false;
  std::string_view rest = model.substr(4);
  // Cuts off the variant suffix: "gpt-5.6-mini" leaves "5.6", hence major 5 and minor 6, which
  // passes. The parts are compared as numbers, so "gpt-5.10" passes too, while "gpt-5" has no dot
  // and fails.
  rest = rest.substr(0, rest.find('-'));
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  auto major = parse_u32_plus(rest.substr(0, dot));
  auto minor = parse_u32_plus(rest.substr(dot + 1));
  if (!major || !minor) return false;
  return *major > 5 || (*major == 5 && *minor >= 6);
}

// Responses content passes through untouched. For other inputs an array is reduced to its text
// items, and cache hints become breakpoints if the gate is open.
json::Value render_chat_tool_result_content(const json::Value& content, const std::optional<json::Value>& cache_control,
                                            LlmProtocol input_format, bool gate) {
  if (input_format == LlmProtocol::responses) return content;
  bool cache_object = cache_control && cache_control->is_object();
  if (content.is_string()) {
    // A plain string has no room for a marker, so it is wrapped in a one-item text array when a
    // breakpoint is needed.
    if (gate && cache_object) {
      json::Object item;
      item.set("type", "text");
      item.set("text", content.as_string());
      item.set("prompt_cache_breakpoint", breakpoint());
      json::Array items;
      items.emplace_back(std::move(item));
      return json::Value(std::move(items));
    }
    return content;
  }
  if (!content.is_array()) return content;
  bool mark = gate && cache_object;
  json::Array items;
  for (const json::Value& element : content.as_array()) {
    const json::Value* type = element.find("type");
    bool is_text_type = type && type->is_string() && type->as_string() == "text";
    const json::Value* cc = element.find("cache_control");
    // A non-text element is usually dropped below, so its cache hint is remembered here and moved
    // to the last text item that is kept.
    if (gate && !is_text_type && cc && cc->is_object()) mark = true;
    const json::Value* text = element.find("text");
    if (!text || !text->is_string()) continue;
    json::Object item;
    item.set("type", "text");
    item.set("text", text->as_string());
    if (gate && cc) item.set("prompt_cache_breakpoint", breakpoint());
    items.emplace_back(std::move(item));
  }
  if (mark) {
    // If no text was kept, an empty text item is added just to carry the breakpoint.
    if (items.empty()) {
      json::Object item;
      item.set("type", "text");
      item.set("text", "");
      item.set("prompt_cache_breakpoint", breakpoint());
      items.emplace_back(std::move(item));
    } else {
      items.back().as_object().set("prompt_cache_breakpoint", breakpoint());
    }
  }
  return json::Value(std::move(items));
}

// Collects content and calls part by part and flushes them at each tool result and at the end. A
// tool-role message yields its tool results alone, and reasoning parts produce no output in either
// case.
void render_chat_message(const LlmMessage& message, LlmProtocol input_format, bool gate, json::Array& out) {
  if (message.role == LlmRole::tool) {
    for (const auto& part : message.parts) {
      if (const auto* r = std::get_if<LlmToolResultPart>(&part)) append_tool_message(*r, input_format, gate, out);
    }
    return;
  }
  json::Array content;
  json::Array calls;
  for (const auto& part : message.parts) {
    if (const auto* t = std::get_if<LlmTextPart>(&part)) {
      if (input_format == LlmProtocol::responses) {
        // Responses text is stored as a bare string, because the flush makes each item the whole
        // content of a message.
        content.emplace_back(t->text);
      } else {
        json::Object item;
        item.set("type", "text");
        item.set("text", t->text);
        if (gate && t->cache_control) item.set("prompt_cache_breakpoint", breakpoint());
        content.emplace_back(std::move(item));
      }
    } else if (const auto* image = std::get_if<LlmImagePart>(&part)) {
      std::string url;
      if (const auto* u = std::get_if<LlmImageUrl>(&image->source)) {
        url = u->url;
      } else if (const auto* f = std::get_if<LlmImageFile>(&image->source)) {
        url = f->uri;
      } else {
        const std::string& data = std::get<LlmImageData>(image->source).data;
        // Data that is already a data URL is used unchanged. Otherwise one is built, so type
        // "image/png" with data "AAAA" gives "data:image/png;base64,AAAA".
        url = data.starts_with("data:") ? data
                                        : "data:" + image->media_type.value_or("application/octet-stream") +
                                              ";base64," + data;
      }
      json::Object image_url;
      image_url.set("url", std::move(url));
      if (image->detail) image_url.set("detail", *image->detail);
      json::Object item;
      item.set("type", "image_url");
      item.set("image_url", std::move(image_url));
      content.emplace_back(std::move(item));
    } else if (const auto* call = std::get_if<LlmToolCallPart>(&part)) {
      // The signature travels inside the call id: id "c1" with signature "s" becomes
      // "c1__thought__s".
      std::string id = call->signature ? call->id + "__thought__" + *call->signature : call->id;
      json::Object function;
      function.set("name", call->name);
      function.set("arguments", arguments_text(call->arguments));
      json::Object c;
      c.set("id", std::move(id));
      c.set("type", "function");
      c.set("function", std::move(function));
      calls.emplace_back(std::move(c));
    } else if (const auto* result = std::get_if<LlmToolResultPart>(&part)) {
      // Flushing first keeps the order of the parts: what came before the result is emitted ahead
      // of its tool message.
      flush_chat_message(message, input_format, content, calls, out);
      append_tool_message(*result, input_format, gate, out);
    } else if (const auto* unknown = std::get_if<LlmUnknownPart>(&part)) {
      content.push_back(unknown->value);
    }
  }
  flush_chat_message(message, input_format, content, calls, out);
}

namespace {

Result<std::string> render_chat_request(const LlmRequestEventPayload& payload, std::string_view model,
                                        ReasoningCache* cache) {
  const LlmRequest& request = payload.request;
  const LlmProtocol input_format = payload.input_format;
  const bool gate = prompt_cache_breakpoint_gate(model);
  json::Array messages;
  // System messages are rendered first so that they lead the list.
  for (const auto& m : request.system) render_chat_message(m, input_format, gate, messages);
  for (const auto& m : request.messages) render_chat_message(m, input_format, gate, messages);
  // Must run before the messages are moved into the body, since the cache edits the rendered list
  // in place.
  if (input_format == LlmProtocol::responses && cache) cache->restore_reasoning_content(messages);

  json::Object body;
  body.set("model", model);
  body.set("messages", std::move(messages));
  body.set("stream", request.stream);
  // A chat-completions stream reports token usage only when this option asks for it.
  if (request.stream) {
    json::Object options;
    options.set("include_usage", true);
    body.set("stream_options", std::move(options));
  }
  const LlmGenerationParams& g = request.generation;
  if (g.temperature) body.set("temperature", *g.temperature);
  if (g.top_p) body.set("top_p", *g.top_p);
  if (g.seed) body.set("seed", *g.seed);
  if (g.frequency_penalty) body.set("frequency_penalty", *g.frequency_penalty);
  if (g.presence_penalty) body.set("presence_penalty", *g.presence_penalty);
  if (g.candidate_count) body.set("n", *g.candidate_count);
  if (g.max_output_tokens) {
    // The client's format decides the name of the limit. Messages clients also get a default of
    // 1024 when they set none, whereas others then send no limit.
    body.set(input_format == LlmProtocol::messages ? "max_completion_tokens" : "max_tokens", *g.max_output_tokens);
  } else if (input_format == LlmProtocol::messages) {
    body.set("max_completion_tokens", 1024);
  }
  if (!g.stop_sequences.empty()) {
    json::Array stops;
    for (const auto& s : g.stop_sequences) stops.emplace_back(s);
    body.set("stop", std::move(stops));
  }
  if (!request.tools.empty()) {
    json::Array tools;
    for (const auto& t : request.tools) {
      // A tool for which chat_tool_definition returns nothing is skipped.
      if (auto d = chat_tool_definition(t)) tools.push_back(std::move(*d));
    }
    body.set("tools", std::move(tools));
  }
  if (request.tool_choice) {
    const LlmToolChoice& choice = *request.tool_choice;
    switch (choice.mode) {
      case LlmToolChoiceMode::auto_:
        body.set("tool_choice", "auto");
        break;
      case LlmToolChoiceMode::none:
        body.set("tool_choice", "none");
        break;
      case LlmToolChoiceMode::required:
        body.set("tool_choice", "required");
        break;
      case LlmToolChoiceMode::tool: {
        json::Object function;
        function.set("name", choice.name.value_or(""));
        json::Object tc;
        tc.set("type", "function");
        tc.set("function", std::move(function));
        body.set("tool_choice", std::move(tc));
        break;
      }
    }
    if (choice.parallel) body.set("parallel_tool_calls", *choice.parallel);
  } else if (const json::Value* parallel = request.extensions.find("openai.parallel_tool_calls");
             parallel && parallel->is_bool()) {
    body.set("parallel_tool_calls", *parallel);
  }
  if (const auto& rf = request.response_format) {
    // A schema takes precedence over the kind. Without one, only "json_object" and "text" are
    // passed on, and other kinds add nothing to the body.
    if (rf->schema) {
      json::Object schema;
      schema.set("name", rf->name.value_or("structured_output"));
      schema.set("schema", *rf->schema);
      // An unset strict is entered as null, ahead of the strip_null_members call below.
      schema.set("strict", rf->strict ? json::Value(*rf->strict) : json::Value());
      json::Object format;
      format.set("type", "json_schema");
      format.set("json_schema", std::move(schema));
      json::Value value(std::move(format));
      strip_null_members(value);
      body.set("response_format", std::move(value));
    } else if (rf->kind == "json_object" || rf->kind == "text") {
      json::Object format;
      format.set("type", rf->kind);
      body.set("response_format", std::move(format));
    }
  }
  if (input_format == LlmProtocol::messages) {
    const json::Value* thinking = request.extensions.find("anthropic.thinking");
    const json::Value* type = thinking ? thinking->find("type") : nullptr;
    if (type && type->is_string() && type->as_string() == "adaptive") {
      // True for gpt- models outside the gpt-5, gpt-5-, gpt-5.1 and gpt-5.2 prefixes, so for
      // "gpt-4o" but also for "gpt-5.6". It is false for "gpt-5-mini". Such models get effort
      // "none" when the request has tools.
      bool old_gpt = model.starts_with("gpt-") && model != "gpt-5" && !model.starts_with("gpt-5-") &&
                     !model.starts_with("gpt-5.1") && !model.starts_with("gpt-5.2");
      if (!request.tools.empty() && old_gpt) {
        body.set("reasoning_effort", "none");
      } else {
        const json::Value* config = request.extensions.find("anthropic.output_config");
        const json::Value* effort = config ? config->find("effort") : nullptr;
        // Adaptive thinking without a stated effort is sent as "high".
        body.set("reasoning_effort", effort && effort->is_string() ? effort->as_string() : std::string("high"));
      }
    }
  }
  if (request.metadata) {
    if (const json::Value* user = request.metadata->find("user_id")) body.set("user", *user);
  }
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace

// The cache is used on the chat path alone and may be null there, because it is checked before
// use.
Result<std::string> render_llm_request(UpstreamConversion conversion, const LlmRequestEventPayload& payload,
                                       std::string_view model, ReasoningCache* cache) {
  switch (conversion) {
    case UpstreamConversion::chat_to_gemini:
    case UpstreamConversion::messages_to_gemini:
    case UpstreamConversion::responses_to_gemini:
      return render_gemini_request(payload, model);
    case UpstreamConversion::messages_to_chat:
    case UpstreamConversion::responses_to_chat:
      return render_chat_request(payload, model, cache);
    default:
      return fail(ErrorKind::invalid_request, "passthrough requests have no renderer");
  }
}

}  // namespace corvane::gateway
