/*
 * Converts one cell at a time between Arrow arrays and JSON values, in both directions, by
 * switching on the type id. Reading recurses through list and struct children and returns a
 * finished value; writing checks the JSON value against the builder's type and appends one slot,
 * with templated helpers shared by types that differ only in builder class. The field travels
 * beside the array or builder because the extension markers that change how text and binary cells
 * are treated live on it. Failures come back as values, and several levels add context on the way
 * up.
 */
#include "corvane-arrow/src/json/json_cells.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "corvane-arrow/src/compute/display.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::arrow {

namespace json_cells_impl {

// The result is already an unexpected, so callers can return it directly from functions that yield
// either a Status or a Result.
std::unexpected<Error> mismatch(const DataType& type, const json::Value& v) {
  return fail(ErrorKind::invalid_request, fmt::format("expected {} value, found {}",
                                                      type.to_string(), json::describe_unexpected(v)));
}

// Binary cells under an extension type belong to the library that defines it.
bool is_foreign_binary_extension(const Field& f) { return f.extension_name().has_value(); }

// Dereferences the extension name unchecked, so call it only after is_foreign_binary_extension has
// returned true.
std::unexpected<Error> foreign_extension_unsupported(const Field& f) {
  return fail(ErrorKind::unsupported,
              fmt::format("column '{}' holds extension type '{}', which is not decoded here; "
                          "convert it with the library that defines it",
                          f.name, *f.extension_name()));
}

// Writes the high four bits of each byte first: 0xaf gives index 10, then 15, so "af". The loop
// variable is unsigned char because a negative char would index before the digit table.
std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Converts the n child slots that begin at `start`. Errors travel through `status` because the
// return type is a plain value; after a failure the returned array is incomplete, so callers must
// test `status` before using it. Null items stay in the array as JSON null, which keeps the later
// items at their positions.
template <class V>
json::Value list_to_json(const Field& item, const Array& values, std::int64_t start,
                         std::int64_t n, Status& status) {
  json::Array out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n && status; ++k) {
    auto v = cell_to_json(item, values, start + k);
    if (!v) {
      status = std::unexpected(std::move(v).error());
      break;
    }
    out.push_back(std::move(*v));
  }
  return json::Value(std::move(out));
}

// T is the stored integer type that sets the range, B the builder that receives it. They are
// separate parameters because Date32 and Timestamp reuse this code with their own builders and
// plain 32-bit and 64-bit integers. The value is read as 64 bits first and narrowed only after the
// range check, so nothing is appended on failure.
template <class T, class B>
Status append_integer(B& b, const DataType& type, const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return mismatch(type, v);
  if constexpr (std::is_signed_v<T>) {
    auto i = v.get_i64();
    if (!i) {
      // A failed 64-bit read has two causes, told apart by the number's text: an integer spelling
      // means the value does not fit, another spelling means it is not an integer at all. The
      // message quotes the text because no converted value exists.
      if (json::is_integer_text(n->text)) {
        return fail(ErrorKind::invalid_request,
                    fmt::format("value {} is out of range for {}", n->text, type.to_string()));
      }
      return mismatch(type, v);
    }
    if (!std::in_range<T>(*i)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("value {} is out of range for {}", *i, type.to_string()));
    }
    b.append(static_cast<T>(*i));
  } else {
    auto u = v.get_u64();
    if (!u) {
      if (json::is_integer_text(n->text)) {
        return fail(ErrorKind::invalid_request,
                    fmt::format("value {} is out of range for {}", n->text, type.to_string()));
      }
      return mismatch(type, v);
    }
    // Without this check the cast below would wrap: 300 for UInt8 would be stored as 44 instead of
    // failing.
    if (!std::in_range<T>(*u)) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("value {} is out of range for {}", *u, type.to_string()));
    }
    b.append(static_cast<T>(*u));
  }
  return {};
}

// JSON null does not reach this helper, since append_json turns it into a null slot first. A null
// in an Arrow JSON column is therefore a null slot, not the stored text null.
template <class B>
Status append_text(const Field& f, B& b, const json::Value& v) {
  // An Arrow JSON cell holds the JSON text of the value, strings included.
  if (is_arrow_json(f)) {
    b.append(json::to_string(v));
    return {};
  }
  if (const std::string* s = v.if_string()) {
    b.append(std::string_view(*s));
    return {};
  }
  return mismatch(f.type, v);
}

