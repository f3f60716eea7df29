// Arrow data types of the columnar model.
//
// A DataType is a plain value: copy and compare it freely. Nested types (lists,
// structs) hold their child fields by value, so copying a nested type copies
// its children (types are small; arrays never copy their type per value).
// Equality follows Arrow: the type id, the timestamp unit and time zone, the
// fixed sizes, and the child fields in full (name, type, nullability and
// metadata) must all match.
//
// Textual form (`to_string`), as Arrow prints data types; used in schema
// mismatch messages:
//   Null Boolean Int8 Int16 Int32 Int64 UInt8 UInt16 UInt32 UInt64 Float32
//   Float64 Utf8 LargeUtf8 Binary LargeBinary Date32 FixedSizeBinary(16)
//   Timestamp(Millisecond, None)  Timestamp(Nanosecond, Some("UTC"))
//   List(Field { name: "item", data_type: Int64, nullable: true })
//   LargeList(Field { ... })  FixedSizeList(Field { ... }, 3)
//   Struct([Field { name: "a", data_type: Utf8, nullable: false }, ...])
// A field prints its metadata only when it has some:
//   Field { name: "j", data_type: LargeBinary, nullable: true,
//           metadata: {"ARROW:extension:name": "example.ext"} }   (one line)
// Thread safety: const access from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::arrow {

enum class TypeId : std::uint8_t {
  null,
  boolean,
  int8,
  int16,
  int32,
  int64,
  uint8,
  uint16,
  uint32,
  uint64,
  float32,
  float64,
  utf8,
  large_utf8,
  binary,
  large_binary,
  fixed_size_binary,
  timestamp,
  date32,
  list,
  large_list,
  fixed_size_list,
  struct_,
};

enum class TimeUnit : std::uint8_t { second, millisecond, microsecond, nanosecond };

// "Second", "Millisecond", "Microsecond", "Nanosecond".
std::string_view time_unit_name(TimeUnit unit);
// Units per second: 1, 1'000, 1'000'000, 1'000'000'000.
std::int64_t time_unit_per_second(TimeUnit unit);

// Key/value metadata of fields and schemas, kept sorted by key.
using Metadata = std::map<std::string, std::string>;

struct Field;

struct DataType {
  TypeId id = TypeId::null;
  // Timestamp only.
  TimeUnit unit = TimeUnit::second;
  // Timestamp only; empty means no time zone ("None").
  std::string timezone;
  // FixedSizeBinary: bytes per value. FixedSizeList: values per list.
  std::int32_t fixed_size = 0;
  // List, LargeList, FixedSizeList: exactly one item field. Struct: its fields.
  std::vector<Field> children;

  bool operator==(const DataType& other) const;
  // The textual form described at the top of this file.
  std::string to_string() const;
};

// Type properties. All are pure functions of the id (and fixed_size).
bool is_integer(TypeId id);
bool is_signed_integer(TypeId id);
bool is_unsigned_integer(TypeId id);
bool is_floating(TypeId id);
// Integers, floats.
bool is_numeric(TypeId id);
// Utf8, LargeUtf8.
bool is_string(TypeId id);
// Utf8, LargeUtf8, Binary, LargeBinary (variable-length values with offsets).
bool is_binary_like(TypeId id);
// LargeUtf8, LargeBinary, LargeList (64-bit offsets).
bool has_large_offsets(TypeId id);
// List, LargeList, FixedSizeList.
bool is_list_like(TypeId id);
// Bits per value of a fixed-width type (Boolean 1, Int32 32, Timestamp 64,
// FixedSizeBinary 8 * fixed_size, ...); 0 for every other type.
std::int32_t bit_width(const DataType& type);
// The name of the id alone: "Int64", "Timestamp", "List", ...
std::string_view type_id_name(TypeId id);

// Factories for the types of the model.
// A type of `id` with default parameters (Timestamp(Second, None), sizes 0, no children).
DataType make_type(TypeId id);
DataType null_type();
DataType boolean();
DataType int8();
DataType int16();
DataType int32();
DataType int64();
DataType uint8();
DataType uint16();
DataType uint32();
DataType uint64();
DataType float32();
DataType float64();
DataType utf8();
DataType large_utf8();
DataType binary();
DataType large_binary();
DataType date32();
DataType fixed_size_binary(std::int32_t byte_width);
// `timezone` empty for none; e.g. timestamp(TimeUnit::nanosecond, "UTC").
DataType timestamp(TimeUnit unit, std::string timezone = {});
// List of `item`; Arrow's convention names the item field "item".
DataType list(Field item);
DataType large_list(Field item);
DataType fixed_size_list(Field item, std::int32_t list_size);
// Shorthands with a nullable item field named "item".
DataType list_of(DataType item_type);
DataType large_list_of(DataType item_type);
DataType fixed_size_list_of(DataType item_type, std::int32_t list_size);
DataType struct_(std::vector<Field> fields);

}  // namespace corvane::arrow

// Field must be complete wherever DataType values are copied or compared.
#include "corvane-arrow/src/type/field.h"
