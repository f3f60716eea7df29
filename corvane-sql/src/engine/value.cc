/*
 * Turns Arrow cells into the values SQLite works with and into JSON text, and supplies ordering
 * and LIKE matching over those values. cell_value maps one cell to a null, integer, real, text or
 * blob. List and struct cells go through append_cell_json, whose result is wrapped as a tagged
 * blob so that later steps can tell JSON from raw bytes. append_cell_json in turn uses cell_value
 * for scalars, so the two recurse into each other. append_json_lines writes whole batches and
 * reaches append_cell_json only for columns that are not text.
 */
#include "corvane-sql/src/engine/value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "corvane-arrow/src/compute/display.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/utf8.h"

namespace corvane::sql {
namespace value_detail {

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // The byte count is an upper bound on the number of code points, so pushing does not reallocate.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // An ill-formed byte stands for itself.
    const Utf8Char ch = utf8_decode_at(s, i);
    out.push_back(ch.code_point);
    // Advancing by the decoded length is what ends the loop, so that length must be at least 1
    // even for an ill-formed byte.
    i += ch.length;
  }
  return out;
}

}  // namespace value_detail

// Appends to out without clearing it, which lets nested values build up in one string. Nulls
// differ by place: a list keeps them to preserve positions, as in [1,null], while a struct drops
// the member, so a=1 with b null gives {"a":1}.
void append_cell_json(std::string& out, const arrow::Field& field, const arrow::Array& array, std::int64_t row) {
  using arrow::TypeId;
  if (array.is_null(row)) {
    out += "null";
    return;
  }
  switch (array.type_id()) {
    case TypeId::list:
    case TypeId::large_list:
    case TypeId::fixed_size_list: {
      arrow::Array items;
      if (array.type_id() == TypeId::list) items = arrow::ListArray(array.data_ptr()).value(row);
      else if (array.type_id() == TypeId::large_list) items = arrow::LargeListArray(array.data_ptr()).value(row);
      else items = arrow::FixedSizeListArray(array.data_ptr()).value(row);
      // Items are written under the child field rather than the list's own, because the field
      // carries the JSON marking that decides between splicing and quoting.
      const arrow::Field& item_field = array.type().children.at(0);
      out += "[";
      for (std::int64_t i = 0; i < items.length(); ++i) {
        if (i) out += ",";
        append_cell_json(out, item_field, items, i);
      }
      out += "]";
      return;
    }
    case TypeId::struct_: {
      arrow::StructArray s(array.data_ptr());
      out += "{";
      // A separate flag is needed because skipped null members make the index useless for placing
      // commas: with the first member null, the second must still be written without one.
      bool first = true;
      for (std::size_t i = 0; i < s.num_fields(); ++i) {
        const arrow::Array child = s.field(i);
        if (child.is_null(row)) continue;
        if (!first) out += ",";
        first = false;
        json::append_quoted(out, array.type().children[i].name);
        out += ":";
        append_cell_json(out, array.type().children[i], child, row);
      }
      out += "}";
      return;
    }
    case TypeId::utf8:
    case TypeId::large_utf8:
      if (arrow::is_arrow_json(field)) {
        // The cell already holds JSON text, so it is spliced in as it stands; quoting it would
        // turn an object into a string.
        out += arrow::AnyBinaryArray(array.data_ptr()).view(row);
      } else {
        json::append_quoted(out, arrow::AnyBinaryArray(array.data_ptr()).view(row));
      }
      return;
    default: {
      const SqlValue v = cell_value(field, array, row);
      switch (v.kind) {
        case SqlValue::Kind::null: out += "null"; break;
        case SqlValue::Kind::integer:
          // cell_value stores booleans as 0 or 1, so the array type must be consulted again to
          // print false or true.
          out += array.type_id() == TypeId::boolean ? (v.integer ? "true" : "false") : std::to_string(v.integer);
          break;
        // JSON has no literal for NaN or infinity, so these become null.
        case SqlValue::Kind::real: out += std::isfinite(v.real) ? json::format_double(v.real) : "null"; break;
        case SqlValue::Kind::text: json::append_quoted(out, v.bytes); break;
        case SqlValue::Kind::blob:
          // Tagged blobs lose their tag and go out as raw JSON; other blobs are written as a
          // quoted string.
          if (is_json_blob(v.bytes)) out += json_blob_text(v.bytes);
          else json::append_quoted(out, v.bytes);
          break;
      }
    }
  }
}

SqlValue SqlValue::from_json(std::string_view json_text) {
  // SQLite has no JSON storage class, so a prefix on the blob marks it. The text is not parsed or
  // checked here.
  std::string b(kJsonTag);
  b += json_text;
  return from_blob(std::move(b));
}

