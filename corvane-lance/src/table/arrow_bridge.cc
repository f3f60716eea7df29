/*
 * Translates in both directions between Arrow's in-memory model and what a Lance file stores. For
 * schemas, a field is first brought to its stored form, then written as a logical type string plus
 * metadata; reading parses the string and undoes the metadata changes. For data, one shared
 * routine lays an array out as validity, offsets and values, copying or borrowing the value bytes,
 * and array_from_column builds an array from decoded values. The two type-name functions must stay
 * mirror images, or columns written here would not read back with their own types.
 */
#include "corvane-lance/src/table/arrow_bridge.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace {

std::unexpected<Error> bridge_unsupported(const arrow::DataType& t) {
  return std::unexpected(Error(ErrorKind::unsupported, fmt::format("the table store cannot store columns of type {}", t.to_string())));
}

// These names become part of the stored logical type, so bridge_parse_unit has to accept each of
// them, and changing one would make existing timestamp columns unreadable.
std::string bridge_unit(arrow::TimeUnit u) {
  switch (u) {
    case arrow::TimeUnit::second: return "s";
    case arrow::TimeUnit::millisecond: return "ms";
    case arrow::TimeUnit::microsecond: return "us";
    case arrow::TimeUnit::nanosecond: return "ns";
  }
  // Reached just for a value outside the four enumerators.
  return "ns";
}

// An unknown unit gives nullopt, which bridge_type_from_logical turns into its unsupported error.
std::optional<arrow::TimeUnit> bridge_parse_unit(std::string_view u) {
  if (u == "s") return arrow::TimeUnit::second;
  if (u == "ms") return arrow::TimeUnit::millisecond;
  if (u == "us") return arrow::TimeUnit::microsecond;
  if (u == "ns") return arrow::TimeUnit::nanosecond;
  return std::nullopt;
}

Result<std::string> bridge_logical_type(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id) {
    case TypeId::null: return std::string("null");
    case TypeId::boolean: return std::string("bool");
    case TypeId::int8: return std::string("int8");
    case TypeId::int16: return std::string("int16");
    case TypeId::int32: return std::string("int32");
    case TypeId::int64: return std::string("int64");
    case TypeId::uint8: return std::string("uint8");
    case TypeId::uint16: return std::string("uint16");
    case TypeId::uint32: return std::string("uint32");
    case TypeId::uint64: return std::string("uint64");
    case TypeId::float32: return std::string("float");
    case TypeId::float64: return std::string("double");
    case TypeId::utf8: return std::string("string");
    case TypeId::large_utf8: return std::string("large_string");
    case TypeId::binary: return std::string("binary");
    case TypeId::large_binary: return std::string("large_binary");
    case TypeId::date32: return std::string("date32:day");
    case TypeId::timestamp:
      // A microsecond timestamp in UTC becomes "timestamp:us:UTC", and one without a zone
      // "timestamp:us:-"; the dash stands in for the empty zone and is turned back on read.
      return fmt::format("timestamp:{}:{}", bridge_unit(t.unit), t.timezone.empty() ? "-" : t.timezone);
    // Types without a case, fixed_size_binary among them, are refused here, so a schema holding
    // one fails as a whole.
    default: return bridge_unsupported(t);
  }
}

Result<arrow::DataType> bridge_type_from_logical(std::string_view lt) {
  if (lt == "null") return arrow::null_type();
  if (lt == "bool") return arrow::boolean();
  if (lt == "int8") return arrow::int8();
  if (lt == "int16") return arrow::int16();
  if (lt == "int32") return arrow::int32();
  if (lt == "int64") return arrow::int64();
  if (lt == "uint8") return arrow::uint8();
  if (lt == "uint16") return arrow::uint16();
  if (lt == "uint32") return arrow::uint32();
  if (lt == "uint64") return arrow::uint64();
  if (lt == "float") return arrow::float32();
  if (lt == "double") return arrow::float64();
  if (lt == "string") return arrow::utf8();
  if (lt == "large_string") return arrow::large_utf8();
  if (lt == "binary") return arrow::binary();
  // Plain binary and JSON cells share one Arrow type; arrow_field_from_lance adds the extension
  // name that tells them apart.
  if (lt == "large_binary" || lt == "json") return arrow::large_binary();
  if (lt == "date32:day") return arrow::date32();
  if (lt.starts_with("timestamp:")) {
    auto rest = lt.substr(10);
    // Splitting at the first colon leaves colons in the zone alone: "us:+05:30" gives unit "us"
    // and zone "+05:30". Without a colon the whole rest is the unit and the zone is empty.
    auto colon = rest.find(':');
    auto unit = bridge_parse_unit(rest.substr(0, colon));
    if (unit) {
      std::string tz = colon == std::string_view::npos ? "" : std::string(rest.substr(colon + 1));
      if (tz == "-") tz.clear();
      return arrow::timestamp(*unit, tz);
    }
  }
  // A timestamp whose unit did not parse also falls through to this error.
  return std::unexpected(Error(ErrorKind::unsupported, fmt::format("Lance logical type \"{}\" is not supported", lt)));
}

}  // namespace

