/*
 * Imports Sources, or one body from standard input, into a Storyline store as a series of batch
 * commits followed by one maintenance publish. Worker threads read and decode Sources into slots;
 * the calling thread takes them in listing order, applies the duplicate policy and fills a batch,
 * and a full batch is committed on a thread of its own, one at a time. With a WAL, the batch's
 * attempt names, ids and Source shares are recorded before the commit starts and its outcome
 * afterwards, so a resumed run can settle a batch that was cut off. A batch that fails with a
 * passing storage error is skipped and reported, while other commit errors end the import. At the
 * end the per-Source counts must add up to the number of documents committed by this run.
 */
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "corvane-base/src/async/parallel_for.h"
#include "corvane-base/src/log.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/import/import_options.h"
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"
#include "corvane-tessaly/src/store/storyline/batch_cells.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/import_commit.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"

namespace corvane::tessaly_cli {
namespace storyline_import_detail {

// At most four Sources are read and decoded at once, with sixteen read ahead
// of the committer: together they bound the Source bodies held in memory
// whatever the number of cores.
std::size_t source_workers() { return std::min<std::size_t>(available_cores(), 4); }
constexpr std::size_t kReadAheadSources = 16;
// Caps the ids named in the report over the whole import, not per batch; `skipped_trajectories`
// goes on counting past it.
constexpr std::size_t kMaxNamedSkippedIds = 8;
// Counts attempts in total, the first one included: 3 means one try and at most two more. It is
// also the number of generation names prepared per batch, which commit_batch_task indexes by
// attempt.
constexpr int kConflictRetries = 3;

std::string alternate_form(const Error& error) { return render_error(error, true); }

// Gives no value both when `CURRENT` does not exist and when it has no committed pointer; an error
// means only that it could not be read.
Result<std::optional<std::string>> committed_generation(const tessaly::StorylineStore& store) {
  CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentRead current, tessaly::read_storyline_current(store));
  if (!current.exists || !current.control.committed) return std::optional<std::string>();
  return std::optional<std::string>(current.control.committed->generation);
}

// A skipped batch's documents no longer count for the Sources they came from
// (`paths` names each document's Source).
void uncount_skipped_documents(std::vector<ImportSourceReport>& sources, const std::vector<std::string>& paths) {
  // `paths` holds one entry per document, so a Source with three documents in the batch is listed,
  // and lowered, three times. The search runs from the back because the batch's Sources are among
  // the latest added. The check for zero keeps the unsigned count from wrapping.
  for (const std::string& path : paths) {
    auto it = std::find_if(sources.rbegin(), sources.rend(),
                           [&](const ImportSourceReport& source) { return source.source_path == path; });
    if (it != sources.rend() && it->trajectories > 0) --it->trajectories;
  }
}

// One Source after reading and decoding.
struct ParsedSource {
  std::string path;
  std::uint64_t bytes = 0;
  std::variant<ImportDecoded, ImportSkippable, Error> outcome;  // Error: a failure record
};

// The committing side: batches, duplicates, the WAL and the report.
class Committer {
 public:
  // The store, options and progress are held by reference and must outlive the Committer. `wal`
  // may be null, in which case nothing is recorded and the record methods succeed without doing
  // anything.
  Committer(const tessaly::StorylineStore& store, const StorylineImportOptions& options, CliProgress& progress,
            ImportWalHandle* wal, bool late_growth)
      : store_(store), options_(options), progress_(progress), wal_(wal), late_growth_(late_growth),
        plan_(commit_batch_plan_new(options.commit_every)) {
    // Kept apart from the plan on purpose: a settled commit grows `plan_` at once, but the batch
    // being filled keeps its limit until commit_open_batch copies the new one.
    capacity_ = plan_.current;
  }

  // Must run before the first add_source: it sets the generation the first commit expects and the
  // total it counts from. A replacing import passes an empty set, so its total starts at 0 even
  // when the store holds documents.
  Status start(std::set<std::string, std::less<>> existing_ids) {
    CORVANE_ASSIGN_OR_RETURN(generation_, committed_generation(store_));
    committed_total_ = existing_ids.size();
    committed_at_start_ = committed_total_;
    used_ = std::move(existing_ids);
    return {};
  }

