// Records that cross between the catalog and its users: the rows of the path
// listing, the acceleration status of the Warehouse catalog answer, the
// query parameters of the physical inspection views, and one decoded query
// result row. Plain values; functions are pure and thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

enum class PathListKind : std::uint8_t { directory, dataset, file };
std::string_view path_list_kind_name(PathListKind kind);  // "directory", "dataset", "file"

// One child of a path listing.
struct PathListEntry {
  std::string name;
  std::string path;
  PathListKind kind = PathListKind::file;
  std::optional<std::string> format;
  std::optional<std::uint64_t> record_count;
  std::optional<std::uint64_t> failed_count;
  bool operator==(const PathListEntry&) const = default;
};
// The entry as a JSON object: members in ascending byte order of name
// (failed_count, format, kind, name, path, record_count), absent ones left out.
json::Value path_list_entry_to_value(const PathListEntry& entry);

struct RoutingIndexStats {
  std::uint64_t rows = 0;
  std::uint64_t sources = 0;
  std::uint64_t values = 0;
  bool operator==(const RoutingIndexStats&) const = default;
};

// The `acceleration` member of the Warehouse catalog answer. An index that
// is not built is written as null; every member is always written.
struct AccelerationStatus {
  bool run_summaries_ready = false;
  bool run_summaries_failed = false;
  std::optional<RoutingIndexStats> run_index;
  bool run_index_unavailable = false;
  std::optional<RoutingIndexStats> event_identity_index;
  bool event_identity_index_unavailable = false;
  std::optional<RoutingIndexStats> event_partition_index;
  bool event_partition_index_unavailable = false;
  bool operator==(const AccelerationStatus&) const = default;
};

// Query parameters of the physical layout, file and page views.
struct LayoutQuery {
  std::string dataset;
  std::string file;
  bool operator==(const LayoutQuery&) const = default;
};
struct FileQuery {
  std::string dataset;
  std::string file;
  std::string table;
  std::uint64_t fragment = 0;
  std::string data_file;
  bool operator==(const FileQuery&) const = default;
};
struct PageQuery {
  std::string dataset;
  std::string file;
  std::string table;
  std::uint64_t fragment = 0;
  std::string data_file;
  std::optional<std::string> column;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool operator==(const PageQuery&) const = default;
};

// Decoded name/value pairs of a query string, in their order.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// Each reads the parameters its record lists and skips the others. A listed
// name given twice fails with "duplicate field `<n>`"; an integer that is
// not decimal digits with an optional leading "+" or exceeds 64 bits with
// "invalid value `<v>` for field `<n>`: expected an unsigned 64-bit
// integer"; a missing required one, checked in declaration order, with
// "missing field `<n>`".
Result<LayoutQuery> read_layout_query(const QueryParameters& parameters);
Result<FileQuery> read_file_query(const QueryParameters& parameters);
Result<PageQuery> read_page_query(const QueryParameters& parameters);

// The top-level members of one JSON object in text order, repeated names
// kept; nested objects are ordinary values (sorted, last repeat wins).
using OrderedQueryRow = std::vector<std::pair<std::string, json::Value>>;
// Fails with "invalid type: <found>, expected a JSON object" for any other
// value, and with the parser's error for malformed text.
Result<OrderedQueryRow> read_ordered_query_row(std::string_view text);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::RoutingIndexStats> {
  using T = tessaly::RoutingIndexStats;
  static constexpr std::string_view name = "RoutingIndexStats";
  static constexpr auto fields() {
    return std::make_tuple(field("rows", &T::rows), field("sources", &T::sources), field("values", &T::values));
  }
};

template <>
struct Record<tessaly::AccelerationStatus> {
  using T = tessaly::AccelerationStatus;
  static constexpr std::string_view name = "AccelerationStatus";
  static constexpr auto fields() {
    return std::make_tuple(field("run_summaries_ready", &T::run_summaries_ready),
                           field("run_summaries_failed", &T::run_summaries_failed),
                           field("run_index", &T::run_index).write_null(),
                           field("run_index_unavailable", &T::run_index_unavailable),
                           field("event_identity_index", &T::event_identity_index).write_null(),
                           field("event_identity_index_unavailable", &T::event_identity_index_unavailable),
                           field("event_partition_index", &T::event_partition_index).write_null(),
                           field("event_partition_index_unavailable", &T::event_partition_index_unavailable));
  }
};

}  // namespace corvane::json
