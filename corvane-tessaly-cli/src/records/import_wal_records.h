// The records of the import write-ahead log: the job description stored as
// `job.json`, and the lines of `done.jsonl` and `failed.jsonl`.
//
// `job.json` is the pretty form (two-space indent, one member per line, no
// line feed after the closing brace); each log line is the compact form, in
// which a line feed inside a text is escaped, so a record never spans two
// lines. Decoding accepts members in any order, skips unlisted members, reads
// null as absent for `suggested_format`, and also takes an array holding
// every member in declaration order. Failures are Detail::invalid_data errors
// ending in " at line L column C": "missing field `x`" (required members
// tested in declaration order), "duplicate field `x`", "invalid type: ...",
// "invalid value: integer `-1`, expected u64", "invalid length N, expected
// struct X with M elements", "trailing characters".
//
// Plain values and pure functions; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly_cli {

// What an import job is: the key under which a later run resumes it.
struct ImportWalJob {
  std::string job_id;  // 32 lower-case hex characters derived from the others
  std::string from;
  std::string to;
  std::string output_format;
  std::optional<std::string> suggested_format;  // written as null when absent
  std::uint64_t created_unix_secs = 0;
  bool operator==(const ImportWalJob&) const = default;
};

// A Source whose trajectories were all committed.
struct DoneRecord {
  std::string path;
  std::uint64_t trajectories = 0;
  bool operator==(const DoneRecord&) const = default;
};

// A Source that failed, with the failure text.
struct FailedRecord {
  std::string path;
  std::string error;
  bool operator==(const FailedRecord&) const = default;
};

// One Source's share of a commit batch: the batch holds the next `documents`
// documents of the Source, in decoding order.
struct BatchSourceCount {
  std::string path;
  std::uint64_t documents = 0;
  bool operator==(const BatchSourceCount&) const = default;
};

// A line of "batches.jsonl". Kind "intent" is written before a batch is
// committed, with the generation the commit expects to follow (absent for the
// first commit into an empty store), the Sources' shares, and (absent in
// lines of earlier versions) the generation names its commit attempts publish
// under (`attempts`) and the ids of its documents (`documents`). Kind "committed" follows once the commit returned, with
// the new generation, and `manifest_stale` set when the batch is committed
// but annalis.manifest could not be written after it. Kind "manifest" records
// that annalis.manifest was rewritten (for `generation`); kind "abandoned"
// that the intent's batch was not committed.
struct BatchRecord {
  std::string kind;
  std::optional<std::string> generation;
  std::vector<BatchSourceCount> sources;
  std::optional<std::vector<std::string>> attempts = std::nullopt;
  std::optional<std::vector<std::string>> documents = std::nullopt;
  std::optional<bool> manifest_stale = std::nullopt;
  bool operator==(const BatchRecord&) const = default;
};

// The whole content of `job.json`.
std::string encode_import_wal_job(const ImportWalJob& job);
// One log line, without its line feed.
std::string encode_done_record(const DoneRecord& record);
std::string encode_failed_record(const FailedRecord& record);

Result<ImportWalJob> decode_import_wal_job(std::string_view text);
Result<DoneRecord> decode_done_record(std::string_view line);
Result<FailedRecord> decode_failed_record(std::string_view line);
std::string encode_batch_record(const BatchRecord& record);
Result<BatchRecord> decode_batch_record(std::string_view line);

// The first 32 lower-case hex digits of the BLAKE3 digest of from, 0x00, to,
// 0x00, output_format, 0x00, suggested_format (nothing when absent).
std::string import_wal_job_id(std::string_view from, std::string_view to, std::string_view output_format,
                              const std::optional<std::string>& suggested_format);

}  // namespace corvane::tessaly_cli

// ---- codec declarations ----
namespace corvane::json {

// Every member has its place in the array form.
template <>
struct Record<tessaly_cli::ImportWalJob> {
  static constexpr std::string_view name = "ImportWalJob";
  static constexpr auto fields() {
    using T = tessaly_cli::ImportWalJob;
    return std::make_tuple(field("job_id", &T::job_id), field("from", &T::from), field("to", &T::to),
                           field("output_format", &T::output_format),
                           field("suggested_format", &T::suggested_format).write_null().required_in_array(),
                           field("created_unix_secs", &T::created_unix_secs));
  }
};

template <>
struct Record<tessaly_cli::DoneRecord> {
  static constexpr std::string_view name = "DoneRecord";
  static constexpr auto fields() {
    using T = tessaly_cli::DoneRecord;
    return std::make_tuple(field("path", &T::path), field("trajectories", &T::trajectories));
  }
};

template <>
struct Record<tessaly_cli::FailedRecord> {
  static constexpr std::string_view name = "FailedRecord";
  static constexpr auto fields() {
    using T = tessaly_cli::FailedRecord;
    return std::make_tuple(field("path", &T::path), field("error", &T::error));
  }
};

template <>
struct Record<tessaly_cli::BatchSourceCount> {
  static constexpr std::string_view name = "BatchSourceCount";
  static constexpr auto fields() {
    using T = tessaly_cli::BatchSourceCount;
    return std::make_tuple(field("path", &T::path), field("documents", &T::documents));
  }
};

template <>
struct Record<tessaly_cli::BatchRecord> {
  static constexpr std::string_view name = "BatchRecord";
  static constexpr auto fields() {
    using T = tessaly_cli::BatchRecord;
    return std::make_tuple(field("kind", &T::kind), field("generation", &T::generation),
                           field("sources", &T::sources), field("attempts", &T::attempts),
                           field("documents", &T::documents),
                           field("manifest_stale", &T::manifest_stale));
  }
};

}  // namespace corvane::json