  // Registers a decoded Source; `already_committed` of its first documents
  // reached the store in an earlier run and are not committed again.
  Status add_source(ImportDecoded decoded, std::uint64_t already_committed, const std::string& path) {
    // The entry goes in with 0 trajectories before any document is looked at; the loop below
    // raises it through `sources.back()`, so nothing else may be appended to the list meanwhile.
    report_.sources.push_back(ImportSourceReport{path, std::string(import_format_option_name(decoded.format)), 0,
                                                 decoded.input_bytes});
    // Runs before resumed and duplicate documents are dropped, so the unknown-key tally covers
    // every decoded document, not just those committed here.
    tally_unknown_keys(decoded.documents, report_.unknown_keys);
    report_.warnings.insert(report_.warnings.end(), decoded.warnings.begin(), decoded.warnings.end());
    const std::uint64_t count = decoded.documents.size();
    // Clamped in case the Source now decodes to fewer documents than were committed before: 5
    // committed and 3 decoded gives a skip of 3, not a wrapped subtraction below.
    const std::uint64_t skip = std::min(already_committed, count);
    report_.resumed_documents += skip;
    // Ids committed earlier belong to the used set already (read from the store).
    if (count - skip == 0) {
      // With nothing left to settle, finish_documents would not be reached for this Source, so it
      // is recorded done here. This also covers a Source that decodes to no documents.
      CORVANE_TRY(record_done(path, count));
      return {};
    }
    // Set before the loop, since a commit or a dropped duplicate inside it already counts down.
    // For 10 documents with 4 committed earlier, 6 are outstanding while the total stays 10, the
    // number written to the WAL when the Source is done.
    outstanding_[path] = count - skip;
    totals_[path] = count;
    for (std::uint64_t i = skip; i < count; ++i) {
      tessaly::StorylineDocument document = std::move(decoded.documents[i]);
      // A warning alone does not drop the document: under policies other than skip it goes on into
      // the batch.
      if (auto warning = apply_duplicate_policy(document, used_, options_.on_duplicate)) {
        report_.warnings.push_back(*warning);
        if (options_.on_duplicate == OnDuplicate::skip) {
          progress_.source_skipped(ProgressStage::commit, 0);
          // A dropped duplicate counts as settled. Otherwise the Source's outstanding count could
          // not reach zero and a resumed run would read the Source again.
          CORVANE_TRY(finish_documents({path}));
          continue;
        }
      }
      ImportSourceReport& entry = report_.sources.back();
      if (entry.trajectories == std::numeric_limits<std::uint64_t>::max()) return fail("import trajectory count overflow");
      ++entry.trajectories;
      documents_seen_ = true;
      // `batch_` and `batch_sources_` grow in step: entry i of one belongs to entry i of the
      // other.
      batch_.push_back(std::move(document));
      batch_sources_.push_back(path);
      if (batch_.size() >= capacity_) CORVANE_TRY(commit_open_batch());
    }
    return {};
  }

  Status record_failed_source(const std::string& path, const std::string& text) {
    if (!wal_) return {};
    CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
    return import_wal_record_failed(*locked, path, text);
  }

  // Commits the last, usually short, batch. commit_open_batch may leave it in flight, so its
  // outcome still has to be collected before the report is read.
  Status finish() {
    if (!batch_.empty()) CORVANE_TRY(commit_open_batch());
    return await_inflight();
  }

  StorylineImportReport& report() { return report_; }
  bool documents_seen() const { return documents_seen_; }
  std::uint64_t committed_this_run() const { return committed_total_ - committed_at_start_; }

 private:
  Status record_done(const std::string& path, std::uint64_t total) {
    if (!wal_) return {};
    CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
    return import_wal_record_done(*locked, path, total);
  }

  // Each entry of `sources` is one document that is settled (committed or
  // dropped); the Sources it finishes are recorded done with one WAL append.
  Status finish_documents(const std::vector<std::string>& sources) {
    std::vector<std::pair<std::string, std::uint64_t>> finished;
    for (const std::string& path : sources) {
      auto it = outstanding_.find(path);
      // A path is missing once a skipped batch has removed it. Documents of that Source in later
      // batches may still commit, but they must not turn its failed record into a done one.
      if (it == outstanding_.end()) continue;
      // The Source is finished only when its last document is settled: with 3 outstanding, a batch
      // listing the path twice leaves 1 and records nothing yet.
      if (--it->second > 0) continue;
      const std::uint64_t total = totals_.contains(path) ? totals_[path] : 1;
      outstanding_.erase(it);
      totals_.erase(path);
      finished.emplace_back(path, total);
    }
    if (!wal_ || finished.empty()) return {};
    CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
    return import_wal_record_done_batch(*locked, finished);
  }

  // What a commit-batch task hands back.
  struct CommitResult {
    // Starts as a failure, so a result that was not filled in cannot pass for a commit.
    Result<std::uint64_t> committed = fail("storyline commit not attempted");
    std::optional<std::string> after;  // the committed generation afterwards
    // The batch is committed, but annalis.manifest could not be written
    // after it: the import stops with this error.
    std::optional<Error> manifest_error;
  };

  // What the committing side needs after the documents have moved to the task: `sources` and `ids`
  // have one entry per document, in batch order.
  struct InflightCommit {
    std::future<CommitResult> result;
    std::vector<std::string> sources;
    std::vector<std::string> ids;
    std::uint64_t batch_len = 0;
  };

  // Whether `CURRENT` shows that the attempt named `attempt` was committed:
  // it names that generation, or one built directly on it (the judgement a
  // resumed run makes too). Another writer's generation proves nothing, and
  // neither does an unreadable `CURRENT`.
  static bool attempt_committed(const tessaly::StorylineStore& store, const std::string& attempt) {
    auto current = tessaly::read_storyline_current(store);
    if (!current || !current->control.committed) return false;
    return committed_lineage_includes(*current->control.committed, attempt);
  }

  // A conflict can show in the error's kind or only in its detail, so either is accepted.
  static bool is_conflict(const Error& error) {
    return error.kind() == ErrorKind::conflict || error.detail() == Detail::condition_not_met ||
           error.detail() == Detail::already_exists;
  }

