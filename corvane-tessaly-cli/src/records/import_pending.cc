/*
 * Counts outstanding trajectories per Source and turns the counts reaching zero into records in
 * the import log. import_pending_add fills two maps with the same key; import_pending_complete
 * lowers one of them and keeps the other as the total to record. Both reporting functions update
 * or collect Sources first, take the log lock once for the whole batch, and drop a Source's
 * entries only after the log's own sets show it as recorded.
 */
#include "corvane-tessaly-cli/src/records/import_pending.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace corvane::tessaly_cli {

namespace {

void drop_entries(ImportPendingCounts& counts, std::string_view source) {
  // The erase goes through an iterator because std::less<> allows find by string_view, while erase
  // by such a key needs C++23. `source` must not view a key of these maps, since the first erase
  // would leave it dangling for the second lookup.
  if (auto it = counts.pending.find(source); it != counts.pending.end()) counts.pending.erase(it);
  if (auto it = counts.trajectories.find(source); it != counts.trajectories.end()) counts.trajectories.erase(it);
}

void keep_first(std::optional<Error>& first, Status status) {
  if (!status && !first) first = std::move(status.error());
}

}  // namespace

ImportPendingCounts import_pending_counts_new() { return {}; }

void import_pending_add(ImportPendingCounts& counts, std::string_view source, std::uint64_t n) {
  // Returning before try_emplace matters: an entry created with a count of 0 would be finished by
  // its first report.
  if (n == 0) return;
  auto pending = counts.pending.try_emplace(std::string(source), 0).first;
  auto total = counts.trajectories.try_emplace(std::string(source), 0).first;
  pending->second += n;
  total->second += n;
}

Status import_pending_complete(ImportPendingCounts& counts, const std::vector<std::string>& sources,
                               ImportWalHandle* wal) {
  // A Source finishes once, even when a batch names it past its count.
  std::vector<std::string> finished;  // copies: entries are erased below
  for (const std::string& source : sources) {
    auto it = counts.pending.find(source);
    if (it == counts.pending.end()) continue;
    const std::uint64_t before = it->second;
    if (before > 0) --it->second;
    // With a count of 2 and a batch {a, a, a}, `before` is 2, 1, 0: the second report finishes a,
    // and the third neither wraps the count nor adds a again. Accepting 0 also lets a Source whose
    // earlier write failed be tried again by a later report.
    if (before <= 1 && std::find(finished.begin(), finished.end(), it->first) == finished.end()) {
      finished.push_back(it->first);
    }
  }
  if (finished.empty()) return {};
  if (wal == nullptr) {
    for (const std::string& source : finished) drop_entries(counts, source);
    return {};
  }
  CORVANE_ASSIGN_OR_RETURN(ImportWalHandle::Locked log, wal->lock());
  std::optional<Error> first;
  for (const std::string& source : finished) {
    auto total = counts.trajectories.find(source);
    const std::uint64_t n = total == counts.trajectories.end() ? 1 : total->second;
    keep_first(first, import_wal_record_done(*log, source, n));
    // A Source whose line is on disk leaves even when the cursor failed.
    if (log->done.contains(source)) drop_entries(counts, source);
  }
  if (first) return fail(std::move(*first));
  return {};
}

Status import_pending_fail(ImportPendingCounts& counts, const std::vector<std::string>& sources, std::string_view error,
                           ImportWalHandle* wal) {
  // A set, so a Source named several times in the batch is recorded once.
  const std::set<std::string, std::less<>> distinct(sources.begin(), sources.end());
  if (wal == nullptr) {
    for (const std::string& source : distinct) drop_entries(counts, source);
    return {};
  }
  CORVANE_ASSIGN_OR_RETURN(ImportWalHandle::Locked log, wal->lock());
  std::optional<Error> first;
  for (const std::string& source : distinct) {
    keep_first(first, import_wal_record_failed(*log, source, error));
    // A Source already done gets no failed line, yet the call succeeds, so both sets are checked
    // before its entries leave.
    if (log->failed.contains(source) || log->done.contains(source)) drop_entries(counts, source);
  }
  if (first) return fail(std::move(*first));
  return {};
}

ImportContext import_context_new() {
  return ImportContext{.wal = nullptr,
                       .recorded_sources = std::make_shared<const std::set<std::string, std::less<>>>()};
}

ImportContext import_context_attach_wal(ImportContext context, std::shared_ptr<ImportWalHandle> wal,
                                        std::shared_ptr<const std::set<std::string, std::less<>>> recorded_sources) {
  context.wal = std::move(wal);
  context.recorded_sources =
      recorded_sources ? std::move(recorded_sources) : std::make_shared<const std::set<std::string, std::less<>>>();
  return context;
}

}  // namespace corvane::tessaly_cli
