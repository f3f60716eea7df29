/*
 * Encodes and decodes protobuf wire fields. The field-writing methods of Writer append a key (the
 * field number shifted left by three, with the wire type in the low bits) and then the payload.
 * Reader works in the other direction: next_general decodes a key, picks the payload form from it
 * and leaves pos_ at the start of the following field. Varint reading goes through decode_varint,
 * whose flag varint_error turns into an invalid_data error. A failed read does not put the
 * position back, so reading cannot resume after an error.
 */
#include "corvane-lance/src/format/protowire.h"

#include <cstring>

namespace corvane::lance::pb {

namespace {
std::unexpected<Error> protowire_malformed(const char* what) {
  return std::unexpected(Error(Detail::invalid_data, std::string("malformed protobuf message: ") + what));
}
}  // namespace

void Writer::raw_varint(std::uint64_t value) {
  // The lowest seven bits go first, and 0x80 marks that more bytes follow: 300 becomes 0xAC 0x02.
  // Zero skips the loop and still yields one byte.
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void Writer::varint(std::uint32_t field, std::uint64_t value) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | 0);
  raw_varint(value);
}

void Writer::fixed64(std::uint32_t field, std::uint64_t value) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | 1);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void Writer::fixed32(std::uint32_t field, std::uint32_t value) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | 5);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void Writer::bytes(std::uint32_t field, std::string_view value) {
  raw_varint((static_cast<std::uint64_t>(field) << 3) | 2);
  raw_varint(value.size());
  out_.append(value);
}

void Writer::packed_u64(std::uint32_t field, std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  // The payload is built apart because its byte length goes in front of it and is known only once
  // the values are encoded.
  Writer inner;
  for (auto v : values) inner.raw_varint(v);
  bytes(field, inner.out_);
}

void Writer::packed_i32(std::uint32_t field, std::span<const std::int32_t> values) {
  if (values.empty()) return;
  Writer inner;
  // Going through int64 sign-extends, so -1 becomes 2^64 - 1 and takes ten bytes.
  for (auto v : values) inner.raw_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  bytes(field, inner.out_);
}

namespace {

// Decodes the varint at data[*pos], advancing *pos; false when it is
// truncated (*too_long false) or longer than ten bytes (*too_long true).
inline bool decode_varint(std::string_view data, std::size_t* pos, std::uint64_t* out, bool* too_long) {
  std::size_t at = *pos;
  const std::size_t size = data.size();
  // Most varints in these messages (tags, small numbers) take one byte.
  if (at < size) {
    const auto first = static_cast<std::uint8_t>(data[at]);
    if ((first & 0x80) == 0) {
      *out = first;
      *pos = at + 1;
      return true;
    }
  }
  std::uint64_t result = 0;
  // Ten rounds, with shifts 0 to 63. Of the tenth byte only the lowest bit lands in the result;
  // the others are shifted out.
  for (int shift = 0; shift < 70; shift += 7) {
    if (at >= size) {
      *pos = at;
      *too_long = false;
      return false;
    }
    const auto byte = static_cast<std::uint8_t>(data[at++]);
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *pos = at;
      *out = result;
      return true;
    }
  }
  *pos = at;
  *too_long = true;
  return false;
}

std::unexpected<Error> varint_error(bool too_long) {
  return protowire_malformed(too_long ? "varint too long" : "truncated varint");
}

}  // namespace

Result<std::uint64_t> read_varint(std::string_view data, std::size_t* pos) {
  std::uint64_t v = 0;
  bool too_long = false;
  if (!decode_varint(data, pos, &v, &too_long)) return varint_error(too_long);
  return v;
}

Result<std::optional<FieldValue>> Reader::next_general() {
  // Only a message that stops between fields ends normally; one that stops after a key is an
  // error.
  if (pos_ >= data_.size()) return std::optional<FieldValue>{};
  std::uint64_t key = 0;
  bool too_long = false;
  if (!decode_varint(data_, &pos_, &key, &too_long)) return varint_error(too_long);
  FieldValue field;
  field.number = static_cast<std::uint32_t>(key >> 3);
  if (field.number == 0) return protowire_malformed("field number 0");
  switch (key & 7) {
    case 0: {
      field.type = WireType::varint;
      if (!decode_varint(data_, &pos_, &field.value, &too_long)) return varint_error(too_long);
      break;
    }
    case 1: {
      field.type = WireType::fixed64;
      if (pos_ + 8 > data_.size()) return protowire_malformed("truncated fixed64");
      std::memcpy(&field.value, data_.data() + pos_, 8);
      pos_ += 8;
      break;
    }
    case 2: {
      field.type = WireType::length_delimited;
      std::uint64_t len = 0;
      if (!decode_varint(data_, &pos_, &len, &too_long)) return varint_error(too_long);
      // Compared by subtraction because pos_ + len could wrap for a huge len. The varint just read
      // leaves pos_ at most at the end, so the difference cannot go below zero.
      if (len > data_.size() - pos_) return protowire_malformed("length past the end");
      field.bytes = data_.substr(pos_, len);
      pos_ += len;
      break;
    }
    case 5: {
      field.type = WireType::fixed32;
      if (pos_ + 4 > data_.size()) return protowire_malformed("truncated fixed32");
      std::uint32_t v = 0;
      std::memcpy(&v, data_.data() + pos_, 4);
      field.value = v;
      pos_ += 4;
      break;
    }
    default:
      return protowire_malformed("unsupported wire type");
  }
  return std::optional<FieldValue>(field);
}

Status append_repeated_u64(const FieldValue& field, std::vector<std::uint64_t>* out) {
  // An unpacked occurrence adds one value, so calling this for each occurrence in turn gathers
  // both forms in message order.
  if (field.type == WireType::varint) {
    out->push_back(field.value);
    return {};
  }
  if (field.type != WireType::length_delimited) return protowire_malformed("repeated varint of wrong type");
  // Every varint ends in the one byte of it below 0x80: their count sizes
  // the vector once.
  std::size_t count = 0;
  for (char c : field.bytes) count += (static_cast<std::uint8_t>(c) & 0x80) == 0;
  out->reserve(out->size() + count);
  std::size_t pos = 0;
  bool too_long = false;
  while (pos < field.bytes.size()) {
    std::uint64_t v = 0;
    // Values decoded before the fault stay in `out`.
    if (!decode_varint(field.bytes, &pos, &v, &too_long)) return varint_error(too_long);
    out->push_back(v);
  }
  return {};
}

Status append_repeated_i32(const FieldValue& field, std::vector<std::int32_t>* out) {
  std::vector<std::uint64_t> raw;
  // Decoding into a temporary leaves `out` untouched on failure.
  CORVANE_TRY(append_repeated_u64(field, &raw));
  // Keeping the low 32 bits undoes the sign extension: 2^64 - 1 turns back into -1.
  for (auto v : raw) out->push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  return {};
}

}  // namespace corvane::lance::pb
