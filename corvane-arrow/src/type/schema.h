// Schema: the ordered fields of a record batch or table plus schema metadata.
//
// A Schema is a plain value; record batches share one through SchemaPtr
// (immutable once shared). Field names need not be unique (as in Arrow), but
// lookups by name return the first match.
// Thread safety: const access from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-arrow/src/type/field.h"

namespace corvane::arrow {

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;

  bool operator==(const Schema& other) const = default;

  std::size_t num_fields() const { return fields.size(); }
  // Index of the first field named `name`, or nullopt.
  std::optional<std::size_t> field_index(std::string_view name) const;
  // The first field named `name`, or nullptr. Valid while the schema lives.
  const Field* find(std::string_view name) const;
  // Names of all fields, in order.
  std::vector<std::string> field_names() const;
  // A schema of the fields at `indices` (in that order), same metadata.
  // Fails when an index is out of range.
  Result<Schema> project(std::span<const std::size_t> indices) const;
  // Equality of fields ignoring all field and schema metadata.
  bool equals_ignoring_metadata(const Schema& other) const;

  // `Schema { fields: [Field { ... }, ...], metadata: {"k": "v"} }` on one line;
  // metadata is printed only when present.
  std::string to_string() const;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// Shares a schema value.
SchemaPtr make_schema(std::vector<Field> fields, Metadata metadata = {});

}  // namespace corvane::arrow
