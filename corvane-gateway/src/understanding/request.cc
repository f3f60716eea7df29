/*
 * Builds a canonical LLM request from a provider's JSON body. parse_llm_request parses the bytes
 * and passes the value to understand_llm_request, which lets read_request_common fill the settings
 * that do not depend on the protocol and then switches on the protocol to read system text and
 * messages. The Gemini branch works on the same request and replaces the tools, the tool choice
 * and, when generationConfig is an object, the generation settings, so the common pass has to run
 * first. Messages and content blocks are left to the functions of readers.h.
 */
#include "corvane-gateway/src/understanding/request.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-gateway/src/understanding/json_access.h"
#include "corvane-gateway/src/understanding/readers.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {

// A key whose value is not a number is passed over, so a later spelling can still supply it:
// {"top_p":"0.9","topP":0.8} gives 0.8.
std::optional<double> first_number_of(const json::Value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::Value* x = v.find(k);
    if (x && x->is_number()) return x->get_f64();
  }
  return std::nullopt;
}

// Like first_number_of, but a value must be an unsigned integer to count:
// {"max_tokens":null,"max_output_tokens":256} gives 256.
std::optional<std::uint64_t> first_u64_of(const json::Value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const json::Value* x = v.find(k);
    if (x) {
      if (auto n = x->get_u64()) return n;
    }
  }
  return std::nullopt;
}

// Relies on the numeric order of the enum: any value above gemini becomes unknown, which
// understand_llm_request reads as chat completions. A protocol placed after gemini in the enum
// would be treated the same way until this bound moves.
LlmProtocol normalise_protocol(LlmProtocol p) {
  return static_cast<std::uint8_t>(p) > static_cast<std::uint8_t>(LlmProtocol::gemini) ? LlmProtocol::unknown : p;
}

// Absent, null and other non-string, non-object values give no choice at all, which differs from
// auto. Unrecognised strings and types give auto.
std::optional<LlmToolChoice> read_tool_choice(const json::Value* tc) {
  if (!tc) return std::nullopt;
  LlmToolChoice choice;
  if (tc->is_string()) {
    const std::string& s = tc->as_string();
    choice.mode = s == "none"                       ? LlmToolChoiceMode::none
                  : (s == "required" || s == "any") ? LlmToolChoiceMode::required
                                                    : LlmToolChoiceMode::auto_;
    return choice;
  }
  if (!tc->is_object()) return std::nullopt;
  std::string type = as_text(tc->find("type")).value_or("auto");
  // {"type":"function","function":{"name":"f"}} and {"type":"tool","name":"f"} both end as mode
  // tool with name f.
  choice.mode = (type == "tool" || type == "function")  ? LlmToolChoiceMode::tool
                : (type == "any" || type == "required") ? LlmToolChoiceMode::required
                : type == "none"                        ? LlmToolChoiceMode::none
                                                        : LlmToolChoiceMode::auto_;
  const json::Value* name = tc->find("name");
  if (!name) name = member(tc->find("function"), "name");
  choice.name = as_text(name);
  // The wire flag disables while the field enables, hence the negation. When the flag is absent,
  // parallel keeps its default.
  if (auto disable = as_bool(tc->find("disable_parallel_tool_use"))) choice.parallel = !*disable;
  return choice;
}

// Looks in three places, first match wins: response_format, then text.format, then
// output_config.format. member accepts a null pointer, so a missing outer object needs no check of
// its own.
std::optional<LlmResponseFormat> read_response_format(const json::Value& body) {
  const json::Value* rf = body.find("response_format");
  if (!rf) rf = member(body.find("text"), "format");
  if (!rf) rf = member(body.find("output_config"), "format");
  if (!rf) return std::nullopt;
  LlmResponseFormat f;
  f.kind = as_text(rf->find("type")).value_or("json_schema");
  // The chat form nests name, schema and strict under json_schema; the other forms hold them
  // directly. The kind is read from the outer object in both cases.
  const json::Value& inner = member_or_self(*rf, "json_schema");
  f.name = as_text(inner.find("name"));
  f.schema = copy_of(inner.find("schema"));
  f.strict = as_bool(inner.find("strict"));
  return f;
}

// Pairs of top-level body member and extension key. They are applied whatever the protocol, so a
// chat body with a thinking member also gets anthropic.thinking.
constexpr std::pair<std::string_view, std::string_view> kExtensionMembers[] = {
    {"cache_control", "anthropic.cache_control"},
    {"thinking", "anthropic.thinking"},
    {"output_config", "anthropic.output_config"},
    {"cachedContent", "google.cached_content"},
    {"safetySettings", "google.safety_settings"},
    {"labels", "google.labels"},
    {"parallel_tool_calls", "openai.parallel_tool_calls"},
    {"user", "openai.user"},
};

