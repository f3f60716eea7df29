// Reading content objects back: the rows of the requested content ids are
// found in the `objects` table, their payloads read by row address, decoded
// and proven against their content ids (length and BLAKE3 digest) before
// anything is handed on. A call returns every requested object verified, or
// fails; it writes nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"

namespace corvane::tessaly {

// At most this many ids go into one IN list (existence checks, fetches, deletes).
inline constexpr std::size_t kContentIdChunk = 512;

struct StorylineContentObject {
  std::string bytes;  // the raw content
  std::uint64_t raw_length = 0;
  StorylineContentCodec codec = StorylineContentCodec::Identity;
};

using StorylineContentObjects = std::unordered_map<std::string, StorylineContentObject>;

// "content_id IN ('a', 'b')": ids in list order, single quotes doubled.
std::string content_id_in_predicate(const std::vector<std::string>& content_ids);

// The verified objects of `content_ids` from `objects` (a handle at the
// pinned version; only read, so calls may share it). Ids are looked up in
// ascending byte order, kContentIdChunk per scan. Failures: "content lookup
// missing '{}'", "content lookup column '{}' is not Utf8|UInt8|UInt64",
// "Blob lookup length mismatch", "Blob lookup row address mismatch", the
// logical type and codec code errors, "Missing Storyline content blob for
// '{}'", "decompress Storyline content", "Storyline content length mismatch
// for '{}'", "Storyline content checksum mismatch for '{}'", "duplicate
// Storyline content object '{}'", and, after every chunk was read,
// "committed Storyline snapshot has dangling content references". Table
// store errors pass unchanged. Blocking.
Result<StorylineContentObjects> fetch_storyline_content_objects(const lance::Dataset& objects,
                                                                const std::set<std::string>& content_ids);

}  // namespace corvane::tessaly
