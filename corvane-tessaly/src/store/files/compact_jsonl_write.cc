/*
 * Turns JSON documents and JSON Lines files into one Lance dataset with a row per document or
 * line. Discovery yields a sorted file list and the column functions turn NAME=PATH texts into
 * checked mappings; the build takes both. It holds all rows in memory while it passes over them in
 * turn: read and parse, assign keys, move large raw texts into `_offload`, encode columns, write
 * the dataset, then publish the manifest. Path checking and path lookup are separate walks over
 * the same syntax, and the build's array order must match the schema function's field order.
 */
#include "corvane-tessaly/src/store/files/compact_jsonl_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/json_column.h"
#include "corvane-tessaly/src/store/manifest_file.h"

namespace corvane::tessaly {
namespace compact_jsonl_write_detail {

// The cast matters: a negative `char` passed to `isalnum` is undefined behaviour.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The result is a view into the caller's text, so it must not outlive it. Text of whitespace alone
// becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Returns the extension without its dot, so `A.JSONL` gives `jsonl`. A name without an extension
// gives an empty string, as does a bare `.json`, which the filesystem library treats as a stem.
std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool importable(const std::filesystem::path& path) {
  const std::string extension = lower_extension(path);
  return extension == "json" || extension == "jsonl" || extension == "ndjson";
}

// Binary mode keeps line endings untouched, since these bytes are later stored and hashed as they
// are. An empty file gives an empty string, not an error; the caller decides what that means.
Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("open {}", path.string())));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(Error(Detail::io, "read failed").context(fmt::format("read {}", path.string())));
  return buffer.str();
}

// One future dataset row. `raw` keeps the exact source bytes, including a line terminator, while
// `value` is their parsed form. `line` counts from 1 and stays 1 for a whole `.json` document.
// `id` and `timestamp` are empty until the key pass, and `offload_key` is set only once the raw
// bytes have been written to a file.
struct Row {
  std::string raw;
  std::string filename;
  json::Value value;
  std::uint64_t line = 1;
  std::string id;
  std::string timestamp;
  std::optional<std::string> offload_key;
};

// Gives the text of a string or number. A missing value, an empty string, null, a boolean, an
// object or an array all give none, which makes the key pass use its fallback.
std::optional<std::string> scalar_text(const json::Value* value) {
  if (!value) return std::nullopt;
  std::string text;
  if (const auto* s = value->if_string()) {
    text = *s;
  } else if (value->is_number()) {
    text = json::to_string(*value);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Stores bytes under a name derived from their hash. A file already there is compared in full:
// equal bytes count as success, so identical rows and repeated builds share one file, while
// different bytes are an error and are never overwritten.
Status write_offload(const std::filesystem::path& file, std::string_view bytes, std::string_view key) {
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) {
    CORVANE_ASSIGN_OR_RETURN(std::string existing, read_whole(file));
    if (existing != bytes) return fail(fmt::format("compact JSONL offload digest collision or corruption for key {}", key));
    return {};
  }
  // `O_EXCL` makes the open fail if another process created the file after the `stat` above,
  // instead of writing into it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("create {}", file.string())));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // `close` may change `errno`, so the cause is kept first.
      const int saved = errno;
      ::close(fd);
      return fail(Error(Detail::io, std::strerror(saved)).context(fmt::format("write {}", file.string())));
    }
    // A write may take fewer bytes than asked; the loop resumes at this offset.
    written += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before success is returned, because the dataset row will hold only the
  // key and no copy of the raw text.
  const int synced = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (synced != 0) return fail(Error(Detail::io, std::strerror(saved)).context(fmt::format("sync {}", file.string())));
  return {};
}

}  // namespace compact_jsonl_write_detail

namespace cjw = compact_jsonl_write_detail;