// Leaves system and messages empty, because their place and shape depend on the protocol.
LlmRequest read_request_common(const json::Value& body) {
  LlmRequest r;
  r.model = as_text(body.find("model"));
  if (const json::Array* tools = as_array(body.find("tools"))) {
    for (const json::Value& t : *tools) {
      if (auto d = read_tool_definition(t)) r.tools.push_back(std::move(*d));
    }
  }
  r.tool_choice = read_tool_choice(body.find("tool_choice"));
  r.generation = read_generation_params(body);
  r.response_format = read_response_format(body);
  r.stream = as_bool(body.find("stream")).value_or(false);
  if (const json::Value* m = body.find("metadata"); m && !m->is_null()) r.metadata = *m;
  for (const auto& [member_name, extension] : kExtensionMembers) {
    if (const json::Value* v = body.find(member_name); v && !v->is_null()) {
      r.extensions.set(std::string(extension), *v);
    }
  }
  return r;
}

// Collects neighbouring function calls into one assistant message. Each other kind of item flushes
// the collected calls before adding its own message, which keeps the input order. Two calls
// followed by their two outputs give three messages: one assistant message with both calls, then
// two tool messages.
void read_responses_input(const json::Value& input, std::vector<LlmMessage>& messages) {
  if (input.is_string()) {
    messages.push_back(LlmMessage{LlmRole::user, {LlmTextPart{input.as_string(), std::nullopt}}, std::nullopt, {}});
    return;
  }
  const json::Array* items = input.if_array();
  if (!items) return;
  std::vector<LlmContentPart> pending;
  for (const json::Value& item : *items) {
    std::string type = text_or_empty(item.find("type"));
    if (type == "function_call" || type == "custom_tool_call") {
      pending.emplace_back(read_tool_call(item));
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      // The calls must be written out before this result, or the result would stand ahead of the
      // call it answers.
      flush_pending_assistant(pending, messages);
      const json::Value* output = item.find("output");
      LlmToolResultPart result{text_or_empty(item.find("call_id")), as_text(item.find("name")),
                               output ? *output : json::Value(), as_bool(item.find("is_error")),
                               copy_of(item.find("cache_control"))};
      messages.push_back(LlmMessage{LlmRole::tool, {std::move(result)}, std::nullopt, {}});
    } else if (type == "reasoning") {
      flush_pending_assistant(pending, messages);
      LlmReasoningPart reasoning;
      if (const json::Value* s = item.find("summary")) {
        reasoning.text = value_to_text(*s);
      } else if (const json::Value* c = item.find("content")) {
        reasoning.text = value_to_text(*c);
      }
      reasoning.signature = as_text(item.find("encrypted_content"));
      // Reasoning becomes its own assistant message and is not merged with the calls after it. It
      // is added even without text, so an item with only encrypted_content keeps its signature.
      messages.push_back(LlmMessage{LlmRole::assistant, {std::move(reasoning)}, std::nullopt, {}});
    } else if (type == "message") {
      flush_pending_assistant(pending, messages);
      read_message(item, messages);
    } else {
      flush_pending_assistant(pending, messages);
      // Here the item itself is read as one content block: {"type":"input_text","text":"hi"}
      // becomes a user message "hi".
      auto parts = content_to_parts(item);
      if (!parts.empty()) messages.push_back(LlmMessage{LlmRole::user, std::move(parts), std::nullopt, {}});
    }
  }
  // Calls at the end of the input have no later item to flush them and would be lost without this.
  flush_pending_assistant(pending, messages);
}

