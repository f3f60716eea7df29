// Everything that destroys or swaps a whole Dataset: the confirmation asked
// before a drop or a replacing import, the deletion of a local tree or an
// object-store prefix, and the publication of an import's staging directory
// (a new Dataset, or the replacement of an existing one with a backup that is
// restored when the swap fails and deleted once the new copy is in place).
//
// All functions block the calling thread and keep no state; thread safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {

// Receives (entries deleted, total entries, current entry); the first call is
// (0, total, "") and the last (total, total, "").
using DeletionProgress = std::function<void(std::uint64_t done, std::uint64_t total, std::string_view entry)>;

// Succeeds silently with `yes`. Otherwise, without a terminal on `in`, fails
// with invalid_request "{operation} requires confirmation; rerun with --yes";
// with one, writes "Permanently {operation} Dataset '{dataset}'? [y/N] " to
// `prompt` and reads one line (at most 17 bytes kept): "y" or "yes" after
// trimming, any case, confirms; anything else fails with invalid_request
// "{operation} cancelled".
Status confirm_dataset_destruction(std::string_view operation, std::string_view dataset, bool yes,
                                   bool stdin_is_terminal, Reader& in, Writer& prompt);

// Fails with "Storyline Dataset {uri} has a live writer lease held by {owner}
// until {expiry}; wait for the writer to finish" when the location's CURRENT
// names a lease that has not expired. Locations without a Storyline store pass.
Status refuse_live_writer_lease(const tessaly::DatasetLocation& location);

// Deletes every file or object of the Dataset at `location`. An object-store
// location that names a whole bucket is refused; a local path must exist, not
// be a filesystem root, and be a directory.
Status drop_dataset_location(const tessaly::DatasetLocation& location, const DeletionProgress& progress = {});

// Deletes the files of a local tree one by one (sorted), then the tree.
Status drop_local_dataset_tree(const std::filesystem::path& root, const DeletionProgress& progress = {});

// renameat2(RENAME_NOREPLACE): fails when `to` exists.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Opens, fsyncs and closes a directory; context "sync Dataset parent {}".
Status fsync_dataset_parent(const std::filesystem::path& directory);

struct StagedPublication {
  std::filesystem::path staging;
  std::filesystem::path output;
  bool replace = false;
  DeletionProgress progress;  // shows the deletion of the replaced Dataset's backup
};

// Moves the staging directory to the output. A replacement first moves the old
// Dataset aside as ".tessaly-replace-{name}-{uuid}", puts it back when the new
// copy cannot be moved into place, and deletes it only after the new copy is
// in place.
Status publish_staged_dataset(const StagedPublication& request);

// Creates "{prefix}XXXXXX" (six random letters or digits) exclusively inside
// `parent`, retrying on a name that exists. Returns its path.
Result<std::filesystem::path> create_staging_directory(const std::filesystem::path& parent, std::string_view prefix);
// As above, calling `before_create` with each candidate path before creating
// it (a failure ends the call), so that a caller can record the name durably
// first and a crash never leaves a directory nobody knows of.
Result<std::filesystem::path> create_staging_directory(
    const std::filesystem::path& parent, std::string_view prefix,
    const std::function<Status(const std::filesystem::path&)>& before_create);

// Removes a staging directory tree when destroyed, unless released.
class StagingGuard {
 public:
  explicit StagingGuard(std::filesystem::path path) : path_(std::move(path)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard();
  const std::filesystem::path& path() const { return path_; }
  void release() { released_ = true; }

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace corvane::tessaly_cli
