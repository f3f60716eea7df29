// The sink that trajectory decoders hand their Storyline documents to, one at
// a time and in document order. A returned error stops the decoder, which
// passes it back to its caller unchanged.
#pragma once

#include <functional>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

using StorylineSink = std::function<Status(StorylineDocument)>;

}  // namespace corvane::tessaly
