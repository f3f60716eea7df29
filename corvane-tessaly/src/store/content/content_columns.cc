/*
 * Picks, for a Storyline table kind, the columns that may give up content. Each lookup returns a
 * span over constant static data, so the result stays valid for the whole run and has no owner to
 * free it. The batch rewriting in content_externalize.cc walks the JSON list first, then the text
 * list, and skips a name that the batch's schema lacks.
 */
#include "corvane-tessaly/src/store/content/content_columns.h"

#include <array>

namespace corvane::tessaly {

namespace {

using L = StorylineContentLogicalType;

// A name belongs either here or in the text list of the same table, not in both: the text pass
// rejects the binary column that the JSON pass leaves behind.
constexpr std::array<std::string_view, 5> kRunsJson = {"agent_extra", "final_metrics", "extra", "meta",
                                                       "unknown_fields"};
constexpr std::array<std::string_view, 2> kStepsJson = {"metrics", "extra"};
constexpr std::array<std::string_view, 2> kToolCallsJson = {"extra", "response"};

// L::Json marks a cell whose text is JSON but which still moves whole; the type goes into the
// descriptor and does not cause the cell to be parsed.
constexpr std::array<StorylineContentTextColumn, 9> kRunsText = {{{"origin", L::Json},
                                                                   {"agent_tool_definitions", L::Json},
                                                                   {"parent", L::Json},
                                                                   {"child_session_ids", L::Json},
                                                                   {"notes", L::Text},
                                                                   {"unknown_key_counts", L::Json},
                                                                   {"task", L::Json},
                                                                   {"continued_trajectory_ref", L::Text},
                                                                   {"prompt", L::Json}}};
constexpr std::array<StorylineContentTextColumn, 6> kStepsText = {{{"message_value", L::Json},
                                                                   {"reasoning_content", L::Text},
                                                                   {"reasoning_effort_value", L::Json},
                                                                   {"observation", L::Json},
                                                                   {"env", L::Json},
                                                                   {"prompt", L::Json}}};
constexpr std::array<StorylineContentTextColumn, 3> kToolCallsText = {
    {{"arguments", L::Json}, {"result", L::Json}, {"results", L::Json}}};

}  // namespace

std::span<const std::string_view> storyline_content_json_columns(StorylineTableKind table) {
  switch (table) {
    case StorylineTableKind::runs: return kRunsJson;
    case StorylineTableKind::steps: return kStepsJson;
    case StorylineTableKind::tool_calls: return kToolCallsJson;
  }
  // A kind without content columns gets an empty span, so callers loop zero times and the batch
  // keeps its columns.
  return {};
}

std::span<const StorylineContentTextColumn> storyline_content_text_columns(StorylineTableKind table) {
  switch (table) {
    case StorylineTableKind::runs: return kRunsText;
    case StorylineTableKind::steps: return kStepsText;
    case StorylineTableKind::tool_calls: return kToolCallsText;
  }
  return {};
}

}  // namespace corvane::tessaly
