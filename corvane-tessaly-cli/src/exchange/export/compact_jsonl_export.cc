#include "corvane-tessaly-cli/src/exchange/export/compact_jsonl_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/uuid.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly-cli/src/exchange/drop/dataset_drop.h"
#include "corvane-tessaly/src/search/files/compact_jsonl_table.h"

namespace corvane::tessaly_cli {
namespace compact_jsonl_export_detail {

namespace fs = std::filesystem;

Error io_error(const std::error_code& ec, std::string what) {
  return Error(Detail::io, ec.message()).context(std::move(what));
}

// A relative path with no ".." component.
bool stays_inside(std::string_view text) {
  if (text.starts_with('/')) return false;
  const fs::path path(text);
  if (path.has_root_path()) return false;
  return std::none_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// `inner` is `outer` or lies below it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(Detail::not_found, fmt::format("cannot open {}", path.string())));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(Error(Detail::io, fmt::format("cannot read {}", path.string())));
  return bytes.str();
}

// The bytes an `_offload_` reference names below `root`. The reference's
// path is the payload file, or the offload directory that holds it under
// its key (the form the importer writes).
Result<std::string> offloaded_bytes(const fs::path& root, std::string_view reference) {
  CORVANE_ASSIGN_OR_RETURN(json::Value parsed, json::parse(reference));
  const json::Value* path = parsed.is_object() ? parsed.find("path") : nullptr;
  const json::Value* key = parsed.is_object() ? parsed.find("key") : nullptr;
  if (!path || !key || !path->is_string() || !key->is_string()) {
    return fail("compact JSONL offload reference needs path and key");
  }
  const std::string& key_text = key->as_string();
  if (!stays_inside(path->as_string())) return fail("compact JSONL offload path escapes dataset");
  fs::path file = root / path->as_string();
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    // The key becomes a path component: only a digest may.
    if (!is_lower_hex_digest(key_text)) return fail("compact JSONL offload path escapes dataset");
    file /= key_text;
  }
  auto bytes = read_whole(file);
  if (!bytes) return fail(std::move(bytes).error().context("read compact JSONL offload"));
  if (hash::blake3_hex(*bytes) != key_text) {
    return fail(fmt::format("compact JSONL offload digest mismatch for key {}", key_text));
  }
  return bytes;
}

// Appends to one output file at a time, kept open while consecutive rows
// name the same file.
class AppendingFiles {
 public:
  AppendingFiles() = default;
  AppendingFiles(const AppendingFiles&) = delete;
  AppendingFiles& operator=(const AppendingFiles&) = delete;
  ~AppendingFiles() { close(); }

  Status append(const fs::path& target, std::string_view bytes) {
    if (fd_ < 0 || target != current_) {
      CORVANE_TRY(close());
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(io_error(ec, fmt::format("create compact JSONL export directory {}", target.parent_path().string())));
      int fd = -1;
      do {
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        return fail(io_error(std::error_code(errno, std::generic_category()),
                             fmt::format("open compact JSONL export file {}", target.string())));
      }
      fd_ = fd;
      current_ = target;
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return fail(io_error(std::error_code(errno, std::generic_category()),
                             fmt::format("write compact JSONL export file {}", current_.string())));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return fail(io_error(std::error_code(errno, std::generic_category()),
                           fmt::format("close compact JSONL export file {}", current_.string())));
    }
    return {};
  }

 private:
  int fd_ = -1;
  fs::path current_;
};

// The path an existing output is replaced at: its parent resolved as the
// kernel would, its last component kept as named (a symbolic link output is
// replaced as a link, never through it).
fs::path replaced_path(const fs::path& output) {
  std::error_code ec;
  fs::path named = fs::absolute(output, ec);
  if (ec) named = output;
  if (!named.has_filename()) named = named.parent_path();  // "out/" names out
  if (named.filename() == "." || named.filename() == "..") return fs::weakly_canonical(named, ec);
  const fs::path parent = fs::weakly_canonical(named.parent_path(), ec);
  return (ec ? named.parent_path() : parent) / named.filename();
}

// Puts the complete staged tree in the place of `target` and removes the
// old output. The staged files reach the disk before the swap, so a crash
// leaves the old output or the whole new one. Where the file system cannot
// swap two names, the old output is moved aside first and moved back when
// the new one cannot take its place.
Status replace_output(StagingGuard& staging, const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (Status synced = fsync_tree(staging.path()); !synced) {
    return fail(std::move(synced).error().context(
        fmt::format("sync staged compact JSONL export {}", staging.path().string())));
  }
  fs::path old_copy = staging.path();  // after a swap the staging name holds the old output
  if (!rename_path(staging.path(), target, PublishMode::exchange)) {
    old_copy = parent / fmt::format(".tessaly-export-replaced-{}", random_hex_string(16));
    if (Status moved = rename_path(target, old_copy, PublishMode::no_replace); !moved) {
      return fail(std::move(moved).error().context(
          fmt::format("move compact JSONL export {} aside to {}", target.string(), old_copy.string())));
    }
    if (Status placed = rename_path(staging.path(), target, PublishMode::no_replace); !placed) {
      Error cause = std::move(placed).error().context(fmt::format("replace compact JSONL export {}", target.string()));
      if (Status restored = rename_path(old_copy, target, PublishMode::no_replace); !restored) {
        return fail(fmt::format("{}; failed to restore old export from {} to {}: {}", cause.to_string(),
                                old_copy.string(), target.string(), restored.error().to_string()));
      }
      return fail(std::move(cause));
    }
  }
  // The new output is in place; what the staging name holds now is the old one.
  staging.release();
  if (Status synced = fsync_directory(parent); !synced) {
    return fail(std::move(synced).error().context(fmt::format(
        "sync compact JSONL export parent {}; old export remains at {}", parent.string(), old_copy.string())));
  }
  std::error_code ec;
  fs::remove_all(old_copy, ec);
  if (ec) return fail(io_error(ec, fmt::format("remove replaced compact JSONL export {}", old_copy.string())));
  return {};
}

}  // namespace compact_jsonl_export_detail

