/*
 * Builds a Gemini request body from a canonical request. The messages are turned into contents,
 * with neighbours of the same kind merged; a table of tool calls seen so far supplies names for
 * the results and later their order. System texts, tools, tool choice and generation settings are
 * then added, followed by extension values. The order matters: calls must be recorded before their
 * results are read, results sorted before their ids are removed, and the cached-content cleanup
 * has to come last.
 */
#include "corvane-gateway/src/conversion/semantic/gemini_request.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-gateway/src/conversion/gemini_native/schema.h"
#include "corvane-gateway/src/conversion/semantic/tools.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {

// What a later tool result needs from its call: the function name, and the index of the call among
// the parts of its message, which serves as the sort key.
struct CallName {
  std::string name;
  std::size_t position;
};

// Folds ASCII letters only, independent of locale, so that "Base64" in a data URL is accepted as
// well.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> mime_from_extension(std::string_view uri) {
  std::size_t dot = uri.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Takes what follows the last dot and matches it case-sensitively: "a.jpg" gives image/jpeg,
  // whereas "a.JPG" or "a.jpg?x=1" gives no type.
  std::string_view ext = uri.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> kTypes = {
      {"png", "image/png"},  {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"gif", "image/gif"},  {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},
      {"mp4", "video/mp4"},  {"mov", "video/quicktime"}, {"webm", "video/webm"},  {"txt", "text/plain"}};
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) return std::nullopt;
  return std::string(it->second);
}

Result<json::Value> render_image_part(const LlmImagePart& image) {
  json::Object part;
  if (const auto* data = std::get_if<LlmImageData>(&image.source)) {
    json::Object inline_data;
    if (data->data.starts_with("data:")) {
      // For "data:image/jpg;base64,AAAA" the head is "image/jpg;base64", the type is corrected to
      // "image/jpeg" and the data is "AAAA".
      std::string_view rest = std::string_view(data->data).substr(5);
      std::size_t comma = rest.find(',');
      if (comma == std::string_view::npos) return fail(ErrorKind::invalid_request, "invalid image data URL");
      std::string_view head = rest.substr(0, comma);
      std::size_t semi = head.find(';');
      if (semi == std::string_view::npos) return fail(ErrorKind::invalid_request, "invalid image data URL");
      // The text after the first semicolon has to be exactly base64, so a further parameter before
      // it makes the URL fail.
      if (!ascii_iequals(head.substr(semi + 1), "base64")) {
        return fail(ErrorKind::invalid_request, "image data URL must be base64");
      }
      std::string mime(head.substr(0, semi));
      if (mime == "image/jpg") mime = "image/jpeg";
      inline_data.set("mimeType", mime);
      inline_data.set("data", std::string(rest.substr(comma + 1)));
    } else {
      inline_data.set("mimeType", image.media_type.value_or("application/octet-stream"));
      inline_data.set("data", data->data);
    }
    part.set("inlineData", std::move(inline_data));
    return json::Value(std::move(part));
  }
  if (const auto* file = std::get_if<LlmImageFile>(&image.source); file && file->uri.starts_with("gs://")) {
    // A declared media type wins over the one guessed from the extension.
    std::optional<std::string> mime = image.media_type ? image.media_type : mime_from_extension(file->uri);
    if (!mime) return fail(ErrorKind::invalid_request, "gs:// media needs a MIME type");
    json::Object file_data;
    file_data.set("mimeType", *mime);
    file_data.set("fileUri", file->uri);
    part.set("fileData", std::move(file_data));
    return json::Value(std::move(part));
  }
  // LlmImageData has returned above, so the source is either a URL or a file and the std::get is
  // valid.
  std::string location = std::holds_alternative<LlmImageUrl>(image.source) ? std::get<LlmImageUrl>(image.source).url
                                                                             : std::get<LlmImageFile>(image.source).uri;
  return fail(ErrorKind::invalid_request,
              fmt::format("native Gemini accepts data: or gs:// media URLs, got {}", location));
}

