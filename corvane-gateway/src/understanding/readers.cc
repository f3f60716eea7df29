/*
 * Turns provider messages, content blocks and tool calls into canonical parts, choosing by their
 * role or type text. read_message sends a message's content through content_to_parts, which hands
 * each block to read_content_part; tool calls met on either path end in read_tool_call, and
 * loosely shaped text is flattened by value_to_text. Gemini parts take a separate path, where the
 * member that is present decides the kind. No state is kept between calls: results go into return
 * values or the vectors the caller passes in, and unreadable input is dropped rather than
 * reported.
 */
#include "corvane-gateway/src/understanding/readers.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-gateway/src/understanding/json_access.h"

namespace corvane::gateway {

using namespace tessaly;

namespace {

// The match is exact and case-sensitive, and anything unlisted becomes user, so "System" is read
// as user. Both "model" and "assistant" give assistant.
LlmRole role_from_text(const std::string& role) {
  if (role == "system") return LlmRole::system;
  if (role == "developer") return LlmRole::developer;
  if (role == "assistant" || role == "model") return LlmRole::assistant;
  if (role == "tool" || role == "function") return LlmRole::tool;
  return LlmRole::user;
}

// A data: URL is stored whole, prefix included, while the base64 branch of read_content_part
// stores the bare data. LlmImageData can therefore hold either form.
LlmImageSource image_source_from_url(const std::string& url) {
  if (url.starts_with("data:")) return LlmImageData{url};
  if (url.starts_with("gs://")) return LlmImageFile{url};
  return LlmImageUrl{url};
}

}  // namespace

std::string string_field_or_empty(const json::Value& object, std::string_view key) {
  return text_or_empty(object.find(key));
}

// Part order is fixed: reasoning, then content, then tool_calls, then function_call. A tool
// message yields its single result part in place of content blocks, so it is appended even when
// its content is missing.
void read_message(const json::Value& m, std::vector<LlmMessage>& out) {
  const json::Value* role_value = m.find("role");
  // An item without a role is judged by its type, so a bare "message" type falls through
  // role_from_text to user.
  if (!role_value) role_value = m.find("type");
  LlmRole role = role_from_text(as_text(role_value).value_or("user"));
  std::vector<LlmContentPart> parts;
  if (role == LlmRole::tool) {
    LlmToolResultPart result;
    result.call_id = text_or_empty(m.find("tool_call_id"));
    result.name = as_text(m.find("name"));
    // The tool output is kept as raw JSON, not split into parts, so structured results keep their
    // shape.
    result.content = m.find("content") ? *m.find("content") : json::Value();
    result.cache_control = copy_of(m.find("cache_control"));
    parts.emplace_back(std::move(result));
  } else if (const json::Value* content = m.find("content")) {
    parts = content_to_parts(*content);
  }
  if (const json::Array* calls = as_array(m.find("tool_calls"))) {
    for (const json::Value& call : *calls) parts.emplace_back(read_tool_call(call));
  }
  const json::Value* reasoning = m.find("reasoning_content");
  if (!reasoning) reasoning = m.find("reasoning");
  if (const std::string* r = text_ptr(reasoning); r && !r->empty()) {
    // Goes to the front because content and tool calls were collected first, and the reasoning has
    // to precede what it led to.
    parts.insert(parts.begin(), LlmReasoningPart{*r, as_text(m.find("reasoning_signature"))});
  }
  if (const json::Value* fc = m.find("function_call")) parts.emplace_back(read_tool_call(*fc));
  // Content null with no calls or reasoning appends nothing, whereas content "" still gives one
  // empty text part and so a message.
  if (parts.empty()) return;
  out.push_back(LlmMessage{role, std::move(parts), as_text(m.find("name")), {}});
}

std::optional<LlmContentPart> read_content_part(const json::Value& b) {
  std::string t = text_or_empty(b.find("type"));
  if (t == "text" || t == "input_text" || t == "output_text") {
    LlmTextPart part{text_or_empty(b.find("text")), copy_of(b.find("cache_control"))};
    if (!part.cache_control) part.cache_control = copy_of(b.find("prompt_cache_breakpoint"));
    return part;
  }
  if (t == "image_url" || t == "input_image") {
    const json::Value* s = b.find("image_url");
    // Accepts three shapes: image_url as an object with a url, image_url as a plain string, and a
    // block that carries url itself.
    if (!s) s = &b;
    std::optional<std::string> url = s->is_string() ? std::optional(s->as_string()) : as_text(s->find("url"));
    if (!url) return std::nullopt;
    const json::Value* media = s->find("mime_type");
    if (!media) media = s->find("format");
    return LlmImagePart{image_source_from_url(*url), as_text(media), as_text(s->find("detail"))};
  }
  if (t == "image") {
    const json::Value* src = b.find("source");
    if (!src) return std::nullopt;
    std::string kind = text_or_empty(src->find("type"));
    LlmImageSource source;
    if (kind == "base64") {
      source = LlmImageData{text_or_empty(src->find("data"))};
    } else if (kind == "url") {
      source = LlmImageUrl{text_or_empty(src->find("url"))};
    } else {
      // Other source types drop the block here; they do not reach the unknown-part case at the
      // end.
      return std::nullopt;
    }
    return LlmImagePart{std::move(source), as_text(src->find("media_type")), std::nullopt};
  }
  if (t == "tool_use" || t == "function_call" || t == "custom_tool_call") return read_tool_call(b);
  if (t == "tool_result" || t == "function_call_output" || t == "custom_tool_call_output") {
    LlmToolResultPart r;
    const json::Value* id = b.find("tool_use_id");
    if (!id) id = b.find("call_id");
    r.call_id = text_or_empty(id);
    r.name = as_text(b.find("name"));
    const json::Value* content = b.find("content");
    if (!content) content = b.find("output");
    r.content = content ? *content : json::Value();
    r.is_error = as_bool(b.find("is_error"));
    r.cache_control = copy_of(b.find("cache_control"));
    return r;
  }
  if (t == "thinking" || t == "reasoning") {
    LlmReasoningPart r;
    // The first member present decides, even when it holds no text. The part is returned in any
    // case, so a block with only encrypted_content keeps its signature.
    if (const json::Value* v = b.find("thinking")) {
      r.text = value_to_text(*v);
    } else if (const json::Value* v2 = b.find("text")) {
      r.text = value_to_text(*v2);
    } else if (const json::Value* v3 = b.find("summary")) {
      r.text = value_to_text(*v3);
    }
    const json::Value* sig = b.find("signature");
    if (!sig) sig = b.find("encrypted_content");
    r.signature = as_text(sig);
    return r;
  }
  // Last resort for unlisted types: a "document" with content "abc" becomes the text part "abc",
  // one without text is kept whole as an unknown part, and a block with neither text nor type is
  // dropped. Plain strings inside a content array also become text parts here.
  if (auto text = value_to_text(b)) return LlmTextPart{std::move(*text), std::nullopt};
  if (!t.empty()) return LlmUnknownPart{t, b};
  return std::nullopt;
}

// A bare "" gives one empty text part, but [""] gives none, since array elements pass through
// value_to_text. Numbers, booleans and null give an empty vector.
std::vector<LlmContentPart> content_to_parts(const json::Value& v) {
  std::vector<LlmContentPart> parts;
  if (v.is_string()) {
    parts.emplace_back(LlmTextPart{v.as_string(), std::nullopt});
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      if (auto p = read_content_part(e)) parts.push_back(std::move(*p));
    }
  } else if (v.is_object()) {
    if (auto p = read_content_part(v)) parts.push_back(std::move(*p));
  }
  return parts;
}