bool is_json_blob(std::string_view bytes) { return bytes.starts_with(kJsonTag); }
// Returns a view into the argument, so the caller must keep those bytes alive. Untagged input
// comes back unchanged.
std::string_view json_blob_text(std::string_view bytes) {
  return is_json_blob(bytes) ? bytes.substr(kJsonTag.size()) : bytes;
}

bool is_binary_json_text(const arrow::Field& field) {
  return field.type.id == arrow::TypeId::large_binary && field.extension_name() == kBinaryJsonTextExtension;
}

// Must stay in step with cell_value: a large_binary column marked as JSON text is declared TEXT
// here and yields text there, and lists and structs are declared JSON and yield tagged blobs.
std::string_view declared_type_for(const arrow::Field& field) {
  using arrow::TypeId;
  switch (field.type.id) {
    case TypeId::boolean: return "BOOLEAN";
    case TypeId::int8: case TypeId::int16: case TypeId::int32: case TypeId::int64:
    case TypeId::uint8: case TypeId::uint16: case TypeId::uint32: case TypeId::uint64:
      return "BIGINT";
    case TypeId::float32: case TypeId::float64: return "DOUBLE";
    case TypeId::utf8: case TypeId::large_utf8: return arrow::is_arrow_json(field) ? "JSON" : "TEXT";
    case TypeId::date32: return "DATE";
    case TypeId::timestamp: return "TIMESTAMP";
    case TypeId::list: case TypeId::large_list: case TypeId::fixed_size_list: case TypeId::struct_:
      return "JSON";
    case TypeId::large_binary: return is_binary_json_text(field) ? "TEXT" : "BLOB";
    default: return "BLOB";
  }
}

SqlValue cell_value(const arrow::Field& field, const arrow::Array& array, std::int64_t row) {
  using arrow::TypeId;
  if (array.is_null(row)) return SqlValue::null_value();
  switch (array.type_id()) {
    case TypeId::null: return SqlValue::null_value();
    case TypeId::boolean: return SqlValue::from_int(arrow::BooleanArray(array.data_ptr()).value(row) ? 1 : 0);
    case TypeId::int8: return SqlValue::from_int(arrow::Int8Array(array.data_ptr()).value(row));
    case TypeId::int16: return SqlValue::from_int(arrow::Int16Array(array.data_ptr()).value(row));
    case TypeId::int32: return SqlValue::from_int(arrow::Int32Array(array.data_ptr()).value(row));
    case TypeId::int64: return SqlValue::from_int(arrow::Int64Array(array.data_ptr()).value(row));
    case TypeId::uint8: return SqlValue::from_int(arrow::UInt8Array(array.data_ptr()).value(row));
    case TypeId::uint16: return SqlValue::from_int(arrow::UInt16Array(array.data_ptr()).value(row));
    case TypeId::uint32: return SqlValue::from_int(arrow::UInt32Array(array.data_ptr()).value(row));
    case TypeId::uint64: {
      const std::uint64_t v = arrow::UInt64Array(array.data_ptr()).value(row);
      // SQLite integers are signed 64-bit. Values up to 9223372036854775807 stay integers; a
      // larger one such as 18446744073709551615 would wrap to -1 in the cast, so it becomes an
      // approximate real instead.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return SqlValue::from_real(static_cast<double>(v));
      }
      return SqlValue::from_int(static_cast<std::int64_t>(v));
    }
    case TypeId::float32: return SqlValue::from_real(arrow::Float32Array(array.data_ptr()).value(row));
    case TypeId::float64: return SqlValue::from_real(arrow::Float64Array(array.data_ptr()).value(row));
    case TypeId::utf8:
    case TypeId::large_utf8: {
      std::string text(arrow::AnyBinaryArray(array.data_ptr()).view(row));
      if (arrow::is_arrow_json(field)) return SqlValue::from_json(text);
      return SqlValue::from_text(std::move(text));
    }
    case TypeId::binary:
    case TypeId::large_binary:
      // Binary JSON-text cells read as their text.
      if (is_binary_json_text(field)) {
        return SqlValue::from_text(std::string(arrow::AnyBinaryArray(array.data_ptr()).view(row)));
      }
      return SqlValue::from_blob(std::string(arrow::AnyBinaryArray(array.data_ptr()).view(row)));
    case TypeId::fixed_size_binary:
      return SqlValue::from_blob(std::string(arrow::FixedSizeBinaryArray(array.data_ptr()).view(row)));
    case TypeId::date32:
    case TypeId::timestamp:
      return SqlValue::from_text(arrow::format_value(array, row));
    default: {
      std::string out;
      // Lists and structs are serialised whole, then tagged.
      append_cell_json(out, field, array, row);
      return SqlValue::from_json(out);
    }
  }
}