  // The commit of one batch, run on its own thread. Each attempt commits
  // under a name of its own (`attempts`, one per attempt, already in the
  // WAL), so a failure can be told apart from another writer's commit: a
  // failed attempt whose generation is in `CURRENT` counts as committed; a
  // conflict with a writer that moved `CURRENT` is retried from the new
  // generation; anything else is the batch's error. A committed batch whose
  // annalis.manifest cannot be written stays committed and carries the
  // manifest error.
  static CommitResult commit_batch_task(const tessaly::StorylineStore& store,
                                        std::vector<tessaly::StorylineDocument> documents,
                                        std::uint64_t committed_before, std::optional<std::string> generation,
                                        bool replace, std::vector<std::string> attempts) {
    CommitResult out;
    // Taken before the loop, because the last attempt moves `documents` away and the total is
    // still worked out from this length.
    const std::uint64_t batch_len = documents.size();
    std::optional<std::string> own;
    bool manifest_owed = false;
    for (int attempt = 0;; ++attempt) {
      const bool last = attempt + 1 >= kConflictRetries;
      const std::string name = attempts[static_cast<std::size_t>(attempt)];
      // Attempts before the last copy each document as the publish takes it,
      // keeping the batch for a retry; the last one takes them over.
      std::vector<tessaly::StorylineDocument> taken;
      if (last) taken = std::move(documents);
      // The batch travels in exactly one of two fields. On attempts 0 and 1 `documents` is empty
      // and `kept_documents` points at the local vector, which must stay alive through the call;
      // on attempt 2 it is the other way round and the pointer is null.
      tessaly::StorylineImportBatch batch{.documents = std::move(taken),
                                          .committed_before = committed_before,
                                          .expected_generation = generation,
                                          .extra_record_count = 0,
                                          .replace_committed = replace,
                                          .generation = name,
                                          .kept_documents = last ? nullptr : &documents};
      out.committed = tessaly::commit_storyline_import_batch(store, std::move(batch));
      if (out.committed) {
        own = name;
        break;
      }
      // The commit itself reports that the batch landed and a later step failed. The error is
      // moved out before `committed` is overwritten with the new total, for example 64 committed
      // before plus a batch of 128 gives 192.
      if (tessaly::storyline_import_batch_was_committed(out.committed.error())) {
        out.manifest_error = std::move(out.committed).error();
        out.committed = committed_before + batch_len;
        own = name;
        break;
      }
      if (attempt_committed(store, name)) {
        log::warn("tessaly.import", {{"generation", name}, {"error", alternate_form(out.committed.error())}},
                  "storyline commit reported a failure after its generation was committed; counting it as committed");
        out.committed = committed_before + batch_len;
        own = name;
        // The failure came before the batch's annalis.manifest was written.
        manifest_owed = true;
        break;
      }
      // Leaving the loop here keeps the attempt's own error in `out.committed`, which
      // await_inflight then judges as skippable or fatal.
      if (last || !is_conflict(out.committed.error())) break;
      // Trying again helps only if `CURRENT` has moved. If it still names the expected generation,
      // or cannot be read, the original conflict error is returned.
      auto refreshed = committed_generation(store);
      if (!refreshed || *refreshed == generation) break;
      generation = *refreshed;
    }
    // The documents kept for a retry are freed here, side by side: freeing
    // a batch on one thread held up the launch of the next one.
    parallel_for(documents.size(), [&](std::size_t i) { tessaly::StorylineDocument gone = std::move(documents[i]); });
    documents.clear();
    if (own) {
      // Another writer may have built on this batch already, so the next batch is told to expect
      // what `CURRENT` names now. The batch's own name stands in when `CURRENT` cannot be read or
      // names nothing.
      auto now = committed_generation(store);
      out.after = now && *now ? **now : *own;
      if (manifest_owed) {
        if (Status written = tessaly::write_storyline_import_manifest(store, *out.after, *out.committed); !written) {
          out.manifest_error = std::move(written).error();
        }
      }
    }
    return out;
  }

  // Launches the open batch; a batch in flight is settled first, so commits
  // never overlap, while the next batch fills during a commit.
  Status commit_open_batch() {
    // Has to come first: settling the earlier batch updates `generation_`, `committed_total_` and
    // `replaced_`, and the launch below passes on values taken from them.
    CORVANE_TRY(await_inflight());
    const std::uint64_t batch_len = batch_.size();
    InflightCommit inflight;
    inflight.sources = std::move(batch_sources_);
    batch_sources_.clear();
    inflight.batch_len = batch_len;
    inflight.ids.reserve(batch_.size());
    // The ids are collected before `batch_` is moved into the task; the WAL intent and any skip
    // message need them.
    for (const auto& document : batch_) inflight.ids.emplace_back(tessaly::storyline_document_identity(document));
    std::vector<std::string> attempts;
    // Every attempt's name is fixed before the first attempt, so that the WAL can tell a resumed
    // run which generations might hold this batch.
    for (int i = 0; i < kConflictRetries; ++i) attempts.push_back(tessaly::new_storyline_generation_name());
    if (wal_) {
      // Turns the per-document paths into counts per run of equal paths: a, a, b becomes a with 2
      // and b with 1. Sources are added one after another, so a Source's documents sit together in
      // the batch.
      std::vector<BatchSourceCount> shares;
      for (const std::string& path : inflight.sources) {
        if (shares.empty() || shares.back().path != path) shares.push_back({path, 0});
        ++shares.back().documents;
      }
      // The intent must be in the WAL before the commit starts. If it cannot be written, the error
      // returns here and no commit is launched.
      CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
      CORVANE_TRY(import_wal_record_batch_intent(*locked, generation_, attempts, inflight.ids, std::move(shares)));
    }
    if (options_.before_commit) options_.before_commit(batch_index_, batch_len);
    ++batch_index_;
    progress_.set_detail(ProgressStage::commit, fmt::format("batch={}", batch_len));
    // The async policy forces a real thread; a deferred task would run only when its result is
    // asked for, and no batch could fill meanwhile. The replace flag stays set until a batch has
    // landed, so if the first batch is skipped the next one still replaces.
    inflight.result = std::async(std::launch::async, commit_batch_task, std::cref(store_), std::move(batch_),
                                 committed_total_, generation_, options_.replace_existing && !replaced_,
                                 std::move(attempts));
    // A moved-from vector is valid but has no promised content, so it is emptied before the next
    // batch is filled.
    batch_.clear();
    inflight_ = std::move(inflight);
    // The pipeline fills the next batch while this one commits, so growth
    // shows one batch late there; standard input waits for each commit.
    if (!late_growth_) CORVANE_TRY(await_inflight());
    // With late growth from 64, batch sizes run 64, 64, 128, 256, since the second launch is the
    // first to see a settled commit. When each commit is awaited they run 64, 128, 256.
    capacity_ = plan_.current;
    return {};
  }

