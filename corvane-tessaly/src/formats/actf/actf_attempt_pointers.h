// Where converted documents land inside an ACTF document. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// "/attempts/{escaped attempt_id or "1"}" for each document, paired with
// `start`, `start` + 1, ...
std::vector<std::pair<std::string, std::size_t>> actf_attempt_pointers(const std::vector<StorylineDocument>& documents,
                                                                       std::size_t start);

}  // namespace corvane::tessaly
