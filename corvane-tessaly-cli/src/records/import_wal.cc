/*
 * Keeps an import job's progress on disk as appended JSON lines and rebuilds it in memory when the
 * job is opened again. open_import_wal settles the job directory and its job file, then
 * load_import_wal replays the done, failed and batch files into an ImportWal. The record functions
 * append and sync their line first and change the ImportWal afterwards, so memory does not run
 * ahead of the disk. A batch is bracketed by an intent line and a committed or abandoned line; an
 * intent left open is judged against the store's committed pointer. ImportWalHandle guards the
 * ImportWal with a mutex for concurrent tasks.
 */
#include "corvane-tessaly-cli/src/records/import_wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "corvane-base/src/text.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly_cli {

namespace {

// The Source of the last record written, for people following a long import.
struct ImportWalCursor {
  std::string path;
  std::uint64_t updated_unix_secs = 0;
};

}  // namespace
}  // namespace corvane::tessaly_cli

// Declared at global scope because a template of corvane::json cannot be specialised inside
// corvane::tessaly_cli. It has to come before write_cursor, which encodes the cursor through it.
template <>
struct corvane::json::Record<corvane::tessaly_cli::ImportWalCursor> {
  static constexpr std::string_view name = "ImportWalCursor";
  static constexpr auto fields() {
    using T = corvane::tessaly_cli::ImportWalCursor;
    return std::make_tuple(field("path", &T::path), field("updated_unix_secs", &T::updated_unix_secs));
  }
};

