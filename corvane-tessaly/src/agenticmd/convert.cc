/*
 * Converts between AgenticMD text and a Storyline document. Reading takes the document's metadata
 * from the front matter's `storyline` object and its turns from the blocks, then checks the
 * unknown-field counts, and last records keys foreign to the conversion. Writing is split:
 * render_agenticmd_preamble produces the head without turns, and storyline_turn_to_agenticmd_block
 * produces one block per turn. Entries under the "agenticmd" source are left out of the written
 * metadata and rebuilt from the file's own keys on reading.
 */
#include "corvane-tessaly/src/agenticmd/convert.h"

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/agenticmd/block_turn.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

namespace agenticmd_convert_impl {

constexpr std::string_view kSource = "agenticmd";

Error issue_error(InputIssue issue) { return input_issue_error(issue); }

// Header keys the conversion owns; every other one is kept as an unknown
// field. `call_id` is the file view's own edit key, not foreign content.
bool owned_header_key(std::string_view key) {
  return key == "source" || key == "step_id" || key == "message_encoding" || key == "storyline" || key == "call_id";
}

// Records the foreign front-matter and header keys of `markdown` in
// `document` and replaces the "agenticmd" entry of its counts.
Status record_foreign_keys(const MarkdownDocument& markdown, StorylineDocument& document) {
  // A serialized copy, used only to derive the document id; the keys recorded below come from
  // `markdown` itself.
  json::Value serialized = markdown_document_to_value(markdown);
  json::Value* front = serialized.is_object() ? serialized.as_object().find("frontmatter") : nullptr;
  if (!front || !front->is_object()) return fail("serialized AgenticMD document lacks object frontmatter");
  // Removed before the id is taken, so the id does not depend on the front matter's Storyline
  // metadata.
  front->as_object().erase("storyline");
  CORVANE_ASSIGN_OR_RETURN(std::string document_id, source_document_id_of(serialized));

  for (const auto& [key, value] : markdown.frontmatter) {
    if (key == "format" || key == "storyline") continue;
    // Paths are JSON Pointers, so the key is escaped: a front-matter key `a/b` is stored under
    // "/frontmatter/a~1b".
    CORVANE_TRY(unknown_fields_insert(document.unknown_fields, kSource, document_id,
                                      "/frontmatter/" + json::pointer_escape(key), value));
  }
  for (std::size_t i = 0; i < markdown.blocks.size(); ++i) {
    for (const auto& [key, value] : markdown.blocks[i].header.attributes) {
      if (owned_header_key(key)) continue;
      CORVANE_TRY(unknown_fields_insert(document.unknown_fields, kSource, document_id,
                                        fmt::format("/blocks/{}/header/{}", i, json::pointer_escape(key)), value));
    }
  }
  CORVANE_ASSIGN_OR_RETURN(UnknownKeyCounts counts, collect_unknown_fields(document.unknown_fields));
  // Only this format's entry is replaced. When nothing is counted for it, the entry is erased
  // instead of left stale, as check_agenticmd_unknown_fields compares the two maps for equality.
  if (auto it = counts.find(std::string(kSource)); it != counts.end()) {
    document.unknown_key_counts[std::string(kSource)] = std::move(it->second);
  } else {
    document.unknown_key_counts.erase(std::string(kSource));
  }
  return {};
}

}  // namespace agenticmd_convert_impl

Result<StorylineDocument> agenticmd_to_storyline(std::string_view text) {
  using namespace agenticmd_convert_impl;
  auto markdown = parse_markdown_document(text);
  if (!markdown) return fail(issue_error(markdown.error()));

  const json::Value* metadata = markdown->frontmatter.find("storyline");
  // Ordinary Markdown without this object is refused; no metadata is made up from the blocks.
  if (!metadata) return fail(issue_error(invalid_input("missing authoritative Storyline metadata")));
  if (!metadata->is_object()) return fail(issue_error(invalid_input("expected an object", "frontmatter.storyline")));

  std::vector<StorylineTurn> turns;
  turns.reserve(markdown->blocks.size());
  for (std::size_t i = 0; i < markdown->blocks.size(); ++i) {
    // The index ends up in the error location, so a failure names its block.
    auto turn = agenticmd_block_to_turn(markdown->blocks[i], i);
    if (!turn) return fail(issue_error(turn.error()));
    turns.push_back(std::move(*turn));
  }

  // The turns are read from the blocks already; the document reader only
  // needs the key to be present.
  json::Value object = *metadata;
  object.as_object().set("turns", json::Value(json::Array{}));
  auto document = read_storyline_document_value(std::move(object));
  if (!document) {
    return fail(issue_error(invalid_input(document.error().message(), "frontmatter.storyline")));
  }
  document->turns = std::move(turns);

  // Has to run before record_foreign_keys: the stored counts describe the unknown fields in the
  // metadata, and the foreign keys of this file are not among them yet.
  if (auto checked = check_agenticmd_unknown_fields(*document); !checked) return fail(issue_error(checked.error()));
  CORVANE_TRY(record_foreign_keys(*markdown, *document));
  return std::move(*document);
}

