// One JSON record per file: the storage of the local compare-and-swap record
// store. A record file is the record's pretty JSON (two-space indentation, no
// trailing newline); only "*.json" files of a directory count as records.
// Writes go through the durable-write routine (corvane-base/src/fs/
// durable_write.h) with staging files ".<name>.<pid>.<hex>" in the record's
// directory, so a reader (who takes no lock) sees the old or the new record,
// never a partial one.
//
// Functions block the calling thread and are thread safe; concurrent writers
// of one record race to the last rename, so callers that read, modify and
// write serialise themselves (the record store does, with its file lock).
// `label` names the kind of record in messages. Record types are any type with a json::Record codec.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly {

// The raw text of a record file; nullopt when the file does not exist.
Result<std::optional<std::string>> read_record_file_text(const std::filesystem::path& path);
// (path, text) of every "*.json" file in `dir`, in directory order; files
// that vanish while listing are skipped. A missing directory is an error.
Result<std::vector<std::pair<std::filesystem::path, std::string>>> list_record_file_texts(
    const std::filesystem::path& dir);
// Writes `text` as the record file at `path` (creating missing parent
// directories) durably: temporary file, fsync, rename, fsync of the parent.
// A temporary file is removed again when a step fails.
Status write_record_file_text(const std::filesystem::path& path, std::string_view label, std::string_view text);

// The staging-name prefix of writes of `path`: ".<file name>." (".record."
// for a name that is not UTF-8).
std::string record_file_staging_prefix(const std::filesystem::path& path);

// The decoded record at `path`; nullopt when the file does not exist. A decode
// failure has the context "decode <label> record <path>".
template <class T>
Result<std::optional<T>> read_json_record_file(const std::filesystem::path& path, std::string_view label) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> text, read_record_file_text(path));
  if (!text) return std::optional<T>();
  auto decoded = json::decode_text<T>(*text);
  if (!decoded) {
    return fail(std::move(decoded.error()).context(fmt::format("decode {} record {}", label, path.native())));
  }
  return std::optional<T>(std::move(*decoded));
}

// The decoded records of every "*.json" file in `dir`, in directory order.
template <class T>
Result<std::vector<T>> list_json_record_files(const std::filesystem::path& dir, std::string_view label) {
  CORVANE_ASSIGN_OR_RETURN(auto texts, list_record_file_texts(dir));
  std::vector<T> records;
  records.reserve(texts.size());
  for (auto& [path, text] : texts) {
    auto decoded = json::decode_text<T>(text);
    if (!decoded) {
      return fail(std::move(decoded.error()).context(fmt::format("decode {} record {}", label, path.native())));
    }
    records.push_back(std::move(*decoded));
  }
  return records;
}

// Writes `record` as pretty JSON to `path` (see write_record_file_text).
template <class T>
Status write_json_record_file(const std::filesystem::path& path, std::string_view label, const T& record) {
  return write_record_file_text(path, label, json::encode_text(record, /*pretty=*/true));
}

}  // namespace corvane::tessaly
