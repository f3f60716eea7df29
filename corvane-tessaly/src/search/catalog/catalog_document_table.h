// The document tables of one mounted Dataset (`atif`, `storyline`, `actf`,
// `openai_msg`, `codex`, `claude`, `markdown`) over every kind of Source: a
// Storyline store shows its committed documents in `storyline`, a
// trajectory file its documents in the table of its format, an event store
// and a compact JSONL Dataset in none. Each scan lists the documents Source
// by Source (catalog order) and serves them from an in-memory table; JSON
// filters on `data` that translate to the normalized tables narrow the
// documents before any is assembled.
//
// Immutable and shared; scans may run on several threads at once and block
// the calling thread (table and file reads).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/search/catalog/source_freeze.h"
#include "corvane-tessaly/src/search/files/virtual_documents.h"

namespace corvane::tessaly {

class CatalogDocumentTableProvider final : public sql::TableProvider {
 public:
  CatalogDocumentTableProvider(std::vector<std::shared_ptr<const MountedSource>> sources, SourceFormat format,
                               std::uint64_t max_concurrent_sources, std::shared_ptr<SourceFreezer> freezer);

  // `id` and `data` (virtual_document_schema()).
  const arrow::SchemaPtr& schema() const override;
  bool wants_expression_filters() const override { return true; }
  // Every filter is inexact: the engine applies it again to the documents.
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override;
  // The first failing Source, in catalog order, fails the scan.
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override;
  std::string display_name() const override;
  // One line per filter pushed to the normalized tables.
  std::vector<std::string> explain_lines(const sql::ScanRequest& request) const override;

 private:
  std::vector<std::shared_ptr<const MountedSource>> sources_;
  SourceFormat format_;
  std::uint64_t max_concurrent_sources_;
  std::shared_ptr<SourceFreezer> freezer_;
};

// The documents of `source` for the table of `format`, narrowed by the JSON
// filters among `filters` that translate (failures of that step carry "push
// down virtual JSON filter"). A Storyline store lists its runs in
// (storage_ordinal, document_id) order, each document read at the pinned
// versions with its content whole; a runs row without its document fails
// with "missing Storyline document {}", a document id held by two runs rows
// with "Catalog Storyline key resolved {} rows for //{}". Freeze failures
// carry "resolve Dataset source". Blocking.
Result<std::vector<VirtualDocumentRow>> load_source_virtual_documents(SourceFreezer& freezer,
                                                                      const std::shared_ptr<const MountedSource>& source,
                                                                      SourceFormat format,
                                                                      std::span<const sql::Expr> filters);

}  // namespace corvane::tessaly
