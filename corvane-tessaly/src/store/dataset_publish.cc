/*
 * Moves a staged Dataset directory into its final place and deletes Datasets, local or in an
 * object store. publish_staged_dataset syncs the staged tree, renames it into place and, for a
 * replace, ends in drop_dataset_location, the same entry point that serves plain drops. The only
 * state is the file system itself, so the order of renames and parent syncs carries the recovery
 * guarantees: the old Dataset is deleted only after the parent directory has been synced.
 */
#include "corvane-tessaly/src/store/dataset_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/uuid.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/dataset_url.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {

namespace dataset_publish_detail {

void report(const DropProgress& progress, std::uint64_t done, std::uint64_t total, std::string_view item) {
  if (progress) progress(done, total, item);
}

// Needs local_path to be set, which drop_dataset_location checks before it calls.
Status drop_local_dataset(const DatasetLocation& location, const DropProgress& progress) {
  const std::filesystem::path& path = *location.local_path;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the directory check below, and
  // remove_local_dataset_tree then removes just the link. A dangling link is reported as missing.
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Dataset does not exist: {}", location.uri));
  if (!split_local_path(path).name) return fail("refusing to drop a filesystem root as a Dataset");
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("Dataset is not a directory: {}", location.uri));
  return remove_local_dataset_tree(path, progress);
}

// Deletes the listed objects one at a time and stops at the first failure, leaving the rest in
// place. Objects deleted before the failure are not brought back.
Status drop_object_store_dataset(const DatasetLocation& location, const DropProgress& progress) {
  auto url = parse_url(location.uri);
  if (!url) return fail(std::move(url.error()).context("parse Dataset URI for drop"));
  std::string_view prefix = url->path;
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return fail("refusing to drop an entire object-store bucket; name a Dataset prefix");
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter store, objstore::objstore_operator_for_uri(location.uri, storage_object_store_options()));
  auto entries = objstore::objstore_list_entries(store, "");
  if (!entries) return fail(std::move(entries.error()).context(fmt::format("list objects under {}", location.uri)));
  const std::uint64_t total = entries->size();
  std::uint64_t done = 0;
  // Gives the caller the total before the first delete. For an empty listing this reports 0 of 0.
  report(progress, 0, total, "");
  for (const objstore::ObjectMeta& entry : *entries) {
    if (auto removed = objstore::objstore_remove_all(store, entry.path); !removed) {
      return fail(std::move(removed.error()).context(fmt::format("delete object {} under {}", entry.path, location.uri)));
    }
    if (done < total) ++done;
    report(progress, done, total, entry.path);
  }
  CORVANE_TRY(objstore::objstore_remove_all_root(store));
  // Sent only once the root removal has succeeded too, with an empty item, so the last count can
  // arrive twice: once for the last object and once here.
  report(progress, total, total, "");
  return {};
}

}  // namespace dataset_publish_detail

// Used for every one-way move in this file, so a target that appears in the meantime makes the
// move fail instead of being overwritten.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_path(from, to, PublishMode::no_replace);
}

// A rename changes entries of the parent directory, so the parent is what has to be synced for the
// new name to survive a crash.
Status fsync_dataset_parent(const std::filesystem::path& dir) {
  auto synced = fsync_directory(dir);
  if (!synced) return fail(std::move(synced.error()).context(fmt::format("sync Dataset parent {}", path_display_text(dir))));
  return {};
}

// The original cause stays the main error in both outcomes. If the move back fails, the new Error
// takes over the detail and, where set, the kind, so callers that test those see the same values;
// only the text grows.
Error restore_dataset_backup(const std::filesystem::path& output, const std::filesystem::path& backup, Error cause) {
  auto restored = rename_no_replace(backup, output);
  if (restored) return cause;
  Error extended(cause.detail(), fmt::format("{}; failed to restore old Dataset from {} to {}: {}", cause.to_string(),
                                             path_display_text(backup), path_display_text(output),
                                             restored.error().to_string()));
  if (cause.kind()) extended.with_kind(*cause.kind());
  return extended;
}

Status remove_local_dataset_tree(const std::filesystem::path& given_dir, const DropProgress& progress) {
  using namespace dataset_publish_detail;
  // With a trailing separator, lstat would resolve a link and report the directory behind it, and
  // the link check below would miss it.
  const std::filesystem::path dir = strip_trailing_separators(given_dir);
  struct stat own {};
  if (::lstat(dir.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    // The Dataset path is a link to a directory elsewhere: the link goes,
    // the tree it points to stays.
    if (::unlink(dir.c_str()) != 0) return os_failure(errno, fmt::format("drop local Dataset {}", path_display_text(dir)));
    report(progress, 1, 1, path_display_text(dir.filename()));
    return {};
  }
  CORVANE_ASSIGN_OR_RETURN(auto files, list_files_recursive(dir));
  const std::uint64_t total = files.size();
  std::uint64_t done = 0;
  for (const std::filesystem::path& file : files) {
    // unlink removes a symbolic link itself, never what it points to.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return os_failure(errno, fmt::format("delete file {}", path_display_text(file)));
    }
    ++done;
    report(progress, done, total, path_display_text(file.lexically_relative(dir)));
  }
  std::error_code ec;
  // Also takes entries created after the listing, without progress reports. A tree that held no
  // files gets here without any report at all.
  std::filesystem::remove_all(dir, ec);  // does not follow symbolic links
  if (ec) return os_failure(ec, fmt::format("drop local Dataset {}", path_display_text(dir)));
  return {};
}

