// The open import write-ahead log of one job directory: which Sources are
// recorded as done and as failed, and the appends that record more.
//
// Files in the job directory: "done.jsonl" and "failed.jsonl" (one record
// per line, each line ending in a line feed) and "cursor.json" (the Source
// of the last record written, for people; nothing reads it back, so it is
// rewritten in place without a sync). A line is
// appended with a single write and synced before the call returns, so a
// recorded Source survives a crash. A crash in the middle of an append can
// leave a last line without its line feed: loading keeps it when it holds a
// whole record (and completes the line) and cuts it off otherwise, so the
// Source is simply done again and later appends start on a fresh line.
//
// Thread safety: an ImportWal is used by one thread at a time; share it
// through ImportWalHandle, whose lock serialises every reader and writer.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"
#include "corvane-tessaly-cli/src/records/import_wal_records.h"

namespace corvane::tessaly_cli {

inline constexpr std::string_view kImportWalDoneFile = "done.jsonl";
inline constexpr std::string_view kImportWalFailedFile = "failed.jsonl";
inline constexpr std::string_view kImportWalCursorFile = "cursor.json";
inline constexpr std::string_view kImportWalJobFile = "job.json";
inline constexpr std::string_view kImportWalBatchesFile = "batches.jsonl";
// Where a local output's staging directory lives while the job is unfinished,
// so a resumed run goes on filling the same store.
inline constexpr std::string_view kImportWalStagingFile = "staging.txt";
// Failure texts longer than this are cut on a character boundary and "…"
// is appended.
inline constexpr std::size_t kImportWalMaxErrorBytes = 2048;

struct ImportWal {
  std::filesystem::path job_dir;
  ImportWalJob job;
  std::set<std::string, std::less<>> done;    // Sources with a line in done.jsonl
  std::set<std::string, std::less<>> failed;  // Sources with a line in failed.jsonl and none in done.jsonl
  // Per Source, how many of its first documents sit in batches recorded as
  // committed (Sources that are done or failed included).
  std::map<std::string, std::uint64_t, std::less<>> committed_documents;
  // The intent of a batch whose commit was never confirmed (a run ended
  // between the two lines); the caller decides from the store whether it
  // landed (judge_pending_batch), then records it as committed or abandoned.
  std::optional<BatchRecord> pending_batch;
  // The last committed batch left annalis.manifest stale and nothing has
  // rewritten it since.
  bool manifest_stale = false;
  // Notices about repairs made while loading (a torn last line ignored).
  std::vector<std::string> warnings;
};

// Opens the job of (from, to, output_format, suggested_format) under
// `wal_root`: with `reset` its directory is deleted first; with `resume`
// "job.json" must exist ("no import WAL at {} for --resume; omit --resume to
// start a new job or pass --reset"); a stored job whose from or to differ
// fails with "import WAL job fingerprint mismatch at {}"; a new job writes
// "job.json". Then loads the record files.
Result<ImportWal> open_import_wal(const std::filesystem::path& wal_root, std::string_view from, std::string_view to,
                                  std::string_view output_format, const std::optional<std::string>& suggested_format,
                                  bool resume, bool reset);

// Appends a synced "intent" line for a batch about to be committed: the
// generation its commit expects to follow, every generation name its commit
// attempts may publish under and the ids of its documents (recorded before
// the first attempt, so that a later run can tell whether it was committed),
// and the Sources' shares.
Status import_wal_record_batch_intent(ImportWal& wal, std::optional<std::string> expected_generation,
                                      std::vector<std::string> attempts, std::vector<std::string> documents,
                                      std::vector<BatchSourceCount> sources);
// Appends a synced "committed" line and adds the pending intent's shares to
// committed_documents. With `manifest_stale` the batch is committed but
// annalis.manifest was not rewritten after it, and manifest_stale is set
// until import_wal_record_manifest_rewritten.
Status import_wal_record_batch_committed(ImportWal& wal, std::string generation, bool manifest_stale = false);
// Appends a synced "manifest" line: annalis.manifest was rewritten for
// `generation`; clears manifest_stale.
Status import_wal_record_manifest_rewritten(ImportWal& wal, std::string generation);
// Forgets the pending intent, if any, with an "abandoned" line: its batch
// was not committed.
Status import_wal_abandon_pending_batch(ImportWal& wal);

// Whether the committed pointer is `generation` or was built directly on it
// (its parent). The store keeps one parent link, so this is all the lineage
// `CURRENT` shows. Pure.
bool committed_lineage_includes(const tessaly::StorylineSnapshotPointer& committed, std::string_view generation);

enum class PendingBatchVerdict {
  committed,        // `CURRENT`'s lineage includes one of the intent's attempts
  not_committed,    // the batch is imported again
  check_documents,  // the lineage cannot tell: see pending_batch_documents_committed
  unknown,          // an intent of an earlier version while `CURRENT` moved on
};

// Judges a pending intent against the committed pointer of `CURRENT` (null
// when nothing is committed). For an intent with its attempt names:
// committed when the lineage includes one of them; not committed when
// nothing is committed, or `CURRENT` is the expected generation or was built
// directly on it (only other writers committed since); otherwise, after two
// or more commits the lineage no longer shows, check_documents. Another
// writer moving `CURRENT` never makes a batch count. An intent written by an
// earlier version, without them, is not committed when `CURRENT` still names
// the generation it expected (or nothing, when it expected none), and unknown
// otherwise. Pure.
PendingBatchVerdict judge_pending_batch(const BatchRecord& intent, const tessaly::StorylineSnapshotPointer* committed);

// For check_documents: the batch counts as committed when every one of its
// document ids is committed (a batch commits whole). Pure.
bool pending_batch_documents_committed(const BatchRecord& intent,
                                       const std::set<std::string, std::less<>>& committed_ids);

// The staging directory recorded for the job, if any; and recording one.
std::optional<std::filesystem::path> import_wal_staging(const ImportWal& wal);
Status import_wal_set_staging(const ImportWal& wal, const std::optional<std::filesystem::path>& staging);

// Loads the done and failed sets of `job_dir` (missing files are empty),
// repairing a torn last line as described above. Blank lines are skipped.
// Fails with the contexts "read import WAL {file}", "parse import WAL {file}
// line {n}" (1-based) or "repair import WAL {file}".
Result<ImportWal> load_import_wal(std::filesystem::path job_dir, ImportWalJob job);

// The record functions need the job directory to exist (the import creates
// it with `job.json`).
//
// Records `path` as done with `trajectories`, unless it already is: appends
// one DoneRecord line and rewrites the cursor. The sets change only after
// the line is on disk, so a failed append leaves the Source unrecorded and a
// retry writes it. Errors: "open import WAL {file}", "append import WAL
// record to {file}", "write import WAL cursor in {job_dir}".
Status import_wal_record_done(ImportWal& wal, std::string_view path, std::uint64_t trajectories);

// Records every (path, trajectories) not yet done with one append and one
// sync: the records of one committed batch.
Status import_wal_record_done_batch(ImportWal& wal,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& sources);

// Records `path` as failed with `error` (cut to kImportWalMaxErrorBytes),
// unless it is done; when it is already failed only the cursor is
// rewritten. Same errors as import_wal_record_done.
Status import_wal_record_failed(ImportWal& wal, std::string_view path, std::string_view error);

// `text` cut to at most `max_bytes` bytes on a UTF-8 character boundary with
// "…" appended; unchanged when it fits.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

// The log shared by the tasks of one import run behind one lock.
class ImportWalHandle {
 public:
  explicit ImportWalHandle(ImportWal wal) : wal_(std::move(wal)) {}

  // The log, locked for as long as the value lives.
  class Locked {
   public:
    ImportWal& operator*() const { return *wal_; }
    ImportWal* operator->() const { return wal_; }

   private:
    friend class ImportWalHandle;
    Locked(std::unique_lock<std::mutex> lock, ImportWal* wal) : lock_(std::move(lock)), wal_(wal) {}
    std::unique_lock<std::mutex> lock_;
    ImportWal* wal_;
  };

  // Blocks until the lock is held; fails with "lock import WAL {job_dir}"
  // when the lock cannot be taken.
  Result<Locked> lock();

 private:
  std::mutex mutex_;
  ImportWal wal_;
};

}  // namespace corvane::tessaly_cli