  // Settles the batch in flight, if any.
  Status await_inflight() {
    if (!inflight_) return {};
    // Taken out of the member before waiting, so a later call finds nothing in flight even if this
    // one returns an error; a future's result can be fetched only once.
    InflightCommit inflight = std::move(*inflight_);
    inflight_.reset();
    CommitResult result = inflight.result.get();
    const std::uint64_t batch_len = inflight.batch_len;
    if (result.committed) {
      replaced_ = true;
      committed_total_ = *result.committed;
      generation_ = result.after;
      if (wal_ && result.after) {
        CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
        // The last argument marks annalis.manifest as stale in the WAL, which makes
        // settle_interrupted_batch rewrite it on resume.
        CORVANE_TRY(import_wal_record_batch_committed(*locked, *result.after, result.manifest_error.has_value()));
      }
      progress_.add_committed(batch_len, 0);
      // Only a committed batch makes later ones larger; a skipped batch leaves the size as it is.
      grow_commit_batch(plan_);
      CORVANE_TRY(finish_documents(inflight.sources));
      // Committed, so never skipped; but a stale annalis.manifest ends the
      // import (a resumed run rewrites it).
      if (result.manifest_error) return fail(std::move(*result.manifest_error));
      return {};
    }
    Error error = std::move(result.committed).error();
    // Withdraws the recorded intent before the error is judged, so neither a skipped batch nor one
    // that ends the import is left pending for a resumed run.
    if (wal_) {
      CORVANE_ASSIGN_OR_RETURN(auto locked, wal_->lock());
      CORVANE_TRY(import_wal_abandon_pending_batch(*locked));
    }
    if (!is_skippable_storage_error(error)) return fail(std::move(error));
    std::string sample_text = "[";
    for (std::size_t i = 0; i < inflight.ids.size() && i < 8; ++i) {
      sample_text += fmt::format("{}\"{}\"", i ? ", " : "", inflight.ids[i]);
    }
    sample_text += "]";
    const std::string message =
        fmt::format("storyline commit batch skipped (batch={}, committed_before={}, sample_document_ids={}): {}",
                    batch_len, committed_total_, sample_text, alternate_form(error));
    report_.skipped_trajectories = report_.skipped_trajectories > UINT64_MAX - batch_len
                                       ? UINT64_MAX
                                       : report_.skipped_trajectories + batch_len;
    // The list is shared by the whole import: if the first skipped batch holds 64 documents, its
    // first 8 ids fill the list and later batches add none.
    for (const std::string& id : inflight.ids) {
      if (report_.skipped_document_ids.size() >= kMaxNamedSkippedIds) break;
      report_.skipped_document_ids.push_back(id);
    }
    // add_source counted these documents when it put them in the batch. Without taking them back,
    // the final comparison with the committed total would fail.
    uncount_skipped_documents(report_.sources, inflight.sources);
    report_.warnings.push_back(message);
    progress_.source_failed(ProgressStage::commit, message);
    // Reduces the per-document list to one failed record per Source. A Source is marked failed
    // even if other documents of it were committed in another batch.
    std::set<std::string> distinct(inflight.sources.begin(), inflight.sources.end());
    for (const std::string& path : distinct) {
      outstanding_.erase(path);
      totals_.erase(path);
      CORVANE_TRY(record_failed_source(path, message));
    }
    // The next batch should expect the generation that is current now. If it cannot be read, the
    // import goes on with the old expectation and only logs a warning.
    if (auto refreshed = committed_generation(store_); refreshed) {
      generation_ = *refreshed;
    } else {
      log::warn("tessaly.import", {{"error", alternate_form(refreshed.error())}},
                "failed to refresh Storyline generation after skipped commit batch");
    }
    return {};
  }

