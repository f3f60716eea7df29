/*
 * Deletes Datasets on local disk or in an object store and renames staged ones into place. The
 * confirmation prompt and the writer-lease check are separate gates that drop_dataset_location
 * does not call, so running them first is up to the caller. Publishing over an existing Dataset
 * moves it to a backup, renames the staged directory in, and deletes the backup through the same
 * drop code. The parent directory is synced after each of these steps, so a rename is on disk
 * before the next step relies on it.
 */
#include "corvane-tessaly-cli/src/exchange/drop/dataset_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"
#include "corvane-base/src/uuid.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace dataset_drop_detail {

std::unexpected<Error> os_failure(std::string context, int error_number) {
  return fail(Error(Detail::io, std::strerror(error_number)).context(std::move(context)));
}

// Also strips the '\r' of a CRLF line, so "Yes\r" becomes "yes". The unsigned char casts are
// needed because the ctype functions are undefined for negative values.
std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string format_unix_ms(std::uint64_t ms) {
  // Milliseconds are cut off, not rounded: 1999 gives 1970-01-01T00:00:01Z.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer.data();
}

// Always returns a failure: the given error when the old Dataset is back in place, or a text with
// both errors and both paths when the move back fails, so the user can find the backup.
Status restore_dataset_backup(const std::filesystem::path& output, const std::filesystem::path& backup, Error error) {
  if (Status restored = rename_no_replace(backup, output); !restored) {
    return fail(fmt::format("{}; failed to restore old Dataset from {} to {}: {}", error.to_string(), backup.string(),
                            output.string(), restored.error().to_string()));
  }
  return fail(std::move(error));
}

}  // namespace dataset_drop_detail

namespace ddd = dataset_drop_detail;

Status confirm_dataset_destruction(std::string_view operation, std::string_view dataset, bool yes,
                                   bool stdin_is_terminal, Reader& in, Writer& prompt) {
  if (yes) return {};
  if (!stdin_is_terminal) {
    return fail(cli_boundary_error(ErrorKind::invalid_request,
                                   fmt::format("{} requires confirmation; rerun with --yes", operation)));
  }
  if (Status written = prompt.write(fmt::format("Permanently {} Dataset '{}'? [y/N] ", operation, dataset)); !written) {
    return fail(std::move(written).error().context("write Dataset confirmation prompt"));
  }
  // The prompt has no newline, so it must be flushed before the read below waits for an answer.
  if (Status flushed = prompt.flush(); !flushed) {
    return fail(std::move(flushed).error().context("flush Dataset confirmation prompt"));
  }
  std::string answer;
  // Reads single bytes so that nothing after the newline is consumed, and stops at 17 bytes so
  // that endless input cannot grow the answer.
  while (answer.size() < 17) {
    char byte = 0;
    auto got = in.read(std::span<char>(&byte, 1));
    if (!got) return fail(std::move(got).error().context("read Dataset confirmation"));
    if (*got == 0 || byte == '\n') break;
    answer.push_back(byte);
  }
  if (!is_valid_utf8(answer)) return fail("Dataset confirmation is not UTF-8");
  const std::string normalised = ddd::lower_trimmed(answer);
  // Anything else cancels, including the empty answer left by a bare Enter or end of input.
  if (normalised == "y" || normalised == "yes") return {};
  return fail(cli_boundary_error(ErrorKind::invalid_request, fmt::format("{} cancelled", operation)));
}

Status refuse_live_writer_lease(const tessaly::DatasetLocation& location) {
  if (location.local_path) {
    std::error_code ec;
    // A local directory without a CURRENT file returns here, before any store is opened on it.
    if (!std::filesystem::exists(*location.local_path / "CURRENT", ec)) return {};
  }
  CORVANE_ASSIGN_OR_RETURN(tessaly::StorylineStore store, tessaly::open_storyline_store(location.uri));
  auto current = tessaly::read_storyline_current(store);
  // A Dataset that holds no readable CURRENT has no writer to protect.
  if (!current || !current->exists || !current->control.lease) return {};
  const tessaly::StorylineWriterLease& lease = *current->control.lease;
  // A lease that expires at this very millisecond already counts as expired.
  if (lease.expires_at_unix_ms <= tessaly::unix_now_millis()) return {};
  return fail(cli_boundary_error(
      ErrorKind::conflict,
      fmt::format("Storyline Dataset {} has a live writer lease held by {} until {}; wait for the writer to finish",
                  location.uri, lease.owner_id, ddd::format_unix_ms(lease.expires_at_unix_ms))));
}