namespace corvane::tessaly_cli {

namespace {

std::uint64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which the cast would wrap to a huge
  // number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Appends `bytes` with one write and syncs them (and, for a new file, its
// directory entry) before returning.
Status append_synced(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  // Asked before the open, since O_CREAT would make the answer true for a new file too. If the
  // check itself fails it yields false, which costs only an extra directory sync.
  const bool existed = std::filesystem::exists(file, ec);
  auto fd = open_fd(file, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open import WAL {}", file.native())));
  struct stat before {};
  // The size is taken before the write so that a failure can be rolled back: if 30 of 50 bytes
  // land after a size of 120, the file is cut from 150 back to 120.
  if (::fstat(fd->get(), &before) != 0) {
    return os_failure(errno, fmt::format("append import WAL record to {}", file.native()));
  }
  Status written = write_all_fd(fd->get(), bytes);
  if (written) written = fsync_fd(fd->get());
  if (!written) {
    // Take back a partly written line, so the next append does not glue
    // onto it; the Source stays unrecorded.
    if (::ftruncate(fd->get(), before.st_size) == 0) (void)fsync_fd(fd->get());
  }
  // The close is checked as well, because some file systems report a write error only there. A new
  // file then needs its directory synced, or a crash could lose the name along with the record.
  if (written) written = fd->close();
  if (written && !existed) written = fsync_directory(file.parent_path());
  if (!written)
    return fail(std::move(written.error()).context(fmt::format("append import WAL record to {}", file.native())));
  return {};
}

// Cuts a torn last line off `file`, keeping the first `keep` bytes.
Status truncate_synced(const std::filesystem::path& file, std::uint64_t keep) {
  CORVANE_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(file, O_WRONLY));
  if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) return fail(os_error(errno));
  // The cut is synced before loading goes on, so a crash cannot bring the torn bytes back in front
  // of a later append.
  CORVANE_TRY(fsync_fd(fd.get()));
  return fd.close();
}

// The cursor is for people only and nothing reads it back, so it is
// replaced in place without a sync: a crash costs at most its content.
Status write_cursor(const ImportWal& wal, std::string_view path) {
  const ImportWalCursor cursor{.path = std::string(path), .updated_unix_secs = unix_now_secs()};
  const std::string text = json::encode_text(cursor, /*pretty=*/true);
  auto fd = open_fd(wal.job_dir / kImportWalCursorFile, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  Status written = fd ? write_all_fd(fd->get(), text) : Status(fail(std::move(fd.error())));
  if (written) written = fd->close();
  // A cursor failure is returned although the record line is already on disk; callers that need to
  // know whether the Source was recorded look at the done and failed sets instead.
  if (!written) {
    return fail(std::move(written.error()).context(fmt::format("write import WAL cursor in {}", wal.job_dir.native())));
  }
  return {};
}

// Reads one log file, handing every decoded line to `take`, and repairs a
// torn last line.
template <class Decode, class Take>
Status load_lines(const std::filesystem::path& file, Decode decode, Take take, std::vector<std::string>& warnings) {
  auto text = read_whole_file(file);
  if (!text) {
    // A missing file means that nothing of this kind was recorded yet; other read errors stop the
    // load.
    if (text.error().detail() == Detail::not_found) return {};
    return fail(std::move(text.error()).context(fmt::format("read import WAL {}", file.native())));
  }
  // The views point into this buffer, so the repairs below can change the file without disturbing
  // the loop.
  const std::string_view all = *text;
  std::size_t start = 0;
  std::uint64_t line_number = 0;
  while (start < all.size()) {
    ++line_number;
    const std::size_t end = all.find('\n', start);
    const bool torn = end == std::string_view::npos;
    const std::string_view line = all.substr(start, torn ? std::string_view::npos : end - start);
    // A blank line is skipped but still counted, which keeps the line numbers in messages true to
    // the file. Blank bytes at the end without a line feed are cut off, so that the next record
    // starts at the beginning of a line.
    if (trim_ascii_whitespace(line).empty()) {
      if (torn) {
        if (auto cut = truncate_synced(file, start); !cut) {
          return fail(std::move(cut.error()).context(fmt::format("repair import WAL {}", file.native())));
        }
      }
      start = torn ? all.size() : end + 1;
      continue;
    }
    auto record = decode(line);
    if (!record) {
      // The line feed is the last byte of a record, so a bad line that has one is not a cut-off
      // append. Loading fails there rather than losing a record silently.
      if (!torn) {
        return fail(
            std::move(record.error()).context(fmt::format("parse import WAL {} line {}", file.native(), line_number)));
      }
      // A crash cut the last append short: the Source was not recorded.
      warnings.push_back(fmt::format("warning: import WAL {} ends in a torn line (line {}) left by an interrupted run; "
                                     "ignored it",
                                     file.native(), line_number));
      // `start` is the offset of the torn line, so the complete lines before it stay. With two
      // lines of 40 bytes and 12 torn bytes, the file goes from 92 bytes back to 80. When a batch
      // append of several lines is cut short, its whole lines therefore still count.
      if (auto cut = truncate_synced(file, start); !cut) {
        return fail(std::move(cut.error()).context(fmt::format("repair import WAL {}", file.native())));
      }
      break;
    }
    if (torn) {
      // The whole record reached the disk but its line feed did not.
      if (auto done = append_synced(file, "\n"); !done) {
        return fail(std::move(done.error()).context(fmt::format("repair import WAL {}", file.native())));
      }
    }
    // The record is handed over only after its line has been completed on disk, so a failed repair
    // ends the load before the record is used.
    take(std::move(*record));
    start = torn ? all.size() : end + 1;
  }
  return {};
}

}  // namespace

// In "héllo" the é fills bytes 1 and 2. A limit of 2 lands on its second byte, `end` backs up to
// 1, and the result is "h…". The ellipsis comes on top of `max_bytes`, adding 3 bytes in UTF-8.
// Indexing text[end] is in range because the text is longer than the limit here.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

Result<ImportWal> load_import_wal(std::filesystem::path job_dir, ImportWalJob job) {
  ImportWal wal{.job_dir = std::move(job_dir), .job = std::move(job)};
  CORVANE_TRY(load_lines(
      wal.job_dir / kImportWalDoneFile, decode_done_record, [&](DoneRecord r) { wal.done.insert(std::move(r.path)); },
      wal.warnings));
  CORVANE_TRY(load_lines(
      wal.job_dir / kImportWalFailedFile, decode_failed_record,
      [&](FailedRecord r) { wal.failed.insert(std::move(r.path)); }, wal.warnings));
  // The batch file is replayed in order, since each line changes what the earlier ones mean. An
  // intent giving a 3 documents, a committed line, an intent giving a 2 and another committed line
  // leave a at 5. If the last line were missing, a would be at 3 with the second intent still
  // pending.
  CORVANE_TRY(load_lines(
      wal.job_dir / kImportWalBatchesFile, decode_batch_record,
      [&](BatchRecord r) {
        if (r.kind == "intent") {
          wal.pending_batch = std::move(r);
        } else if (r.kind == "committed" && wal.pending_batch) {
          for (const auto& share : wal.pending_batch->sources) wal.committed_documents[share.path] += share.documents;
          wal.pending_batch.reset();
          // The flag is written only when it is true, so a line without it means that the manifest
          // was current.
          wal.manifest_stale = r.manifest_stale.value_or(false);
        } else if (r.kind == "manifest") {
          wal.manifest_stale = false;
        } else {
          // Reached by "abandoned" and by kinds not handled above: the open intent is dropped and
          // its shares are not counted.
          wal.pending_batch.reset();
        }
      },
      wal.warnings));
  // A Source committed after it had failed counts as done.
  for (const std::string& path : wal.done) wal.failed.erase(path);
  return wal;
}

// A Source already done returns at once, without a second line or a new cursor, so repeating the
// call is harmless. Once the append has succeeded the Source is in `done`, even if the cursor
// write then makes the call return an error.
Status import_wal_record_done(ImportWal& wal, std::string_view path, std::uint64_t trajectories) {
  if (wal.done.contains(path)) return {};
  std::string line = encode_done_record(DoneRecord{.path = std::string(path), .trajectories = trajectories});
  line += '\n';
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalDoneFile, line));
  wal.done.emplace(path);
  // The older line stays in failed.jsonl; only the set changes, just as load_import_wal lets done
  // win over failed.
  if (auto it = wal.failed.find(path); it != wal.failed.end()) wal.failed.erase(it);
  return write_cursor(wal, path);
}

