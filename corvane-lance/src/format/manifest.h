// The Lance table manifest and the records it holds (package lance.table
// and lance.file field numbers), their protobuf encoding, and the manifest
// file container: [index section][transaction section] u32 len + Manifest,
// then i64 manifest position, u16 major 0, u16 minor 2, "LANC".
//
// Plain values; every function is pure and thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/index/index.h"

namespace corvane::lance {

// One field of a Lance schema (lance.file.Field). Parents come before their
// children (depth first); top-level fields have parent_id -1.
struct LanceField {
  std::int32_t id = 0;
  std::int32_t parent_id = -1;
  std::string name;
  std::string logical_type;  // "int64", "string", "timestamp:ns:UTC", "json", ...
  bool nullable = true;
  std::int32_t legacy_encoding = 0;  // 1 plain, 2 var_binary, 3 dictionary
  std::string extension_name;
  std::vector<std::pair<std::string, std::string>> metadata;  // in stored order
  bool unenforced_primary_key = false;
};

struct DataFile {
  std::string path;  // relative to data/
  std::vector<std::int32_t> fields;
  std::vector<std::int32_t> column_indices;
  std::uint32_t file_major_version = 2;
  std::uint32_t file_minor_version = 0;
  std::uint64_t file_size_bytes = 0;  // 0 = unknown
  std::optional<std::uint32_t> base_id;
};

enum class DeletionFileType : std::uint8_t { arrow_array = 0, bitmap = 1 };

struct DeletionFile {
  DeletionFileType file_type = DeletionFileType::bitmap;
  std::uint64_t read_version = 0;
  std::uint64_t id = 0;
  std::uint64_t num_deleted_rows = 0;
  std::optional<std::uint32_t> base_id;

  // "_deletions/{fragment}-{read_version}-{id}.bin|.arrow" relative to the table root.
  std::string relative_path(std::uint64_t fragment_id) const;
};

struct Fragment {
  std::uint64_t id = 0;
  std::vector<DataFile> files;
  std::optional<DeletionFile> deletion_file;
  std::uint64_t physical_rows = 0;  // rows including deleted ones
  // Fields this codec does not interpret (stable row ids, version
  // sequences), kept as raw wire bytes so a rewrite of the manifest keeps them.
  std::string unknown_fields;

  std::uint64_t deleted_rows() const { return deletion_file ? deletion_file->num_deleted_rows : 0; }
  // Saturates at zero: a file may claim more deletions than rows.
  std::uint64_t live_rows() const { return physical_rows > deleted_rows() ? physical_rows - deleted_rows() : 0; }
};

struct WriterVersion {
  std::string library;
  std::string version;
};

struct Manifest {
  std::vector<LanceField> fields;
  std::vector<Fragment> fragments;
  std::uint64_t version = 0;
  std::vector<std::pair<std::string, std::string>> schema_metadata;
  std::int64_t timestamp_seconds = 0;
  std::int32_t timestamp_nanos = 0;
  std::string tag;
  std::uint64_t reader_feature_flags = 0;
  std::uint64_t writer_feature_flags = 0;
  std::optional<std::uint32_t> max_fragment_id;
  std::string transaction_file;
  WriterVersion writer_version;
  std::optional<std::uint64_t> next_row_id;
  std::string data_file_format = "lance";
  std::string data_format_version = "2.0";
  std::vector<std::pair<std::string, std::string>> config;
  // The index section (lance.table.IndexSection) as raw protobuf bytes;
  // empty when the version has no indexes.
  std::string index_section;
  // Manifest fields this codec does not interpret, kept verbatim.
  std::string unknown_fields;

  std::uint64_t live_rows() const;
  std::uint64_t next_fragment_id() const;
  std::int32_t max_field_id() const;
};

// Feature flag bits (reader and writer flags share them).
inline constexpr std::uint64_t kFlagDeletionFiles = 1;
inline constexpr std::uint64_t kFlagStableRowIds = 2;
inline constexpr std::uint64_t kFlagUseV2Format = 4;
inline constexpr std::uint64_t kFlagTableConfig = 8;
inline constexpr std::uint64_t kFlagBasePaths = 16;
// Reader flags this implementation understands; others make it refuse.
inline constexpr std::uint64_t kKnownReaderFlags = kFlagDeletionFiles | kFlagStableRowIds | kFlagUseV2Format | kFlagTableConfig;

// One index segment as the index section stores it (lance.table.IndexMetadata).
struct IndexMetadata {
  std::string uuid;  // 16 raw bytes
  std::vector<std::int32_t> fields;
  std::string name;
  std::uint64_t dataset_version = 0;
  // Fragment ids covered; nullopt when the entry carries no bitmap.
  std::optional<std::vector<std::uint32_t>> fragment_bitmap;
  std::optional<IndexDetails> details;
  std::int32_t index_version = 0;
  std::optional<std::uint64_t> created_at_ms;
  // Fields this codec does not interpret (base id, file lists), kept verbatim.
  std::string unknown_fields;
};

// lance.table.IndexSection.
struct IndexSection {
  std::vector<IndexMetadata> indices;
  std::string unknown_fields;
};

// Protobuf encoding of the records.
std::string encode_field(const LanceField& field);
Result<LanceField> decode_field(std::string_view bytes);
std::string encode_fragment(const Fragment& fragment);
Result<Fragment> decode_fragment(std::string_view bytes);
std::string encode_manifest_message(const Manifest& manifest);
Result<Manifest> decode_manifest_message(std::string_view bytes);

// An empty `bytes` decodes to an empty section; an empty section encodes to
// no bytes.
std::string encode_index_section(const IndexSection& section);
Result<IndexSection> decode_index_section(std::string_view bytes);

// The whole manifest file.
std::string encode_manifest_file(const Manifest& manifest);
// Decodes a manifest file from its full bytes.
Result<Manifest> decode_manifest_file(std::string_view bytes);

}  // namespace corvane::lance