// For an output named "runs" the result starts with ".tessaly-replace-runs-". The word "dataset"
// stands in when the path has no final name.
std::string dataset_backup_name(const std::filesystem::path& output) {
  const LocalPathParts parts = split_local_path(output);
  const std::string name = parts.name ? path_display_text(*parts.name) : "dataset";
  return fmt::format(".tessaly-replace-{}-{}", name, random_hex_string(16));
}

Status replace_dataset_by_moving_aside(const std::filesystem::path& staged, const std::filesystem::path& output,
                                       const std::filesystem::path& backup) {
  const std::filesystem::path parent = parent_or_current(split_local_path(output).parent.value_or(std::filesystem::path()));
  const std::string backup_text = path_display_text(backup);
  // Fails when there is no existing output; nothing has been changed then, and the staged tree
  // stays where it was.
  if (auto moved = rename_no_replace(output, backup); !moved) {
    return fail(std::move(moved.error()).context(fmt::format("move existing Dataset to {}", backup_text)));
  }
  // The old Dataset's backup name must be durable before the staged tree takes over the output
  // name, so that a crash between the two renames leaves the old data findable.
  if (auto synced = fsync_dataset_parent(parent); !synced) {
    return fail(restore_dataset_backup(output, backup, std::move(synced.error())));
  }
  if (auto renamed = rename_no_replace(staged, output); !renamed) {
    Error cause =
        std::move(renamed.error()).context(fmt::format("publish replacement Dataset {}", path_display_text(output)));
    return fail(restore_dataset_backup(output, backup, std::move(cause)));
  }
  // No move back from here on: the output name is now taken by the new Dataset, so the error text
  // tells where the old one is kept.
  if (auto synced = fsync_dataset_parent(parent); !synced) {
    return fail(std::move(synced.error())
                    .context(fmt::format("sync replacement Dataset parent {}; old Dataset remains at {}",
                                         path_display_text(parent), backup_text)));
  }
  return {};
}

// An error does not always mean that the output is unchanged. Once the swap or the second rename
// has succeeded, the new Dataset is in place, and later failures concern only syncing or the old
// copy. Staged and output must be on one file system, since rename cannot cross between two.
Status publish_staged_dataset(const std::filesystem::path& staged, const std::filesystem::path& output, bool replace,
                              const DropProgress& progress) {
  const LocalPathParts parts = split_local_path(output);
  if (!parts.parent) return fail("Dataset output must have a parent directory");
  const std::filesystem::path parent = parent_or_current(*parts.parent);
  // The staged tree must be on disk whole before the rename makes it the
  // Dataset; otherwise a crash could publish a name over missing files.
  if (auto synced = fsync_tree(staged); !synced) {
    return fail(std::move(synced.error()).context(fmt::format("sync staged Dataset {}", path_display_text(staged))));
  }
  if (!replace) {
    if (auto renamed = rename_no_replace(staged, output); !renamed) {
      return fail(std::move(renamed.error()).context(fmt::format("publish new Dataset {}", path_display_text(output))));
    }
    return fsync_dataset_parent(parent);
  }

  // Placed beside the output so that the move is a plain rename within one directory, and so that
  // syncing this one parent covers it.
  const std::filesystem::path backup = parent / dataset_backup_name(output);
  const std::string backup_text = backup.native();
  // Preferred: swap the two directories in one step, so the output always
  // holds a complete Dataset (old or new), even across a crash; then move
  // the old one to the backup name. Where the swap is not possible (file
  // system without it, a side missing) the move-aside sequence below runs
  // and produces its own errors and recovery.
  if (rename_path(staged, output, PublishMode::exchange)) {
    // After the swap, the staged path holds the old Dataset, so that is the path moved to the
    // backup name.
    if (auto moved = rename_no_replace(staged, backup); !moved) {
      return fail(std::move(moved.error())
                      .context(fmt::format("move replaced Dataset to {}; old Dataset remains at {}", backup_text,
                                           path_display_text(staged))));
    }
    if (auto synced = fsync_dataset_parent(parent); !synced) {
      return fail(std::move(synced.error())
                      .context(fmt::format("sync replacement Dataset parent {}; old Dataset remains at {}",
                                           path_display_text(parent), backup_text)));
    }
  } else {
    CORVANE_TRY(replace_dataset_by_moving_aside(staged, output, backup));
  }
  // The backup's text goes into the location as its URI, so it has to be valid UTF-8. A failure
  // here leaves the backup on disk beside the new Dataset.
  if (!is_valid_utf8(backup_text)) return fail("replaced Dataset backup path is not valid UTF-8");
  // The backup is named directly (not re-parsed from text), so what is
  // dropped is exactly the directory moved aside above.
  const DatasetLocation backup_location{backup_text, backup, DatasetLocationKind::Local};
  if (auto dropped = drop_dataset_location(backup_location, progress); !dropped) {
    return fail(std::move(dropped.error()).context(fmt::format("delete replaced Dataset backup {}", backup_text)));
  }
  return {};
}

Status drop_dataset_location(const DatasetLocation& location, const DropProgress& progress) {
  // local_path alone decides the branch; the location's kind is not consulted.
  if (location.local_path) return dataset_publish_detail::drop_local_dataset(location, progress);
  return dataset_publish_detail::drop_object_store_dataset(location, progress);
}

}  // namespace corvane::tessaly