Status import_wal_record_done_batch(ImportWal& wal,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& sources) {
  std::string lines;
  // These views point at the strings in `sources`, which outlives them; the loop binds by
  // reference for that reason.
  std::vector<std::string_view> fresh;
  std::set<std::string_view> in_batch;
  for (const auto& [path, trajectories] : sources) {
    // For [(a, 2), (b, 1), (a, 5)] with b already done, one line is written: a with 2. The first
    // count of a repeated path wins.
    if (wal.done.contains(path) || !in_batch.insert(path).second) continue;
    lines += encode_done_record(DoneRecord{.path = path, .trajectories = trajectories});
    lines += '\n';
    fresh.push_back(path);
  }
  if (fresh.empty()) return {};
  // All lines go out in one append, so a failed write or sync returns before any of these Sources
  // is marked done in memory.
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalDoneFile, lines));
  for (std::string_view path : fresh) {
    wal.done.emplace(path);
    if (auto it = wal.failed.find(path); it != wal.failed.end()) wal.failed.erase(it);
  }
  return write_cursor(wal, fresh.back());
}

Status import_wal_record_failed(ImportWal& wal, std::string_view path, std::string_view error) {
  if (wal.done.contains(path)) return {};
  // A Source that failed before keeps its first error text on disk; later errors for it are not
  // written.
  if (!wal.failed.contains(path)) {
    std::string line = encode_failed_record(
        FailedRecord{.path = std::string(path), .error = cut_with_ellipsis(error, kImportWalMaxErrorBytes)});
    line += '\n';
    CORVANE_TRY(append_synced(wal.job_dir / kImportWalFailedFile, line));
    wal.failed.emplace(path);
  }
  return write_cursor(wal, path);
}

