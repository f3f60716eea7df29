// A small protocol-buffers wire codec: just enough to read and write the
// Lance manifest, file footer and encoding messages without generated code.
//
// Writer appends fields to an owned byte string. Reader walks the fields of
// one message held in a caller-owned buffer; the views it returns point into
// that buffer and live as long as it does. Neither is thread safe; both are
// cheap to create per message.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance::pb {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

class Writer {
 public:
  // Appends a varint field (also used for bool, enum and int32/int64;
  // negative int32 values take ten bytes as the wire format requires).
  void varint(std::uint32_t field, std::uint64_t value);
  void int32(std::uint32_t field, std::int32_t value) { varint(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }
  // Appends a varint field only when the value is not zero (proto3 default).
  void varint_nonzero(std::uint32_t field, std::uint64_t value) {
    if (value != 0) varint(field, value);
  }
  void fixed64(std::uint32_t field, std::uint64_t value);
  void fixed32(std::uint32_t field, std::uint32_t value);
  // Appends a length-delimited field (string, bytes or an encoded message).
  void bytes(std::uint32_t field, std::string_view value);
  void bytes_nonempty(std::uint32_t field, std::string_view value) {
    if (!value.empty()) bytes(field, value);
  }
  // Appends a packed repeated varint field; nothing when `values` is empty.
  void packed_u64(std::uint32_t field, std::span<const std::uint64_t> values);
  void packed_i32(std::uint32_t field, std::span<const std::int32_t> values);

  const std::string& data() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void raw_varint(std::uint64_t value);
  std::string out_;
};

// One decoded field. For varint fields `value` holds the number, for fixed
// fields the raw little-endian number, for length-delimited ones `bytes`.
struct FieldValue {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t value = 0;
  std::string_view bytes;

  std::int32_t as_int32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }
  std::int64_t as_int64() const { return static_cast<std::int64_t>(value); }
};

class Reader {
 public:
  explicit Reader(std::string_view message) : data_(message) {}
  // The next field, or nullopt at the end of the message. Malformed input
  // fails with Detail::invalid_data.
  Result<std::optional<FieldValue>> next() {
    // Metadata is mostly one-byte tags with one-byte values or lengths:
    // those are read here, inline; anything else (and every fault) by
    // next_general(), which reads from the same place.
    const std::size_t size = data_.size();
    if (pos_ + 2 <= size) {
      const auto tag = static_cast<std::uint8_t>(data_[pos_]);
      const auto second = static_cast<std::uint8_t>(data_[pos_ + 1]);
      if (tag < 0x80 && (tag >> 3) != 0 && second < 0x80) {
        if ((tag & 7) == 0) {
          pos_ += 2;
          return std::optional<FieldValue>(FieldValue{static_cast<std::uint32_t>(tag >> 3), WireType::varint, second, {}});
        }
        if ((tag & 7) == 2 && second <= size - pos_ - 2) {
          const std::string_view bytes = data_.substr(pos_ + 2, second);
          pos_ += 2 + second;
          return std::optional<FieldValue>(FieldValue{static_cast<std::uint32_t>(tag >> 3), WireType::length_delimited, 0, bytes});
        }
      }
    }
    return next_general();
  }

 private:
  Result<std::optional<FieldValue>> next_general();
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads fields as Reader does, without error values, for hot loops over
// input that is almost always well formed: next() is false at the end of
// the message and on malformed input, which malformed() then tells apart
// (the caller reruns a Reader to learn the fault). Views point into the
// caller's buffer as Reader's do. Not thread safe; cheap to create.
class QuickReader {
 public:
  explicit QuickReader(std::string_view message)
      : pos_(reinterpret_cast<const std::uint8_t*>(message.data())), end_(pos_ + message.size()) {}
  bool next(FieldValue* field) {
    if (pos_ == end_) return false;
    std::uint64_t key = 0;
    if (!varint(&key)) return fail();
    field->number = static_cast<std::uint32_t>(key >> 3);
    if (field->number == 0) return fail();
    field->value = 0;
    field->bytes = {};
    switch (key & 7) {
      case 0:
        field->type = WireType::varint;
        return varint(&field->value) || fail();
      case 1:
        field->type = WireType::fixed64;
        if (end_ - pos_ < 8) return fail();
        std::memcpy(&field->value, pos_, 8);
        pos_ += 8;
        return true;
      case 2: {
        field->type = WireType::length_delimited;
        std::uint64_t length = 0;
        if (!varint(&length) || length > static_cast<std::uint64_t>(end_ - pos_)) return fail();
        field->bytes = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(length));
        pos_ += length;
        return true;
      }
      case 5: {
        field->type = WireType::fixed32;
        if (end_ - pos_ < 4) return fail();
        std::uint32_t v = 0;
        std::memcpy(&v, pos_, 4);
        field->value = v;
        pos_ += 4;
        return true;
      }
      default:
        return fail();
    }
  }
  bool malformed() const { return malformed_; }
  // Appends the values of a repeated varint field as append_repeated_u64
  // does; false (leaving `out` partly appended) where that would fail.
  static bool append_repeated_u64(const FieldValue& field, std::vector<std::uint64_t>* out) {
    if (field.type == WireType::varint) {
      out->push_back(field.value);
      return true;
    }
    if (field.type != WireType::length_delimited) return false;
    QuickReader r(field.bytes);
    while (r.pos_ != r.end_) {
      std::uint64_t v = 0;
      if (!r.varint(&v)) return false;
      out->push_back(v);
    }
    return true;
  }

 private:
  bool fail() {
    malformed_ = true;
    pos_ = end_;
    return false;
  }
  // Ten bytes at most; bits past the 64th are dropped, as Reader drops them.
  bool varint(std::uint64_t* out) {
    if (pos_ != end_ && *pos_ < 0x80) {
      *out = *pos_++;
      return true;
    }
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ == end_) return false;
      const std::uint8_t byte = *pos_++;
      if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) {
        *out = result;
        return true;
      }
    }
    return false;
  }
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  bool malformed_ = false;
};

// Reads one varint from `data` at `*pos`, advancing it.
Result<std::uint64_t> read_varint(std::string_view data, std::size_t* pos);
// Decodes a repeated varint field that may come packed (length-delimited) or
// unpacked (one value per occurrence), appending to `out`.
Status append_repeated_u64(const FieldValue& field, std::vector<std::uint64_t>* out);
Status append_repeated_i32(const FieldValue& field, std::vector<std::int32_t>* out);

}  // namespace corvane::lance::pb
