/*
 * Defines how a type description is built, compared, printed and classified. The id decides which
 * of the other members mean anything: unit and timezone for timestamps, fixed_size for fixed-width
 * binary and fixed-size lists, children for nested types. The factories at the end fill in just
 * those members, and equality, printing and bit_width read them back by the same rule. Nested
 * types hold Field children, so comparing and printing recurse through Field.
 */
#include "corvane-arrow/src/type/data_type.h"

#include <fmt/format.h>

namespace corvane::arrow {

// The names appear inside to_string output, as in Timestamp(Millisecond, None). The return after
// the switch covers a value outside the enum and falls back to seconds, in step with
// time_unit_per_second, which returns 1 there.
std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::second: return "Second";
    case TimeUnit::millisecond: return "Millisecond";
    case TimeUnit::microsecond: return "Microsecond";
    case TimeUnit::nanosecond: return "Nanosecond";
  }
  return "Second";
}

// Ticks of the unit in one second. Dividing a tick count by it gives whole seconds: 1500
// milliseconds is 1 second with 500 ticks left over.
std::int64_t time_unit_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::second: return 1;
    case TimeUnit::millisecond: return 1'000;
    case TimeUnit::microsecond: return 1'000'000;
    case TimeUnit::nanosecond: return 1'000'000'000;
  }
  return 1;
}

// Compares only the members that the id gives meaning to, so a leftover unit on an Int32 makes no
// difference. A timestamp without a timezone differs from one in "UTC" even when the units match.
// A new type with parameters needs its own case, because the default treats equal ids as equal
// types.
bool DataType::operator==(const DataType& other) const {
  if (id != other.id) return false;
  switch (id) {
    case TypeId::timestamp:
      return unit == other.unit && timezone == other.timezone;
    case TypeId::fixed_size_binary:
      return fixed_size == other.fixed_size;
    case TypeId::fixed_size_list:
      return fixed_size == other.fixed_size && children == other.children;
    case TypeId::list:
    case TypeId::large_list:
    case TypeId::struct_:
      return children == other.children;
    default:
      return true;
  }
}

// Gives the bare name without parameters; to_string adds those. The names reach users through
// error messages such as "expected Int64 value".
std::string_view type_id_name(TypeId id) {
  switch (id) {
    case TypeId::null: return "Null";
    case TypeId::boolean: return "Boolean";
    case TypeId::int8: return "Int8";
    case TypeId::int16: return "Int16";
    case TypeId::int32: return "Int32";
    case TypeId::int64: return "Int64";
    case TypeId::uint8: return "UInt8";
    case TypeId::uint16: return "UInt16";
    case TypeId::uint32: return "UInt32";
    case TypeId::uint64: return "UInt64";
    case TypeId::float32: return "Float32";
    case TypeId::float64: return "Float64";
    case TypeId::utf8: return "Utf8";
    case TypeId::large_utf8: return "LargeUtf8";
    case TypeId::binary: return "Binary";
    case TypeId::large_binary: return "LargeBinary";
    case TypeId::fixed_size_binary: return "FixedSizeBinary";
    case TypeId::timestamp: return "Timestamp";
    case TypeId::date32: return "Date32";
    case TypeId::list: return "List";
    case TypeId::large_list: return "LargeList";
    case TypeId::fixed_size_list: return "FixedSizeList";
    case TypeId::struct_: return "Struct";
  }
  return "Unknown";
}

// Also supplies the type text in the JSON conversion errors. An empty timezone means none and
// prints as None; otherwise the result looks like Timestamp(Second, Some("UTC")).
std::string DataType::to_string() const {
  switch (id) {
    case TypeId::timestamp:
      if (timezone.empty()) return fmt::format("Timestamp({}, None)", time_unit_name(unit));
      return fmt::format("Timestamp({}, Some(\"{}\"))", time_unit_name(unit), timezone);
    case TypeId::fixed_size_binary:
      return fmt::format("FixedSizeBinary({})", fixed_size);
    case TypeId::list:
    case TypeId::large_list: {
      // A list type built with make_type alone has no child, and reading children[0] would then be
      // out of bounds. It prints as List(?) instead.
      std::string item = children.empty() ? std::string("?") : children[0].to_string();
      return fmt::format("{}({})", type_id_name(id), item);
    }
    case TypeId::fixed_size_list: {
      std::string item = children.empty() ? std::string("?") : children[0].to_string();
      return fmt::format("FixedSizeList({}, {})", item, fixed_size);
    }
    case TypeId::struct_: {
      std::string out = "Struct([";
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (i) out += ", ";
        out += children[i].to_string();
      }
      out += "])";
      return out;
    }
    default:
      return std::string(type_id_name(id));
  }
}

