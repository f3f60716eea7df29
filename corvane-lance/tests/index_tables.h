// Shared helpers of the index tests: a table of key columns of every type
// the scalar indexes take, and scans that compare index use with a full scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance::testing {

// id Int64 (not null), n Int32, s Utf8, b Boolean, t Timestamp(ms, UTC),
// ls LargeUtf8, tn Timestamp(ns, UTC).
inline arrow::SchemaPtr key_schema() {
  return arrow::make_schema({
      arrow::field("id", arrow::int64(), false),
      arrow::field("n", arrow::int32()),
      arrow::field("s", arrow::utf8()),
      arrow::field("b", arrow::boolean()),
      arrow::field("t", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC")),
      arrow::field("ls", arrow::large_utf8()),
      arrow::field("tn", arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC")),
  });
}

// One row of key_schema(); nullopt cells are null.
struct KeyRow {
  std::int64_t id = 0;
  std::optional<std::int32_t> n{};
  std::optional<std::string> s{};
  std::optional<bool> b{};
  std::optional<std::int64_t> t{};  // ms; tn holds the same instant in ns
  std::optional<std::string> ls{};
};

inline arrow::RecordBatch key_batch_of(const std::vector<KeyRow>& rows) {
  arrow::Int64Builder id;
  arrow::Int32Builder n;
  arrow::StringBuilder s;
  arrow::BooleanBuilder b;
  arrow::TimestampBuilder t(arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"));
  arrow::LargeStringBuilder ls;
  arrow::TimestampBuilder tn(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
  for (const auto& r : rows) {
    id.append(r.id);
    n.append(r.n);
    s.append(r.s ? std::optional<std::string_view>(*r.s) : std::nullopt);
    b.append(r.b);
    t.append(r.t);
    tn.append(r.t ? std::optional<std::int64_t>(*r.t * 1000000) : std::nullopt);
    ls.append(r.ls ? std::optional<std::string_view>(*r.ls) : std::nullopt);
  }
  std::vector<arrow::Array> cols = {*id.finish(), *n.finish(), *s.finish(), *b.finish(), *t.finish(), *ls.finish(), *tn.finish()};
  return *arrow::RecordBatch::make(key_schema(), std::move(cols));
}

// Row i: n = i % 13 (null every 11th), s = "s{i % 5}" (null every 7th),
// b = i % 2 == 0 (null every 3rd), t = 1700000000000 + (i % 17) ms (null
// every 9th), ls = "k{i % 4}" (null every 10th).
inline arrow::RecordBatch key_batch(std::int64_t first, std::int64_t count) {
  std::vector<KeyRow> rows;
  for (std::int64_t i = first; i < first + count; ++i) {
    KeyRow r;
    r.id = i;
    if (i % 11) r.n = static_cast<std::int32_t>(i % 13);
    if (i % 7) r.s = "s" + std::to_string(i % 5);
    if (i % 3) r.b = i % 2 == 0;
    if (i % 9) r.t = 1700000000000LL + i % 17;
    if (i % 10) r.ls = "k" + std::to_string(i % 4);
    rows.push_back(std::move(r));
  }
  return key_batch_of(rows);
}

// Appends key_batch(first, count) in fragments of `rows_per_file` rows.
inline Status append_keys(Dataset& ds, std::int64_t first, std::int64_t count, std::uint64_t rows_per_file = 100) {
  arrow::VectorBatchReader reader(key_schema(), {key_batch(first, count)});
  WriteParams params;
  params.max_rows_per_file = rows_per_file;
  return ds.append(reader, params);
}

// Creates one index per (column, type), named `prefix` + column + "_idx".
inline Status create_key_indexes(Dataset& ds, const std::vector<std::pair<std::string, IndexType>>& indexes,
                                 const std::string& prefix = "") {
  for (const auto& [column, type] : indexes) {
    IndexRequest r;
    r.columns = {column};
    r.type = type;
    r.name = prefix + column + "_idx";
    auto st = ds.create_index(r);
    if (!st) return std::unexpected(std::move(st.error()).context(column));
  }
  return {};
}

// The ids a filtered scan returns, in stored order, with or without indexes.
inline std::vector<std::int64_t> key_ids(const Dataset& ds, const std::string& filter, bool use_index = true) {
  ScanOptions o;
  o.columns = {"id"};
  o.filter = filter;
  o.use_scalar_index = use_index;
  o.batch_size = 29;
  auto batches = ds.scan_all(o);
  EXPECT_TRUE(batches.has_value()) << filter << ": " << (batches ? "" : batches.error().to_string());
  std::vector<std::int64_t> out;
  if (!batches) return out;
  for (const auto& b : *batches)
    for (auto v : b.column(0).as<arrow::Int64Array>()->values()) out.push_back(v);
  return out;
}

}  // namespace corvane::lance::testing
