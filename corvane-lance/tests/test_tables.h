// Shared helpers of the table-store tests: sample batches and scan helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/wait.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::lance::testing {

// id Int64 (not null), name Utf8, flag Boolean, ts Timestamp(ns, UTC),
// score Float64, doc Lance JSON given as arrow.json text, payload blob.
inline arrow::SchemaPtr sample_input_schema() {
  return arrow::make_schema({
      arrow::field("id", arrow::int64(), false),
      arrow::field("name", arrow::utf8()),
      arrow::field("flag", arrow::boolean()),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC")),
      arrow::field("score", arrow::float64()),
      arrow::arrow_json_field("doc"),
      arrow::field("payload", arrow::large_binary(), true, {{"lance-encoding:blob", "true"}}),
  });
}

// Rows [first, first + count): name null every 7th, flag null every 3rd,
// doc null every 6th, payload null every 5th.
inline arrow::RecordBatch sample_batch(std::int64_t first, std::int64_t count) {
  arrow::Int64Builder id;
  arrow::StringBuilder name;
  arrow::BooleanBuilder flag;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
  arrow::Float64Builder score;
  arrow::StringBuilder doc;
  arrow::LargeBinaryBuilder payload;
  for (std::int64_t i = first; i < first + count; ++i) {
    id.append(i);
    if (i % 7 == 0) name.append_null(); else name.append("name-" + std::to_string(i));
    if (i % 3 == 0) flag.append_null(); else flag.append(i % 2 == 0);
    ts.append(1700000000000000000LL + i * 1000);
    score.append(static_cast<double>(i) * 0.5);
    if (i % 6 == 0) doc.append_null();
    else doc.append("{\"k\":" + std::to_string(i) + ",\"s\":\"v" + std::to_string(i) + "\",\"arr\":[1,2.5,true,null],\"neg\":-3}");
    if (i % 5 == 0) payload.append_null(); else payload.append(std::string(static_cast<std::size_t>(i % 11), static_cast<char>('a' + i % 26)));
  }
  std::vector<arrow::Array> cols = {*id.finish(), *name.finish(), *flag.finish(), *ts.finish(), *score.finish(), *doc.finish(), *payload.finish()};
  return *arrow::RecordBatch::make(sample_input_schema(), std::move(cols));
}

inline std::vector<std::int64_t> scan_ids(const Dataset& ds, std::optional<std::string> filter = std::nullopt,
                                          std::optional<std::uint64_t> limit = std::nullopt, std::uint64_t offset = 0) {
  ScanOptions o;
  o.columns = {"id"};
  o.filter = std::move(filter);
  o.limit = limit;
  o.offset = offset;
  o.batch_size = 37;
  auto batches = ds.scan_all(o);
  EXPECT_TRUE(batches.has_value()) << (batches ? "" : batches.error().to_string());
  std::vector<std::int64_t> out;
  if (!batches) return out;
  for (const auto& b : *batches)
    for (auto v : b.column(0).as<arrow::Int64Array>()->values()) out.push_back(v);
  return out;
}

// Scan options with a filter and, optionally, a projection.
inline ScanOptions filtered_scan(std::string filter, std::vector<std::string> columns = {}) {
  ScanOptions o;
  o.filter = std::move(filter);
  o.columns = std::move(columns);
  return o;
}

inline std::vector<std::int64_t> iota_ids(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

// Directories made by fresh_dir, removed when the test program exits.
struct TempDirs {
  std::vector<std::filesystem::path> dirs;
  pid_t owner = ::getpid();
  ~TempDirs() {
    if (::getpid() != owner) return;  // a forked writer exits through _exit anyway
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};
inline TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}

// Runs `cmd` through the shell; returns its exit status and its output.
inline std::pair<int, std::string> run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

inline std::string fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-lance-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  temp_dirs().dirs.push_back(dir);
  return dir.string();
}

}  // namespace corvane::lance::testing