// The extension check comes first, so such a column reports unsupported even when the value is not
// a string. The string's bytes are stored as they stand, with no hex decoding: "ff" adds the two
// bytes 0x66 0x66.
template <class B>
Status append_bytes(const Field& f, B& b, const json::Value& v) {
  if (is_foreign_binary_extension(f)) return foreign_extension_unsupported(f);
  if (const std::string* s = v.if_string()) {
    b.append(std::string_view(*s));
    return {};
  }
  return mismatch(f.type, v);
}

// Opens the list slot first, then feeds the items to the child builder through append_json, which
// allows nested lists. `f.type` must be a list type with its item field in children[0]. Nothing is
// rolled back here when an item fails, so the caller should discard the builder, as
// JsonLinesReader::next does.
template <class B>
Status append_list(const Field& f, B& b, const json::Value& v) {
  const json::Array* items = v.if_array();
  if (!items) return mismatch(f.type, v);
  b.append();
  const Field& item = f.type.children[0];
  for (std::size_t k = 0; k < items->size(); ++k) {
    Status st = append_json(item, b.value_builder(), (*items)[k]);
    if (!st) return std::unexpected(std::move(st).error().context(fmt::format("item {}", k)));
  }
  return {};
}

}  // namespace json_cells_impl

// The null test comes first, so the cases below read only slots that hold a value. Each as<>()
// result is dereferenced unchecked, which relies on the switch using the array's own type id. The
// index is not range-checked here. Recursive calls pass the child field, so extension markers also
// work inside lists and structs.
Result<json::Value> cell_to_json(const Field& field, const Array& array, std::int64_t i) {
  if (array.is_null(i)) return json::Value();
  const DataType& t = array.type();
  switch (t.id) {
    case TypeId::null: return json::Value();
    case TypeId::boolean: return json::Value(array.as<BooleanArray>()->value(i));
    // Signed types widen to 64-bit signed and unsigned ones to 64-bit unsigned, so sign and full
    // range survive.
    case TypeId::int8: return json::Value(static_cast<std::int64_t>(array.as<Int8Array>()->value(i)));
    case TypeId::int16: return json::Value(static_cast<std::int64_t>(array.as<Int16Array>()->value(i)));
    case TypeId::int32: return json::Value(static_cast<std::int64_t>(array.as<Int32Array>()->value(i)));
    case TypeId::int64: return json::Value(array.as<Int64Array>()->value(i));
    case TypeId::uint8: return json::Value(static_cast<std::uint64_t>(array.as<UInt8Array>()->value(i)));
    case TypeId::uint16: return json::Value(static_cast<std::uint64_t>(array.as<UInt16Array>()->value(i)));
    case TypeId::uint32: return json::Value(static_cast<std::uint64_t>(array.as<UInt32Array>()->value(i)));
    case TypeId::uint64: return json::Value(array.as<UInt64Array>()->value(i));
    // JSON has no number for NaN or infinity, hence null. Finite values go out as text because
    // 0.1f widened to a double would print as 0.10000000149011612.
    case TypeId::float32: {
      float f = array.as<Float32Array>()->value(i);
      if (!std::isfinite(f)) return json::Value();
      // The float's own shortest text, not the widened double's digits.
      return json::Value::number_text(format_value(array, i));
    }
    case TypeId::float64: return json::Value(array.as<Float64Array>()->value(i));
    case TypeId::utf8:
    case TypeId::large_utf8: {
      std::string_view s = array.as<AnyBinaryArray>()->view(i);
      // Parsing embeds the stored document itself: the text {"a":1} becomes an object, not a
      // quoted string. Stored text that does not parse fails the cell and names the column.
      if (is_arrow_json(field)) {
        auto parsed = json::parse(s);
        if (!parsed) {
          return fail(std::move(parsed).error().context(
              fmt::format("invalid JSON in Arrow JSON column '{}'", field.name)));
        }
        // The explicit move is needed because the value sits inside `parsed`; returning *parsed
        // alone would copy the whole tree.
        return std::move(*parsed);
      }
      return json::Value(s);
    }
    case TypeId::binary:
    case TypeId::large_binary: {
      if (json_cells_impl::is_foreign_binary_extension(field)) {
        return json_cells_impl::foreign_extension_unsupported(field);
      }
      std::string_view s = array.as<AnyBinaryArray>()->view(i);
      // JSON strings must be valid Unicode, so other bytes become hex. The output does not mark
      // which form was used: the byte 0xff and the text ff both give "ff".
      if (is_valid_utf8(s)) return json::Value(s);
      return json::Value(json_cells_impl::hex_text(s));
    }
    case TypeId::fixed_size_binary: {
      std::string_view s = array.as<FixedSizeBinaryArray>()->view(i);
      if (is_valid_utf8(s)) return json::Value(s);
      return json::Value(json_cells_impl::hex_text(s));
    }
    case TypeId::date32:
    case TypeId::timestamp: return json::Value(format_value(array, i));
    case TypeId::list: {
      auto l = *array.as<ListArray>();
      Status st;
      // The slot is a window onto the shared child array. For the lists [1,2] and [3], slot 1 has
      // offset 2 and length 1.
      auto v = json_cells_impl::list_to_json<ListArray>(t.children[0], l.values(), l.value_offset(i),
                                                        l.value_length(i), st);
      if (!st) return fail(std::move(st).error());
      return v;
    }
    case TypeId::large_list: {
      auto l = *array.as<LargeListArray>();
      Status st;
      auto v = json_cells_impl::list_to_json<LargeListArray>(t.children[0], l.values(),
                                                             l.value_offset(i), l.value_length(i), st);
      if (!st) return fail(std::move(st).error());
      return v;
    }
    case TypeId::fixed_size_list: {
      auto l = *array.as<FixedSizeListArray>();
      Status st;
      // The length comes from the type, the same for each slot, rather than from a per-slot
      // length.
      auto v = json_cells_impl::list_to_json<FixedSizeListArray>(
          t.children[0], l.values(), l.value_offset(i), l.list_size(), st);
      if (!st) return fail(std::move(st).error());
      return v;
    }
    case TypeId::struct_: {
      auto s = *array.as<StructArray>();
      std::vector<json::Object::Member> members;
      for (std::size_t c = 0; c < s.num_fields(); ++c) {
        Array child = s.field(c);
        // Members are named, so a null one can be dropped without disturbing the others. A struct
        // whose members are all null gives {}, while a null struct has already returned null
        // above.
        if (child.is_null(i)) continue;
        CORVANE_ASSIGN_OR_RETURN(auto v, cell_to_json(t.children[c], child, i));
        members.emplace_back(t.children[c].name, std::move(v));
      }
      return json::Value(json::Object::from_members(std::move(members)));
    }
  }
  // Each case returns, so only an id that matches none of them gets here.
  return json::Value();
}

