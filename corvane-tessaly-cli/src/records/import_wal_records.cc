#include "corvane-tessaly-cli/src/records/import_wal_records.h"

namespace corvane::tessaly_cli {

std::string encode_import_wal_job(const ImportWalJob& job) { return json::encode_text(job, /*pretty=*/true); }
std::string encode_done_record(const DoneRecord& record) { return json::encode_text(record); }
std::string encode_failed_record(const FailedRecord& record) { return json::encode_text(record); }

Result<ImportWalJob> decode_import_wal_job(std::string_view text) { return json::decode_text<ImportWalJob>(text); }
Result<DoneRecord> decode_done_record(std::string_view line) { return json::decode_text<DoneRecord>(line); }
Result<FailedRecord> decode_failed_record(std::string_view line) { return json::decode_text<FailedRecord>(line); }

}  // namespace corvane::tessaly_cli