Result<std::uint64_t> export_compact_jsonl(const CompactJsonlExportRequest& request) {
  using namespace compact_jsonl_export_detail;
  std::error_code ec;
  const bool output_exists = fs::exists(fs::symlink_status(request.output, ec));
  if (output_exists && !request.overwrite) return fail("export output already exists; pass --overwrite");

  const fs::path input = fs::canonical(request.input, ec);
  if (ec) return fail(io_error(ec, "canonicalize compact JSONL input"));
  // The output as it will resolve: its deepest existing ancestor made
  // canonical, the rest appended, so that a not yet existing directory below
  // the input is caught too.
  const fs::path output = fs::weakly_canonical(fs::absolute(request.output, ec), ec);
  if (ec) return fail(io_error(ec, "canonicalize compact JSONL export output"));
  if (is_within(output, input)) return fail("compact JSONL export output must be outside the input dataset");

  auto table = lance::Dataset::open(input.string());
  if (!table) return fail(std::move(table).error().context(fmt::format("open compact JSONL {}", input.string())));
  CORVANE_ASSIGN_OR_RETURN(tessaly::CompactJsonlLayout layout, tessaly::compact_jsonl_layout_from_schema(*table->schema()));

  // An existing output is replaced only by a complete new one: the rows go
  // to a staging directory beside it, which takes its place at the end. A
  // failure on the way leaves the old output as it was.
  fs::path root = request.output;
  std::optional<StagingGuard> staging;
  const fs::path target = output_exists ? replaced_path(request.output) : fs::path();
  if (output_exists) {
    auto created = create_staging_directory(target.parent_path(), ".tessaly-export-");
    if (!created) {
      return fail(
          std::move(created).error().context(fmt::format("replace compact JSONL export {}", request.output.string())));
    }
    staging.emplace(*created);
    root = *created;
  } else {
    fs::create_directories(request.output, ec);
    if (ec) return fail(io_error(ec, fmt::format("create compact JSONL export {}", request.output.string())));
  }

  CORVANE_ASSIGN_OR_RETURN(auto reader, table->scan());
  AppendingFiles files;
  std::uint64_t rows = 0;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, reader->next());
    if (!batch) break;
    const arrow::Array* filename_column = batch->column_by_name("filename");
    if (!filename_column || filename_column->type_id() != arrow::TypeId::utf8) return fail("filename must be Utf8");
    if (layout.raw_index >= static_cast<std::size_t>(batch->num_columns()) ||
        layout.offload_index >= static_cast<std::size_t>(batch->num_columns())) {
      return fail("_raw_ must be LargeBinary");
    }
    const arrow::Array& raw_column = batch->column(layout.raw_index);
    if (raw_column.type_id() != arrow::TypeId::large_binary) return fail("_raw_ must be LargeBinary");
    const auto filenames = filename_column->as<arrow::AnyBinaryArray>();
    const auto raws = raw_column.as<arrow::AnyBinaryArray>();
    if (!filenames) return fail("filename must be Utf8");
    if (!raws) return fail("_raw_ must be LargeBinary");
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      const std::string_view filename = filenames->is_null(r) ? std::string_view() : filenames->view(r);
      if (!stays_inside(filename)) return fail("compact JSONL filename escapes output");
      const fs::path file = root / fs::path(filename);
      CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> offload,
                               tessaly::compact_jsonl_offload_value(batch->column(layout.offload_index), r));
      const bool has_raw = !raws->is_null(r);
      if (has_raw == offload.has_value()) return fail("compact JSONL row must contain exactly one of _raw_ or _offload_");
      if (has_raw) {
        CORVANE_TRY(files.append(file, raws->view(r)));
      } else {
        CORVANE_ASSIGN_OR_RETURN(std::string bytes, offloaded_bytes(input, *offload));
        CORVANE_TRY(files.append(file, bytes));
      }
      if (rows == std::numeric_limits<std::uint64_t>::max()) return fail("compact JSONL row count overflow");
      ++rows;
    }
  }
  CORVANE_TRY(files.close());
  if (staging) CORVANE_TRY(replace_output(*staging, target));
  return rows;
}

}  // namespace corvane::tessaly_cli