  const tessaly::StorylineStore& store_;
  const StorylineImportOptions& options_;
  CliProgress& progress_;
  ImportWalHandle* wal_;
  const bool late_growth_;
  CommitBatchPlan plan_;
  std::uint64_t capacity_ = 64;
  // The generation the next commit expects to find; empty when the store has no committed one.
  std::optional<std::string> generation_;
  // Documents in the store as this run counts them; handed to the next commit as
  // `committed_before`.
  std::uint64_t committed_total_ = 0;
  std::uint64_t committed_at_start_ = 0;
  std::uint64_t batch_index_ = 0;
  std::set<std::string, std::less<>> used_;
  std::vector<tessaly::StorylineDocument> batch_;
  std::vector<std::string> batch_sources_;
  // Documents still to be settled, by Source path. `totals_` has the same keys, and entries are
  // added to and removed from both together.
  std::map<std::string, std::uint64_t, std::less<>> outstanding_;
  std::map<std::string, std::uint64_t, std::less<>> totals_;
  StorylineImportReport report_;
  bool documents_seen_ = false;
  bool replaced_ = false;  // the first commit of a replacing import has landed
  // The destructor of a future from std::async waits for its task, so dropping the Committer on an
  // error path does not leave a commit running on a store reference that has ended.
  std::optional<InflightCommit> inflight_;
};

// On --resume: judges the batch whose commit an earlier run left in flight
// (judge_pending_batch: counted only when `CURRENT`'s lineage includes one of
// its attempts, or, when the lineage cannot tell, all its documents are
// committed; otherwise imported again), and rewrites annalis.manifest when a
// committed batch left it stale.
Status settle_interrupted_batch(const tessaly::StorylineStore& store, ImportWal& wal) {
  if (!wal.pending_batch && !wal.manifest_stale) return {};
  CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineCurrentRead current, tessaly::read_storyline_current(store));
  // Points into `current`, so it is valid only while that local lives; null when nothing has been
  // committed.
  const tessaly::StorylineSnapshotPointer* committed =
      current.exists && current.control.committed ? &*current.control.committed : nullptr;
  // Read at most once: the document check and the manifest count both need it.
  std::optional<std::set<std::string, std::less<>>> ids;
  if (wal.pending_batch) {
    PendingBatchVerdict verdict = judge_pending_batch(*wal.pending_batch, committed);
    if (verdict == PendingBatchVerdict::check_documents) {
      CORVANE_ASSIGN_OR_RETURN(ids, committed_document_ids(store));
      verdict = pending_batch_documents_committed(*wal.pending_batch, *ids) ? PendingBatchVerdict::committed
                                                                            : PendingBatchVerdict::not_committed;
    }
    const char* verdict_text = verdict == PendingBatchVerdict::committed ? "committed"
                               : verdict == PendingBatchVerdict::unknown ? "unknown"
                                                                          : "not committed";
    log::info("tessaly.import",
              {{"verdict", verdict_text}, {"current", committed ? committed->generation : std::string()}},
              "import resume judged the batch an interrupted run left in flight");
    switch (verdict) {
      case PendingBatchVerdict::committed:
        // Its annalis.manifest may not have been written before the run ended.
        CORVANE_TRY(import_wal_record_batch_committed(wal, committed->generation, /*manifest_stale=*/true));
        break;
      case PendingBatchVerdict::not_committed:
      // Already resolved to one of the other verdicts above; listed so that the switch names each
      // value.
      case PendingBatchVerdict::check_documents:
        CORVANE_TRY(import_wal_abandon_pending_batch(wal));
        break;
      // Either guess could be wrong: counting the batch as committed might lose its documents,
      // importing it again might store them twice. The import stops instead.
      case PendingBatchVerdict::unknown:
        return fail(fmt::format(
            "import WAL {} ends with a batch whose commit was interrupted, recorded by an earlier version without "
            "its generation names; it cannot be told whether it was committed now that CURRENT names {}; check "
            "the Dataset and start the job again with --reset",
            (wal.job_dir / kImportWalBatchesFile).native(), committed ? committed->generation : "no generation"));
    }
  }
  if (!wal.manifest_stale || !committed) return {};
  if (!ids) {
    CORVANE_ASSIGN_OR_RETURN(ids, committed_document_ids(store));
  }
  // The manifest is written before the WAL says so. If the run ends between the two steps, the
  // stale mark remains and the next resume writes the manifest again.
  CORVANE_TRY(tessaly::write_storyline_import_manifest(store, committed->generation, ids->size()));
  return import_wal_record_manifest_rewritten(wal, committed->generation);
}

// Reads and decodes Sources on worker threads, handing them out in order.
class SourceReader {
 public:
  // `sources` and `read` are kept by reference and must outlive the reader, and the list must not
  // change once the workers run, since slots and Sources share their indexes. No more threads
  // start than there are Sources.
  SourceReader(const std::vector<ImportSourceEntry>& sources,
               const std::function<Result<std::string>(const ImportSourceEntry&)>& read,
               const ImportDecodeRequest& base_request, bool multi_source, CliProgress& progress)
      : sources_(sources), read_(read), base_(base_request), multi_source_(multi_source), progress_(progress),
        slots_(sources.size()), read_ahead_(kReadAheadSources) {
    const std::size_t workers = source_workers();
    for (std::size_t i = 0; i < workers && i < sources.size(); ++i) threads_.emplace_back([this] { work(); });
  }
  ~SourceReader() { stop(); }

