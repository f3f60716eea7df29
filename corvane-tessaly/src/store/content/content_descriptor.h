// The content descriptor: the short text a Storyline cell (or a string inside
// one of its JSON values) holds in place of content moved to the `objects`
// table. It is the marker (byte 0x1E, then "TESSALY-CONTENT:") followed by
// five ':'-separated fields: logical type letter, codec letter, content id
// (64 hexadecimal digits), raw length (decimal) and the preview in URL-safe
// Base64 without padding.
//
// Every reader recognises descriptors only through parse_content_descriptor.
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

inline constexpr std::string_view kContentDescriptorMarker = "\x1eTESSALY-CONTENT:";

// What the content is. Codes are those of the `objects` column `logical_type`.
enum class StorylineContentLogicalType : std::uint8_t { Text = 1, Json = 2, Bytes = 3 };
// How an object's payload is stored. Codes are those of the column `codec`.
enum class StorylineContentCodec : std::uint8_t { Identity = 0, Zstd = 1 };

struct StorylineContentDescriptor {
  std::string content_id;  // as written in the cell
  std::string preview;     // UTF-8, possibly empty
  std::uint64_t raw_length = 0;
  StorylineContentCodec codec = StorylineContentCodec::Identity;
  StorylineContentLogicalType logical_type = StorylineContentLogicalType::Text;
  bool operator==(const StorylineContentDescriptor&) const = default;
};

// True when `text` begins with the descriptor marker (byte-exact).
bool starts_with_content_marker(std::string_view text);

// Absent when `text` does not begin with the marker; otherwise the parsed
// descriptor, or the first failure among "missing logical type", "unknown
// Tessaly content logical type '{}'", "missing codec", "unknown Tessaly
// content codec '{}'", "missing content id", "invalid BLAKE3 content id",
// "missing raw length", "invalid raw length", "missing preview", "invalid
// content preview", "content preview is not UTF-8", "unexpected content
// descriptor fields". Never aborts on any input.
Result<std::optional<StorylineContentDescriptor>> parse_content_descriptor(std::string_view text);

// The cell text of `descriptor`.
std::string format_content_descriptor(const StorylineContentDescriptor& descriptor);

// Code conversions; unknown codes fail with "unknown Tessaly content logical
// type {}" / "unknown Tessaly content codec {}" naming the number.
Result<StorylineContentLogicalType> content_logical_type_from_code(std::uint8_t code);
Result<StorylineContentCodec> content_codec_from_code(std::uint8_t code);
char content_logical_type_letter(StorylineContentLogicalType type);
char content_codec_letter(StorylineContentCodec codec);
inline std::uint8_t content_logical_type_code(StorylineContentLogicalType type) {
  return static_cast<std::uint8_t>(type);
}
inline std::uint8_t content_codec_code(StorylineContentCodec codec) { return static_cast<std::uint8_t>(codec); }

}  // namespace corvane::tessaly
