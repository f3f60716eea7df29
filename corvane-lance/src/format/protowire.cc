#include "corvane-lance/src/format/protowire.h"

#include <cstring>

namespace corvane::lance::pb {

namespace {
std::unexpected<Error> protowire_malformed(const char* what) {
  return std::unexpected(Error(Detail::invalid_data, std::string("malformed protobuf message: ") + what));
}
}  // namespace

void Writer::raw_varint(std::uint64_t value) {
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
  Writer inner;
  for (auto v : values) inner.raw_varint(v);
  bytes(field, inner.out_);
}

void Writer::packed_i32(std::uint32_t field, std::span<const std::int32_t> values) {
  if (values.empty()) return;
  Writer inner;
  for (auto v : values) inner.raw_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  bytes(field, inner.out_);
}

Result<std::uint64_t> read_varint(std::string_view data, std::size_t* pos) {
  std::uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (*pos >= data.size()) return protowire_malformed("truncated varint");
    auto byte = static_cast<std::uint8_t>(data[(*pos)++]);
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return result;
  }
  return protowire_malformed("varint too long");
}

Result<std::optional<FieldValue>> Reader::next() {
  if (pos_ >= data_.size()) return std::optional<FieldValue>{};
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t key, read_varint(data_, &pos_));
  FieldValue field;
  field.number = static_cast<std::uint32_t>(key >> 3);
  if (field.number == 0) return protowire_malformed("field number 0");
  switch (key & 7) {
    case 0: {
      field.type = WireType::varint;
      CORVANE_ASSIGN_OR_RETURN(field.value, read_varint(data_, &pos_));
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
      CORVANE_ASSIGN_OR_RETURN(std::uint64_t len, read_varint(data_, &pos_));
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
  if (field.type == WireType::varint) {
    out->push_back(field.value);
    return {};
  }
  if (field.type != WireType::length_delimited) return protowire_malformed("repeated varint of wrong type");
  std::size_t pos = 0;
  while (pos < field.bytes.size()) {
    CORVANE_ASSIGN_OR_RETURN(std::uint64_t v, read_varint(field.bytes, &pos));
    out->push_back(v);
  }
  return {};
}

Status append_repeated_i32(const FieldValue& field, std::vector<std::int32_t>* out) {
  std::vector<std::uint64_t> raw;
  CORVANE_TRY(append_repeated_u64(field, &raw));
  for (auto v : raw) out->push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  return {};
}

}  // namespace corvane::lance::pb