bool is_blob_v2_field(const arrow::Field& field) {
  // Both conditions count: a field of another type that carries the v2 name is not a v2 blob, and
  // its metadata is stored unchanged.
  return field.type.id == arrow::TypeId::large_binary && field.extension_name() == kBlobV2Extension;
}

bool is_stored_blob(const arrow::Field& field) { return arrow::is_blob(field) || is_blob_v2_field(field); }

arrow::Field stored_arrow_field(const arrow::Field& field) {
  if (arrow::is_arrow_json(field)) {
    arrow::Field out = field.without_metadata();
    // The other metadata entries are kept; just the extension name is overwritten, so that later
    // checks see a lance.json field.
    out.metadata = field.metadata;
    out.metadata[std::string(arrow::kExtensionNameKey)] = std::string(lance::kLanceJsonExtension);
    out.type = arrow::large_binary();
    return out;
  }
  return field;
}

Result<LanceField> lance_field_from_arrow(const arrow::Field& input, std::int32_t id) {
  // Conversion comes first because the blob and JSON checks below look at the stored form, not at
  // the caller's field.
  arrow::Field field = stored_arrow_field(input);
  LanceField out;
  out.id = id;
  out.parent_id = -1;
  out.name = field.name;
  out.nullable = field.nullable;
  if (is_blob_v2_field(field)) {
    // Stored as a blob column of the 2.0 layout (Lance readers expect a struct
    // for the v2 extension); the extension name comes back on read.
    for (const auto& [k, v] : field.metadata) {
      if (k == arrow::kExtensionNameKey) out.metadata.emplace_back(std::string(kStoredExtensionKey), v);
      else out.metadata.emplace_back(k, v);
    }
    // Added last, after the caller's own entries; arrow_field_from_lance takes it out again when
    // it finds kStoredExtensionKey.
    out.metadata.emplace_back(std::string(arrow::kLanceBlobKey), "true");
  } else {
    for (const auto& [k, v] : field.metadata) out.metadata.emplace_back(k, v);
  }
  // JSON has to be caught before the type lookup: its stored type is LargeBinary, which
  // bridge_logical_type would name "large_binary", and the column would lose its JSON meaning.
  if (lance::is_lance_json(field)) {
    out.logical_type = "json";
    out.extension_name = std::string(lance::kLanceJsonExtension);
  } else {
    CORVANE_ASSIGN_OR_RETURN(out.logical_type, bridge_logical_type(field.type));
  }
  out.legacy_encoding = arrow::is_binary_like(field.type.id) ? 2 : 1;
  return out;
}

Result<std::vector<LanceField>> lance_fields_from_schema(const arrow::Schema& schema) {
  std::vector<LanceField> out;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    // The id is the field's position, so a schema of three columns gets ids 0, 1 and 2.
    CORVANE_ASSIGN_OR_RETURN(auto f, lance_field_from_arrow(schema.fields[i], static_cast<std::int32_t>(i)));
    out.push_back(std::move(f));
  }
  return out;
}

Result<arrow::Field> arrow_field_from_lance(const LanceField& field) {
  CORVANE_ASSIGN_OR_RETURN(auto type, bridge_type_from_logical(field.logical_type));
  arrow::Field out;
  out.name = field.name;
  out.type = std::move(type);
  out.nullable = field.nullable;
  bool restored_extension = false;
  for (const auto& [k, v] : field.metadata) {
    if (k == kStoredExtensionKey) {
      out.metadata[std::string(arrow::kExtensionNameKey)] = v;
      restored_extension = true;
    } else {
      out.metadata[k] = v;
    }
  }
  // Erased after the loop, not inside it, because the marker was appended behind the extension
  // name and a later pass would put it back.
  if (restored_extension) out.metadata.erase(std::string(arrow::kLanceBlobKey));
  // An extension name already in the metadata wins; the default is filled in for JSON fields that
  // were stored without one.
  if (field.logical_type == "json" && !out.metadata.contains(std::string(arrow::kExtensionNameKey)))
    out.metadata[std::string(arrow::kExtensionNameKey)] = std::string(lance::kLanceJsonExtension);
  return out;
}

