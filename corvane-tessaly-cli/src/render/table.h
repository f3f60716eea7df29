// Aligned plain-text tables: generic rows, the Source listing and the path
// listing of `list`. Tables are built in memory (widths need every row) and
// written one line at a time; the first write error is returned with the
// caller's context message. Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli::render {

// Rows of cell texts; the first row is the header and every row has as many
// cells as the header.
using TableRows = std::vector<std::vector<std::string>>;

// Writes each row as one line: cells padded on the right to their column's
// width (in characters), separated by two spaces, trailing spaces removed.
// No rows: writes nothing.
Status render_table(const TableRows& rows, Writer& out, std::string_view context);

enum class SourceKind : std::uint8_t { store, file, directory, unknown };
enum class SourceStatus : std::uint8_t { ready, error, unknown };

// One Source of a `list` result as the table shows it.
struct SourceEntry {
  std::string path;
  std::optional<std::string> format;
  SourceKind kind = SourceKind::unknown;
  SourceStatus status = SourceStatus::unknown;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> last_modified;
  std::optional<std::string> snapshot;
  std::optional<std::string> error;
};

// SOURCE FORMAT KIND STATUS [SIZE LAST MODIFIED SNAPSHOT] ERROR; the bracketed
// columns only with `long_form`. Context "write Tessaly ls table".
Status render_sources_table(Writer& out, const std::vector<SourceEntry>& entries, bool long_form);

enum class PathKind : std::uint8_t { directory, dataset, file };

// One entry of a directory listing.
struct PathEntry {
  std::string name;
  PathKind kind = PathKind::file;
  std::optional<std::string> format;
  std::optional<std::uint64_t> records;
};

// NAME KIND FORMAT RECORDS. Context "write Tessaly ls table".
Status render_path_table(Writer& out, const std::vector<PathEntry>& entries);

}  // namespace corvane::tessaly_cli::render