// The builder's type decides the conversion; `field` adds the extension markers. Null is handled
// before the switch, so the helpers can assume a real value. Scalars are checked before they are
// appended, but lists and structs open their slot before their children are converted, so a
// failure inside one leaves a partly filled builder.
Status append_json(const Field& field, ArrayBuilder& builder, const json::Value& value) {
  using namespace json_cells_impl;
  const DataType& t = builder.type();
  if (value.is_null()) {
    builder.append_null();
    return {};
  }
  switch (t.id) {
    case TypeId::null: return mismatch(t, value);
    case TypeId::boolean: {
      auto b = value.if_bool();
      // Tests whether the value is a boolean, not whether it is true; a JSON false is still
      // appended.
      if (!b) return mismatch(t, value);
      static_cast<BooleanBuilder&>(builder).append(*b);
      return {};
    }
    case TypeId::int8: return append_integer<std::int8_t>(static_cast<Int8Builder&>(builder), t, value);
    case TypeId::int16: return append_integer<std::int16_t>(static_cast<Int16Builder&>(builder), t, value);
    case TypeId::int32: return append_integer<std::int32_t>(static_cast<Int32Builder&>(builder), t, value);
    case TypeId::int64: return append_integer<std::int64_t>(static_cast<Int64Builder&>(builder), t, value);
    case TypeId::uint8: return append_integer<std::uint8_t>(static_cast<UInt8Builder&>(builder), t, value);
    case TypeId::uint16: return append_integer<std::uint16_t>(static_cast<UInt16Builder&>(builder), t, value);
    case TypeId::uint32: return append_integer<std::uint32_t>(static_cast<UInt32Builder&>(builder), t, value);
    case TypeId::uint64: return append_integer<std::uint64_t>(static_cast<UInt64Builder&>(builder), t, value);
    case TypeId::float32:
    case TypeId::float64: {
      auto d = value.get_f64();
      if (!d) return mismatch(t, value);
      if (t.id == TypeId::float32) {
        static_cast<Float32Builder&>(builder).append(static_cast<float>(*d));
      } else {
        static_cast<Float64Builder&>(builder).append(*d);
      }
      return {};
    }
    case TypeId::utf8: return append_text(field, static_cast<StringBuilder&>(builder), value);
    case TypeId::large_utf8: return append_text(field, static_cast<LargeStringBuilder&>(builder), value);
    case TypeId::binary: return append_bytes(field, static_cast<BinaryBuilder&>(builder), value);
    case TypeId::large_binary: return append_bytes(field, static_cast<LargeBinaryBuilder&>(builder), value);
    case TypeId::fixed_size_binary: {
      const std::string* s = value.if_string();
      // The size counts bytes, not characters: "é" in UTF-8 fits a width of 2, not 1.
      if (!s || static_cast<std::int64_t>(s->size()) != t.fixed_size) return mismatch(t, value);
      static_cast<FixedSizeBinaryBuilder&>(builder).append(*s);
      return {};
    }
    case TypeId::date32: {
      auto& b = static_cast<Date32Builder&>(builder);
      if (const std::string* s = value.if_string()) {
        CORVANE_ASSIGN_OR_RETURN(auto days, parse_date32(*s));
        b.append(days);
        return {};
      }
      // Non-strings need no check of their own here, since append_integer rejects whatever is not
      // a number.
      return append_integer<std::int32_t>(b, t, value);
    }
    case TypeId::timestamp: {
      auto& b = static_cast<TimestampBuilder&>(builder);
      if (const std::string* s = value.if_string()) {
        CORVANE_ASSIGN_OR_RETURN(auto ts, parse_timestamp(*s, t.unit));
        b.append(ts);
        return {};
      }
      // Integers are taken as already being in the column's unit and are not scaled: 1500 in a
      // millisecond column is stored as 1500.
      return append_integer<std::int64_t>(b, t, value);
    }
    // The helper reads its item field from the field's type, so the builder's type is put there to
    // keep the two in step.
    case TypeId::list: return append_list(field.with_type(t), static_cast<ListBuilder&>(builder), value);
    case TypeId::large_list:
      return append_list(field.with_type(t), static_cast<LargeListBuilder&>(builder), value);
    case TypeId::fixed_size_list: {
      const json::Array* items = value.if_array();
      // The count is checked before the slot is opened, so a list of the wrong length leaves the
      // builder unchanged.
      if (!items || static_cast<std::int64_t>(items->size()) != t.fixed_size) {
        return mismatch(t, value);
      }
      auto& b = static_cast<FixedSizeListBuilder&>(builder);
      b.append();
      for (const auto& item : *items) CORVANE_TRY(append_json(t.children[0], b.value_builder(), item));
      return {};
    }
    case TypeId::struct_: {
      const json::Object* obj = value.if_object();
      if (!obj) return mismatch(t, value);
      auto& b = static_cast<StructBuilder&>(builder);
      b.append();
      // Each child builder must receive exactly one slot per struct, or the children would drift
      // out of line with their parent. The loop therefore runs over the type's fields, not the
      // object's members; members that match no field are ignored.
      for (std::size_t c = 0; c < t.children.size(); ++c) {
        const Field& child = t.children[c];
        const json::Value* member = obj->find(child.name);
        // Stands in for a missing member, so that it takes the same path as an explicit null.
        static const json::Value kNull;
        Status st = append_json(child, b.field_builder(c), member ? *member : kNull);
        if (!st) {
          return std::unexpected(
              std::move(st).error().context(fmt::format("field '{}'", child.name)));
        }
      }
      return {};
    }
  }
  return mismatch(t, value);
}

}  // namespace corvane::arrow
