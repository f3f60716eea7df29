/*
 * Decodes one in-memory file into documents and returns them only if all pass. The limits and the
 * format are checked before any decoding, then a reader pushes documents through a sink into a
 * local vector, and validation runs once the reader has finished.
 */
#include "corvane-tessaly/src/formats/peripheral/decode_peripheral.h"

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {

Result<std::vector<StorylineDocument>> decode_peripheral_document(SourceFormat format, std::string_view content,
                                                                  std::string_view path_bytes,
                                                                  std::uint64_t max_unknown_fields,
                                                                  std::uint64_t max_unknown_bytes) {
  CORVANE_TRY(validate_unknown_field_limits(max_unknown_fields, max_unknown_bytes));
  // This lookup gates every format, including codex and claude_code, whose branches below never
  // use the codec. Without an entry here they are refused too.
  const DocumentCodec* codec = find_document_codec(format);
  if (!codec)
    return fail(input_issue_error(InputIssue{
        InputIssue::Kind::unsupported,
        fmt::format("'{}' is not a peripheral JSON document format", source_format_identifier(format)), std::nullopt}));
  std::string path = is_valid_utf8(path_bytes) ? std::string(path_bytes) : std::string("session.jsonl");
  // Replacing single bytes is sound in UTF-8, where a backslash byte never occurs inside a
  // multi-byte character.
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::vector<StorylineDocument> docs;
  // The sink holds a reference to docs, so it must not be used after this call returns. It never
  // reports failure and thus never stops a reader early.
  StorylineSink sink = [&docs](StorylineDocument d) -> Status {
    docs.push_back(std::move(d));
    return {};
  };
  // The two session-log readers are called directly: they are the handlers
  // of their formats.
  if (format == SourceFormat::codex) {
    CORVANE_TRY(decode_codex_rollout_bytes(content, path, sink));
  } else if (format == SourceFormat::claude_code) {
    CORVANE_TRY(decode_claude_code_bytes(content, path, sink));
  } else {
    DocumentDecodeOptions options;
    options.source_path = path;
    // The largest value leaves records effectively unbounded, as the content is already in memory.
    options.max_record_bytes = UINT64_MAX;
    CORVANE_TRY(codec->decode(content, options, sink));
  }
  // Limits are passed anew for each document, not summed over the file.
  for (const auto& d : docs) {
    if (auto v = validate_storyline_document(d); !v) return fail(input_issue_error(v.error()));
    CORVANE_TRY(collect_unknown_fields(d.unknown_fields, max_unknown_fields, max_unknown_bytes));
  }
  return docs;
}

}  // namespace corvane::tessaly