void read_gemini_request(const json::Value& body, LlmRequest& r) {
  if (const json::Value* x = body.find("systemInstruction")) {
    const json::Value* parts_value = x->find("parts");
    // Without a parts member the value itself is read as the list, so a bare array of parts works
    // too.
    auto parts = read_gemini_parts(parts_value ? *parts_value : *x);
    if (!parts.empty()) r.system.push_back(LlmMessage{LlmRole::system, std::move(parts), std::nullopt, {}});
  }
  if (const json::Array* contents = as_array(body.find("contents"))) {
    for (std::size_t i = 0; i < contents->size(); ++i) {
      const json::Value& c = (*contents)[i];
      // Function responses have no role of their own here: they stay as result parts in a user
      // message, where the other protocols give a tool message.
      LlmRole role = as_text(c.find("role")) == "model" ? LlmRole::assistant : LlmRole::user;
      const json::Value* parts_value = c.find("parts");
      auto parts = parts_value ? read_gemini_parts(*parts_value) : std::vector<LlmContentPart>{};
      for (std::size_t j = 0; j < parts.size(); ++j) {
        if (auto* call = std::get_if<LlmToolCallPart>(&parts[j]); call && call->id.empty()) {
          // Fills in an id for calls that came without one. The second contents entry with a call
          // as its first part gives "call-1-0". The first number counts all entries, the second
          // only the parts that could be read; the pair is unique within the request.
          call->id = fmt::format("call-{}-{}", i, j);
        }
      }
      if (!parts.empty()) r.messages.push_back(LlmMessage{role, std::move(parts), std::nullopt, {}});
    }
  }
  if (const json::Value* g = body.find("generationConfig"); g && g->is_object()) {
    // Replaces the whole set read from the top level; nothing is merged. Without a
    // generationConfig object the top-level values stay.
    r.generation = read_generation_params(*g);
    if (auto mime = as_text(g->find("responseMimeType"))) {
      // The kind holds the MIME type as sent, such as "application/json", not a name like
      // "json_schema". With no MIME type the format is cleared, even if a schema is given.
      r.response_format = LlmResponseFormat{*mime, std::nullopt, copy_of(g->find("responseJsonSchema")), std::nullopt, {}};
    } else {
      r.response_format.reset();
    }
  }
  // The common pass has read the same tools member in the flat and nested function forms; its
  // results must go before the declarations are added.
  r.tools.clear();
  if (const json::Array* tools = as_array(body.find("tools"))) {
    for (const json::Value& t : *tools) {
      // One tool entry can hold several declarations, and they are flattened: entries with two and
      // one give three definitions. Entries without functionDeclarations add none.
      if (const json::Array* decls = as_array(t.find("functionDeclarations"))) {
        for (const json::Value& d : *decls) {
          if (auto def = read_gemini_function_declaration(d)) r.tools.push_back(std::move(*def));
        }
      }
    }
  }
  r.tool_choice.reset();
  if (const json::Value* f = member(body.find("toolConfig"), "functionCallingConfig")) {
    LlmToolChoice choice;
    std::string mode = text_or_empty(f->find("mode"));
    const json::Array* allowed = as_array(f->find("allowedFunctionNames"));
    if (mode == "NONE") {
      choice.mode = LlmToolChoiceMode::none;
    } else if (mode == "ANY") {
      // ANY limited to exactly one name amounts to forcing that tool: ["f"] gives mode tool, while
      // no list or a longer one gives required. Mode texts are matched in upper case only.
      choice.mode = allowed && allowed->size() == 1 ? LlmToolChoiceMode::tool : LlmToolChoiceMode::required;
    } else {
      choice.mode = LlmToolChoiceMode::auto_;
    }
    if (allowed && !allowed->empty()) choice.name = as_text(&(*allowed)[0]);
    r.tool_choice = std::move(choice);
  }
}

}  // namespace

// Runs on the whole body for the common pass and on generationConfig for Gemini, which is why
// snake_case and camelCase spellings stand side by side.
LlmGenerationParams read_generation_params(const json::Value& v) {
  LlmGenerationParams g;
  g.temperature = first_number_of(v, {"temperature"});
  g.top_p = first_number_of(v, {"top_p", "topP"});
  g.top_k = first_u64_of(v, {"top_k", "topK"});
  // Order decides when several are sent: max_tokens 100 with max_completion_tokens 200 gives 100.
  g.max_output_tokens = first_u64_of(v, {"max_tokens", "max_output_tokens", "max_completion_tokens", "maxOutputTokens"});
  if (const json::Value* s = v.find("seed")) g.seed = s->get_i64();
  g.frequency_penalty = first_number_of(v, {"frequency_penalty", "frequencyPenalty"});
  g.presence_penalty = first_number_of(v, {"presence_penalty", "presencePenalty"});
  g.candidate_count = first_u64_of(v, {"n", "candidateCount"});
  const json::Value* stop = v.find("stop");
  if (!stop) stop = v.find("stop_sequences");
  if (stop) {
    // A single string becomes a list of one; in an array, elements that are not strings are
    // skipped, so ["a",1,"b"] gives "a" and "b".
    if (stop->is_string()) {
      g.stop_sequences.push_back(stop->as_string());
    } else if (stop->is_array()) {
      for (const json::Value& s : stop->as_array()) {
        if (s.is_string()) g.stop_sequences.push_back(s.as_string());
      }
    }
  }
  const json::Value* effort = v.find("reasoning_effort");
  if (!effort) effort = v.find("reasoning");
  if (!effort) effort = v.find("thinking");
  // Kept as raw JSON because the shape varies: reasoning_effort may be a word such as "high",
  // while reasoning and thinking may be objects.
  if (effort && !effort->is_null()) g.reasoning_effort = *effort;
  // Read as a signed number, so a budget of -1 is kept.
  if (const json::Value* budget = member(v.find("thinkingConfig"), "thinkingBudget")) g.thinking_budget = budget->get_i64();
  return g;
}