// Accepts `$`, or `$.` followed by dot-separated identifiers, each with at most one `[digits]`
// suffix. `$.items[0].name` passes; `$[0]`, `$.0a`, `$.a..b` and `$.a[0][1]` do not.
bool is_supported_json_path(std::string_view path) {
  if (path == "$") return true;
  if (!path.starts_with("$.")) return false;
  std::string_view rest = path.substr(2);
  if (rest.empty()) return true;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('.', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    // For `$.a.` the second pass starts at the end of the text, so the empty segment is accepted.
    // In `$.a..b` the empty segment lies before the end and the path is refused.
    if (segment.empty()) return end == rest.size() && start == rest.size();  // one trailing '.' only
    const std::size_t bracket = segment.find('[');
    std::string_view key = segment.substr(0, bracket);
    if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
    if (!std::all_of(key.begin(), key.end(), cjw::identifier_char)) return false;
    if (bracket != std::string_view::npos) {
      std::string_view index = segment.substr(bracket);
      // Three characters are the least that hold a digit between brackets, so `[]` is refused
      // here.
      if (index.size() < 3 || index.back() != ']') return false;
      index = index.substr(1, index.size() - 2);
      if (!std::all_of(index.begin(), index.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
      }
    }
    if (end == rest.size()) return true;
    start = end + 1;
  }
  return true;
}

// Walks from the root value one segment at a time and returns a pointer into `value`, valid only
// while that value lives and is unchanged. A missing key or an index out of range gives null,
// whereas a JSON null that is present gives a pointer to it. Looser than the path check: leading
// `$` and dots are stripped and empty segments skipped, so `$` returns the root itself.
const json::Value* lookup_json_path(const json::Value& value, std::string_view path) {
  while (path.starts_with('$')) path.remove_prefix(1);
  while (path.starts_with('.')) path.remove_prefix(1);
  const json::Value* current = &value;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    std::string_view key = segment;
    std::optional<std::string_view> index;
    const std::size_t bracket = segment.find('[');
    if (bracket != std::string_view::npos && segment.back() == ']') {
      key = segment.substr(0, bracket);
      index = segment.substr(bracket + 1, segment.size() - bracket - 2);
    }
    // A segment that is only an index has no key and applies to the current value directly.
    if (!key.empty()) {
      current = current->find(key);
      if (!current) return nullptr;
    }
    if (index) {
      const auto* array = current->if_array();
      if (!array || index->empty()) return nullptr;
      std::uint64_t n = 0;
      for (char c : *index) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return nullptr;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Stopping once `n` passes the array size keeps a long run of digits from overflowing.
        // With 5 elements, `999` stops at its first digit.
        if (n > array->size()) return nullptr;
      }
      if (n >= array->size()) return nullptr;
      current = &(*array)[n];
    }
  }
  return current;
}

// `_raw_` and `_offload_` are refused because the schema adds its own fields under those names.
// `id` and `timestamp` are allowed: they change where those two required columns get their values.
Result<CompactJsonlColumn> new_compact_jsonl_column(std::string_view name, std::string_view path) {
  if (name.empty() || name == "_raw_" || name == "_offload_") return fail("compact JSONL column name is invalid");
  if (std::isdigit(static_cast<unsigned char>(name.front())) || !std::all_of(name.begin(), name.end(), cjw::identifier_char)) {
    return fail(fmt::format("compact JSONL column name '{}' is not an identifier", name));
  }
  if (!is_supported_json_path(path)) {
    return fail(fmt::format("compact JSONL path '{}' is not in the supported RFC-0014 subset", path));
  }
  return CompactJsonlColumn{std::string(name), std::string(path)};
}

// Splits each text at its first `=` and trims both sides, so `id = $.key` maps `id` to `$.key`.
// The first bad entry fails the whole list; repeated names are caught later by the validation.
Result<std::vector<CompactJsonlColumn>> parse_compact_jsonl_column_spec(const std::vector<std::string>& texts) {
  std::vector<CompactJsonlColumn> columns;
  for (const std::string& text : texts) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return fail("--column must be NAME=JSON_PATH");
    CORVANE_ASSIGN_OR_RETURN(CompactJsonlColumn column,
                             new_compact_jsonl_column(cjw::trim(std::string_view(text).substr(0, equals)),
                                                      cjw::trim(std::string_view(text).substr(equals + 1))));
    columns.push_back(std::move(column));
  }
  return columns;
}