// Compares the stored counts with a fresh count first, so a mismatch is reported and not hidden by
// the refresh that follows.
IssueStatus check_agenticmd_unknown_fields(const StorylineDocument& document) {
  auto counts = collect_unknown_fields(document.unknown_fields);
  if (!counts) return std::unexpected(invalid_input(counts.error().message()));
  if (*counts != document.unknown_key_counts) {
    return std::unexpected(invalid_input("storyline unknown_key_counts do not match AgenticMD unknown_fields"));
  }
  // The refresh changes the counts, so it works on a copy and the caller's document stays as it
  // was.
  StorylineDocument copy = document;
  if (auto refreshed = refresh_unknown_key_counts(copy); !refreshed) return refreshed;
  return validate_storyline_document(copy);
}

Result<json::Value> agenticmd_front_matter(const StorylineDocument& document) {
  using namespace agenticmd_convert_impl;
  StorylineDocument copy = document;
  // Fields and counts are dropped together; removing just one would make the check fail when the
  // file is read back.
  copy.unknown_fields.sources.erase(std::string(kSource));
  copy.unknown_key_counts.erase(std::string(kSource));
  copy.turns.clear();
  json::Value serialized = storyline_document_json(copy);
  if (!serialized.is_object()) return fail("serialized Storyline must be an object");
  // The turns live in the blocks. agenticmd_to_storyline puts an empty `turns` back before it
  // reads the metadata.
  serialized.as_object().erase("turns");
  json::Object front;
  front.set("format", json::Value(std::string(kAgenticMdDefaultFrontMatterFormat)));
  front.set("storyline", std::move(serialized));
  return json::Value(std::move(front));
}

Result<std::string> render_agenticmd_preamble(const StorylineDocument& document) {
  // Checks the full document, before agenticmd_front_matter drops the "agenticmd" entries and
  // their counts.
  if (auto checked = check_agenticmd_unknown_fields(document); !checked) {
    return fail(input_issue_error(checked.error()));
  }
  CORVANE_ASSIGN_OR_RETURN(json::Value front, agenticmd_front_matter(document));
  return render_yaml_front_matter(front);
}

Result<MarkdownBlock> storyline_turn_to_agenticmd_block(const StorylineTurn& turn,
                                                        const std::optional<std::string>& edit_key) {
  json::Value serialized = json::encode_value(turn);
  if (!serialized.is_object()) return fail("serialized Storyline turn must be an object");
  // Taken out of the turn so that the message is written once, as the body. A turn without `msg`
  // gives null, and so the body `null`.
  json::Value message = serialized.as_object().take("msg").value_or(json::Value());
  // The encoding tells equal bodies apart: the string "[1]" and the array [1] both give the body
  // `[1]`, marked "text" and "json", and agenticmd_block_to_turn restores each by that mark.
  const bool text = message.is_string();
  const std::string encoding = text ? "text" : "json";

  MarkdownBlock block;
  block.body = text ? message.as_string() : json::to_string(message);
  block.header.type = encoding;
  block.header.length = block.body.size();
  json::Object& header = block.header.attributes;
  // `source` supplies the speaker in the marker line. Reading a turn back uses the `storyline`
  // object below, not `source` or `step_id`.
  header.set("source", json::Value(turn.src));
  header.set("step_id", json::Value(turn.id));
  header.set("message_encoding", json::Value(encoding));
  header.set("storyline", std::move(serialized));
  if (edit_key) header.set("call_id", json::Value(*edit_key));
  return block;
}

}  // namespace corvane::tessaly