  // The next Source in listing order; a reading or worker failure is fatal.
  Result<ParsedSource> take(std::size_t index) {
    // Call with 0, 1, 2 and so on, once for each index. The slot is emptied as it is taken, so
    // asking for the same index twice would wait for a result that does not come, as could a call
    // after stop().
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slots_[index].has_value(); });
    Result<ParsedSource> item = std::move(*slots_[index]);
    slots_[index].reset();
    // Moves the read-ahead window on by one, which is what lets a waiting worker claim another
    // Source.
    consumed_ = index + 1;
    room_.notify_all();
    return item;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so that a worker about to wait cannot miss it. A worker in the middle
      // of a Source finishes that Source first, and stop() waits for it.
      stopping_ = true;
    }
    room_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    // Makes a second call harmless: the destructor calls stop() again after an explicit one.
    threads_.clear();
  }

 private:
  void work() {
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        // With nothing taken yet, indexes 0 to 15 may be claimed; index 16 has to wait until
        // take(0) sets `consumed_` to 1. A slow committer thus holds back reading.
        room_.wait(lock, [&] { return stopping_ || next_ >= sources_.size() || next_ < consumed_ + read_ahead_; });
        if (stopping_ || next_ >= sources_.size()) return;
        index = next_++;
      }
      Result<ParsedSource> result = fail("import source worker did not finish");
      // An exception leaving a thread function would end the process, and an unfilled slot would
      // leave take() waiting. It becomes the slot's error instead.
      try {
        result = process(sources_[index]);
      } catch (const std::exception& e) {
        result = fail(fmt::format("import source worker failed on {}: {}", sources_[index].relative_path, e.what()));
      } catch (...) {
        result = fail(fmt::format("import source worker failed on {}", sources_[index].relative_path));
      }
      {
        std::lock_guard lock(mutex_);
        slots_[index] = std::move(result);
      }
      ready_.notify_all();
    }
  }

  // A reading failure is fatal in any import. A decoding failure is fatal only for a single
  // Source; among several it is returned as an outcome, so the caller can record it and go on.
  Result<ParsedSource> process(const ImportSourceEntry& entry) {
    auto bytes = read_(entry);
    if (!bytes) {
      progress_.source_failed(ProgressStage::reading, alternate_form(bytes.error()));
      return fail(std::move(bytes).error());
    }
    progress_.source_read(entry.relative_path, bytes->size());
    ImportDecodeRequest request = base_;
    request.label = entry.relative_path;
    request.source_path = entry.relative_path;
    request.document_name = multi_source_ ? std::optional<std::string>(entry.relative_path) : std::nullopt;
    // The placeholder error is replaced on every path that returns `parsed`.
    ParsedSource parsed{entry.relative_path, bytes->size(), Error("unset")};
    auto outcome = decode_import_source(*bytes, request);
    if (!outcome) {
      progress_.source_failed(ProgressStage::parsing, alternate_form(outcome.error()));
      if (!multi_source_) return fail(std::move(outcome).error());
      parsed.outcome = std::move(outcome).error();
      return parsed;
    }
    if (auto* skipped = std::get_if<ImportSkippable>(&*outcome)) {
      progress_.source_skipped(ProgressStage::parsing, bytes->size());
      parsed.outcome = std::move(*skipped);
      return parsed;
    }
    progress_.source_parsed(entry.relative_path, bytes->size());
    parsed.outcome = std::get<ImportDecoded>(std::move(*outcome));
    return parsed;
  }

  const std::vector<ImportSourceEntry>& sources_;
  const std::function<Result<std::string>(const ImportSourceEntry&)>& read_;
  const ImportDecodeRequest base_;
  const bool multi_source_;
  CliProgress& progress_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  // One slot per Source: empty until a worker fills it and empty again once taken.
  std::vector<std::optional<Result<ParsedSource>>> slots_;
  // `next_` is the next index to claim and `consumed_` is one past the last one taken; both are
  // guarded by `mutex_`.
  std::size_t next_ = 0, consumed_ = 0;
  const std::size_t read_ahead_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace storyline_import_detail

namespace sid = storyline_import_detail;

// A given size is fixed for the whole import and raised to at least 1, so 0 commits one document
// at a time. Without one, batches start at 64 and may grow to 4096.
CommitBatchPlan commit_batch_plan_new(std::optional<std::uint64_t> commit_every) {
  if (commit_every) {
    const std::uint64_t n = std::max<std::uint64_t>(*commit_every, 1);
    return CommitBatchPlan{n, n, true};
  }
  return CommitBatchPlan{64, 4096, false};
}

// Doubles up to the maximum: from 64, six committed batches reach 4096, where it stays. The
// comparison with half the limit comes first so that the multiplication cannot overflow.
void grow_commit_batch(CommitBatchPlan& plan) {
  if (plan.fixed) return;
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  plan.current = plan.current > limit / 2 || plan.current * 2 > plan.max ? plan.max : plan.current * 2;
}

