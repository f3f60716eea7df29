/*
 * Maps the import log's records to JSON text and back through the shared codec, and derives the id
 * that names an import job. The job description is written in the pretty form, while the log
 * records stay compact so that each fits on one line.
 */
#include "corvane-tessaly-cli/src/records/import_wal_records.h"

#include "corvane-base/src/hash/blake3.h"

namespace corvane::tessaly_cli {

std::string encode_import_wal_job(const ImportWalJob& job) { return json::encode_text(job, /*pretty=*/true); }
std::string encode_done_record(const DoneRecord& record) { return json::encode_text(record); }
std::string encode_failed_record(const FailedRecord& record) { return json::encode_text(record); }

Result<ImportWalJob> decode_import_wal_job(std::string_view text) { return json::decode_text<ImportWalJob>(text); }
Result<DoneRecord> decode_done_record(std::string_view line) { return json::decode_text<DoneRecord>(line); }
Result<FailedRecord> decode_failed_record(std::string_view line) { return json::decode_text<FailedRecord>(line); }

std::string encode_batch_record(const BatchRecord& record) { return json::encode_text(record); }
Result<BatchRecord> decode_batch_record(std::string_view line) { return json::decode_text<BatchRecord>(line); }

std::string import_wal_job_id(std::string_view from, std::string_view to, std::string_view output_format,
                              const std::optional<std::string>& suggested_format) {
  std::string key;
  // The zero byte marks where each part ends: without it, from "a" with to "bc" and from "ab" with
  // to "c" would build the same key.
  key.append(from).push_back('\0');
  key.append(to).push_back('\0');
  key.append(output_format).push_back('\0');
  if (suggested_format) key.append(*suggested_format);
  return hash::blake3_hex(key).substr(0, 32);
}

}  // namespace corvane::tessaly_cli
