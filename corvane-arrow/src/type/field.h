// Fields: a named, typed column (or child of a nested type) with nullability
// and key/value metadata.
//
// Fields are plain values. Extension types are expressed the Arrow way, as
// field metadata under "ARROW:extension:name"; the markers this system uses
// are named below.
// Thread safety: const access from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-arrow/src/type/data_type.h"

namespace corvane::arrow {

// Field metadata keys and values understood by the system.
inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kExtensionMetadataKey = "ARROW:extension:metadata";
// Arrow JSON: Utf8/LargeUtf8 cells holding JSON text.
inline constexpr std::string_view kArrowJsonExtension = "arrow.json";
// Blob columns (LargeBinary stored out of line): value "true".
inline constexpr std::string_view kLanceBlobKey = "lance-encoding:blob";
inline constexpr std::string_view kLanceBlobVersionKey = "lance-encoding:blob-version";

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  Metadata metadata;

  bool operator==(const Field& other) const;

  // The metadata value under `key`, or nullopt.
  std::optional<std::string_view> metadata_value(std::string_view key) const;
  // The value of "ARROW:extension:name", or nullopt.
  std::optional<std::string_view> extension_name() const;
  // A copy with `key` set to `value`.
  Field with_metadata(std::string key, std::string value) const;
  // A copy without any metadata.
  Field without_metadata() const;
  // A copy with another name / type / nullability.
  Field with_name(std::string new_name) const;
  Field with_type(DataType new_type) const;
  Field with_nullable(bool new_nullable) const;

  // `Field { name: "a", data_type: Int64, nullable: true }` (see data_type.h).
  std::string to_string() const;
};

// Builds a field; shorthand for aggregate initialisation.
Field field(std::string name, DataType type, bool nullable = true, Metadata metadata = {});

// Arrow JSON column: Utf8 or LargeUtf8 with extension name "arrow.json".
bool is_arrow_json(const Field& f);
// Blob column: LargeBinary with "lance-encoding:blob" = "true".
bool is_blob(const Field& f);

// A Utf8 field marked as Arrow JSON.
Field arrow_json_field(std::string name, bool nullable = true);

}  // namespace corvane::arrow
