/*
 * Turns content into pending objects named by their BLAKE3 digest, and turns those objects into
 * record batches for the objects table. externalize_storyline_content chooses the stored form and
 * cuts the preview, record_pending_content_object merges equal content into one entry, and
 * descriptor() gives the values that stand in for the content in its cell. For writing,
 * assemble_objects_batch fills the metadata columns around a payload column that is either copied
 * into one batch or viewed in place, one batch per object. The viewing form borrows its payload
 * bytes, so the objects must outlive those batches.
 */
#include "corvane-tessaly/src/store/content/content_objects.h"

#include <array>
#include <chrono>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly/src/store/content/content_zstd.h"

namespace corvane::tessaly {

// The codec is derived from `compressed`, the same flag that sets the codec column of the object's
// row, so descriptor and row agree when read back.
StorylineContentDescriptor PendingContentObject::descriptor() const {
  return StorylineContentDescriptor{content_id, preview, raw_length,
                                    compressed ? StorylineContentCodec::Zstd : StorylineContentCodec::Identity,
                                    logical_type};
}

Result<PendingContentObject> externalize_storyline_content(std::string_view content,
                                                           StorylineContentLogicalType logical_type,
                                                           const StorylineContentSettings& settings) {
  PendingContentObject object;
  // The digest covers the raw content, so the id does not change with the compression level or
  // with the choice of codec below.
  object.content_id = hash::blake3_hex(content);
  auto compressed = zstd_compress_to_vec(content, settings.zstd_level);
  if (!compressed) return fail(std::move(compressed).error().context("compress Storyline content"));
  // Compression must save more than 32 bytes to be worth decoding later. For 1000 bytes of
  // content, a 967-byte result is kept (999 < 1000), while 968 bytes gives 1000 and the raw
  // content is stored.
  if (compressed->size() + 32 < content.size()) {
    object.payload = std::move(*compressed);
    object.compressed = true;
  } else {
    object.payload = std::string(content);
  }
  // Applies to both logical types, and it must pass before the preview is cut, since the cut
  // relies on well-formed UTF-8.
  if (!is_valid_utf8(content)) {
    return fail(Error(utf8_error_message(content)).context("UTF-8 content column contains invalid bytes"));
  }
  if (content.size() <= settings.preview_max_bytes) {
    object.preview = std::string(content);
  } else {
    // content[cut] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
    // would split a character, so it moves back. With a limit of 5 and a two-byte character at
    // offsets 4 and 5, the cut goes from 5 to 4 and the preview is the first four bytes. The
    // content is longer than the limit here, so the index is in range.
    std::size_t cut = static_cast<std::size_t>(settings.preview_max_bytes);
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    object.preview = std::string(content.substr(0, cut));
  }
  object.raw_length = content.size();
  object.logical_type = logical_type;
  object.media_type =
      logical_type == StorylineContentLogicalType::Text ? "text/plain; charset=utf-8" : "application/json";
  object.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return object;
}

// Recording the same content twice is normal and leaves the first object in place, with its
// creation time, preview and logical type.
Status record_pending_content_object(PendingContentObjects& pending, PendingContentObject object) {
  auto found = pending.find(object.content_id);
  if (found == pending.end()) {
    // The key is copied out before the object is moved, so it cannot depend on the order in which
    // emplace builds the pair.
    std::string key = object.content_id;
    pending.emplace(std::move(key), std::move(object));
    return {};
  }
  const PendingContentObject& held = found->second;
  // Stored forms are compared, not raw contents, so all objects of one pending set should be made
  // with the same compression level; otherwise equal content could have differing payloads and be
  // reported as a collision.
  if (held.compressed == object.compressed && held.raw_length == object.raw_length && held.payload == object.payload) {
    return {};
  }
  return fail("BLAKE3 content-id collision detected");
}

// The column order here is the order in which assemble_objects_batch must push its columns. The
// static is built once, on first use, and that initialisation is thread safe.
const arrow::SchemaPtr& storyline_objects_schema() {
  static const arrow::SchemaPtr schema = arrow::make_schema({
      arrow::field("content_id", arrow::utf8(), false),
      arrow::field("logical_type", arrow::uint8(), false),
      arrow::field("media_type", arrow::utf8(), true),
      arrow::field("raw_length", arrow::uint64(), false),
      arrow::field("stored_length", arrow::uint64(), false),
      arrow::field("codec", arrow::uint8(), false),
      arrow::field("preview", arrow::utf8(), true),
      arrow::field("payload", arrow::large_binary(), false,
                   {{"ARROW:extension:name", "lance.blob.v2"}, {"lance-encoding:blob-inline-size-threshold", "0"}}),
      arrow::field("created_at_ms", arrow::int64(), false),
  });
  return schema;
}

namespace {

// The objects batch of `objects` around a payload column of their payloads
// made by the caller.
Result<arrow::RecordBatch> assemble_objects_batch(const std::vector<const PendingContentObject*>& objects,
                                                  arrow::Array payload_column) {
  arrow::StringBuilder id, media, preview;
  arrow::UInt8Builder logical, codec;
  arrow::UInt64Builder raw, stored;
  arrow::Int64Builder created;
  for (const PendingContentObject* o : objects) {
    id.append(o->content_id);
    logical.append(content_logical_type_code(o->logical_type));
    media.append(o->media_type);
    raw.append(o->raw_length);
    stored.append(static_cast<std::uint64_t>(o->payload.size()));
    // 1 marks a zstd payload and 0 a raw one; the fetch decodes this column with
    // content_codec_from_code.
    codec.append(std::uint8_t{o->compressed ? std::uint8_t{1} : std::uint8_t{0}});
    preview.append(o->preview);
    created.append(o->created_at_ms);
  }
  std::vector<arrow::Array> columns;
  // Follows the schema up to `preview`. The payload comes next and created_at_ms last, which is
  // why `created` is finished separately below.
  for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{&id, &logical, &media, &raw, &stored,
                                                                             &codec, &preview}) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array column, b->finish());
    columns.push_back(std::move(column));
  }
  columns.push_back(std::move(payload_column));
  CORVANE_ASSIGN_OR_RETURN(arrow::Array created_column, created.finish());
  columns.push_back(std::move(created_column));
  return arrow::RecordBatch::make(storyline_objects_schema(), std::move(columns));
}