// Date32 and Timestamp do not count as integers, although their JSON conversion accepts integer
// values.
bool is_integer(TypeId id) { return is_signed_integer(id) || is_unsigned_integer(id); }
bool is_signed_integer(TypeId id) {
  return id == TypeId::int8 || id == TypeId::int16 || id == TypeId::int32 || id == TypeId::int64;
}
bool is_unsigned_integer(TypeId id) {
  return id == TypeId::uint8 || id == TypeId::uint16 || id == TypeId::uint32 ||
         id == TypeId::uint64;
}
bool is_floating(TypeId id) { return id == TypeId::float32 || id == TypeId::float64; }
bool is_numeric(TypeId id) { return is_integer(id) || is_floating(id); }
bool is_string(TypeId id) { return id == TypeId::utf8 || id == TypeId::large_utf8; }
// Covers strings as well as binary, but not FixedSizeBinary, whose values have one set width and
// need no offsets.
bool is_binary_like(TypeId id) {
  return id == TypeId::utf8 || id == TypeId::large_utf8 || id == TypeId::binary ||
         id == TypeId::large_binary;
}
// True for types with 64-bit offsets. False does not imply 32-bit offsets, since types without
// offsets, such as Int32, also give false.
bool has_large_offsets(TypeId id) {
  return id == TypeId::large_utf8 || id == TypeId::large_binary || id == TypeId::large_list;
}
bool is_list_like(TypeId id) {
  return id == TypeId::list || id == TypeId::large_list || id == TypeId::fixed_size_list;
}

// Bits that one value takes in the values buffer: 1 for booleans, which Arrow packs, and 128 for a
// FixedSizeBinary of 16 bytes. Null, variable-length and nested types give 0, fixed-size lists
// included, so test for 0 before dividing by the result.
std::int32_t bit_width(const DataType& type) {
  switch (type.id) {
    case TypeId::boolean: return 1;
    case TypeId::int8:
    case TypeId::uint8: return 8;
    case TypeId::int16:
    case TypeId::uint16: return 16;
    case TypeId::int32:
    case TypeId::uint32:
    case TypeId::float32:
    case TypeId::date32: return 32;
    case TypeId::int64:
    case TypeId::uint64:
    case TypeId::float64:
    case TypeId::timestamp: return 64;
    case TypeId::fixed_size_binary: return 8 * type.fixed_size;
    default: return 0;
  }
}

// Sets the id alone and leaves the other members at their defaults. That is complete for types
// without parameters; the rest should come from their own factories, because the JSON conversion
// reads children[0] of a list without checking that it exists.
DataType make_type(TypeId id) {
  DataType t;
  t.id = id;
  return t;
}

DataType null_type() { return make_type(TypeId::null); }
DataType boolean() { return make_type(TypeId::boolean); }
DataType int8() { return make_type(TypeId::int8); }
DataType int16() { return make_type(TypeId::int16); }
DataType int32() { return make_type(TypeId::int32); }
DataType int64() { return make_type(TypeId::int64); }
DataType uint8() { return make_type(TypeId::uint8); }
DataType uint16() { return make_type(TypeId::uint16); }
DataType uint32() { return make_type(TypeId::uint32); }
DataType uint64() { return make_type(TypeId::uint64); }
DataType float32() { return make_type(TypeId::float32); }
DataType float64() { return make_type(TypeId::float64); }
DataType utf8() { return make_type(TypeId::utf8); }
DataType large_utf8() { return make_type(TypeId::large_utf8); }
DataType binary() { return make_type(TypeId::binary); }
DataType large_binary() { return make_type(TypeId::large_binary); }
DataType date32() { return make_type(TypeId::date32); }

// The width is in bytes, not bits, and is stored without a check.
DataType fixed_size_binary(std::int32_t byte_width) {
  DataType t = make_type(TypeId::fixed_size_binary);
  t.fixed_size = byte_width;
  return t;
}

// Pass an empty timezone for a timestamp without one.
DataType timestamp(TimeUnit unit, std::string timezone) {
  DataType t = make_type(TypeId::timestamp);
  t.unit = unit;
  t.timezone = std::move(timezone);
  return t;
}

// The item field is the single child, at index 0, where the other code looks for it. The same
// holds for the two list factories below.
DataType list(Field item) {
  DataType t = make_type(TypeId::list);
  t.children.push_back(std::move(item));
  return t;
}
DataType large_list(Field item) {
  DataType t = make_type(TypeId::large_list);
  t.children.push_back(std::move(item));
  return t;
}
DataType fixed_size_list(Field item, std::int32_t list_size) {
  DataType t = make_type(TypeId::fixed_size_list);
  t.fixed_size = list_size;
  t.children.push_back(std::move(item));
  return t;
}
// Names the item field "item". Use list() directly when the item needs another name or field
// settings of its own.
DataType list_of(DataType item_type) { return list(field("item", std::move(item_type))); }
DataType large_list_of(DataType item_type) {
  return large_list(field("item", std::move(item_type)));
}
DataType fixed_size_list_of(DataType item_type, std::int32_t list_size) {
  return fixed_size_list(field("item", std::move(item_type)), list_size);
}
// The order of the fields is part of the type: equality compares children position by position,
// and append_json pairs child c with field builder c.
DataType struct_(std::vector<Field> fields) {
  DataType t = make_type(TypeId::struct_);
  t.children = std::move(fields);
  return t;
}

}  // namespace corvane::arrow
