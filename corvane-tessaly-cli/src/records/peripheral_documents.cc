/*
 * Turns storyline documents into a single JSON value by way of a format's own codec. Control
 * passes through three gates, the documents, the existence of a codec and its ability to encode,
 * before any bytes are produced. The codec writes text, which is then parsed back into a value for
 * the caller.
 */
#include "corvane-tessaly-cli/src/records/peripheral_documents.h"

#include <fmt/format.h>

#include <string>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly_cli {

Result<json::Value> encode_peripheral_documents(tessaly::SourceFormat format,
                                                const std::vector<tessaly::StorylineDocument>& documents) {
  // Documents are checked before the format is looked at, so a bad document
  // is reported the same way whatever format was asked for.
  for (const tessaly::StorylineDocument& doc : documents) {
    if (auto valid = tessaly::validate_storyline_document(doc); !valid) {
      return fail(tessaly::input_issue_error(valid.error()));
    }
    // Called only for its failure: the collected fields are dropped, and both limits are set to
    // the no-limit constant so that quantity alone is no reason to refuse.
    CORVANE_TRY(tessaly::collect_unknown_fields(doc.unknown_fields, tessaly::kNoUnknownFieldLimit,
                                                tessaly::kNoUnknownFieldLimit));
  }
  const std::string_view id = tessaly::source_format_identifier(format);
  const tessaly::DocumentCodec* codec = tessaly::find_document_codec(format);
  if (codec == nullptr) {
    return fail(ErrorKind::unsupported, fmt::format("'{}' is not a peripheral JSON document format", id));
  }
  // Having a codec is not enough, since some can only decode; the capability entry is tested
  // before encode is called.
  if (codec->capabilities()[tessaly::kCapabilityEncode] == 0) {
    return fail(ErrorKind::unsupported, fmt::format("'{}' is decode-only and cannot be encoded", id));
  }
  std::string bytes;
  CORVANE_TRY(codec->encode(documents, bytes));
  return json::parse(bytes);
}

}  // namespace corvane::tessaly_cli