bool is_skippable_storage_error(const Error& error) {
  // A batch that did land must not be reported as skipped, whatever its error looks like.
  if (tessaly::storyline_import_batch_was_committed(error)) return false;
  // The detail is judged before the kind: permission_denied stays fatal even on an error whose
  // kind is unavailable.
  switch (error.detail()) {
    case Detail::timed_out:
    case Detail::rate_limited: return true;
    case Detail::condition_not_met:
    case Detail::already_exists:
    case Detail::invalid_data:
    case Detail::not_found:
    case Detail::permission_denied: return false;
    default: break;
  }
  if (error.kind() == ErrorKind::unavailable) return true;
  if (error.detail() != Detail::io) return false;
  // Operating-system and transport failures: only the ones that pass, read
  // from the messages with their paths and URIs left out.
  const std::string text = tessaly::error_chain_text_without_locations(error);
  // Parts of words are enough: "throttl" matches both "throttled" and "throttling".
  for (std::string_view marker : {"timed out", "timeout", "connection reset", "broken pipe", "error sending request",
                                  "slow down", "throttl", "connection refused"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Adds to what `tally` already holds, so calls for several Sources accumulate: a key counted 2
// times and then 3 times ends at 5. A sum that would overflow stays at the maximum.
void tally_unknown_keys(const std::vector<tessaly::StorylineDocument>& documents, tessaly::UnknownKeyCounts& tally) {
  for (const auto& document : documents) {
    for (const auto& [source, keys] : document.unknown_key_counts) {
      for (const auto& [key, count] : keys) {
        std::uint64_t& total = tally[source][key];
        total = total > UINT64_MAX - count ? UINT64_MAX : total + count;
      }
    }
  }
}

std::vector<std::string> unknown_field_warning_lines(const tessaly::UnknownKeyCounts& tally) {
  std::vector<std::string> lines;
  for (const auto& [source, keys] : tally) {
    for (const auto& [key, count] : keys) {
      if (count == 0) continue;
      lines.push_back(fmt::format("warning: unknown field source={} key={} occurrences={}",
                                  tessaly::json_escape_unquoted(source), tessaly::json_escape_unquoted(key), count));
    }
  }
  return lines;
}

// A store without a committed snapshot gives an empty set, not an error. Only the id column is
// read, at the table version the snapshot names, so the set matches that one snapshot.
Result<std::set<std::string, std::less<>>> committed_document_ids(const tessaly::StorylineStore& store) {
  std::set<std::string, std::less<>> ids;
  CORVANE_ASSIGN_OR_RETURN(std::optional<tessaly::StorylineTablePaths> snapshot,
                           tessaly::storyline_load_committed_snapshot(store));
  if (!snapshot) return ids;
  CORVANE_ASSIGN_OR_RETURN(auto batches, tessaly::read_storyline_table_at_version(
                                             snapshot->runs_uri, snapshot->runs_version, {"document_id"}, std::nullopt));
  for (const auto& batch : batches) {
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      auto id = tessaly::batch_required_text_cell(batch, "document_id", row);
      if (!id) return fail("Storyline runs document_id column is missing or invalid");
      // Callers use the size of this set as the number of committed documents, so a repeated id is
      // an error; merging it silently would make that count too low.
      if (!ids.insert(std::move(*id)).second) return fail("duplicate document_id in committed Storyline snapshot");
    }
  }
  return ids;
}

Result<StorylineImportReport> import_storyline_streamed(const StorylineImportSources& input,
                                                        const StorylineImportOptions& options,
                                                        const tessaly::StorylineStore& store, CliProgress& progress,
                                                        ImportWalHandle* wal, bool resume) {
  std::set<std::string, std::less<>> skip_set;
  std::map<std::string, std::uint64_t, std::less<>> already_committed;
  if (wal && resume) {
    CORVANE_ASSIGN_OR_RETURN(auto locked, wal->lock());
    // Must come before the WAL's lists are copied and the store's ids are read, because settling
    // the batch can change which documents count as committed.
    CORVANE_TRY(sid::settle_interrupted_batch(store, *locked));
    skip_set.insert(locked->done.begin(), locked->done.end());
    // Sources that failed in the earlier run are passed over too; resuming does not try them
    // again.
    skip_set.insert(locked->failed.begin(), locked->failed.end());
    already_committed = locked->committed_documents;
  }
  // A replacing import resumed after one of its batches landed continues that
  // replacement: replacing again would drop what the earlier run committed.
  const bool replacement_landed =
      options.replace_existing &&
      std::any_of(already_committed.begin(), already_committed.end(), [](const auto& entry) { return entry.second > 0; });
  // The Committer keeps a reference to this copy, so it is declared first and outlives it.
  StorylineImportOptions effective = options;
  if (replacement_landed) effective.replace_existing = false;

  sid::Committer committer(store, effective, progress, wal, /*late_growth=*/!input.stdin_input);
  std::set<std::string, std::less<>> existing;
  // Ids about to be replaced are not duplicates, so a replacing import starts with an empty set
  // and a total of 0.
  if (!effective.replace_existing) {
    CORVANE_ASSIGN_OR_RETURN(existing, committed_document_ids(store));
  }
  CORVANE_TRY(committer.start(std::move(existing)));

  ImportDecodeRequest base;
  base.forced = options.forced;
  base.suggested = options.suggested;

  if (input.stdin_input) {
    progress.set_detail(ProgressStage::reading, "stdin");
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_bounded_input(*input.stdin_reader, options.max_input_bytes, "stdin"));
    progress.source_read("stdin", bytes.size());
    CORVANE_ASSIGN_OR_RETURN(ImportDecodeOutcome outcome, decode_import_source(bytes, base));
    // Leaves only a warning and no report entry, so the check for an empty import further down
    // decides how the run ends.
    if (auto* skipped = std::get_if<ImportSkippable>(&outcome)) {
      committer.report().warnings.push_back(skipped_source_warning(skipped->label, skipped->message));
    } else {
      progress.source_parsed("stdin", bytes.size());
      CORVANE_TRY(committer.add_source(std::get<ImportDecoded>(std::move(outcome)), 0, "stdin"));
    }
  } else {
    std::vector<ImportSourceEntry> pending;
    for (const auto& entry : input.sources) {
      if (skip_set.contains(entry.relative_path)) {
        // Also keeps a resumed run with nothing left to read from being taken for an empty import
        // below.
        ++committer.report().resumed_sources;
        progress.source_skipped(ProgressStage::listing, entry.size.value_or(0));
        continue;
      }
      pending.push_back(entry);
    }
    // These numbers go to the progress display only; the reader is bounded by source_workers() and
    // kReadAheadSources.
    progress.set_capacity(ProgressStage::reading, 64);
    progress.set_capacity(ProgressStage::parsing, 8);
    sid::SourceReader reader(pending, input.read_source, base, input.multi_source, progress);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Result<sid::ParsedSource> parsed = reader.take(i);
      if (!parsed) {
        reader.stop();
        return fail(std::move(parsed).error());
      }
      const std::string label = pending[i].relative_path;
      if (auto* decoded = std::get_if<ImportDecoded>(&parsed->outcome)) {
        const auto resumed = already_committed.find(label);
        Status added = committer.add_source(std::move(*decoded), resumed == already_committed.end() ? 0 : resumed->second,
                                            label);
        if (!added) {
          reader.stop();
          return fail(std::move(added).error());
        }
        continue;
      }
      std::string message;
      if (auto* skipped = std::get_if<ImportSkippable>(&parsed->outcome)) {
        message = skipped->message;
      } else {
        message = sid::alternate_form(std::get<Error>(parsed->outcome));
      }
      committer.report().warnings.push_back(skipped_source_warning(label, message));
      // The log line is written before the WAL record. If the run ended in between, a resume would
      // read the Source again; the other order could pass over it with no line in the log.
      if (Status logged = append_import_log(label, message); !logged) {
        reader.stop();
        return fail(std::move(logged).error());
      }
      if (Status recorded = committer.record_failed_source(label, message); !recorded) {
        reader.stop();
        return fail(std::move(recorded).error());
      }
    }
    reader.stop();
  }
  CORVANE_TRY(committer.finish());

  StorylineImportReport report = std::move(committer.report());
  if (report.skipped_trajectories > 0) {
    // Removes Sources left with nothing by skipped batches, so that an import whose batches were
    // all skipped is seen as empty below. Without skips, a Source whose documents were all
    // duplicates keeps its entry with 0.
    std::erase_if(report.sources, [](const ImportSourceReport& source) { return source.trajectories == 0; });
  }
  if (report.sources.empty() && report.resumed_documents == 0 && report.resumed_sources == 0) {
    // Accepts an import only if no document reached a batch; one whose batches were all skipped
    // still fails. This return comes before the snapshot check and the maintenance publish.
    if (options.accept_empty && !committer.documents_seen()) return report;
    if (report.skipped_trajectories > 0) {
      return fail("storyline import committed no trajectories after skipping failed batches");
    }
    if (input.object_prefix) {
      return fail(cli_boundary_error(ErrorKind::invalid_request,
                                     "import object prefix contains no .json, .jsonl, or .ndjson files"));
    }
    return fail(detection_error(input.multi_source));
  }
  CORVANE_ASSIGN_OR_RETURN(auto pinned, tessaly::storyline_open_pinned_tables(store));
  if (!pinned) return fail("squashed Storyline Lance Dataset has no committed snapshot");
  std::uint64_t sum = 0;
  for (const auto& source : report.sources) {
    if (sum > UINT64_MAX - source.trajectories) return fail("import trajectory count overflow");
    sum += source.trajectories;
  }
  // Compares two separate counts. For 100 documents in batches of 64 and 36 with the second
  // skipped, the Sources sum to 100 - 36 = 64 and the committed total must have risen by 64.
  if (sum != committer.committed_this_run()) {
    return fail("squashed Storyline import report does not match decoded trajectory count");
  }
  progress.commit_finished(sum, 0);
  // One maintenance publish after the batches: indexes brought up to date,
  // unreferenced content objects removed, committed under the writer lease,
  // then old table versions and unused generations removed.
  tessaly::MaintenanceProgress maintenance_progress;
  maintenance_progress.set_stage_message = [&progress](std::string_view message) {
    progress.stage_message(ProgressStage::commit, std::string(message));
  };
  maintenance_progress.notice = [&progress](const std::string& notice) { progress.storage_notice(notice); };
  // An error here fails the import although its batches stay committed. With a WAL, a resumed run
  // passes over the Sources recorded done, finds 0 equal to 0 in the check above and gets to this
  // step again.
  CORVANE_TRY(tessaly::publish_storyline_maintenance(store, maintenance_progress,
                                                     {.compact_tables = true,
                                                      .vacuum_retention = tessaly::kStorylineImportVacuumRetention,
                                                      .remove_unused_generations = true}));
  return report;
}

}  // namespace corvane::tessaly_cli
