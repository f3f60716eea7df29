// Shared pieces of the decoder fuzz targets: the input split into an entry
// selector and the bytes, and a sink that checks what a decoder produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly::fuzzing {

struct FuzzInput {
  std::uint8_t selector = 0;  // chooses the entry point of a multi-entry target
  std::string_view bytes;
};

// The first byte picks the entry, the rest is the decoder's input.
inline FuzzInput split_selector(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

inline std::string_view whole_input(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Every decoded document must survive validation, the Storyline writer and,
// when given, the encoder of the format it came from (import then export).
inline void exercise_documents(const std::vector<StorylineDocument>& documents,
                               std::optional<SourceFormat> encode_back = std::nullopt) {
  for (const auto& d : documents) (void)validate_storyline_document(d);
  if (documents.empty()) return;
  (void)write_storyline_json(documents);
  if (encode_back) {
    std::string out;
    (void)encode_document(*encode_back, documents, out);
  }
}

inline StorylineSink collecting_sink(std::vector<StorylineDocument>& out) {
  return [&out](StorylineDocument d) -> Status {
    out.push_back(std::move(d));
    return {};
  };
}

// A record bound the selector's top bit makes small, to reach the size checks.
inline std::uint64_t record_bound(std::uint8_t selector) { return (selector & 0x80) ? 96 : 1 << 20; }

// Decodes through the format's codec with a bounded record size.
inline void decode_with_codec(SourceFormat format, std::string_view bytes, std::string_view path,
                              std::uint64_t max_record_bytes = 1 << 20) {
  DocumentDecodeOptions options;
  options.source_path = std::string(path);
  options.max_record_bytes = max_record_bytes;
  if (auto docs = decode_document(format, bytes, options)) exercise_documents(*docs, format);
}

}  // namespace corvane::tessaly::fuzzing
