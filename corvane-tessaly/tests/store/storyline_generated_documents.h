// Generated Storyline documents for the store tests and their helper
// program (no test framework here).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly/src/store/storyline/import_chunks.h"

namespace corvane::tessaly::storyline_testing {

// A trajectory of `turns` turns; every third turn has a tool call whose
// result is `output_bytes` long.
inline StorylineDocument make_document(const std::string& id, int turns, std::size_t output_bytes = 64) {
  StorylineDocument doc;
  doc.session = id;
  doc.trajectory = id;
  doc.agent.id = "agent";
  doc.agent.name = "Coder";
  for (int i = 0; i < turns; ++i) {
    StorylineTurn turn;
    turn.id = i;
    turn.src = i % 2 == 0 ? "user" : "agent";
    turn.msg = json::Value(fmt::format("turn {} of {}: {}", i, id, std::string(40, 'x')));
    if (i % 3 == 1) {
      StorylineToolCall call;
      call.tcid = fmt::format("{}-call-{}", id, i);
      call.fn = "bash";
      json::Object args;
      args.set("cmd", json::Value("ls -la"));
      call.args = json::Value(std::move(args));
      call.result = json::Value(std::string(output_bytes, 'o'));
      turn.tool_calls = std::vector<StorylineToolCall>{std::move(call)};
    }
    doc.turns.push_back(std::move(turn));
  }
  return doc;
}

inline StorylineDocumentSource source_of(std::vector<StorylineDocument> docs) {
  auto shared = std::make_shared<std::vector<StorylineDocument>>(std::move(docs));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next]() -> Result<std::optional<StorylineDocument>> {
    if (*next == shared->size()) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>((*shared)[(*next)++]);
  };
}

}  // namespace corvane::tessaly::storyline_testing
