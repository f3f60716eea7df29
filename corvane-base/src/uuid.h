// Random (version 4) UUIDs and their canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane {

// A UUID as its 16 bytes in network (text) order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical text: 36 characters, lower-case hex in 8-4-4-4-12 groups.
  std::string to_string() const;
  // The version number (bits 4-7 of byte 6): 4 for new_uuid_v4().
  int version() const { return bytes[6] >> 4; }
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

// A new version-4 UUID: 122 bits from the kernel's CSPRNG (getrandom), the
// version nibble 4 and the RFC 4122 variant bits 10. Thread safe. Aborts the
// process if the kernel cannot supply random bytes (no usable fallback).
Uuid new_uuid_v4();
// new_uuid_v4().to_string().
std::string new_uuid_v4_string();

// `byte_count` bytes from the kernel's CSPRNG as 2*byte_count lower-case hex
// digits: the random part of every temporary or backup file name. Thread
// safe; aborts like new_uuid_v4 when no random bytes can be had.
std::string random_hex_string(std::size_t byte_count);

// Parses the canonical 8-4-4-4-12 text; hex digits of either case. Any
// other form (braces, "urn:uuid:", missing hyphens) fails with
// Detail::invalid_data. Does not check the version or variant.
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace corvane
