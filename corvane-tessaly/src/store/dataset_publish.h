// Publishing, replacing and dropping whole local Datasets.
//
// A replace swaps the staged and the existing Dataset directory in one
// rename (RENAME_EXCHANGE), so the output holds a complete old or new
// Dataset at every moment and after any crash; the old Dataset then moves to
// ".tessaly-replace-<name>-<32 hex>" next to the output, the parent is
// fsynced, and only then the backup is deleted. Where the swap is not
// possible, the old Dataset is moved aside to the backup name first, the
// staged one renamed into place without replacing, the parent fsynced, and a
// failure before that point moves the backup back; a crash in that window
// leaves the old Dataset complete under its backup name.
//
// Every function blocks the calling thread. Nothing here takes a lock:
// keeping other writers away from a Dataset while it is dropped or replaced
// is the caller's duty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly {

// Receives (done, total, current item) while a Dataset is deleted. Called on
// the deleting thread; must not throw.
using DropProgress = std::function<void(std::uint64_t done, std::uint64_t total, std::string_view item)>;

// Renames `from` to `to` only if nothing exists at `to` (renameat2 with
// RENAME_NOREPLACE). An existing target fails with Detail::already_exists
// ("File exists").
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `dir` read-only and fsyncs it; context "sync Dataset parent <dir>".
Status fsync_dataset_parent(const std::filesystem::path& dir);

// Moves the backup back to `output` without replacing anything. Returns
// `cause` unchanged when that works, else `cause` extended with "; failed to
// restore old Dataset from <backup> to <output>: <error>".
Error restore_dataset_backup(const std::filesystem::path& output, const std::filesystem::path& backup, Error cause);

// Deletes every non-directory entry below `dir` in path order (symbolic
// links are removed, never followed), reporting progress with the path
// relative to `dir`, then removes the emptied directories. When `dir` itself
// is a symbolic link only the link is removed.
Status remove_local_dataset_tree(const std::filesystem::path& dir, const DropProgress& progress);

// Makes `staged` the Dataset at `output`. Without `replace` the output must
// not exist. With `replace` an existing output is replaced by way of a
// backup (see above). Fails with "Dataset output must have a parent
// directory" when the output has no parent.
Status publish_staged_dataset(const std::filesystem::path& staged, const std::filesystem::path& output, bool replace,
                              const DropProgress& progress = {});

// The replace sequence for file systems that cannot swap two directories:
// moves `output` to `backup` (never replacing), fsyncs the parent, renames
// `staged` to `output` (never replacing) and fsyncs the parent again. A
// failure before the second rename moves the backup back
// (restore_dataset_backup); a failed final fsync keeps the backup and says
// so. Leaves the backup in place on success (the caller deletes it).
Status replace_dataset_by_moving_aside(const std::filesystem::path& staged, const std::filesystem::path& output,
                                       const std::filesystem::path& backup);

// The backup name used for replacing `output`, with a fresh random suffix.
std::string dataset_backup_name(const std::filesystem::path& output);

// Drops a local Dataset (refusing a missing path, a file-system root and a
// non-directory) or, for an object-store location, everything below its
// prefix (refusing a whole bucket). A Dataset path that is itself a symbolic
// link loses the link only. Object-store deletes need an object-store
// backend; see drop_object_store_dataset.
Status drop_dataset_location(const DatasetLocation& location, const DropProgress& progress = {});

}  // namespace corvane::tessaly
