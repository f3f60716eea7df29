/*
 * Turns the JSON of LLM requests and responses into readable dialogue text and recognises text
 * that a tool harness added. User parts go through user_piece, which filters text and hands tool
 * results and images to their own renderers; assistant turns become text plus fenced tool blocks.
 * Image data is replaced by short markers with an estimated size. Optional results use nullopt for
 * nothing to show, which lets callers leave out the separator as well.
 */
#include "corvane-gateway/src/dialogue_extract/common.h"

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-gateway/src/dialogue_extract/completions.h"
#include "corvane-gateway/src/sink/token_usage.h"

namespace corvane::gateway {

namespace {

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  // Returning here keeps the pointer subtraction below away from an empty view, whose pointer need
  // not lie inside text.
  if (trimmed.empty()) return trimmed;
  // The subtraction gives the length of the leading whitespace, so trailing whitespace survives: "
  // ab " becomes "ab ".
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Null when the member is missing or not a string. The pointer refers into v, so it must not
// outlive v.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Whether the request's user content, a message's string content or an
// array content's text holds `needle`.
bool request_mentions(const json::Value& request, std::string_view needle) {
  if (const std::string* user = string_member(request, "user_content"); user && user->find(needle) != std::string::npos) {
    return true;
  }
  const json::Value* messages = request.find("messages");
  if (!messages || !messages->is_array()) return false;
  for (const json::Value& m : messages->as_array()) {
    const json::Value* content = m.find("content");
    if (!content) continue;
    if (content->is_string()) {
      if (content->as_string().find(needle) != std::string::npos) return true;
    } else if (content->is_array()) {
      for (const json::Value& part : content->as_array()) {
        // Only a part's own "text" is searched, not text nested under its "content". Neither the
        // message role nor the part type matters.
        if (const std::string* text = string_member(part, "text"); text && text->find(needle) != std::string::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

// Base64 carries 3 bytes in 4 characters. Padding is not subtracted, so 8 characters count as 6
// bytes even if they end in "=".
std::uint64_t approximate_decoded_size(std::size_t length) {
  // floor(length * 3 / 4), the product saturating.
  std::uint64_t n = length;
  std::uint64_t product = n > UINT64_MAX / 3 ? UINT64_MAX : n * 3;
  return product / 4;
}

std::string first_scalars(std::string_view text, std::size_t count, bool& cut) {
  std::size_t scalars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested before the next character is taken, so a text of exactly count characters is not
    // marked as cut.
    if (scalars == count) {
      cut = true;
      return std::string(text.substr(0, i));
    }
    auto c = static_cast<unsigned char>(text[i]);
    // The step comes from the lead byte alone, so the input has to be valid UTF-8 for a cut to
    // fall between characters. A step past the end just ends the loop.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++scalars;
  }
  cut = false;
  return std::string(text);
}

}  // namespace

std::string_view strip_session_wrapper(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  constexpr std::string_view open = "<session>";
  constexpr std::string_view close = "</session>";
  // The closing tag is looked for after the opening one, so the two cannot overlap and the length
  // below cannot underflow. A lone tag is left in place, and only the outer pair is removed. The
  // result is a view into text.
  if (t.starts_with(open) && t.substr(open.size()).ends_with(close)) {
    return trim_unicode_whitespace(t.substr(open.size(), t.size() - open.size() - close.size()));
  }
  return t;
}

bool is_harness_noise_text(std::string_view text) {
  // Only the start of the text counts, after leading whitespace; a marker quoted further in does
  // not make it noise.
  std::string_view t = trim_start(text);
  for (std::string_view prefix : {"<system-reminder", "<local-command", "[SUGGESTION MODE:", "SUGGESTION MODE:"}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

bool is_injected_instruction_text(std::string_view text) {
  if (is_harness_noise_text(text)) return true;
  std::string_view t = trim_start(text);
  for (std::string_view prefix : {"<permissions", "<environment", "You are Codex"}) {
    if (t.starts_with(prefix)) return true;
  }
  // Unlike the prefixes, this closing tag counts anywhere in the text.
  return text.find("</permissions instructions>") != std::string_view::npos;
}

std::string pretty_json_or_trimmed_text(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return std::string();
  auto parsed = json::parse(t);
  // Text that is not JSON, such as "ls -l", comes back trimmed but otherwise as it was.
  if (!parsed) return std::string(t);
  return json::to_pretty_string(*parsed);
}

// Units round down: 1536 gives 1KB, 1048575 gives 1023KB and 1048576 gives 1MB.
std::string format_byte_size(std::uint64_t n) {
  if (n >= 1'048'576) return fmt::format("{}MB", n / 1'048'576);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{}KB", n / 1024);
}

bool contains_task_notification(std::string_view text) {
  return text.find("<task-notification>") != std::string_view::npos;
}

bool request_has_task_notification(const json::Value& request) {
  return request_mentions(request, "<task-notification>");
}

bool body_has_task_notification(std::string_view body) {
  auto parsed = json::parse(body);
  // A body that does not parse counts as having no notification.
  return parsed && request_has_task_notification(*parsed);
}

bool is_auxiliary_session_request(const json::Value& request) {
  const std::string* model = string_member(request, "model");
  std::string_view name = model ? std::string_view(*model) : std::string_view();
  // Both conditions must hold, and the cheap name test runs before the walk over the messages. The
  // match is case-sensitive, and a missing model name fails it.
  if (name.find("flash") == std::string_view::npos && name.find("haiku") == std::string_view::npos) return false;
  return request_mentions(request, "<session>");
}

// Returns nullopt only when "content" is missing; empty content still gives a block, so the call's
// result stays visible.
std::optional<std::string> render_tool_result_block(const json::Value& part) {
  const std::string* id = string_member(part, "tool_use_id");
  const json::Value* content = part.find("content");
  if (!content) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->as_string();
  } else if (content->is_array()) {
    bool first = true;
    for (const json::Value& e : content->as_array()) {
      const std::string* piece = string_member(e, "text");
      // "text" is preferred, and a string "content" is the fallback. Elements with neither are
      // skipped without leaving an empty line.
      if (!piece) piece = string_member(e, "content");
      if (!piece) continue;
      // The flag, rather than a test for empty text, keeps the newline after a first piece that is
      // itself empty.
      if (!first) text += '\n';
      text += *piece;
      first = false;
    }
  } else {
    text = json::to_pretty_string(*content);
  }
  return fmt::format("```tool_result:{}\n{}\n```", id ? *id : std::string("tool"), text);
}

std::string render_base64_image_marker(std::string_view media_type, std::string_view data) {
  // The hash covers the base64 text as received, not the decoded image, so equal strings get equal
  // hashes. For the size, 4000 characters count as 3000 bytes and show as 2KB.
  std::string hash = hash::blake3_hex(data).substr(0, 12);
  return fmt::format("[image: base64:{} {} hash={}]", format_byte_size(approximate_decoded_size(data.size())),
                     media_type, hash);
}

std::string render_image_url(std::string_view url) {
  std::string_view t = trim_unicode_whitespace(url);
  if (t.starts_with("data:")) {
    std::string_view rest = t.substr(5);
    // "data:image/png;base64,QUJD" splits into media type image/png and data QUJD, shown as 3B;
    // the 8 below is the length of the marker. A data URL without this marker falls through to the
    // plain URL form.
    std::size_t marker = rest.find(";base64,");
    if (marker != std::string_view::npos) {
      return render_base64_image_marker(rest.substr(0, marker), rest.substr(marker + 8));
    }
  }
  return fmt::format("[image: url:{}]", url);
}

// Accepts the URL nested as image_url.url or directly as "url"; the nested one wins.
std::optional<std::string> render_image_url_part(const json::Value& part) {
  const json::Value* image_url = part.find("image_url");
  if (const std::string* url = image_url ? string_member(*image_url, "url") : nullptr) return render_image_url(*url);
  if (const std::string* url = string_member(part, "url")) return render_image_url(*url);
  return std::nullopt;
}

// Here "image_url" is itself the string, not an object holding one.
std::optional<std::string> render_input_image_part(const json::Value& part) {
  if (const std::string* url = string_member(part, "image_url")) return render_image_url(*url);
  return std::nullopt;
}

std::optional<std::string> render_anthropic_image_part(const json::Value& part) {
  const json::Value* source = part.find("source");
  if (!source) return std::nullopt;
  const std::string* type = string_member(*source, "type");
  if (!type) return std::nullopt;
  if (*type == "url") {
    if (const std::string* url = string_member(*source, "url")) return render_image_url(*url);
    return std::nullopt;
  }
  if (*type == "base64") {
    const std::string* data = string_member(*source, "data");
    if (!data) return std::nullopt;
    const std::string* media = string_member(*source, "media_type");
    return render_base64_image_marker(media ? *media : std::string("image/*"), *data);
  }
  return std::nullopt;
}

// With id ig_1, size 1024x1024 and a result of 2000000 characters, the block reads
// [image_generated: ig_1, png, 1024x1024, ~1MB].
std::string render_image_generation_item(const json::Value& item) {
  std::string id = "ig";
  if (const json::Value* v = item.find("id")) {
    // An "id" that is present but not a string gives "ig" without trying "item_id".
    id = v->is_string() ? v->as_string() : "ig";
  } else if (const json::Value* v2 = item.find("item_id")) {
    id = v2->is_string() ? v2->as_string() : "ig";
  }
  const std::string* format = string_member(item, "output_format");
  std::string block = fmt::format("[image_generated: {}, {}", id, format ? *format : std::string("png"));
  if (const std::string* size = string_member(item, "size"); size && !size->empty()) block += ", " + *size;
  if (const std::string* result = string_member(item, "result"); result && !result->empty()) {
    std::uint64_t approx = approximate_decoded_size(result->size());
    // A single character rounds down to 0 bytes, and the size is then left out.
    if (approx > 0) block += ", ~" + format_byte_size(approx);
  }
  block += "]";
  if (const std::string* prompt = string_member(item, "revised_prompt"); prompt && !prompt->empty()) {
    bool cut = false;
    // The limit is 200 Unicode characters, not bytes, and the ellipsis appears only when something
    // was cut.
    std::string shown = first_scalars(*prompt, 200, cut);
    if (cut) shown += "…";
    return fmt::format("{}\nprompt: {}", block, shown);
  }
  return block;
}

namespace {
std::optional<std::string> user_piece(const json::Value& part) {
  const std::string* type = string_member(part, "type");
  std::string_view t = type ? std::string_view(*type) : std::string_view();
  if (t == "text" || t == "input_text") {
    const std::string* text = string_member(part, "text");
    if (!text) return std::nullopt;
    // The wrapper comes off first; otherwise injected text inside <session> tags would not be at
    // the start, where the prefix tests look.
    std::string_view stripped = strip_session_wrapper(*text);
    if (is_injected_instruction_text(stripped) || trim_unicode_whitespace(stripped).empty()) return std::nullopt;
    return std::string(stripped);
  }
  if (t == "tool_result" || t == "function_call_output") return render_tool_result_block(part);
  if (t == "image") return render_anthropic_image_part(part);
  if (t == "image_url") return render_image_url_part(part);
  if (t == "input_image") return render_input_image_part(part);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> render_user_content_parts(const json::Array& parts) {
  std::string out;
  bool any = false;
  for (const json::Value& part : parts) {
    auto piece = user_piece(part);
    if (!piece) continue;
    // The separator is added only once a further piece exists, so skipped parts leave no blank
    // gaps.
    if (any) out += "\n\n";
    out += *piece;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Uses the same function as render_user_content_parts, so both agree on which parts count. Images
// and tool results that can be rendered count too.
bool content_part_has_user_text(const json::Value& part) { return user_piece(part).has_value(); }

std::string render_assistant_turn_text(std::string_view text,
                                       const std::vector<std::pair<std::string, std::string>>& tool_calls) {
  std::vector<std::string> pieces;
  if (!trim_unicode_whitespace(text).empty()) pieces.emplace_back(text);
  for (const auto& [name, arguments] : tool_calls) {
    bool has_name = !trim_unicode_whitespace(name).empty();
    // A call with neither name nor arguments is skipped. With only a name it shows {} as
    // arguments, and with only arguments it is labelled "tool".
    if (!has_name && trim_unicode_whitespace(arguments).empty()) continue;
    std::string args = pretty_json_or_trimmed_text(arguments);
    if (args.empty()) args = "{}";
    pieces.push_back(fmt::format("```tool:{}\n{}\n```", has_name ? name : std::string("tool"), args));
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += "\n\n";
    out += pieces[i];
  }
  return out;
}

std::optional<std::string> message_content_text(const json::Value& content) {
  // Only plain string content has its session wrapper removed; array pieces are joined as they
  // are. An empty string gives an empty result, not nullopt.
  if (content.is_string()) return std::string(strip_session_wrapper(content.as_string()));
  if (!content.is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const json::Value& part : content.as_array()) {
    const std::string* text = part.is_string() ? &part.as_string() : string_member(part, "text");
    if (!text || text->empty()) continue;
    if (any) out += "\n\n";
    out += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Reads the first choice only. String content ends the search even when empty; tool calls are
// rendered when content is missing, null or an array without text.
std::optional<std::string> chat_completion_assistant_text(const json::Value& response) {
  const json::Value* choices = response.find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return std::nullopt;
  const json::Value* message = choices->as_array()[0].find("message");
  if (!message) return std::nullopt;
  if (const json::Value* content = message->find("content")) {
    if (content->is_string()) return std::string(strip_session_wrapper(content->as_string()));
    if (content->is_array()) {
      if (auto text = message_content_text(*content)) return text;
    }
  }
  const json::Value* calls = message->find("tool_calls");
  if (!calls || !calls->is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const json::Value& call : calls->as_array()) {
    const json::Value* function = call.find("function");
    const std::string* name = function ? string_member(*function, "name") : nullptr;
    const std::string* arguments = function ? string_member(*function, "arguments") : nullptr;
    if (any) out += "\n\n";
    // Arguments are shown exactly as received, whereas render_assistant_turn_text reformats them
    // as indented JSON.
    out += fmt::format("```tool:{}\n{}\n```", name ? *name : std::string("tool"),
                       arguments ? *arguments : std::string("{}"));
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::string stream_assistant_text(std::string_view body) {
  ChatStreamAccumulator accumulator;
  // The whole body goes in as a single piece, so the accumulator is finished right after it,
  // before the text is rendered.
  accumulator.accumulate_stream_piece(body);
  accumulator.finish_stream_text();
  return accumulator.render_stream_text();
}

}  // namespace corvane::gateway