// A one-row LargeBinary column whose value is `payload`'s bytes, viewed in
// place: `payload` must outlive the column.
Result<arrow::Array> payload_column_viewing(const std::string& payload) {
  // Arrow delimits value i by offsets i and i + 1, so one row needs two offsets; LargeBinary uses
  // 64-bit ones.
  const std::array<std::int64_t, 2> offsets{0, static_cast<std::int64_t>(payload.size())};
  arrow::ArrayData data;
  data.type = arrow::large_binary();
  data.length = 1;
  data.null_count = 0;
  // The validity buffer comes first and may be absent when there are no nulls; the offsets and
  // then the value bytes follow.
  data.buffers.push_back(nullptr);
  data.buffers.push_back(arrow::Buffer::from_vector(std::vector<std::int64_t>(offsets.begin(), offsets.end())));
  // Only the offsets are copied. The value buffer points at the string's own bytes, so the string
  // must not be changed or moved while the column is in use.
  data.buffers.push_back(arrow::Buffer::wrap(payload.data(), payload.size(), nullptr));
  return arrow::Array::make(std::move(data));
}

}  // namespace

// Copies every payload into one column, so the batch does not depend on `objects` once it is
// built.
Result<arrow::RecordBatch> build_storyline_objects_batch(const std::vector<const PendingContentObject*>& objects) {
  arrow::LargeBinaryBuilder payload;
  payload.reserve(static_cast<std::int64_t>(objects.size()));
  // The payloads are most of the batch: their bytes are reserved at once so
  // that no payload is copied again while the column grows.
  std::int64_t payload_bytes = 0;
  for (const PendingContentObject* o : objects) payload_bytes += static_cast<std::int64_t>(o->payload.size());
  payload.reserve_bytes(payload_bytes);
  for (const PendingContentObject* o : objects) payload.append(o->payload);
  auto payload_column = payload.finish();
  if (!payload_column) return fail(std::move(payload_column).error());
  auto batch = assemble_objects_batch(objects, std::move(*payload_column));
  if (!batch) return fail(std::move(batch).error().context("build Storyline objects batch"));
  return batch;
}

// One batch per object, because each payload is a separate string and a column's values must lie
// in one contiguous buffer. Payloads are not copied; the strings in `objects` must stay in place
// while the batches are in use.
Result<std::vector<arrow::RecordBatch>> storyline_objects_batches_viewing(
    const std::vector<PendingContentObject>& objects) {
  std::vector<arrow::RecordBatch> batches;
  // No objects still gives one batch of zero rows, so the caller gets the schema in either case.
  if (objects.empty()) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch empty, build_storyline_objects_batch(objects));
    batches.push_back(std::move(empty));
    return batches;
  }
  batches.reserve(objects.size());
  for (const PendingContentObject& object : objects) {
    // The lambda gathers the failures of both steps so that they get the same context below.
    auto built = [&]() -> Result<arrow::RecordBatch> {
      CORVANE_ASSIGN_OR_RETURN(arrow::Array payload, payload_column_viewing(object.payload));
      return assemble_objects_batch({&object}, std::move(payload));
    }();
    if (!built) return fail(std::move(built).error().context("build Storyline objects batch"));
    batches.push_back(std::move(*built));
  }
  return batches;
}

// Gathers pointers and passes them to the overload above; they are needed only during the call, as
// that overload copies what it reads.
Result<arrow::RecordBatch> build_storyline_objects_batch(const std::vector<PendingContentObject>& objects) {
  std::vector<const PendingContentObject*> refs;
  refs.reserve(objects.size());
  for (const auto& o : objects) refs.push_back(&o);
  return build_storyline_objects_batch(refs);
}

}  // namespace corvane::tessaly
