/*
 * Turns listing entries into aligned text. Both listing functions first build a header row, then
 * one row of cell strings per entry, with long free text shortened and "-" standing for an absent
 * value, and hand the rows to render_table. That function goes over the rows twice, first to
 * measure each column and then to pad and write, so cells must be in their final form before it is
 * called.
 */
#include "corvane-tessaly-cli/src/render/table.h"

#include <algorithm>

#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli::render {
namespace table_detail {

std::string_view kind_text(SourceKind kind) {
  switch (kind) {
    case SourceKind::store: return "store";
    case SourceKind::file: return "file";
    case SourceKind::directory: return "directory";
    case SourceKind::unknown: return "unknown";
  }
  // Reached only by a value that matches no enumerator. The switch has no default, which lets a
  // compiler warn about a new kind without a case.
  return "unknown";
}

std::string_view status_text(SourceStatus status) {
  switch (status) {
    case SourceStatus::ready: return "ready";
    case SourceStatus::error: return "error";
    case SourceStatus::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view path_kind_text(PathKind kind) {
  switch (kind) {
    case PathKind::directory: return "directory";
    case PathKind::dataset: return "dataset";
    case PathKind::file: return "file";
  }
  // PathKind has no unknown enumerator, so an unmatched value is shown as a file.
  return "file";
}

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

}  // namespace table_detail

Status render_table(const TableRows& rows, Writer& out, std::string_view context) {
  if (rows.empty()) return {};
  // The header fixes the number of measured columns. Cells beyond it would still be printed, but
  // without padding.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], char_count(row[i]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // Widths count characters, not bytes, so a multi-byte "…" takes one column. In a KIND column
      // whose widest cell is "directory" (9), "store" gets 4 spaces. The min keeps the unsigned
      // subtraction from wrapping.
      if (i < widths.size()) line.append(widths[i] - std::min(widths[i], char_count(row[i])), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    if (Status st = out.write(line); !st) return std::unexpected(std::move(st).error().context(std::string(context)));
  }
  return {};
}

Status render_sources_table(Writer& out, const std::vector<SourceEntry>& entries, bool long_form) {
  TableRows rows;
  std::vector<std::string> header = {"SOURCE", "FORMAT", "KIND", "STATUS"};
  // Inserted before ERROR is appended, so ERROR stays the last column; the rows below must push
  // their cells in this same order.
  if (long_form) header.insert(header.end(), {"SIZE", "LAST MODIFIED", "SNAPSHOT"});
  header.push_back("ERROR");
  rows.push_back(std::move(header));
  for (const SourceEntry& e : entries) {
    std::vector<std::string> row = {truncate_text(e.path, 64), table_detail::or_dash(e.format),
                                    std::string(table_detail::kind_text(e.kind)),
                                    std::string(table_detail::status_text(e.status))};
    if (long_form) {
      row.push_back(e.size_bytes ? format_size(*e.size_bytes) : std::string("-"));
      row.push_back(table_detail::or_dash(e.last_modified));
      row.push_back(e.snapshot ? truncate_text(*e.snapshot, 40) : std::string("-"));
    }
    row.push_back(e.error ? truncate_text(*e.error, 80) : std::string("-"));
    rows.push_back(std::move(row));
  }
  return render_table(rows, out, "write Tessaly ls table");
}

Status render_path_table(Writer& out, const std::vector<PathEntry>& entries) {
  // The header is present even without entries, so an empty listing still prints one line.
  TableRows rows{{"NAME", "KIND", "FORMAT", "RECORDS"}};
  for (const PathEntry& e : entries) {
    rows.push_back({truncate_text(e.name, 64), std::string(table_detail::path_kind_text(e.kind)),
                    table_detail::or_dash(e.format), e.records ? std::to_string(*e.records) : std::string("-")});
  }
  return render_table(rows, out, "write Tessaly ls table");
}

}  // namespace corvane::tessaly_cli::render