// In the chat form name and arguments sit under function; in the flat forms member_or_self returns
// the call itself, so the same lookups serve both.
LlmToolCallPart read_tool_call(const json::Value& b) {
  const json::Value& f = member_or_self(b, "function");
  const json::Value* args = f.find("arguments");
  if (!args) args = b.find("arguments");
  if (!args) args = b.find("input");
  json::Value arguments{json::Object()};
  if (args) {
    if (args->is_string()) {
      std::string_view text = args->as_string();
      // String arguments are parsed when they hold JSON: "{\"a\":1}" becomes an object, " " leaves
      // the empty object, and "ls -l" stays a string, so text that does not parse is not lost.
      if (!trim_unicode_whitespace(text).empty()) {
        auto parsed = json::parse(text);
        arguments = parsed ? std::move(*parsed) : json::Value(std::string(text));
      }
    } else {
      arguments = *args;
    }
  }
  const json::Value* id = b.find("id");
  if (!id) id = b.find("call_id");
  const json::Value* name = f.find("name");
  if (!name) name = b.find("name");
  const json::Value* sig = b.find("signature");
  if (!sig) sig = b.find("thoughtSignature");
  return LlmToolCallPart{text_or_empty(id), text_or_empty(name), std::move(arguments), as_text(sig)};
}