Result<ImportWal> open_import_wal(const std::filesystem::path& wal_root, std::string_view from, std::string_view to,
                                  std::string_view output_format, const std::optional<std::string>& suggested_format,
                                  bool resume, bool reset) {
  // The directory name is derived from these four arguments, so a resumed run must pass the same
  // ones to find its job.
  const std::string job_id = import_wal_job_id(from, to, output_format, suggested_format);
  const std::filesystem::path job_dir = wal_root / job_id;
  std::error_code ec;
  // The deletion comes before the resume check, so asking for both `reset` and `resume` ends in
  // the "no import WAL" error.
  if (reset && std::filesystem::exists(job_dir, ec)) {
    std::filesystem::remove_all(job_dir, ec);
    if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("reset import WAL {}", job_dir.native())));
  }
  const std::filesystem::path job_file = job_dir / kImportWalJobFile;
  // Checked before the directory is created, so a refused resume does not leave an empty job
  // directory behind.
  if (resume && !std::filesystem::exists(job_file, ec)) {
    return fail(fmt::format("no import WAL at {} for --resume; omit --resume to start a new job or pass --reset",
                            job_dir.native()));
  }
  if (Status created = create_directories_durably(job_dir); !created) {
    return fail(std::move(created.error()).context(fmt::format("create import WAL {}", job_dir.native())));
  }
  ImportWalJob job;
  // An existing job is picked up even without `resume`: its stored fields replace the arguments
  // and its record files are loaded below. Only `reset` starts it from nothing.
  if (std::filesystem::exists(job_file, ec)) {
    auto text = read_whole_file(job_file);
    if (!text) return fail(std::move(text.error()).context(fmt::format("read import WAL job {}", job_file.native())));
    auto stored = decode_import_wal_job(*text);
    if (!stored) return fail(std::move(stored.error()).context(fmt::format("parse import WAL job {}", job_file.native())));
    if (stored->from != from || stored->to != to) {
      return fail(fmt::format("import WAL job fingerprint mismatch at {}", job_dir.native()));
    }
    job = std::move(*stored);
  } else {
    job = ImportWalJob{.job_id = job_id,
                       .from = std::string(from),
                       .to = std::string(to),
                       .output_format = std::string(output_format),
                       .suggested_format = suggested_format,
                       .created_unix_secs = unix_now_secs()};
    // A job file a crash left half written would stop every later --resume.
    if (auto written = write_file_durably(job_file, encode_import_wal_job(job)); !written) {
      return fail(std::move(written.error()).context(fmt::format("write import WAL job {}", job_file.native())));
    }
  }
  return load_import_wal(job_dir, std::move(job));
}

// Must be called before the batch's first commit attempt. If the run dies in between, the line on
// disk is what lets the next run ask whether the batch landed. A new intent replaces one still
// pending, in memory and on replay alike, so an open intent has to be settled first.
Status import_wal_record_batch_intent(ImportWal& wal, std::optional<std::string> expected_generation,
                                      std::vector<std::string> attempts, std::vector<std::string> documents,
                                      std::vector<BatchSourceCount> sources) {
  BatchRecord record{.kind = "intent",
                     .generation = std::move(expected_generation),
                     .sources = std::move(sources),
                     .attempts = std::move(attempts),
                     .documents = std::move(documents)};
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalBatchesFile, encode_batch_record(record) + "\n"));
  // Moved only after the line above has been encoded from it and appended.
  wal.pending_batch = std::move(record);
  return {};
}

Status import_wal_record_batch_committed(ImportWal& wal, std::string generation, bool manifest_stale) {
  BatchRecord record{.kind = "committed", .generation = std::move(generation), .sources = {}};
  if (manifest_stale) record.manifest_stale = true;
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalBatchesFile, encode_batch_record(record) + "\n"));
  // The shares come from the intent, as the committed line itself carries none, so they must be
  // added before the intent is reset. This mirrors what load_import_wal does when it replays the
  // two lines.
  if (wal.pending_batch) {
    for (const auto& share : wal.pending_batch->sources) wal.committed_documents[share.path] += share.documents;
    wal.pending_batch.reset();
  }
  wal.manifest_stale = manifest_stale;
  return {};
}

// A pending intent is left as it is, both here and when the line is replayed.
Status import_wal_record_manifest_rewritten(ImportWal& wal, std::string generation) {
  BatchRecord record{.kind = "manifest", .generation = std::move(generation), .sources = {}};
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalBatchesFile, encode_batch_record(record) + "\n"));
  wal.manifest_stale = false;
  return {};
}

