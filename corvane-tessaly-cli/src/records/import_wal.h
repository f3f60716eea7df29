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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/records/import_wal_records.h"

namespace corvane::tessaly_cli {

inline constexpr std::string_view kImportWalDoneFile = "done.jsonl";
inline constexpr std::string_view kImportWalFailedFile = "failed.jsonl";
inline constexpr std::string_view kImportWalCursorFile = "cursor.json";
// Failure texts longer than this are cut on a character boundary and "…"
// is appended.
inline constexpr std::size_t kImportWalMaxErrorBytes = 2048;

struct ImportWal {
  std::filesystem::path job_dir;
  ImportWalJob job;
  std::set<std::string, std::less<>> done;    // Sources with a line in done.jsonl
  std::set<std::string, std::less<>> failed;  // Sources with a line in failed.jsonl and none in done.jsonl
};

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
