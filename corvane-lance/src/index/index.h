// Table index records: what kinds of index a table can carry, the entries of
// a version's index section as callers see them, and the requests that
// create and refresh indexes. Plain values; thread safe to copy and share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::lance {

// Index kinds. btree and bitmap equal the scalar kind codes callers pass.
enum class IndexType : std::uint8_t { btree = 1, bitmap = 2, inverted = 3 };

inline constexpr std::string_view kBTreeDetailsTypeUrl = "/lance.table.BTreeIndexDetails";
inline constexpr std::string_view kBitmapDetailsTypeUrl = "/lance.table.BitmapIndexDetails";
inline constexpr std::string_view kInvertedDetailsTypeUrl = "/lance.table.InvertedIndexDetails";

// A google.protobuf.Any naming the index kind and holding its parameters.
struct IndexDetails {
  std::string type_url;
  std::string value;  // encoded details message (empty for btree and bitmap)
};

// One segment of an index as a version records it. Several segments may share
// one name; together they cover the union of their fragments.
struct IndexInfo {
  std::string name;
  std::string uuid;                    // canonical 36-character text
  std::vector<std::int32_t> field_ids;
  std::vector<std::string> columns;    // names of field_ids in this version's schema
  std::optional<IndexDetails> details;
  std::uint64_t dataset_version = 0;   // version the segment was built from
  std::vector<std::uint32_t> fragment_ids;  // fragments covered, ascending
  std::int32_t index_version = 0;
  std::optional<std::uint64_t> created_at_ms;

  // The kind named by `details`, or nullopt for kinds this library lacks.
  std::optional<IndexType> type() const;
};

// What full-text indexing and search tokenise of one text cell, for tables
// whose cells may stand in for text kept elsewhere: the text to tokenise in
// its place, or nullopt for the cell as stored. An error fails the build or
// search. Called from several threads at once; never for null cells or Lance
// JSON cells. Empty = every cell as stored. It changes only what is
// tokenised, never the stored index layout.
using FullTextCellText = std::function<Result<std::optional<std::string>>(std::string_view cell)>;

struct IndexRequest {
  std::vector<std::string> columns;
  IndexType type = IndexType::btree;
  std::string name;
  // Encoded InvertedIndexDetails for IndexType::inverted; ignored otherwise.
  std::optional<std::string> inverted_details;
  // Replace every existing segment of `name` instead of failing.
  bool replace = false;
  // For IndexType::inverted on a text column; ignored otherwise.
  FullTextCellText fts_cell_text{};
};

struct OptimizeIndicesOptions {
  // Existing segments to merge into the new one; 0 = add a new segment only.
  std::uint32_t num_indices_to_merge = 0;
  // Applied when the new segment of a full-text index on a text column is built.
  FullTextCellText fts_cell_text{};
};

}  // namespace corvane::lance
