// The bookkeeping through which an import decides when a Source is finished:
// per Source, how many of its trajectories are still waiting for a commit,
// and how many it had in all. When the last one is reported the Source gets
// its line in the import write-ahead log.
//
// A Source has an entry in both maps or in neither. Entries leave the maps
// only once the Source's line is written (or when the import keeps no log):
// a write that fails, or a log lock that cannot be taken, is returned to the
// import, which ends with it, and the Source stays pending.
//
// Thread safety: the counts belong to the import's own task; the log handle
// is locked for the whole of one call, so the lines of one batch are not
// interleaved with other writers' lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"

namespace corvane::tessaly_cli {

struct ImportPendingCounts {
  // Trajectories counted for the Source and not yet reported finished.
  std::map<std::string, std::uint64_t, std::less<>> pending;
  // All trajectories counted for the Source: its DoneRecord's count.
  std::map<std::string, std::uint64_t, std::less<>> trajectories;
};

ImportPendingCounts import_pending_counts_new();

// Counts `n` more trajectories for `source`; 0 changes nothing.
void import_pending_add(ImportPendingCounts& counts, std::string_view source, std::uint64_t n);

// Reports one finished trajectory per entry of `sources` (a committed batch,
// or one skipped trajectory). A Source whose pending count reaches zero is
// finished: without `wal` its entries are dropped; with one, its DoneRecord
// (with its total count) is written under the log's lock and then its
// entries are dropped. Entries of Sources never added are ignored. Every
// finished Source is attempted; the first failure is returned.
Status import_pending_complete(ImportPendingCounts& counts, const std::vector<std::string>& sources,
                               ImportWalHandle* wal);

// Reports a batch whose commit failed: each distinct Source of `sources`
// gets one FailedRecord with `error` (under the log's lock) and leaves the
// counts, so later reports for it write nothing. Every Source is attempted;
// the first failure is returned and a Source whose line failed stays.
Status import_pending_fail(ImportPendingCounts& counts, const std::vector<std::string>& sources, std::string_view error,
                           ImportWalHandle* wal);

// The import's link to its log: the shared handle (null when the import
// keeps none) and the read-only set of Sources a resumed run skips.
struct ImportContext {
  std::shared_ptr<ImportWalHandle> wal;
  std::shared_ptr<const std::set<std::string, std::less<>>> recorded_sources;
};

// No log and an empty skip set.
ImportContext import_context_new();
// `context` with the log and the skip set replaced (a null set becomes empty).
ImportContext import_context_attach_wal(ImportContext context, std::shared_ptr<ImportWalHandle> wal,
                                        std::shared_ptr<const std::set<std::string, std::less<>>> recorded_sources);

}  // namespace corvane::tessaly_cli
