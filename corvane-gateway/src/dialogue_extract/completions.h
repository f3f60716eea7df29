// Accumulator of a captured chat-completions reply given as event-stream text
// in pieces of any size (or as one final "message" event): the assistant text
// and the tool calls, rendered as dialogue text. Not thread-safe; one per body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::gateway {

class ChatStreamAccumulator {
 public:
  // Appends `piece` and processes every complete line.
  void accumulate_stream_piece(std::string_view piece);
  // Processes what is left as a last line and empties the buffer.
  void finish_stream_text();
  // The text, then one fenced tool block per call in index order, joined by blank lines.
  std::string render_stream_text() const;

  const std::string& text() const { return text_; }

 private:
  void process_line(std::string_view line);

  std::string buffer_;
  std::string text_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> tool_calls_;  // index -> (name, arguments)
};

}  // namespace corvane::gateway