Status import_wal_abandon_pending_batch(ImportWal& wal) {
  // Without an open intent no line is written, so the call can be repeated. The intent is
  // forgotten only after its line is synced, so a failed append leaves it pending.
  if (!wal.pending_batch) return {};
  BatchRecord record{.kind = "abandoned", .generation = std::nullopt, .sources = {}};
  CORVANE_TRY(append_synced(wal.job_dir / kImportWalBatchesFile, encode_batch_record(record) + "\n"));
  wal.pending_batch.reset();
  return {};
}

// With `CURRENT` at g7 built on g6, both g7 and g6 are included; g5 is not, even if g6 was built
// on it.
bool committed_lineage_includes(const tessaly::StorylineSnapshotPointer& committed, std::string_view generation) {
  return committed.generation == generation || committed.parent_generation == generation;
}

PendingBatchVerdict judge_pending_batch(const BatchRecord& intent, const tessaly::StorylineSnapshotPointer* committed) {
  if (!intent.attempts) {
    // Without the attempt names only an unmoved `CURRENT` is conclusive: a
    // generation committed since may be this batch or another writer's.
    const std::optional<std::string> now =
        committed ? std::optional<std::string>(committed->generation) : std::nullopt;
    // Two empty optionals compare equal, so an intent that expected no generation counts as not
    // committed while there is still none.
    return now == intent.generation ? PendingBatchVerdict::not_committed : PendingBatchVerdict::unknown;
  }
  if (!committed) return PendingBatchVerdict::not_committed;
  // The attempts must be checked before the expected generation. If the intent expects g5 and may
  // publish g6, then g6 built on g5 matches both tests, and the other order would report a batch
  // that landed as not committed and import it twice.
  for (const std::string& attempt : *intent.attempts) {
    if (committed_lineage_includes(*committed, attempt)) return PendingBatchVerdict::committed;
  }
  // Every attempt expects the generation the intent names or a later one, so
  // a commit of this batch would stand between it and `CURRENT`.
  if (committed->generation == intent.generation || committed->parent_generation == intent.generation) {
    return PendingBatchVerdict::not_committed;
  }
  return PendingBatchVerdict::check_documents;
}

bool pending_batch_documents_committed(const BatchRecord& intent,
                                       const std::set<std::string, std::less<>>& committed_ids) {
  // all_of is true for an empty list, so an intent without document ids would count as committed
  // if it were not turned away here.
  if (!intent.documents || intent.documents->empty()) return false;
  return std::all_of(intent.documents->begin(), intent.documents->end(),
                     [&](const std::string& id) { return committed_ids.contains(id); });
}

std::optional<std::filesystem::path> import_wal_staging(const ImportWal& wal) {
  auto text = read_whole_file(wal.job_dir / kImportWalStagingFile);
  // A file that is missing, cannot be read or holds only blanks gives the same answer: no staging
  // directory.
  if (!text) return std::nullopt;
  // Removes the line feed that import_wal_set_staging puts after the path.
  const std::string_view path = trim_ascii_whitespace(*text);
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(std::string(path));
}

Status import_wal_set_staging(const ImportWal& wal, const std::optional<std::filesystem::path>& staging) {
  const std::filesystem::path file = wal.job_dir / kImportWalStagingFile;
  // An empty `staging` clears the record by deleting the file; a file that is already gone is no
  // error.
  if (!staging) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return {};
  }
  // Replaced whole, so a crash never leaves a cut-off path for --resume to follow.
  if (auto written = write_file_durably(file, staging->native() + "\n"); !written) {
    return fail(std::move(written.error()).context(fmt::format("record import staging in {}", file.native())));
  }
  return {};
}

// The returned Locked owns the mutex lock and points into this handle, so the handle must outlive
// it. std::mutex is not recursive: a caller still holding a Locked must not call lock() again on
// the same thread.
Result<ImportWalHandle::Locked> ImportWalHandle::lock() {
  try {
    // The constructor locks the mutex and reports failure by throwing std::system_error, which is
    // turned into a returned error here.
    std::unique_lock<std::mutex> held(mutex_);
    return Locked(std::move(held), &wal_);
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context(fmt::format("lock import WAL {}", wal_.job_dir.native())));
  }
}

}  // namespace corvane::tessaly_cli