// Lists all files before deleting any, so progress has a fixed total. It stops at the first
// failure, and files unlinked by then stay deleted.
Status drop_local_dataset_tree(const std::filesystem::path& root, const DeletionProgress& progress) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A symlink to a directory is listed as a file, so unlink removes the link and leaves its
    // target alone.
    if (!it->is_directory(ec) || it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec) return ddd::os_failure(fmt::format("walk Dataset {}", root.string()), ec.value());
  std::sort(files.begin(), files.end());
  const std::uint64_t total = files.size();
  if (progress) progress(0, total, "");
  std::uint64_t done = 0;
  for (const auto& file : files) {
    std::string name = file.lexically_relative(root).generic_string();
    // A file that has vanished since the walk counts as deleted.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return ddd::os_failure(fmt::format("delete file {}", file.string()), errno);
    }
    ++done;
    if (progress) progress(done, total, name);
  }
  // Removes the directories left behind, along with anything created since the walk.
  std::filesystem::remove_all(root, ec);
  if (ec) return ddd::os_failure(fmt::format("drop local Dataset {}", root.string()), ec.value());
  if (progress) progress(total, total, "");
  return {};
}

Status drop_dataset_location(const tessaly::DatasetLocation& location, const DeletionProgress& progress) {
  if (!location.local_path) {
    std::string_view uri = location.uri;
    const std::size_t scheme = uri.find("://");
    std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.empty()) return fail("refusing to drop an entire object-store bucket; name a Dataset prefix");
    auto store = objstore::objstore_operator_for_uri(location.uri, tessaly::storage_object_store_options());
    if (!store) return fail(std::move(store).error().context("parse Dataset URI for drop"));
    auto entries = objstore::objstore_list_entries(*store, "");
    if (!entries) return fail(std::move(entries).error().context(fmt::format("list objects under {}", location.uri)));
    const std::uint64_t total = entries->size();
    if (progress) progress(0, total, "");
    std::uint64_t done = 0;
    for (const auto& entry : *entries) {
      // Listed entries are files: delete each one, so the progress is real.
      if (Status removed = store->store->remove(entry.path); !removed && removed.error().detail() != Detail::not_found) {
        return fail(std::move(removed).error().context(fmt::format("delete object {} under {}", entry.path, location.uri)));
      }
      ++done;
      if (progress) progress(done, total, entry.path);
    }
    // Clears whatever the listing did not include, now that the listed objects are gone.
    if (Status removed = objstore::objstore_remove_all_root(*store); !removed) {
      return fail(std::move(removed).error().context(fmt::format("delete objects under {}", location.uri)));
    }
    if (progress) progress(total, total, "");
    return {};
  }
  const std::filesystem::path& path = *location.local_path;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("Dataset does not exist: {}", location.uri));
  std::error_code ec;
  // The root check uses the resolved path, so "/tmp/.." or a link to "/" is caught. If resolving
  // fails, the path is judged as given.
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(path, ec);
  const std::filesystem::path& judged = ec ? path : absolute;
  if (judged.relative_path().empty() || !judged.has_filename()) {
    return fail("refusing to drop a filesystem root as a Dataset");
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("Dataset is not a directory: {}", location.uri));
  return drop_local_dataset_tree(path, progress);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST if the target exists, with no gap between
  // check and rename. Both paths must be on one filesystem, or the call fails with EXDEV.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return ddd::os_failure(fmt::format("rename {} to {}", from.string(), to.string()), errno);
  }
  return {};
}

Status fsync_dataset_parent(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ddd::os_failure(fmt::format("sync Dataset parent {}", directory.string()), errno);
  const int rc = ::fsync(fd);
  // close() may overwrite errno, so the value from fsync is saved first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return ddd::os_failure(fmt::format("sync Dataset parent {}", directory.string()), saved);
  return {};
}