// A name is the one thing required: an entry such as {"type":"web_search"} without a name yields
// no definition.
std::optional<LlmToolDefinition> read_tool_definition(const json::Value& tool) {
  const json::Value& f = member_or_self(tool, "function");
  auto name = as_text(f.find("name"));
  if (!name) return std::nullopt;
  LlmToolDefinition d;
  d.name = std::move(*name);
  // Taken from the outer object, since in the nested form type stands beside function and not
  // inside it.
  d.kind = as_text(tool.find("type")).value_or("function");
  d.description = as_text(f.find("description"));
  if (const json::Value* p = f.find("parameters")) {
    d.input_schema = *p;
  } else if (const json::Value* s = f.find("input_schema")) {
    d.input_schema = *s;
  } else {
    // With neither schema member the tool gets an object schema without properties, so
    // input_schema is still filled for tools that take no arguments.
    json::Object schema;
    schema.set("type", "object");
    schema.set("properties", json::Object());
    d.input_schema = std::move(schema);
  }
  d.strict = as_bool(f.find("strict"));
  if (const json::Object* o = tool.if_object()) {
    for (const auto& [key, value] : *o) {
      if (key == "type" || key == "name" || key == "description" || key == "input_schema" || key == "function") continue;
      // Keeps members that have no field of their own, so a cache_control on the tool survives as
      // "wire.cache_control". Only the outer object is walked; unread members inside function are
      // not copied.
      d.extensions.set(fmt::format("wire.{}", key), value);
    }
  }
  return d;
}

// A declaration has no wrapper and its kind is always function. One without a text name is
// skipped, as in read_tool_definition.
std::optional<LlmToolDefinition> read_gemini_function_declaration(const json::Value& decl) {
  auto name = as_text(decl.find("name"));
  if (!name) return std::nullopt;
  LlmToolDefinition d;
  d.name = std::move(*name);
  d.kind = "function";
  d.description = as_text(decl.find("description"));
  if (const json::Value* p = decl.find("parameters")) {
    d.input_schema = *p;
  } else {
    json::Object schema;
    schema.set("type", "object");
    schema.set("properties", json::Object());
    d.input_schema = std::move(schema);
  }
  return d;
}

Result<LlmRequestEventPayload> understand_llm_request(LlmProtocol protocol, const json::Value& body) {
  // Must come first: the lookups below treat a non-object as having no members, so an array body
  // would otherwise pass as an empty request.
  if (!body.is_object()) return fail(ErrorKind::invalid_request, "LLM request must be a JSON object");
  // Done before the switch, and the adjusted value is also the one returned in the payload.
  protocol = normalise_protocol(protocol);
  LlmRequest r = read_request_common(body);
  switch (protocol) {
    case LlmProtocol::chat_completions:
    // Leaves r.system empty here: system and developer messages stay in r.messages with their
    // role, in the order sent.
    case LlmProtocol::unknown:
      if (const json::Array* messages = as_array(body.find("messages"))) {
        for (const json::Value& m : *messages) read_message(m, r.messages);
      }
      break;
    case LlmProtocol::messages: {
      const json::Value* system = body.find("system");
      // Accepts system as a string or as an array of blocks; either way all parts land in a single
      // system message.
      auto parts = content_to_parts(system ? *system : json::Value());
      if (!parts.empty()) r.system.push_back(LlmMessage{LlmRole::system, std::move(parts), std::nullopt, {}});
      if (const json::Array* messages = as_array(body.find("messages"))) {
        for (const json::Value& m : *messages) read_message(m, r.messages);
      }
      break;
    }
    case LlmProtocol::responses: {
      const json::Value* instructions = body.find("instructions");
      auto parts = content_to_parts(instructions ? *instructions : json::Value());
      // Instructions are stored in r.system like other system text, but under the developer role.
      if (!parts.empty()) r.system.push_back(LlmMessage{LlmRole::developer, std::move(parts), std::nullopt, {}});
      if (const json::Value* input = body.find("input")) read_responses_input(*input, r.messages);
      break;
    }
    case LlmProtocol::gemini:
      read_gemini_request(body, r);
      break;
  }
  return LlmRequestEventPayload{protocol, std::move(r)};
}

Result<ParsedLlmRequest> parse_llm_request(LlmProtocol protocol, std::string_view bytes) {
  auto body = json::parse(bytes);
  // Sets the kind to invalid_request so that bytes that are not JSON and a body that is not an
  // object reach the caller as the same kind of error.
  if (!body) return fail(std::move(body.error()).context("parse LLM request").with_kind(ErrorKind::invalid_request));
  auto payload = understand_llm_request(protocol, *body);
  if (!payload) return fail(std::move(payload.error()));
  // The body is moved only after understand_llm_request has read it. The payload owns its data, so
  // the two can outlive each other.
  return ParsedLlmRequest{std::move(*body), std::make_shared<const LlmRequestEventPayload>(std::move(*payload))};
}

}  // namespace corvane::gateway
