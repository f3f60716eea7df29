/*
 * Rebuilds an assistant reply from event-stream text that may be cut at any byte. Incoming bytes
 * collect in buffer_ until a newline completes a line; process_line then folds that line's JSON
 * into text_ and tool_calls_, from which render_stream_text builds the dialogue text.
 * finish_stream_text has to run after the last piece and before rendering, otherwise a last line
 * without a newline is missing from the result.
 */
#include "corvane-gateway/src/dialogue_extract/completions.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-gateway/src/dialogue_extract/common.h"

namespace corvane::gateway {

void ChatStreamAccumulator::accumulate_stream_piece(std::string_view piece) {
  buffer_.append(piece);
  // Consumed lines are erased once after the loop, not one by one. The views handed to
  // process_line point into buffer_, so it must not change while the loop runs. With "data: A\nda"
  // buffered, "data: A" is processed and "da" waits for the next piece.
  std::size_t start = 0;
  std::size_t nl;
  while ((nl = buffer_.find('\n', start)) != std::string::npos) {
    process_line(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  buffer_.erase(0, start);
}

void ChatStreamAccumulator::finish_stream_text() {
  std::string rest = std::move(buffer_);
  buffer_.clear();
  process_line(rest);
}

void ChatStreamAccumulator::process_line(std::string_view line) {
  // Trimming also removes the carriage return of lines that end in CRLF.
  line = trim_unicode_whitespace(line);
  if (!line.starts_with("data:")) return;
  std::string_view data = trim_unicode_whitespace(line.substr(5));
  if (data.empty() || data == "[DONE]") return;
  auto value = json::parse(data);
  // A payload that does not parse is dropped, and later lines are still processed.
  if (!value) return;
  const json::Value* choices = value->find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return;
  const json::Value& element = choices->as_array()[0];
  if (const json::Value* delta = element.find("delta")) {
    if (const json::Value* content = delta->find("content"); content && content->is_string()) {
      text_ += content->as_string();
    }
    if (const json::Value* calls = delta->find("tool_calls"); calls && calls->is_array()) {
      for (const json::Value& call : calls->as_array()) {
        const json::Value* index = call.find("index");
        // Fragments of one call are matched by index across events; a fragment without a usable
        // index goes to call 0.
        std::uint64_t i = index ? index->get_u64().value_or(0) : 0;
        auto& [name, arguments] = tool_calls_[i];
        const json::Value* function = call.find("function");
        if (!function) continue;
        // The name is replaced while argument fragments are appended, because arguments arrive
        // split over many events.
        if (const json::Value* n = function->find("name"); n && n->is_string()) name = n->as_string();
        if (const json::Value* a = function->find("arguments"); a && a->is_string() && !a->as_string().empty()) {
          const std::string& piece = a->as_string();
          bool appended = false;
          if (piece.find('"') != std::string::npos) {
            // A piece sent as a quoted JSON string is unquoted first.
            auto literal = json::parse(piece);
            if (literal && literal->is_string()) {
              arguments += literal->as_string();
              appended = true;
            }
          }
          // A fragment such as {"a": contains a quote but is no complete JSON string, so it is
          // added unchanged.
          if (!appended) arguments += piece;
        }
      }
    }
  }
  // A complete message supplies text only when no delta did, which keeps the reply from appearing
  // twice; its tool calls overwrite the collected arguments instead of extending them.
  if (const json::Value* message = element.find("message")) {
    if (const json::Value* content = message->find("content");
        content && content->is_string() && !content->as_string().empty() && text_.empty()) {
      text_ = content->as_string();
    }
    if (const json::Value* calls = message->find("tool_calls"); calls && calls->is_array()) {
      const json::Array& list = calls->as_array();
      for (std::size_t position = 0; position < list.size(); ++position) {
        const json::Value& call = list[position];
        const json::Value* index = call.find("index");
        // Falling back to the list position keeps several calls without an index apart.
        std::uint64_t i = index ? index->get_u64().value_or(position) : position;
        auto& [name, arguments] = tool_calls_[i];
        const json::Value* function = call.find("function");
        if (!function) continue;
        if (const json::Value* n = function->find("name"); n && n->is_string()) name = n->as_string();
        if (const json::Value* a = function->find("arguments")) {
          arguments = a->is_null() ? "{}" : a->is_string() ? a->as_string() : json::to_string(*a);
        }
      }
    }
  }
}

std::string ChatStreamAccumulator::render_stream_text() const {
  std::vector<std::string> parts;
  if (!trim_unicode_whitespace(text_).empty()) parts.push_back(text_);
  for (const auto& [index, call] : tool_calls_) {
    const auto& [name, arguments] = call;
    bool has_name = !trim_unicode_whitespace(name).empty();
    // Indexing tool_calls_ creates an entry even for a call without a function, so entries with
    // neither name nor arguments are skipped here.
    if (!has_name && trim_unicode_whitespace(arguments).empty()) continue;
    std::string args = pretty_json_or_trimmed_text(arguments);
    if (args.empty()) args = "{}";
    parts.push_back(fmt::format("```tool:{}\n{}\n```", has_name ? name : std::string("tool"), args));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace corvane::gateway
