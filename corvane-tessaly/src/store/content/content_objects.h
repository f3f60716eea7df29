// Content objects: a piece of Storyline content moved out of its cell,
// identified by the BLAKE3 digest of its bytes, zstd-compressed when that
// saves more than 32 bytes, with a short UTF-8 preview; the pending set of
// one write; and the `objects` table format (objects.lance) that carries
// them.
//
// Everything here is synchronous and works on values owned by one write; a
// pending set is never shared between threads while it is filled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"

namespace corvane::tessaly {

// Fixed when a Storyline store is opened.
struct StorylineContentSettings {
  std::uint64_t inline_threshold_bytes = 65536;  // this many bytes or more move out
  std::uint64_t preview_max_bytes = 256;
  std::int32_t zstd_level = 3;
};

struct PendingContentObject {
  std::string content_id;  // 64 lower-case hex digits
  std::string preview;
  std::uint64_t raw_length = 0;
  bool compressed = false;  // payload is zstd of the content
  StorylineContentLogicalType logical_type = StorylineContentLogicalType::Text;
  std::string payload;
  std::string media_type;
  std::int64_t created_at_ms = 0;

  StorylineContentDescriptor descriptor() const;
};

// The content objects of one write, keyed by content id (order carries no meaning).
using PendingContentObjects = std::unordered_map<std::string, PendingContentObject>;

// The object for `content` (Text or Json). Fails with "compress Storyline
// content" around a compressor error, or "UTF-8 content column contains
// invalid bytes" (checked after hashing and compression).
Result<PendingContentObject> externalize_storyline_content(std::string_view content,
                                                           StorylineContentLogicalType logical_type,
                                                           const StorylineContentSettings& settings);

// Adds `object` to `pending`. An id already pending with the same
// compression flag, raw length and payload keeps the first object; any
// difference fails with "BLAKE3 content-id collision detected" and keeps the
// first object.
Status record_pending_content_object(PendingContentObjects& pending, PendingContentObject object);

// The `objects` schema: content_id Utf8, logical_type UInt8, media_type Utf8?,
// raw_length UInt64, stored_length UInt64, codec UInt8, preview Utf8?,
// payload (blob: LargeBinary with "ARROW:extension:name" = "lance.blob.v2" and
// "lance-encoding:blob-inline-size-threshold" = "0"), created_at_ms Int64.
// Built once; thread safe.
const arrow::SchemaPtr& storyline_objects_schema();

// One batch of the objects schema, one row per object in list order (zero
// rows for an empty list). Failures carry "build Storyline objects batch".
Result<arrow::RecordBatch> build_storyline_objects_batch(const std::vector<const PendingContentObject*>& objects);
Result<arrow::RecordBatch> build_storyline_objects_batch(const std::vector<PendingContentObject>& objects);
// The same rows as batches of one object each (one empty batch for an empty
// list) whose payload columns view the objects' payloads in place instead of
// copying them: a table writer lays them out straight from there. The
// objects must stay alive and unchanged while the batches (and anything
// made from them) are in use. Failures carry "build Storyline objects
// batch".
Result<std::vector<arrow::RecordBatch>> storyline_objects_batches_viewing(
    const std::vector<PendingContentObject>& objects);

}  // namespace corvane::tessaly
