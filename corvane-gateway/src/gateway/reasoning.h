// Reasoning continuity for chat-completions upstreams: the reasoning text that
// accompanied an assistant's tool calls, remembered per tool-call id and put
// back on outgoing assistant messages that lost it.
//
// One cache serves the whole process. It is bounded (least recently used
// entries go first) and it never remembers nor restores ids that this system
// generates for id-less calls ("call_stream", "call_stream_0_0",
// "call_gemini_0_0", "call-0-0"): those repeat across unrelated streams, so
// reasoning stored under them would leak into another conversation.
// Thread-safe: every operation holds the cache's mutex for its duration.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-base/src/json/value.h"

namespace corvane::gateway {

class ReasoningCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  explicit ReasoningCache(std::size_t capacity = kDefaultCapacity);

  // Stores `reasoning` (when non-empty) under every non-empty, non-generated id.
  void remember_reasoning(const std::vector<std::string>& tool_call_ids, std::string_view reasoning);
  // Fills reasoning_content of assistant messages with tool calls (see .cc).
  void restore_reasoning_content(json::Array& messages);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, std::string>;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Free-function spellings of the two operations.
inline void remember_reasoning(ReasoningCache& cache, const std::vector<std::string>& ids, std::string_view reasoning) {
  cache.remember_reasoning(ids, reasoning);
}
inline void restore_reasoning_content(ReasoningCache& cache, json::Array& messages) {
  cache.restore_reasoning_content(messages);
}

// True for ids this system invents for calls that came without one.
bool is_generated_tool_call_id(std::string_view id);

}  // namespace corvane::gateway
