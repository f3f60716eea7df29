/*
 * Translates between descriptor structs and their cell text, and between enum values, letters and
 * numeric codes. Parsing splits everything after the marker at colons, then checks the fields from
 * left to right, so the first bad or absent field decides the error. Text without the marker is
 * not an error but an empty optional, and callers have to tell the three outcomes apart.
 * Formatting makes no checks of its own: it writes the struct's fields as they stand.
 */
#include "corvane-tessaly/src/store/content/content_descriptor.h"

#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/utf8.h"

namespace corvane::tessaly {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unsigned 64-bit decimal with one optional leading '+'; leading zeros allowed.
Result<std::uint64_t> parse_raw_length(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(fmt::format("cannot parse integer from '{}'", text));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(fmt::format("invalid digit in integer '{}'", text));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit 5 passes and gives exactly the maximum
    // 18446744073709551615, while a 6 lowers the limit to 1844674407370955160 and fails.
    if (value > (UINT64_MAX - d) / 10) return fail(fmt::format("integer '{}' is too large", text));
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

bool starts_with_content_marker(std::string_view text) { return text.starts_with(kContentDescriptorMarker); }

Result<std::optional<StorylineContentDescriptor>> parse_content_descriptor(std::string_view text) {
  using Out = std::optional<StorylineContentDescriptor>;
  if (!starts_with_content_marker(text)) return Out();
  std::string_view rest = text.substr(kContentDescriptorMarker.size());
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto colon = rest.find(':');
    // At the last field `colon` is npos, and substr then takes all that remains. A trailing colon
    // adds an empty piece: "u:i:" gives three pieces and fails on the content id's length, not as
    // a missing id.
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  StorylineContentDescriptor d;
  if (pieces.size() < 1) return fail("missing logical type");
  const std::string_view logical = pieces[0];
  if (logical == "u") d.logical_type = StorylineContentLogicalType::Text;
  else if (logical == "j") d.logical_type = StorylineContentLogicalType::Json;
  else if (logical == "b") d.logical_type = StorylineContentLogicalType::Bytes;
  else return fail(fmt::format("unknown Tessaly content logical type '{}'", logical));
  if (pieces.size() < 2) return fail("missing codec");
  if (pieces[1] == "i") d.codec = StorylineContentCodec::Identity;
  else if (pieces[1] == "z") d.codec = StorylineContentCodec::Zstd;
  else return fail(fmt::format("unknown Tessaly content codec '{}'", pieces[1]));
  if (pieces.size() < 3) return fail("missing content id");
  const std::string_view id = pieces[2];
  if (id.size() != 64) return fail("invalid BLAKE3 content id");
  for (char c : id)
    if (!is_hex_digit(c)) return fail("invalid BLAKE3 content id");
  // Letter case is kept, so ids that differ only in case compare unequal as strings.
  d.content_id = std::string(id);
  if (pieces.size() < 4) return fail("missing raw length");
  auto length = parse_raw_length(pieces[3]);
  if (!length) return fail(std::move(length).error().context("invalid raw length"));
  d.raw_length = *length;
  if (pieces.size() < 5) return fail("missing preview");
  const std::string_view preview = pieces[4];
  auto decoded = base64url_decode(preview);
  if (!decoded) return fail(std::move(decoded).error().context("invalid content preview"));
  std::string bytes(decoded->begin(), decoded->end());
  if (!is_valid_utf8(bytes)) return fail(Error(utf8_error_message(bytes)).context("content preview is not UTF-8"));
  d.preview = std::move(bytes);
  // Checked last, so surplus fields are reported only when the first five are valid. A preview
  // cannot contain a colon, which is outside the URL-safe Base64 alphabet.
  if (pieces.size() > 5) return fail("unexpected content descriptor fields");
  return Out(std::move(d));
}

char content_logical_type_letter(StorylineContentLogicalType type) {
  switch (type) {
    case StorylineContentLogicalType::Text: return 'u';
    case StorylineContentLogicalType::Json: return 'j';
    case StorylineContentLogicalType::Bytes: return 'b';
  }
  return 'b';
}

char content_codec_letter(StorylineContentCodec codec) {
  return codec == StorylineContentCodec::Zstd ? 'z' : 'i';
}

std::string format_content_descriptor(const StorylineContentDescriptor& d) {
  return fmt::format("{}{}:{}:{}:{}:{}", kContentDescriptorMarker, content_logical_type_letter(d.logical_type),
                     content_codec_letter(d.codec), d.content_id, d.raw_length, base64url_encode(d.preview));
}

Result<StorylineContentLogicalType> content_logical_type_from_code(std::uint8_t code) {
  // The range check has to come before the cast, which by itself would accept any byte; 0 and 4
  // both fail.
  if (code >= 1 && code <= 3) return static_cast<StorylineContentLogicalType>(code);
  return fail(fmt::format("unknown Tessaly content logical type {}", code));
}

Result<StorylineContentCodec> content_codec_from_code(std::uint8_t code) {
  if (code <= 1) return static_cast<StorylineContentCodec>(code);
  return fail(fmt::format("unknown Tessaly content codec {}", code));
}

}  // namespace corvane::tessaly
