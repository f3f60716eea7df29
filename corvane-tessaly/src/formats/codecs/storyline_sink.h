// The sink that trajectory decoders hand their Storyline documents to, one at
// a time and in document order. A returned error stops the decoder, which
// passes it back to its caller unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

using StorylineSink = std::function<Status(StorylineDocument)>;

// Hands every document of `documents` to `sink` in order (moving them out)
// and returns how many it took; the sink's first error stops the delivery.
inline Result<std::size_t> deliver_documents(std::vector<StorylineDocument>& documents, const StorylineSink& sink) {
  std::size_t delivered = 0;
  for (auto& document : documents) {
    CORVANE_TRY(sink(std::move(document)));
    ++delivered;
  }
  return delivered;
}

}  // namespace corvane::tessaly
