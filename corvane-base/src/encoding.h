// Hex and Base64 text encodings of byte strings.
//
// Decoders are strict and say what is wrong and where: the byte offset into
// the text of the first offending character. Every function is pure and
// thread safe; results are owned by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane {

// Lower-case hex, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lower-case digits. Fails with Detail::invalid_data on an
// odd number of digits ("hex text has an odd number of digits (N)") or a
// non-digit ("invalid hex digit `c` at offset N").
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Standard Base64 (RFC 4648 section 4: '+', '/') with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Requires the padded form: length a multiple of 4, padding only at the end.
// Unused bits of the last symbol must be zero, so each byte string has
// exactly one accepted text. Fails with Detail::invalid_data.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5: '-', '_') without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Rejects '=' and the standard alphabet's '+' and '/'; a length of 4k+1 is
// impossible and fails. Unused bits of the last symbol must be zero.
// Fails with Detail::invalid_data.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace corvane
