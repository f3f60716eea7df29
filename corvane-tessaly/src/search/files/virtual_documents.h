// Document tables over trajectory files: each trajectory document of a set
// of files becomes one row (its id and the whole document as Lance JSON) of
// an in-memory SQL table. Files are re-checked against their fingerprints
// and read under a byte limit. Pure functions over their arguments plus
// blocking file I/O on the calling thread; thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/store/files/query_input_file.h"

namespace corvane::tessaly {

struct VirtualDocumentRow {
  std::string id;
  json::Value data;
};

using RequestedDocumentIds = std::optional<std::set<std::string, std::less<>>>;

// `id` (Utf8, not null) and `data` (Lance JSON, not null).
const arrow::SchemaPtr& virtual_document_schema();

// The rows of `files` in order. Codex and Claude Code files give one row
// per non-blank line ("{path}#{line}"; "{} input is not UTF-8", "parse {}
// record {}:{}"); other formats one row per decoded document, the first
// named by its identity (trajectory id, else session id) and later ones
// "{path}#{n}", its data the document in the table's exchange format.
// Requested ids skip other documents (lines before they are parsed). The
// first failure ends the load.
Result<std::vector<VirtualDocumentRow>> load_file_virtual_documents(SourceFormat format,
                                                                    std::span<const LocalQueryInputFile> files,
                                                                    std::uint64_t max_file_bytes,
                                                                    const RequestedDocumentIds& requested);

// One in-memory table holding one batch of `rows` ("build format virtual
// table batch" on failure).
Result<std::shared_ptr<sql::MemoryTable>> build_virtual_document_table(const std::vector<VirtualDocumentRow>& rows);

// The non-null values of text column `column`: "query column '{}' is not
// Utf8" for other types.
Result<std::vector<std::string>> utf8_column_values(const arrow::RecordBatch& batch, std::string_view column);

}  // namespace corvane::tessaly
