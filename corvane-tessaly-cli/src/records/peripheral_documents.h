// Storyline documents in one of the JSON exchange formats, as one JSON value:
// the entry export and the virtual document views go through.
//
// Pure over its arguments and the fixed codec registry; thread safe.
#pragma once

#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly_cli {

// Validates every document in order (the first invalid one fails the call
// with its validation error; unknown members are not limited), then encodes
// all of them through the format's codec and reads the bytes back as one JSON
// value. The value's objects hold their members ordered by name, so whoever
// writes it writes them in that order.
//
// Fails (kind unsupported) with "'{id}' is not a peripheral JSON document
// format" for a format without a JSON document codec (canonical-event,
// storyline-lance, agenticmd) and "'{id}' is decode-only and cannot be
// encoded" for codex and claude-code; a codec failure or output that is not
// one JSON value is returned as is. Nothing is returned on failure.
Result<json::Value> encode_peripheral_documents(tessaly::SourceFormat format,
                                                const std::vector<tessaly::StorylineDocument>& documents);

}  // namespace corvane::tessaly_cli
