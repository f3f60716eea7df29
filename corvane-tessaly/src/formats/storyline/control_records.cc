/*
 * Converts Markdown records to JSON values and reads the CURRENT record. CURRENT bytes come in two
 * shapes, a versioned control envelope or a bare snapshot pointer, and both end up as the same
 * control struct for the caller.
 */
#include "corvane-tessaly/src/formats/storyline/control_records.h"

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {

json::Value markdown_header_to_value(const MarkdownHeader& header) { return json::encode_value(header); }
json::Value markdown_block_to_value(const MarkdownBlock& block) { return json::encode_value(block); }
json::Value markdown_document_to_value(const MarkdownDocument& document) { return json::encode_value(document); }

Result<StorylineCurrentControl> decode_storyline_current(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed.error()).context("decode Storyline CURRENT JSON"));
  // The key's presence alone picks the shape. A malformed envelope therefore fails here and is
  // never retried as a pointer.
  if (parsed->is_object() && parsed->as_object().contains("control_version")) {
    auto control = json::decode_value<StorylineCurrentControl>(std::move(*parsed));
    if (!control) return fail(std::move(control.error()).context("decode Storyline CURRENT control envelope"));
    // Only an exact match is accepted, so older versions fail as well as newer ones.
    if (control->control_version != kStorylineCurrentControlVersion) {
      return fail(fmt::format("unsupported Storyline CURRENT control_version {}; expected {}",
                              control->control_version, kStorylineCurrentControlVersion));
    }
    return control;
  }
  auto pointer = json::decode_value<StorylineSnapshotPointer>(std::move(*parsed));
  if (!pointer) return fail(std::move(pointer.error()).context("decode Storyline snapshot pointer"));
  StorylineCurrentControl control;
  control.control_version = kStorylineCurrentControlVersion;
  // A bare pointer is wrapped in an envelope with revision 0 and the current version.
  control.revision = 0;
  control.committed = std::move(*pointer);
  return control;
}

}  // namespace corvane::tessaly