// Orders by storage class first, as SQLite does: null, then numbers, then text, then blobs. So
// integer 9 sorts before text "1", and two nulls compare equal.
int compare_sql_values(const SqlValue& a, const SqlValue& b) {
  using K = SqlValue::Kind;
  auto rank = [](K k) { return k == K::null ? 0 : (k == K::integer || k == K::real) ? 1 : k == K::text ? 2 : 3; };
  const int ra = rank(a.kind), rb = rank(b.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    // Two integers are compared directly, since beyond 2^53 neighbouring values can round to the
    // same double. Mixed pairs such as 2 and 2.5 are compared as doubles.
    if (a.kind == K::integer && b.kind == K::integer) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
    const double x = a.kind == K::integer ? static_cast<double>(a.integer) : a.real;
    const double y = b.kind == K::integer ? static_cast<double>(b.integer) : b.real;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Byte order, with no collation or case folding.
  const int c = a.bytes.compare(b.bytes);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Matches whole code points, so '_' consumes one multi-byte character, and literals are
// case-sensitive. An escape of 0 means none is in force. The cost is bounded by text length times
// token count, with no backtracking.
bool sql_like_match(std::string_view text, std::string_view pattern, char32_t escape) {
  const auto t = value_detail::decode_utf8(text);
  const auto p = value_detail::decode_utf8(pattern);
  // Tokens of the pattern: literal char, '_' (one), '%' (any).
  struct Tok { int kind; char32_t ch; };
  std::vector<Tok> toks;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (escape && p[i] == escape) {
      // A pattern ending in a bare escape matches nothing.
      if (i + 1 >= p.size()) return false;
      toks.push_back({0, p[++i]});
    } else if (p[i] == U'%') {
      toks.push_back({2, 0});
    } else if (p[i] == U'_') {
      toks.push_back({1, 0});
    } else {
      toks.push_back({0, p[i]});
    }
  }
  // dp over pattern positions: reachable[j] = pattern prefix j matches text prefix i.
  std::vector<char> cur(toks.size() + 1, 0), next(toks.size() + 1, 0);
  cur[0] = 1;
  // Leading '%' tokens can match the empty string, so empty text matches "%%" but not "%a".
  for (std::size_t j = 0; j < toks.size() && toks[j].kind == 2; ++j) cur[j + 1] = 1;
  for (char32_t ch : t) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j < toks.size(); ++j) {
      if (!cur[j]) continue;
      const Tok& tok = toks[j];
      if (tok.kind == 2) next[j] = 1;  // % absorbs ch
      else if (tok.kind == 1 || tok.ch == ch) next[j + 1] = 1;
    }
    // % tokens may also match empty
    for (std::size_t j = 0; j < toks.size(); ++j) {
      // The left-to-right order matters, since a position set here can carry on through the next
      // '%' in a run. For "abc" against "a%c", positions 1 and 2 are live after 'a' and after 'b',
      // and 'c' then reaches position 3, the full pattern.
      if (next[j] && toks[j].kind == 2) next[j + 1] = 1;
    }
    std::swap(cur, next);
  }
  return cur[toks.size()] != 0;
}

}  // namespace corvane::sql

namespace corvane::sql {

// Writes one object per row, each ended by a newline, and appends to whatever out holds. Null
// columns are left out, so a row of nulls becomes {}. A NaN is not null in Arrow terms and still
// appears, as "x":null.
void append_json_lines(const arrow::RecordBatch& batch, std::string& out) {
  using arrow::TypeId;
  const auto& fields = batch.schema()->fields;
  // What each column writes, decided once per batch rather than per cell:
  // its quoted key and, for text, its cells and whether they are JSON.
  struct ColumnWriter {
    std::string key;  // "name":
    // Set only for utf8 and large_utf8 columns; when empty, the cell takes the general path
    // through append_cell_json.
    std::optional<arrow::AnyBinaryArray> text;
    bool json_text = false;
  };
  std::vector<ColumnWriter> writers(batch.num_columns());
  for (std::size_t c = 0; c < batch.num_columns(); ++c) {
    json::append_quoted(writers[c].key, fields[c].name);
    writers[c].key += ":";
    const arrow::Array& a = batch.column(c);
    if (a.type_id() == TypeId::utf8 || a.type_id() == TypeId::large_utf8) {
      writers[c].text.emplace(a.data_ptr());
      writers[c].json_text = arrow::is_arrow_json(fields[c]);
    }
  }
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    out += "{";
    bool first = true;
    for (std::size_t c = 0; c < batch.num_columns(); ++c) {
      const arrow::Array& a = batch.column(c);
      // Has to come before the comma and key are written, otherwise a skipped cell would leave a
      // dangling key.
      if (a.is_null(row)) continue;
      if (!first) out += ",";
      first = false;
      const ColumnWriter& writer = writers[c];
      out += writer.key;
      if (!writer.text) {
        append_cell_json(out, fields[c], a, row);
      } else if (writer.json_text) {
        out += writer.text->view(row);
      } else {
        json::append_quoted(out, writer.text->view(row));
      }
    }
    out += "}\n";
  }
}

}  // namespace corvane::sql
