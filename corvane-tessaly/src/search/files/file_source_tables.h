// The SQL tables of a Dataset's file-backed Sources: trajectory files on
// local disk or in an object store, and compact JSONL Datasets.
//
// register_file_source_tables registers, under one schema:
//   runs, steps, tool_calls  the rows of every trajectory file Source, with
//                            `_file_` (the Source path) first, then the
//                            columns of the Storyline table of that name, so
//                            that they read like any other Source's rows
//                            (Lance JSON cells as JSON text).
//   atif, storyline, actf, openai_msg, codex, claude, markdown
//                            one row per trajectory document (`id`, `data`
//                            as Lance JSON) of the Sources of that format;
//                            JSON filters on `data` narrow the documents
//                            through the normalized tables first.
//   records                  (only when there is a compact JSONL Source)
//                            the rows of every compact JSONL Source:
//                            `_file_`, then the Dataset's columns with
//                            `_raw_` always holding the record's bytes
//                            (offloaded records read back and verified).
// Registration reads no trajectory file; it opens each compact JSONL
// Dataset (its Lance manifest and layout check), whose columns make the
// `records` schema, and fails with that error. A Source is frozen when a query first reaches
// it, once for all tables and queries: a local file is fingerprinted then
// (and must still have the size the snapshot recorded), an object is copied
// into a private temporary directory (removed when the last table holding it
// goes). Every later read refuses a file that changed since.
//
// Thread safety: the providers are shared by the engine's threads; freezing
// is serialised per Source. Scans do blocking I/O on the pulling thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/search/files/file_source_freeze.h"
#include "corvane-tessaly/src/search/files/virtual_documents.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

// Which of the table groups above to register.
struct FileSourceTableGroups {
  bool trajectory_tables = true;  // runs, steps, tool_calls
  bool document_tables = true;    // atif ... markdown
  bool records_table = true;      // records
};

// The seven document tables of a Dataset, in registration order, with the
// exchange format each one holds.
struct DocumentTableFormat {
  std::string_view name;
  SourceFormat format;
};
std::span<const DocumentTableFormat> document_table_formats();

// Registers the tables above for the Sources of kind MountedLocalFile,
// MountedObjectFile and MountedCompactJsonl among `sources` (others are
// ignored) under `schema`, which must exist. Fails with the session's
// registration error (a name already taken) and stops there. The providers
// keep the Source handles; `options` is copied (manifest limits for format
// detection, `files` for the file-backed tables, max_concurrent_sources).
Status register_file_source_tables(sql::Session& session, std::string_view schema,
                                   std::span<const std::shared_ptr<const MountedSource>> sources,
                                   const CatalogSnapshotOptions& options, const FileSourceTableGroups& groups = {});

// `runs`, `steps` or `tool_calls` of the one trajectory file Source of
// `entry` in the catalog form: `_file_` first, then the Storyline table's
// columns. Freezes the entry when first scanned; shares its cache.
sql::TableProviderPtr file_source_catalog_table(std::shared_ptr<FileSourceEntry> entry, StorylineTableKind kind);

// The documents of one frozen trajectory file Source for the document table
// of `format` (none when the Source has another format), narrowed first
// through its normalized tables by the JSON filters among `filters` that
// translate (failures of that step: "push down virtual JSON filter").
// For callers that combine file Sources with other kinds in one table.
Result<std::vector<VirtualDocumentRow>> load_file_source_documents(FileSourceEntry& entry, SourceFormat format,
                                                                   std::span<const sql::Expr> filters);

}  // namespace corvane::tessaly
