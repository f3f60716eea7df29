// Durable whole-file writes: the one way this code base puts a file on local
// disk that must survive a crash and must never be seen half written.
//
// The sequence: create a staging file exclusively in the target's directory,
// write every byte, fsync it, rename it over / onto / with the target, fsync
// the directory. A failure at any step removes the staging file, so the
// target holds its old content or the new one, never a mix, at every moment
// and after any crash. Directories created on the way are fsynced into their
// parents as well.
//
// Staging files are named "<prefix><pid>.<32 hex>", so files left by a
// writer that died can be told from those of a live one
// (remove_dead_writer_staging_files).
//
// Every function blocks the calling thread and is thread safe; concurrent
// writers to one target each use their own staging file and the last
// rename wins (or, with PublishMode::no_replace, exactly one wins).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane {

// How the staged file takes the target's name.
enum class PublishMode : std::uint8_t {
  // rename(2): an existing target is replaced.
  replace,
  // renameat2(RENAME_NOREPLACE), or link + unlink where the file system lacks
  // it: an existing target fails with Detail::already_exists.
  no_replace,
  // renameat2(RENAME_EXCHANGE): the target must exist; the two names swap
  // atomically and the old content is then removed with the staging name.
  exchange,
};

struct DurableWriteOptions {
  PublishMode mode = PublishMode::replace;
  // Permission bits of a new file, before the umask.
  unsigned permissions = 0666;
  // Start of the staging file's name; listings that must not show staging
  // files skip names with this prefix.
  std::string_view staging_prefix = ".tmp.";
  // Create missing parent directories (each fsynced into its own parent);
  // otherwise a missing parent fails with Detail::not_found.
  bool create_parent_directories = false;
};

// Writes `bytes` to `target` by the sequence above and returns the stat of
// the file as published (its inode and times are the new file's even if
// another writer has replaced it since). Errors carry the system text and
// Detail (os_error.h) and the failed step as context: "create directory
// <dir>", "create staging file in <dir>", "write staging file <path>", "sync
// staging file <path>", "publish <target>", "sync directory <dir>". A failed
// directory sync comes after the rename: the new content is in place but
// may not survive a crash.
Result<struct stat> write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                       const DurableWriteOptions& options = {});

// The same for a file whose bytes are `pieces` one after the other: they go
// to the staging file with vectored writes, never joined in memory. The
// views must stay valid for the call.
Result<struct stat> write_file_durably(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                       const DurableWriteOptions& options = {});

// Makes a file's bytes while they are written: calls `write` with each piece,
// in order, and returns success, or an error to give the file up.
using DurableWriteFill = std::function<Status(const std::function<Status(std::string_view piece)>& write)>;

// write_file_durably for bytes that are never held whole: the pieces `fill`
// hands to its `write` go to the staging file as they come. A piece that
// cannot be written makes `write` return the "write staging file <path>"
// error, which `fill` passes on; an error of `fill` ends the write like a
// failed step (the staging file is removed) and is returned unchanged.
Result<struct stat> write_file_durably_streamed(const std::filesystem::path& target, const DurableWriteFill& fill,
                                                const DurableWriteOptions& options = {});

// Renames `from` to `to` as `mode` says (for `exchange` the names swap and
// nothing is removed). Errors are os_error values without context. Used for
// whole directory trees too; the caller fsyncs the parent afterward.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to, PublishMode mode);

// Creates `dir` and its missing ancestors, fsyncing the parent of each
// directory it creates. An existing directory is success.
Status create_directories_durably(const std::filesystem::path& dir);

// A fresh staging name "<prefix><pid>.<32 hex>" (a name, not a path).
std::string staging_file_name(std::string_view prefix);

// Removes from `dir` the staging files named with `prefix` whose writer
// process no longer runs on this host. Files of live processes and names of
// any other form are kept; a missing `dir` is success. Returns the number
// removed.
Result<std::uint64_t> remove_dead_writer_staging_files(const std::filesystem::path& dir, std::string_view prefix);
// Whether `name` is a staging name with `prefix` whose writer has exited.
bool is_dead_writer_staging_name(std::string_view name, std::string_view prefix);

// Test seam: the steps a fault can be injected into, and the hook that does
// it. A hook returning a non-zero errno makes that step fail with it as if
// the system call had (the staging file is then cleaned up as for a real
// failure); 0 lets the step run. The hook is process wide and called from
// whichever thread writes; install it only while no other test writes.
enum class DurableWriteStep : std::uint8_t { create_directory, create_staging, write, sync_file, rename, sync_directory };
using DurableWriteFaultHook = int (*)(DurableWriteStep step, const std::filesystem::path& path);
// Installs `hook` (nullptr removes it) and returns the previous one.
DurableWriteFaultHook set_durable_write_fault_hook(DurableWriteFaultHook hook);

}  // namespace corvane
