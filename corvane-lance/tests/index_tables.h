// Shared helpers of the index tests: a table of key columns of every type
// the scalar indexes take, and scans that compare index use with a full scan.
#pragma once

#include <cstdint>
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

// Row i: n = i % 13 (null every 11th), s = "s{i % 5}" (null every 7th),
// b = i % 2 == 0 (null every 3rd), t = 1700000000000 + (i % 17) ms (null
// every 9th), ls = "k{i % 4}" (null every 10th), tn = t in ns.
inline arrow::RecordBatch key_batch(std::int64_t first, std::int64_t count) {
  arrow::Int64Builder id;
  arrow::Int32Builder n;
  arrow::StringBuilder s;
  arrow::BooleanBuilder b;
  arrow::TimestampBuilder t(arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"));
  arrow::LargeStringBuilder ls;
  arrow::TimestampBuilder tn(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
  for (std::int64_t i = first; i < first + count; ++i) {
    id.append(i);
    if (i % 11 == 0) n.append_null(); else n.append(static_cast<std::int32_t>(i % 13));
    if (i % 7 == 0) s.append_null(); else s.append("s" + std::to_string(i % 5));
    if (i % 3 == 0) b.append_null(); else b.append(i % 2 == 0);
    if (i % 9 == 0) { t.append_null(); tn.append_null(); }
    else {
      t.append(1700000000000LL + i % 17);
      tn.append((1700000000000LL + i % 17) * 1000000);
    }
    if (i % 10 == 0) ls.append_null(); else ls.append("k" + std::to_string(i % 4));
  }
  std::vector<arrow::Array> cols = {*id.finish(), *n.finish(), *s.finish(), *b.finish(), *t.finish(), *ls.finish(), *tn.finish()};
  return *arrow::RecordBatch::make(key_schema(), std::move(cols));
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