// Checks the list as a whole, which the single-column constructor cannot do. Paths are tested
// again because a column may have been filled in without that constructor.
Status validate_compact_jsonl_columns(const std::vector<CompactJsonlColumn>& columns) {
  std::set<std::string, std::less<>> seen;
  for (const auto& column : columns) {
    if (column.name == "filename" || column.name == "data") {
      return fail(fmt::format("compact JSONL custom column '{}' conflicts with a required column", column.name));
    }
    if (!seen.insert(column.name).second) return fail(fmt::format("duplicate compact JSONL column '{}'", column.name));
    if (!is_supported_json_path(column.path)) {
      return fail(fmt::format("compact JSONL path '{}' is not in the supported RFC-0014 subset", column.path));
    }
  }
  return {};
}

// Field order is fixed: id, timestamp, filename, data, the mapped columns in the given order,
// `_offload_`, `_raw_`. The build appends its arrays by position, so a change here needs the same
// change there.
Result<arrow::SchemaPtr> compact_jsonl_schema(const std::vector<CompactJsonlColumn>& columns) {
  std::vector<arrow::Field> fields = {
      arrow::Field{"id", arrow::utf8(), false, {}},
      arrow::Field{"timestamp", arrow::utf8(), false, {}},
      arrow::Field{"filename", arrow::utf8(), false, {}},
      lance::lance_json_field("data", false),
  };
  for (const auto& column : columns) {
    // These two already exist as text fields; a mapping for them only replaces the source path.
    if (column.name == "id" || column.name == "timestamp") continue;
    fields.push_back(lance::lance_json_field(column.name, true));
  }
  // Both are nullable because each row fills exactly one of them: `_raw_` when the text is kept
  // inline, `_offload_` when it lives in a file.
  fields.push_back(lance::lance_json_field("_offload_", true));
  fields.push_back(arrow::Field{"_raw_", arrow::large_binary(), true, {}});
  arrow::Metadata metadata;
  metadata["tessaly.format"] = std::string(kCompactJsonlFormat);
  // The full list is recorded, including `id` and `timestamp` mappings that add no field of their
  // own.
  metadata["tessaly.columns"] = json::encode_text(columns);
  return arrow::make_schema(std::move(fields), std::move(metadata));
}

// A file named directly must have an accepted extension, while files with other extensions inside
// a directory are passed over. A directory without matching files gives an empty list, not an
// error.
Result<std::vector<std::filesystem::path>> discover_compact_jsonl_inputs(const std::filesystem::path& input) {
  struct stat info {};
  // `lstat` does not follow links, so a symbolic link is seen as such and refused below.
  if (::lstat(input.c_str(), &info) != 0) {
    return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("inspect compact JSONL input {}", input.string())));
  }
  if (S_ISREG(info.st_mode)) {
    if (!cjw::importable(input)) return fail("compact JSONL input must be .json, .jsonl, or .ndjson");
    return std::vector<std::filesystem::path>{input};
  }
  if (S_ISLNK(info.st_mode)) return fail("compact JSONL input must not be a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail("compact JSONL input must be a file or directory");
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> stack{input};
  while (!stack.empty()) {
    const std::filesystem::path directory = stack.back();
    stack.pop_back();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(directory, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) break;
      // Skipping links keeps the walk inside the tree and free of link cycles.
      if (std::filesystem::is_symlink(status)) continue;
      if (std::filesystem::is_directory(status)) {
        stack.push_back(it->path());
      } else if (std::filesystem::is_regular_file(status) && cjw::importable(it->path())) {
        files.push_back(it->path());
      }
    }
    // Reached with `ec` set by opening, advancing or inspecting an entry; a partly read directory
    // fails the discovery rather than dropping files silently.
    if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("read directory {}", directory.string())));
  }
  // Directory iteration order is unspecified; sorting makes the row order repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Returns the number of rows written. The passes depend on their order: keys need parsed values,
