/*
 * Compares, copies and prints fields and schemas, and recognises the metadata entries that mark a
 * column as Arrow JSON or as a blob. The with_ methods copy the whole field and change one member
 * of the copy, so the source stays as it was. Schema::find builds on field_index, so both settle
 * on the same field when names repeat. Printing goes from the schema through each field into the
 * type's own to_string, and both levels share one metadata printer.
 */
#include "corvane-arrow/src/type/field.h"

#include <fmt/format.h>

#include "corvane-arrow/src/type/schema.h"

namespace corvane::arrow {

namespace field_text {
// Entries come out in key order because Metadata is a std::map, so equal metadata prints equal
// text.
void append_metadata(std::string& out, const Metadata& metadata) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": \"{}\"", k, v);
  }
  out += '}';
}
}  // namespace field_text

bool Field::operator==(const Field& other) const {
  // Name and nullability go first, so a mismatch there skips the walk through nested types and the
  // metadata.
  return name == other.name && nullable == other.nullable && type == other.type &&
         metadata == other.metadata;
}

std::optional<std::string_view> Field::metadata_value(std::string_view key) const {
  // The map's default ordering can't look up a string_view, hence the temporary string.
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  // The view points into this field's metadata, so it must not outlive the field or a change to
  // that entry.
  return std::string_view(it->second);
}

std::optional<std::string_view> Field::extension_name() const {
  return metadata_value(kExtensionNameKey);
}

Field Field::with_metadata(std::string key, std::string value) const {
  Field f = *this;
  // A value already stored under the key is overwritten.
  f.metadata[std::move(key)] = std::move(value);
  return f;
}
Field Field::without_metadata() const {
  Field f = *this;
  // Child fields inside the type keep their metadata; strip_type_metadata clears those.
  f.metadata.clear();
  return f;
}
Field Field::with_name(std::string new_name) const {
  Field f = *this;
  f.name = std::move(new_name);
  return f;
}
Field Field::with_type(DataType new_type) const {
  Field f = *this;
  f.type = std::move(new_type);
  return f;
}
Field Field::with_nullable(bool new_nullable) const {
  Field f = *this;
  f.nullable = new_nullable;
  return f;
}

std::string Field::to_string() const {
  std::string out = fmt::format("Field {{ name: \"{}\", data_type: {}, nullable: {}", name,
                                type.to_string(), nullable ? "true" : "false");
  if (!metadata.empty()) {
    out += ", metadata: ";
    field_text::append_metadata(out, metadata);
  }
  out += " }";
  return out;
}

Field field(std::string name, DataType type, bool nullable, Metadata metadata) {
  return Field{std::move(name), std::move(type), nullable, std::move(metadata)};
}

bool is_arrow_json(const Field& f) {
  // An absent extension name is an empty optional, which compares unequal to the constant.
  return is_string(f.type.id) && f.extension_name() == kArrowJsonExtension;
}
bool is_blob(const Field& f) {
  return f.type.id == TypeId::large_binary && f.metadata_value(kLanceBlobKey) == "true";
}

Field arrow_json_field(std::string name, bool nullable) {
  return field(std::move(name), utf8(), nullable,
               {{std::string(kExtensionNameKey), std::string(kArrowJsonExtension)}});
}

// ---- Schema ---------------------------------------------------------------

std::optional<std::size_t> Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

const Field* Schema::find(std::string_view name) const {
  auto i = field_index(name);
  // The pointer refers into the fields vector, so growing that vector can invalidate it.
  return i ? &fields[*i] : nullptr;
}

std::vector<std::string> Schema::field_names() const {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return names;
}

Result<Schema> Schema::project(std::span<const std::size_t> indices) const {
  Schema out;
  out.metadata = metadata;
  // Order and repeats are kept: {1, 1} yields the second field twice.
  for (std::size_t i : indices) {
    if (i >= fields.size()) {
      return fail(ErrorKind::invalid_request,
                  fmt::format("project index {} is out of range for {} fields", i, fields.size()));
    }
    out.fields.push_back(fields[i]);
  }
  return out;
}

namespace field_text {
// A type carries metadata only in its child fields, so the recursion clears each child and ends at
// types without children.
DataType strip_type_metadata(const DataType& t) {
  DataType out = t;
  for (auto& c : out.children) {
    c.metadata.clear();
    c.type = strip_type_metadata(c.type);
  }
  return out;
}
}  // namespace field_text

bool Schema::equals_ignoring_metadata(const Schema& other) const {
  if (fields.size() != other.fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& a = fields[i];
    const Field& b = other.fields[i];
    if (a.name != b.name || a.nullable != b.nullable) return false;
    if (!(field_text::strip_type_metadata(a.type) == field_text::strip_type_metadata(b.type))) {
      return false;
    }
  }
  return true;
}

std::string Schema::to_string() const {
  std::string out = "Schema { fields: [";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].to_string();
  }
  out += "]";
  if (!metadata.empty()) {
    out += ", metadata: ";
    field_text::append_metadata(out, metadata);
  }
  out += " }";
  return out;
}

SchemaPtr make_schema(std::vector<Field> fields, Metadata metadata) {
  return std::make_shared<const Schema>(Schema{std::move(fields), std::move(metadata)});
}

}  // namespace corvane::arrow