Result<arrow::Schema> arrow_schema_from_lance(const std::vector<LanceField>& fields,
                                              const std::vector<std::pair<std::string, std::string>>& metadata) {
  arrow::Schema schema;
  for (const auto& f : fields) {
    // A parent_id of -1 marks a top-level field. One nested field fails the whole schema instead
    // of being dropped, so a caller never works with a partial schema.
    if (f.parent_id != -1) return std::unexpected(Error(ErrorKind::unsupported, fmt::format("nested field '{}' is not supported", f.name)));
    CORVANE_ASSIGN_OR_RETURN(auto af, arrow_field_from_lance(f));
    schema.fields.push_back(std::move(af));
  }
  // If a key occurs twice, the later value stays.
  for (const auto& [k, v] : metadata) schema.metadata[k] = v;
  return schema;
}

Result<DecodeTarget> decode_target_for(const arrow::DataType& type) {
  // Booleans are handled before the width check, which accepts whole bytes only, since their
  // values are packed one bit per row.
  if (type.id == arrow::TypeId::boolean) return DecodeTarget{PhysicalKind::boolean, 0};
  if (arrow::is_binary_like(type.id)) return DecodeTarget{PhysicalKind::variable, 0};
  std::int32_t bits = arrow::bit_width(type);
  if (bits <= 0 || bits % 8 != 0) return bridge_unsupported(type);
  // An int32 column has 32 bits and so decodes as fixed values of 4 bytes.
  return DecodeTarget{PhysicalKind::fixed, static_cast<std::uint32_t>(bits / 8)};
}

namespace {

// column_from_array; with `borrowed` set, values that lie in Arrow's buffer
// exactly as the column holds them are shared through *borrowed instead of
// copied (the column's own values are left empty then).
Result<ColumnData> bridge_column_from_array(const arrow::Array& array, bool to_jsonb,
                                            std::optional<SharedBytes>* borrowed) {
  ColumnData out;
  const auto n = static_cast<std::uint64_t>(array.length());
  out.length = n;
  // The bitmap is left empty when there are no nulls, and array_from_column reads an empty bitmap
  // as "all rows valid". Otherwise it starts at zero, meaning null, and valid rows are set; 9 rows
  // take (9 + 7) / 8 = 2 bytes.
  if (array.null_count() > 0) {
    out.validity.assign((n + 7) / 8, 0);
    for (std::uint64_t i = 0; i < n; ++i) if (array.is_valid(static_cast<std::int64_t>(i))) bitmap_set(out.validity, i, true);
  }
  const auto& type = array.type();
  if (type.id == arrow::TypeId::boolean) {
    out.kind = PhysicalKind::boolean;
    auto b = *array.as<arrow::BooleanArray>();
    // Bits are packed afresh from row 0, so the result does not depend on where the array starts
    // within its buffer. Booleans are therefore copied even when the caller asked to borrow.
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    for (std::uint64_t i = 0; i < n; ++i) if (b.value(static_cast<std::int64_t>(i))) bitmap_set(bits, i, true);
    out.values.assign(bits.begin(), bits.end());
    return out;
  }
  if (arrow::is_binary_like(type.id)) {
    out.kind = PhysicalKind::variable;
    auto b = *array.as<arrow::AnyBinaryArray>();
    // There is one offset more than rows: row i spans offsets[i] to offsets[i + 1]. An empty array
    // still gets the single offset 0.
    out.offsets.reserve(n + 1);
    out.offsets.push_back(0);
    // Without nulls, or with null slots that hold no bytes (as builders leave
    // them), the values are one contiguous run: copy it whole.
    bool contiguous = !to_jsonb && n > 0;
    // A null slot that does hold bytes rules out the whole-run copy, because those bytes would end
    // up in the column; the row loop below leaves them out.
    if (contiguous && array.null_count() > 0) {
      for (std::uint64_t i = 0; i < n && contiguous; ++i) {
        const auto row = static_cast<std::int64_t>(i);
        contiguous = array.is_valid(row) || b.value_offset(row + 1) == b.value_offset(row);
      }
    }
    if (contiguous) {
      // Offsets are rebased to start at 0, as a sliced array may begin in the middle of its
      // buffer. Arrow offsets 5, 8, 8, 12 give a run of 12 - 5 = 7 bytes and column offsets 0, 3,
      // 3, 7.
      const auto first = b.value_offset(0);
      const auto last = b.value_offset(static_cast<std::int64_t>(n));
      const std::string_view bytes(b.view(0).data(), static_cast<std::size_t>(last - first));
      // SharedBytes carries the array's data pointer with the view, so the bytes outlive `array`
      // itself. The offsets are built for the column in either case.
      if (borrowed != nullptr) *borrowed = SharedBytes{array.data_ptr(), bytes};
      else out.values.assign(bytes);
      out.offsets.resize(n + 1);
      for (std::uint64_t i = 1; i <= n; ++i)
        out.offsets[i] = static_cast<std::uint64_t>(b.value_offset(static_cast<std::int64_t>(i)) - first);
      return out;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      auto row = static_cast<std::int64_t>(i);
      if (array.is_valid(row)) {
        if (to_jsonb) {
          auto cell = jsonb_from_text(b.view(row));
          // One cell that does not parse fails the whole column, and the message names its row.
          if (!cell) return std::unexpected(std::move(cell.error()).context(fmt::format("row {}", i)));
          out.values += *cell;
        } else {
          out.values.append(b.view(row));
        }
      }
      // Pushed for null rows too, giving them zero length and keeping the offsets in step with the
      // rows.
      out.offsets.push_back(out.values.size());
    }
    return out;
  }
  std::int32_t bits = arrow::bit_width(type);
  // fixed_size_binary is refused by name, since its width may well be a whole number of bytes and
  // pass the other two tests.
  if (bits <= 0 || bits % 8 != 0 || type.id == arrow::TypeId::fixed_size_binary) return bridge_unsupported(type);
  out.kind = PhysicalKind::fixed;
  out.byte_width = static_cast<std::uint32_t>(bits / 8);
  const auto& data = array.data();
  // `data.offset` counts rows, so it is scaled by the width: offset 3 in an int64 array starts 24
  // bytes in.
  const std::uint8_t* base = data.buffers[1]->data() + data.offset * out.byte_width;
  const std::string_view bytes(reinterpret_cast<const char*>(base), n * out.byte_width);
  if (borrowed != nullptr) *borrowed = SharedBytes{array.data_ptr(), bytes};
  else out.values.assign(bytes);
  return out;
}

}  // namespace

