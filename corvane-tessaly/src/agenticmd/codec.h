// The AgenticMD codec: the Markdown form of one trajectory, an optional YAML
// front matter followed by blocks, each opened by a marker line
// "<!-- corvane:block:{speaker} {json} -->" whose JSON header declares the
// body's byte length. Parsing reports every block with its byte span so that
// callers can rewrite one block in place.
//
// Pure functions over caller-owned text; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

inline constexpr std::string_view kAgenticMdBlockMarker = "<!-- corvane:block";
inline constexpr std::string_view kAgenticMdFormat = "agenticmd";
inline constexpr std::string_view kAgenticMdDefaultFrontMatterFormat = "corvane";

struct ParsedMarkdownBlock {
  MarkdownBlock block;
  std::size_t span_start = 0;  // offset of the marker line in the whole text
  std::size_t span_end = 0;    // just past the body and the line breaks after it
};

struct FrontMatterSplit {
  json::Object front_matter;  // empty without front matter
  std::string_view body;      // a view into the parsed text
  std::size_t body_offset = 0;
};

template <class T>
using MdResult = std::expected<T, InputIssue>;

// YAML text of one document to JSON: mappings (string keys), sequences and
// scalars. Plain scalars are typed: true/false (any case form YAML 1.2 core
// allows) -> boolean, null/~/empty -> null, integers and decimals -> numbers;
// quoted scalars stay strings. Failures carry the YAML reader's message.
// Aliases are expanded into copies, within a budget: together they may add
// at most 100,000 nodes and 16 MiB of scalar text ("YAML aliases expand to
// more than ..."); an alias inside the node it names fails "YAML alias refers
// to a node that contains it". Nesting deeper than 128 levels fails too.
Result<json::Value> yaml_text_to_json(std::string_view yaml);

// Splits off the front matter ("---" at byte 0 up to the first "\n---").
// Fails "unclosed YAML frontmatter"; YAML failures carry location
// "frontmatter". The body view points into `text`.
MdResult<FrontMatterSplit> split_front_matter(std::string_view text);
// The offset where the blocks start (front matter is still checked).
MdResult<std::size_t> front_matter_length(std::string_view text);

// The blocks of a whole text with their spans (offsets into `text`).
MdResult<std::vector<ParsedMarkdownBlock>> parse_markdown_blocks(std::string_view text);
// Front matter, blocks, format "agenticmd" and the front matter's format.
MdResult<MarkdownDocument> parse_markdown_document(std::string_view text);

// Marker line, blank line, body, "\n\n"; the header's length is set to the
// body's byte length. Cannot fail with the JSON writer used.
std::string encode_markdown_block(const MarkdownBlock& block);

// U+007F..U+009F as "\u00XX" (lower-case hex); everything else copied.
std::string escape_c1_controls(std::string_view text);

// "---\n" + YAML of `front_matter` + "---\n\n" (the escaped JSON text plus
// "\n" when the YAML form does not read back).
Result<std::string> render_yaml_front_matter(const json::Value& front_matter);
// The front matter a new AgenticMD file starts with.
Result<std::string> render_default_preamble();

// "assistant"/"agent" -> "agent", "user" -> "user", else "system".
std::string speaker_for_word(std::string_view word);
std::optional<std::string> block_speaker(const MarkdownHeader& header);
std::optional<std::string> block_role(const MarkdownHeader& header);

}  // namespace corvane::tessaly
