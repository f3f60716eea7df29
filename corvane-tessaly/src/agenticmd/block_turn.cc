/*
 * Turns one parsed Markdown block back into a turn: the header's `storyline` object is copied, the
 * body becomes its `msg`, and the turn reader checks the combined value.
 */
#include "corvane-tessaly/src/agenticmd/block_turn.h"

#include <string>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {

std::expected<StorylineTurn, InputIssue> agenticmd_block_to_turn(const MarkdownBlock& block, std::size_t index) {
  const std::string storyline_location = fmt::format("block[{}].storyline", index);
  const json::Value* storyline = block.header.attributes.find("storyline");
  if (!storyline || !storyline->is_object()) {
    return std::unexpected(invalid_input("expected an object", storyline_location));
  }
  json::Value turn = *storyline;
  json::Value message;
  const json::Value* encoding = block.header.attributes.find("message_encoding");
  // Only the exact string "json" makes the body JSON; with a missing key or another value, a body
  // of `12` stays the string "12".
  if (encoding && encoding->is_string() && encoding->as_string() == "json") {
    auto parsed = json::parse(block.body);
    if (!parsed) return std::unexpected(invalid_input(parsed.error().message(), fmt::format("block[{}].body", index)));
    message = std::move(*parsed);
  } else {
    message = json::Value(block.body);
  }
  // Set on the copy, as the block is only borrowed. It must precede the read below, which takes
  // `msg` as part of the turn.
  turn.as_object().set("msg", std::move(message));
  auto decoded = read_storyline_turn_value(std::move(turn));
  if (!decoded) return std::unexpected(invalid_input(decoded.error().message(), storyline_location));
  return std::move(*decoded);
}

}  // namespace corvane::tessaly
