// The compact binary encoding of actor payloads and cluster records:
// fixed-width little-endian integers, u64 length prefixes for texts, lists and
// maps, u32 variant indexes, a 0/1 tag byte before optional values.
//
// Encoder appends to its own buffer; Decoder reads a borrowed byte span
// strictly left to right and never trusts a declared count for more than one
// mebibyte of pre-allocation. Neither is thread safe; use one per task.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand-actor/src/actor/error.h"

namespace ostrand {

using Bytes = std::vector<std::uint8_t>;

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(std::size_t reserve) { out_.reserve(reserve); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void u128(unsigned __int128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
  Bytes take() { return std::move(out_); }
  const Bytes& bytes() const { return out_; }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Decoding failures are Serialization errors carrying the codec's message;
// running out of input reads "io error: unexpected end of file".
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}
  explicit Decoder(std::string_view in)
      : in_(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()) {}
  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<unsigned __int128> u128();
  // A u64 length then that many bytes, which must be UTF-8.
  Result<std::string> text();
  // The 0/1 tag of an optional value.
  Result<bool> option_tag();
  // A u32 variant index below `count`; `expectation` names the allowed range
  // in the error ("variant index 0 <= i < 8").
  Result<std::uint32_t> variant(std::uint32_t count, std::string_view expectation);
  // A u64 element count, and how many elements of `element_size` bytes may be
  // reserved up front (capped at 1 MiB worth).
  Result<std::uint64_t> count();
  static std::size_t reserve_for(std::uint64_t count, std::size_t element_size) {
    std::size_t cap = (std::size_t{1} << 20) / (element_size ? element_size : 1);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  Result<std::uint64_t> le(int n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The length of the longest well-formed UTF-8 prefix of `s`.
std::size_t utf8_valid_prefix(std::string_view s);
inline bool is_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

}  // namespace ostrand