// Token budgets for models that take a number instead of a level. An unknown effort gives no
// value, and the caller then sends no thinking settings.
std::optional<std::int64_t> effort_budget(std::string_view effort) {
  if (effort == "minimal" || effort == "low") return 1024;
  if (effort == "medium") return 2048;
  if (effort == "high") return 4096;
  if (effort == "xhigh") return 8192;
  if (effort == "max") return 16384;
  return std::nullopt;
}

bool has_function_response(const json::Value& content) {
  // Requires a content with a "parts" array, because the lookup is dereferenced unchecked. The
  // contents built below have one.
  for (const json::Value& p : content.find("parts")->as_array()) {
    if (p.find("functionResponse")) return true;
  }
  return false;
}

}  // namespace

Result<std::string> render_gemini_request(const LlmRequestEventPayload& payload, std::string_view model) {
  const LlmRequest& request = payload.request;
  json::Array contents;
  std::vector<std::string> system_texts;
  std::map<std::string, CallName> call_names;

  for (const LlmMessage& message : request.messages) {
    if (message.role == LlmRole::system || message.role == LlmRole::developer) {
      for (const auto& part : message.parts) {
        // System text found within the conversation is set aside and later appended after the
        // texts from request.system.
        if (const auto* t = std::get_if<LlmTextPart>(&part); t && !t->text.empty()) system_texts.push_back(t->text);
      }
      continue;
    }
    // Only the assistant maps to "model"; tool messages are sent as "user".
    std::string role = message.role == LlmRole::assistant ? "model" : "user";
    json::Array parts;
    bool has_tool_result = false;
    for (std::size_t position = 0; position < message.parts.size(); ++position) {
      const LlmContentPart& part = message.parts[position];
      json::Object p;
      if (const auto* t = std::get_if<LlmTextPart>(&part)) {
        if (t->text.empty()) continue;
        p.set("text", t->text);
      } else if (const auto* image = std::get_if<LlmImagePart>(&part)) {
        CORVANE_ASSIGN_OR_RETURN(json::Value rendered, render_image_part(*image));
        parts.push_back(std::move(rendered));
        continue;
      } else if (const auto* r = std::get_if<LlmReasoningPart>(&part)) {
        // Reasoning without text is skipped together with its signature.
        if (!r->text || r->text->empty()) continue;
        p.set("text", *r->text);
        p.set("thought", true);
        if (r->signature) p.set("thoughtSignature", *r->signature);
      } else if (const auto* call = std::get_if<LlmToolCallPart>(&part)) {
        // Keyed by call id, so a repeated id keeps the latest call.
        call_names[call->id] = CallName{call->name, position};
        json::Object fc;
        fc.set("name", call->name);
        fc.set("args", call->arguments);
        p.set("functionCall", std::move(fc));
        if (call->signature) p.set("thoughtSignature", *call->signature);
      } else if (const auto* result = std::get_if<LlmToolResultPart>(&part)) {
        has_tool_result = true;
        std::string name;
        // The name given with the result comes first, then that of an earlier call with the same
        // id. If neither exists, the name stays empty.
        if (result->name) {
          name = *result->name;
        } else if (auto it = call_names.find(result->call_id); it != call_names.end()) {
          name = it->second.name;
        }
        json::Value response;
        // The response has to be an object, so other content is wrapped: "ok" becomes {"content":
        // "ok"}. The error flag below relies on this.
        if (result->content.is_object()) {
          response = result->content;
        } else {
          json::Object wrapped;
          wrapped.set("content", result->content);
          response = json::Value(std::move(wrapped));
        }
        if (result->is_error == true) response.as_object().set("error", true);
        json::Object fr;
        fr.set("name", name);
        fr.set("response", std::move(response));
        // The id is there only for the sort further down and is erased afterwards.
        fr.set("id", result->call_id);
        p.set("functionResponse", std::move(fr));
      } else if (const auto* unknown = std::get_if<LlmUnknownPart>(&part)) {
        parts.push_back(unknown->value);
        continue;
      }
      parts.emplace_back(std::move(p));
    }
    // A user turn with neither text nor a tool result, such as one holding just an image, gets a
    // single space as text. This also keeps an empty user message, while an empty assistant
    // message is dropped below.
    if (role == "user" && !has_tool_result &&
        std::none_of(parts.begin(), parts.end(), [](const json::Value& p) { return p.find("text") != nullptr; })) {
      json::Object space;
      space.set("text", " ");
      parts.emplace_back(std::move(space));
    }
    if (parts.empty()) continue;
    if (!contents.empty()) {
      json::Value& last = contents.back();
      // Adjacent contents are merged if role and presence of tool results agree. Two tool messages
      // in a row become one content, but a user question after a tool result stays separate.
      if (last.find("role")->as_string() == role && has_function_response(last) == has_tool_result) {
        auto& last_parts = last.as_object().find("parts")->as_array();
        for (auto& p : parts) last_parts.push_back(std::move(p));
        continue;
      }
    }
    json::Object content;
    content.set("role", role);
    content.set("parts", std::move(parts));
    contents.emplace_back(std::move(content));
  }

  for (json::Value& content : contents) {
    if (!has_function_response(content)) continue;
    json::Array& parts = content.as_object().find("parts")->as_array();
    if (parts.size() >= 2) {
      // Sorts results into the order of their calls: with calls A at 0 and B at 1, results
      // arriving as B, A end up as A, B. Parts without a known call get the largest key and move
      // to the end, where the stable sort keeps their relative order.
      auto key = [&](const json::Value& p) -> std::size_t {
        const json::Value* fr = p.find("functionResponse");
        if (!fr) return std::numeric_limits<std::size_t>::max();
        const json::Value* id = fr->find("id");
        if (!id || !id->is_string()) return std::numeric_limits<std::size_t>::max();
        auto it = call_names.find(id->as_string());
        return it == call_names.end() ? std::numeric_limits<std::size_t>::max() : it->second.position;
      };
      std::stable_sort(parts.begin(), parts.end(),
                       [&](const json::Value& a, const json::Value& b) { return key(a) < key(b); });
    }
    for (json::Value& p : parts) {
      // Unknown parts were copied in as they came and may not be objects, hence the check before
      // as_object.
      if (json::Value* fr = p.is_object() ? p.as_object().find("functionResponse") : nullptr; fr && fr->is_object()) {
        fr->as_object().erase("id");
      }
    }
  }
  // A request with system messages alone leaves no contents, so a user turn with a single space
  // stands in.
  if (contents.empty()) {
    json::Object space;
    space.set("text", " ");
    json::Array parts;
    parts.emplace_back(std::move(space));
    json::Object content;
    content.set("role", "user");
    content.set("parts", std::move(parts));
    contents.emplace_back(std::move(content));
  }

  json::Object body;
  body.set("contents", std::move(contents));

  std::vector<std::string> texts;
  for (const LlmMessage& message : request.system) {
    for (const auto& part : message.parts) {
      if (const auto* t = std::get_if<LlmTextPart>(&part); t && !t->text.empty()) texts.push_back(t->text);
    }
  }
  for (auto& t : system_texts) texts.push_back(std::move(t));
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += '\n';
      joined += texts[i];
    }
    json::Object text;
    text.set("text", std::move(joined));
    json::Array parts;
    parts.emplace_back(std::move(text));
    json::Object instruction;
    instruction.set("parts", std::move(parts));
    body.set("systemInstruction", std::move(instruction));
  }

  json::Array declarations;
  for (const auto& tool : request.tools) {
    if (auto d = gemini_function_declaration(tool)) declarations.push_back(std::move(*d));
  }
  // If no tool yields a declaration, the tools member is left out rather than sent empty.
  if (!declarations.empty()) {
    json::Object entry;
    entry.set("functionDeclarations", std::move(declarations));
    json::Array tools;
    tools.emplace_back(std::move(entry));
    body.set("tools", std::move(tools));
  }

  if (request.tool_choice) {
    const LlmToolChoice& choice = *request.tool_choice;
    json::Object config;
    switch (choice.mode) {
      case LlmToolChoiceMode::auto_:
        config.set("mode", "AUTO");
        break;
      case LlmToolChoiceMode::none:
        config.set("mode", "NONE");
        break;
      // Both modes map to "ANY"; a specific tool is then enforced by listing its name as the sole
      // allowed function.
      case LlmToolChoiceMode::required:
      case LlmToolChoiceMode::tool:
        config.set("mode", "ANY");
        break;
    }
    if (choice.mode == LlmToolChoiceMode::tool && choice.name) {
      json::Array names;
      names.emplace_back(*choice.name);
      config.set("allowedFunctionNames", std::move(names));
    }
    json::Object tool_config;
    tool_config.set("functionCallingConfig", std::move(config));
    body.set("toolConfig", std::move(tool_config));
  }

  const LlmGenerationParams& g = request.generation;
  json::Object gen;
  if (g.temperature) gen.set("temperature", *g.temperature);
  if (g.top_p) gen.set("topP", *g.top_p);
  if (g.top_k) gen.set("topK", *g.top_k);
  if (g.frequency_penalty) gen.set("frequencyPenalty", *g.frequency_penalty);
  if (g.presence_penalty) gen.set("presencePenalty", *g.presence_penalty);
  if (g.seed) gen.set("seed", *g.seed);
  if (g.candidate_count) gen.set("candidateCount", *g.candidate_count);
  if (g.max_output_tokens) gen.set("maxOutputTokens", *g.max_output_tokens);
  if (!g.stop_sequences.empty()) {
    json::Array stops;
    for (const auto& s : g.stop_sequences) stops.emplace_back(s);
    gen.set("stopSequences", std::move(stops));
  }
  if (const auto& rf = request.response_format;
      rf && (rf->kind == "json_object" || rf->kind.find("json") != std::string::npos || rf->schema)) {
    gen.set("responseMimeType", "application/json");
    // The schema goes through the rewrite to Gemini's subset, so unsupported keywords are folded
    // or dropped.
    if (rf->schema) gen.set("responseSchema", to_gemini_schema(*rf->schema));
  }
  // An explicit budget takes precedence over the effort, which is then ignored.
  if (g.thinking_budget) {
    json::Object thinking;
    thinking.set("thinkingBudget", *g.thinking_budget);
    thinking.set("includeThoughts", true);
    gen.set("thinkingConfig", std::move(thinking));
  } else if (g.reasoning_effort && g.reasoning_effort->is_string()) {
    const std::string& effort = g.reasoning_effort->as_string();
    // With "none" no thinkingConfig is written at all.
    if (effort != "none") {
      json::Object thinking;
      // Model names containing "gemini-3" get the effort text as a level; others get a number, so
      // "high" becomes 4096.
      if (model.find("gemini-3") != std::string_view::npos) {
        thinking.set("thinkingLevel", effort);
      } else if (auto budget = effort_budget(effort)) {
        thinking.set("thinkingBudget", *budget);
      }
      // An unknown effort on the numeric path leaves this object empty, and includeThoughts is
      // then not sent on its own.
      if (!thinking.empty()) {
        thinking.set("includeThoughts", true);
        gen.set("thinkingConfig", std::move(thinking));
      }
    }
  }
  if (!gen.empty()) body.set("generationConfig", std::move(gen));

  for (const auto& [extension, key] : {std::pair{"google.cached_content", "cachedContent"},
                                       std::pair{"google.safety_settings", "safetySettings"},
                                       std::pair{"google.labels", "labels"}}) {
    if (const json::Value* v = request.extensions.find(extension)) body.set(key, *v);
  }
  // Gemini does not accept these three members next to cachedContent, as they belong to the cache
  // itself. The check must follow the loop above, which is what sets cachedContent.
  if (body.contains("cachedContent")) {
    body.erase("systemInstruction");
    body.erase("tools");
    body.erase("toolConfig");
  }
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace corvane::gateway
