/*
 * Moves Storyline records between JSON and C++ structs, and recognizes, reads and writes whole
 * Storyline files. The one-line functions hand the work to the generic codec, which takes a type's
 * fields and rules from its Record or Codec specialization in the header, so a change of format
 * belongs there. read_storyline_json parses the whole input, then decodes, validates and delivers
 * one document at a time. write_storyline_json goes the other way and does not validate.
 */
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {

std::string write_storyline_document_text(const StorylineDocument& doc, bool pretty) {
  return json::encode_text(doc, pretty);
}
std::size_t storyline_document_text_size(const StorylineDocument& doc) { return json::encoded_size(doc); }
json::Value storyline_document_json(const StorylineDocument& doc) { return json::encode_value(doc); }
Result<StorylineDocument> read_storyline_document(std::string_view json_text) {
  return json::decode_text<StorylineDocument>(json_text);
}
Result<StorylineDocument> read_storyline_document_value(json::Value value) {
  return json::decode_value<StorylineDocument>(std::move(value));
}

Result<StorylineTurn> read_storyline_turn_value(json::Value value) {
  return json::decode_value<StorylineTurn>(std::move(value));
}
Result<StorylineEnv> read_storyline_env(std::string_view t) { return json::decode_text<StorylineEnv>(t); }
Result<StorylinePrompt> read_storyline_prompt(std::string_view t) { return json::decode_text<StorylinePrompt>(t); }
Result<StorylineOrigin> read_storyline_origin(std::string_view t) { return json::decode_text<StorylineOrigin>(t); }
Result<StoryLink> read_story_link(std::string_view t) { return json::decode_text<StoryLink>(t); }
Result<StorylineTask> read_storyline_task(std::string_view t) { return json::decode_text<StorylineTask>(t); }
Result<StorylineToolResponse> read_storyline_tool_response(std::string_view t) {
  return json::decode_text<StorylineToolResponse>(t);
}
std::string write_storyline_turn_text(const StorylineTurn& v) { return json::encode_text(v); }
std::string write_storyline_env_text(const StorylineEnv& v) { return json::encode_text(v); }
std::string write_storyline_prompt_text(const StorylinePrompt& v) { return json::encode_text(v); }
std::string write_storyline_origin_text(const StorylineOrigin& v) { return json::encode_text(v); }
std::string write_story_link_text(const StoryLink& v) { return json::encode_text(v); }
std::string write_storyline_task_text(const StorylineTask& v) { return json::encode_text(v); }
std::string write_storyline_tool_response_text(const StorylineToolResponse& v) { return json::encode_text(v); }

bool looks_like_storyline_document(const json::Value& value) {
  const json::Value* doc = &value;
  if (const auto* arr = value.if_array()) {
    if (arr->empty()) return false;
    // The first element alone decides. Later elements are not looked at here; in a read each of
    // them is decoded and validated in turn.
    doc = &arr->front();
  }
  const json::Value* version = doc->find("schema_version");
  // Only the prefix is tested, so a document with an unsupported version is still recognized and
  // is then refused by validate_storyline_document with a message about its version.
  return version && version->is_string() && version->as_string().starts_with("storyline/");
}

namespace storyline_json_detail {

bool content_is_storyline(std::string_view text) {
  // The whole text goes first because a pretty-printed document spans many lines and no single
  // line would parse. The line scan below is for text that holds one document per line.
  if (auto whole = parse_for_sniff(text); whole && looks_like_storyline_document(*whole)) return true;
  // Counts non-blank lines only, so leading blank lines do not use up the limit. A line that does
  // not parse counts but does not end the scan.
  std::size_t examined = 0;
  std::size_t start = 0;
  // start may equal the size: after a final newline the last pass sees an empty line and leaves
  // through the break below.
  while (start <= text.size() && examined < 32) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) {
      if (end == text.size()) break;
      continue;
    }
    ++examined;
    if (auto v = parse_for_sniff(line); v && looks_like_storyline_document(*v)) return true;
    if (end == text.size()) break;
  }
  return false;
}

}  // namespace storyline_json_detail

FormatRecognition recognize_storyline_json(std::string_view bytes, std::optional<std::string_view> path) {
  if (valid_utf8_for_sniff(bytes)) {
    std::string_view rest = trim_unicode_whitespace(bytes);
    // A look at the first non-blank character spares other text the cost of a parse.
    if (!rest.empty() && (rest.front() == '{' || rest.front() == '[') &&
        storyline_json_detail::content_is_storyline(bytes)) {
      return FormatRecognition::by_content;
    }
  }
  // Also reached when the content did not match, so an empty file named "run.storyline.json" is
  // still recognized by name.
  if (path) {
    std::string_view name = *path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (is_valid_utf8(name) && ascii_lower(name).ends_with(".storyline.json")) return FormatRecognition::by_name;
  }
  return FormatRecognition::not_recognized;
}

Result<std::size_t> read_storyline_json(std::string_view bytes,
                                        const std::function<Status(StorylineDocument)>& consumer) {
  // The full text is parsed before the loop, so a syntax error at the end fails the read before
  // the consumer has seen a document.
  CORVANE_ASSIGN_OR_RETURN(json::Value root, json::parse(bytes));
  json::Array documents;
  if (auto* arr = root.if_array()) {
    if (arr->empty()) return fail(ErrorKind::unsupported, "Storyline document cannot be empty");
    documents = std::move(*arr);
  } else {
    // A lone object becomes a list of one, so a single loop serves both layouts.
    documents.push_back(std::move(root));
  }
  std::size_t count = 0;
  for (auto& value : documents) {
    CORVANE_ASSIGN_OR_RETURN(auto doc, read_storyline_document_value(std::move(value)));
    // Validation comes before the hand-over, so the consumer never gets a document that failed a
    // check.
    if (auto ok = validate_storyline_document(doc); !ok) return fail(input_issue_error(ok.error()));
    CORVANE_TRY(consumer(std::move(doc)));
    ++count;
  }
  return count;
}

std::string write_storyline_json(const std::vector<StorylineDocument>& documents, bool pretty) {
  json::Value out;
  // An empty list is written as [], which read_storyline_json refuses.
  if (documents.size() == 1) {
    out = storyline_document_json(documents.front());
  } else {
    json::Array arr;
    arr.reserve(documents.size());
    for (const auto& doc : documents) arr.push_back(storyline_document_json(doc));
    out = json::Value(std::move(arr));
  }
  return pretty ? json::to_pretty_string(out) : json::to_string(out);
}

}  // namespace corvane::tessaly