// Recursive, and never returns an empty string: "no text" is always nullopt. The array ["a", "",
// {"text":"b"}] gives "a\nb", because elements without text add no separator.
std::optional<std::string> value_to_text(const json::Value& v) {
  if (v.is_string()) {
    if (v.as_string().empty()) return std::nullopt;
    return v.as_string();
  }
  if (v.is_array()) {
    std::string joined;
    bool first = true;
    for (const json::Value& e : v.as_array()) {
      if (auto t = value_to_text(e)) {
        if (!first) joined += '\n';
        joined += *t;
        first = false;
      }
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (v.is_object()) {
    if (const json::Value* t = v.find("text")) return value_to_text(*t);
    if (const json::Value* c = v.find("content")) return value_to_text(*c);
  }
  return std::nullopt;
}

// Unreadable parts are skipped, so an index into the result can be lower than the part's index in
// the JSON.
std::vector<LlmContentPart> read_gemini_parts(const json::Value& v) {
  std::vector<LlmContentPart> parts;
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& p : *a) {
      if (auto part = read_gemini_part(p)) parts.push_back(std::move(*part));
    }
  }
  return parts;
}

// Members are tested in order and the first match wins, so a part with text is read as text
// whatever else it holds. Only a thought of exactly true turns it into reasoning.
std::optional<LlmContentPart> read_gemini_part(const json::Value& p) {
  if (auto text = as_text(p.find("text"))) {
    const json::Value* thought = p.find("thought");
    if (thought && thought->if_bool() == true) {
      return LlmReasoningPart{std::move(*text), as_text(p.find("thoughtSignature"))};
    }
    return LlmTextPart{std::move(*text), std::nullopt};
  }
  if (const json::Value* d = p.find("inlineData")) {
    return LlmImagePart{LlmImageData{text_or_empty(d->find("data"))}, as_text(d->find("mimeType")), std::nullopt};
  }
  if (const json::Value* d = p.find("fileData")) {
    return LlmImagePart{LlmImageFile{text_or_empty(d->find("fileUri"))}, as_text(d->find("mimeType")), std::nullopt};
  }
  if (const json::Value* fc = p.find("functionCall")) {
    const json::Value* args = fc->find("args");
    // The signature sits beside functionCall in the part, so it is read from p and not from fc.
    return LlmToolCallPart{text_or_empty(fc->find("id")), text_or_empty(fc->find("name")),
                           args ? *args : json::Value(json::Object()), as_text(p.find("thoughtSignature"))};
  }
  if (const json::Value* r = p.find("functionResponse")) {
    const json::Value* response = r->find("response");
    return LlmToolResultPart{text_or_empty(r->find("id")), as_text(r->find("name")),
                             response ? *response : json::Value(), std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

void flush_pending_assistant(std::vector<LlmContentPart>& pending, std::vector<LlmMessage>& out) {
  if (pending.empty()) return;
  out.push_back(LlmMessage{LlmRole::assistant, std::move(pending), std::nullopt, {}});
  // A moved-from vector is only guaranteed to be valid, not empty; clearing it lets the caller go
  // on collecting into it.
  pending.clear();
}

}  // namespace corvane::gateway