// and offload files must exist before a dataset row names them.
Result<std::uint64_t> build_compact_jsonl_dataset(const std::filesystem::path& input,
                                                  const std::vector<std::filesystem::path>& files,
                                                  const std::filesystem::path& root,
                                                  const std::vector<CompactJsonlColumn>& columns,
                                                  const CompactJsonlProgress& progress) {
  CORVANE_TRY(validate_compact_jsonl_columns(columns));
  std::error_code ec;
  const bool directory_input = std::filesystem::is_directory(input, ec);
  std::vector<cjw::Row> rows;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto& file = files[index];
    // For input `logs`, the file `logs/a/x.jsonl` is recorded as `a/x.jsonl`; a single file is
    // recorded by its name alone. The full path is used when the relative form is empty or leads
    // outside the input.
    std::string filename = directory_input ? file.lexically_relative(input).generic_string() : file.filename().string();
    if (filename.empty() || filename.starts_with("..")) filename = file.string();
    if (!is_valid_utf8(filename)) return fail("compact JSONL filename is not UTF-8");
    if (progress.file) progress.file(filename, index + 1, files.size());
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, cjw::read_whole(file));
    const std::size_t before = rows.size();
    // A `.json` file becomes a single row even when it holds an array; elements are not split into
    // rows.
    if (cjw::lower_extension(file) == "json") {
      auto parsed = json::parse(bytes);
      if (!parsed) return fail(std::move(parsed).error().context(fmt::format("parse compact JSON {}", filename)));
      if (!parsed->is_object() && !parsed->is_array()) {
        return fail(fmt::format("compact JSON {} must be an object or array", filename));
      }
      rows.push_back(cjw::Row{std::move(bytes), filename, std::move(*parsed), 1, "", "", std::nullopt});
    } else {
      std::size_t start = 0;
      std::uint64_t line_number = 0;
      while (start < bytes.size()) {
        ++line_number;
        std::size_t end = bytes.find('\n', start);
        // `end` moves past the newline so that `raw` includes it, and a last line without one ends
        // at the file's end. For `{"a":1}` followed by CR LF, `raw` has 9 bytes and `line` 7.
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view raw(bytes.data() + start, end - start);
        std::string_view line = raw;
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A blank line is an error, not skipped. A newline ending the file is fine, as the loop
        // stops before starting another line.
        if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; })) {
          return fail(fmt::format("compact JSONL {}:{} is empty", filename, line_number));
        }
        auto parsed = json::parse(line);
        if (!parsed) {
          return fail(std::move(parsed).error().context(fmt::format("parse compact JSONL {}:{}", filename, line_number)));
        }
        if (!parsed->is_object()) return fail(fmt::format("compact JSONL {}:{} must be a JSON object", filename, line_number));
        rows.push_back(cjw::Row{std::string(raw), filename, std::move(*parsed), line_number, "", "", std::nullopt});
        // Repeats the same file report every 8192 lines so that a long file still shows activity.
        if (progress.file && line_number % 8192 == 0) progress.file(filename, index + 1, files.size());
        start = end;
      }
    }
    // Only an empty line-based file gets here, since a `.json` file has either added a row or
    // failed.
    if (rows.size() == before) return fail(fmt::format("compact JSONL {} is empty", filename));
  }

  // Keys.
  if (progress.phase) progress.phase("keys", 0, rows.size());
  std::string id_path = "$.id", timestamp_path = "$.timestamp";
  for (const auto& column : columns) {
    if (column.name == "id") id_path = column.path;
    if (column.name == "timestamp") timestamp_path = column.path;
  }
  std::set<std::string, std::less<>> ids;
  for (auto& row : rows) {
    const std::string fallback = fmt::format("{}#{}", row.filename, row.line);
    if (auto timestamp = cjw::scalar_text(lookup_json_path(row.value, timestamp_path))) {
      row.timestamp = *timestamp;
      row.id = cjw::scalar_text(lookup_json_path(row.value, id_path)).value_or(fallback);
    } else {
      row.id = fallback;
      row.timestamp = fallback;
    }
    // Ids must be unique across all input files, and fallbacks share the same set as explicit ids.
    if (!ids.insert(row.id).second) return fail(fmt::format("duplicate compact JSONL id '{}'", row.id));
  }

  // Offload.
  if (progress.phase) progress.phase("offload", 0, rows.size());
  for (auto& row : rows) {
    // The size counts the line terminator, and a row exactly at the threshold is offloaded.
    if (row.raw.size() < kCompactJsonlOffloadThreshold) continue;
    std::filesystem::create_directories(root / "_offload", ec);
    if (ec) return fail(Error(Detail::io, ec.message()).context("create compact JSONL _offload directory"));
    // The hash covers the raw bytes, so the same JSON with a different line ending gets a
    // different key.
    const std::string key = hash::blake3_hex(row.raw);
    CORVANE_TRY(cjw::write_offload(root / "_offload" / key, row.raw, key));
    row.offload_key = key;
  }

  // Columns.
  if (progress.phase) progress.phase("columns", 0, rows.size());
  CORVANE_ASSIGN_OR_RETURN(arrow::SchemaPtr schema, compact_jsonl_schema(columns));
  arrow::StringBuilder id_b, timestamp_b, filename_b;
  arrow::LargeBinaryBuilder data_b, offload_b, raw_b;
  std::vector<std::unique_ptr<arrow::LargeBinaryBuilder>> mapped;
  std::vector<std::string> mapped_paths;
  for (const auto& column : columns) {
    // Must skip the same names as the schema function, or arrays and fields would no longer line
    // up. `mapped` and `mapped_paths` share one index.
    if (column.name == "id" || column.name == "timestamp") continue;
    mapped.push_back(std::make_unique<arrow::LargeBinaryBuilder>());
    mapped_paths.push_back(column.path);
  }
  for (const auto& row : rows) {
    id_b.append(row.id);
    timestamp_b.append(row.timestamp);
    filename_b.append(row.filename);
    // `data` is not nullable, so an offloaded row stores an encoded default value in it. The
    // mapped columns below are still read from the parsed row and keep their real values.
    data_b.append(lance::jsonb_from_value(row.offload_key ? json::Value() : row.value));
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      const json::Value* selected = lookup_json_path(row.value, mapped_paths[i]);
      // An absent path becomes a column null, while a JSON null found at the path is stored as an
      // encoded value.
      if (selected) {
        mapped[i]->append(lance::jsonb_from_value(*selected));
      } else {
        mapped[i]->append_null();
      }
    }
    if (row.offload_key) {
      json::Object offload;
      offload.set("path", json::Value(std::string("_offload")));
      offload.set("key", json::Value(*row.offload_key));
      offload_b.append(lance::jsonb_from_value(json::Value(std::move(offload))));
      raw_b.append_null();
    } else {
      offload_b.append_null();
      raw_b.append(row.raw);
    }
  }
  std::vector<arrow::Array> arrays;
  // Together the three finishing loops reproduce the schema's field order.
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{&id_b, &timestamp_b, &filename_b, &data_b}) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array array, builder->finish());
    arrays.push_back(std::move(array));
  }
  for (auto& builder : mapped) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array array, builder->finish());
    arrays.push_back(std::move(array));
  }
  for (arrow::ArrayBuilder* builder : std::initializer_list<arrow::ArrayBuilder*>{&offload_b, &raw_b}) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array array, builder->finish());
    arrays.push_back(std::move(array));
  }
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, arrow::RecordBatch::make(schema, std::move(arrays)));

  // Lance.
  if (progress.phase) progress.phase("lance", 0, rows.size());
  arrow::VectorBatchReader reader(schema, {std::move(batch)});
  auto written = lance::Dataset::write(root.string(), reader, lance::WriteMode::create);
  if (!written) return fail(std::move(written).error().context("write compact JSONL Lance dataset"));

  // Manifest.
  if (progress.phase) progress.phase("manifest", rows.size(), rows.size());
  // Reopening the written dataset supplies the version that the manifest records, so the manifest
  // can only come after a successful write.
  auto opened = lance::Dataset::open(root.string());
  if (!opened) {
    return fail(std::move(opened).error().context(fmt::format("open compact JSONL for annalis.manifest {}", root.string())));
  }
  CORVANE_TRY(write_compact_jsonl_manifest(root, opened->version(), rows.size()));
  // Reading the manifest back confirms it is present before the build reports success.
  CORVANE_ASSIGN_OR_RETURN(auto manifest, read_annalis_manifest(root));
  if (!manifest) return fail("annalis.manifest missing after publish");
  return static_cast<std::uint64_t>(rows.size());
}

}  // namespace corvane::tessaly