Status publish_staged_dataset(const StagedPublication& request) {
  const std::filesystem::path parent = request.output.parent_path();
  // A bare name such as "out" has no parent path and is refused, since the parent is needed for
  // the syncs and the backup.
  if (parent.empty()) return fail("Dataset output must have a parent directory");
  if (!request.replace) {
    // Without replace, the rename is itself the existence check: an output already there makes it
    // fail and stays untouched.
    if (Status renamed = rename_no_replace(request.staging, request.output); !renamed) {
      return fail(std::move(renamed).error().context(fmt::format("publish new Dataset {}", request.output.string())));
    }
    return fsync_dataset_parent(parent);
  }
  std::string name = request.output.filename().string();
  if (name.empty()) name = "dataset";
  // The backup sits beside the output, so the move stays in one directory and a single sync covers
  // both names. The UUID keeps it apart from earlier backups.
  const std::filesystem::path backup = parent / fmt::format(".tessaly-replace-{}-{}", name, new_uuid_v4_string());
  if (Status moved = rename_no_replace(request.output, backup); !moved) {
    return fail(std::move(moved).error().context(fmt::format("move existing Dataset to {}", backup.string())));
  }
  if (Status synced = fsync_dataset_parent(parent); !synced) {
    return ddd::restore_dataset_backup(request.output, backup, std::move(synced).error());
  }
  // Between the two renames nothing exists at the output path, so a failure here moves the backup
  // back.
  if (Status published = rename_no_replace(request.staging, request.output); !published) {
    return ddd::restore_dataset_backup(
        request.output, backup,
        std::move(published).error().context(fmt::format("publish replacement Dataset {}", request.output.string())));
  }
  // From here on the new Dataset is in place and nothing is rolled back. A failed sync keeps the
  // backup and names it in the error.
  if (Status synced = fsync_dataset_parent(parent); !synced) {
    return fail(std::move(synced).error().context(fmt::format("sync replacement Dataset parent {}; old Dataset remains at {}",
                                                              parent.string(), backup.string())));
  }
  auto backup_location = tessaly::parse_dataset_uri(backup.string());
  if (!backup_location) return fail("replaced Dataset backup path is not valid UTF-8");
  // A failure here is still reported as an error, although the replacement is already published.
  if (Status dropped = drop_dataset_location(*backup_location, request.progress); !dropped) {
    return fail(std::move(dropped).error().context(fmt::format("delete replaced Dataset backup {}", backup.string())));
  }
  return fsync_dataset_parent(parent);
}

Result<std::filesystem::path> create_staging_directory(const std::filesystem::path& parent, std::string_view prefix) {
  return create_staging_directory(parent, prefix, [](const std::filesystem::path&) -> Status { return {}; });
}

// Tries up to 64 random names. before_create runs before each mkdir, so it can run more than once
// if another process takes the name first.
Result<std::filesystem::path> create_staging_directory(
    const std::filesystem::path& parent, std::string_view prefix,
    const std::function<Status(const std::filesystem::path&)>& before_create) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string random = random_hex_string(6);
    std::string suffix;
    for (std::size_t i = 0; i < 6; ++i) {
      // Two hex digits pick one character: "3f" is 63, and 63 % 62 = 1 selects 'b'.
      const unsigned value = std::stoul(random.substr(i * 2, 2), nullptr, 16);
      suffix.push_back(kAlphabet[value % kAlphabet.size()]);
    }
    const std::filesystem::path path = parent / (std::string(prefix) + suffix);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) continue;
    CORVANE_TRY(before_create(path));
    // mkdir decides who owns the name; the exists() test only skips names known to be taken.
    // EEXIST leads to another attempt, other errors end the call.
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return ddd::os_failure(fmt::format("create staging directory {}", path.string()), errno);
  }
  return fail(fmt::format("could not create a unique staging directory in {}", parent.string()));
}

// Deletes the staging tree unless it was released. Errors are dropped because a destructor cannot
// return them, and a directory already renamed away leaves nothing to remove.
StagingGuard::~StagingGuard() {
  if (released_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvane::tessaly_cli