Result<ColumnData> column_from_array(const arrow::Array& array, bool to_jsonb) {
  return bridge_column_from_array(array, to_jsonb, nullptr);
}

Result<BorrowedColumn> borrow_column_from_array(const arrow::Array& array) {
  BorrowedColumn out;
  // `out.values` stays unset for booleans, empty variable-length arrays and columns with bytes in
  // null slots; the copy is then in `out.data`, and callers must check which one they got.
  CORVANE_ASSIGN_OR_RETURN(out.data, bridge_column_from_array(array, false, &out.values));
  return out;
}

Result<arrow::Array> array_from_column(ColumnData column, const arrow::DataType& type) {
  arrow::ArrayData data;
  data.type = type;
  data.length = static_cast<std::int64_t>(column.length);
  // Stays at -1 when a bitmap is present, as the nulls are not counted here; without a bitmap the
  // count is known to be 0.
  data.null_count = -1;
  if (!column.validity.empty()) {
    column.validity.resize((column.length + 7) / 8);
    data.buffers.push_back(arrow::Buffer::from_vector(std::move(column.validity)));
  } else {
    data.buffers.push_back(nullptr);
    data.null_count = 0;
  }
  // The decoded bytes become the array's buffer without a copy (heap
  // strings are 16-byte aligned; `aligned` copies only a short inline one).
  auto bytes_buffer = [](std::string s) {
    // The string moves into a shared owner that is handed to the buffer along with the pointer, so
    // the bytes live as long as the buffer does.
    auto owner = std::make_shared<const std::string>(std::move(s));
    return arrow::Buffer::aligned(arrow::Buffer::wrap(owner->data(), owner->size(), owner), 8);
  };
  if (type.id == arrow::TypeId::null) {
    // A null array has no buffers, not even the validity slot pushed above, and all its rows count
    // as null.
    data.buffers.clear();
    data.null_count = data.length;
    return arrow::Array::make(std::move(data));
  }
  if (arrow::is_binary_like(type.id)) {
    if (column.kind != PhysicalKind::variable) return std::unexpected(Error(Detail::invalid_data, "stored column is not variable-length"));
    if (arrow::has_large_offsets(type.id)) {
      std::vector<std::int64_t> offsets(column.offsets.begin(), column.offsets.end());
      data.buffers.push_back(arrow::Buffer::from_vector(std::move(offsets)));
    } else {
      // Offsets ascend, so checking the last one covers them all. 0x7fffffff is the largest signed
      // 32-bit value; beyond it the narrowing below would wrap to negative offsets.
      if (!column.offsets.empty() && column.offsets.back() > 0x7fffffffull)
        return std::unexpected(Error(ErrorKind::resource_exhausted, "byte array offset overflow: column over 2 GiB for 32-bit offsets"));
      std::vector<std::int32_t> offsets(column.offsets.begin(), column.offsets.end());
      data.buffers.push_back(arrow::Buffer::from_vector(std::move(offsets)));
    }
    data.buffers.push_back(bytes_buffer(std::move(column.values)));
  } else {
    // Booleans come through here as well, with their values already packed as bits.
    data.buffers.push_back(bytes_buffer(std::move(column.values)));
  }
  return arrow::Array::make(std::move(data));
}

}  // namespace corvane::lance
