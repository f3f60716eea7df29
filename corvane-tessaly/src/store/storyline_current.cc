/*
 * Replaces a local CURRENT file by writing a temporary file beside it, flushing that, renaming it
 * over the target and flushing the directory. Steps run through one helper that consults a
 * process-wide fault hook and adds the step's context to failures; only the close bypasses it.
 * Failures from the write up to the rename delete the temporary file, while later ones leave the
 * new content in place.
 */
#include "corvane-tessaly/src/store/storyline_current.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

namespace {

std::atomic<StorylineCurrentFaultHook> current_fault_hook{nullptr};

// The injected errno of `step`, 0 when none.
int injected(StorylineCurrentStep step) {
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the hook in between.
  const StorylineCurrentFaultHook hook = current_fault_hook.load();
  return hook ? hook(step) : 0;
}

// Runs `op` unless a fault is injected into `step`; the failure gets the
// text `context()` builds (only then).
template <typename Context, typename Op>
Status step_status(StorylineCurrentStep step, Context&& context, Op&& op) {
  // An injected fault replaces the operation, which does not run: a fault in `publish` leaves the
  // target as it was.
  if (const int err = injected(step); err != 0) return fail(os_error(err).context(context()));
  Status status = op();
  if (!status) return fail(std::move(status).error().context(context()));
  return {};
}

}  // namespace

StorylineCurrentFaultHook set_storyline_current_fault_hook(StorylineCurrentFaultHook hook) {
  return current_fault_hook.exchange(hook);
}

Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content) {
  const LocalPathParts parts = split_local_path(current_path);
  if (!parts.parent || !parts.name) return fail("Storyline CURRENT path has no parent");
  const std::filesystem::path root = parent_or_current(*parts.parent);
  const std::filesystem::path target = root / *parts.name;
  const auto root_text = [&] { return path_display_text(root); };

  CORVANE_TRY(step_status(StorylineCurrentStep::create_root, [&] { return fmt::format("create Storyline root {}", root_text()); },
                          [&] { return create_directories_durably(root); }));

  // The process id separates processes and the sequence number separates calls within one. Sharing
  // the target's directory keeps the rename within one directory, as rename cannot cross file
  // systems.
  const std::filesystem::path temp =
      root / fmt::format("{}.tmp-{}-{}", *parts.name, static_cast<std::uint32_t>(::getpid()),
                         next_storyline_process_sequence());
  const auto temp_text = [&] { return path_display_text(temp); };
  UniqueFd file;
  CORVANE_TRY(step_status(StorylineCurrentStep::create_temp, [&] { return fmt::format("create Storyline CURRENT temp {}", temp_text()); },
                          [&]() -> Status {
                            // O_EXCL refuses an existing file. A failure here returns without the
                            // cleanup below, which could otherwise delete a file this call did not
                            // create.
                            CORVANE_ASSIGN_OR_RETURN(file, open_fd(temp, O_WRONLY | O_CREAT | O_EXCL, 0666));
                            return {};
                          }));
  // A failed write leaves nothing behind: until the rename the temporary
  // file is ours alone.
  const auto discard = [&](Status failed) -> Status {
    // Closes before unlinking and ignores the unlink result, so the caller gets the error of the
    // step that failed.
    file.reset();
    ::unlink(temp.c_str());
    return failed;
  };
  if (Status written = step_status(StorylineCurrentStep::write_temp, [&] { return fmt::format("write Storyline CURRENT temp {}", temp_text()); },
                                   [&] { return write_all_fd(file.get(), content); });
      !written) {
    return discard(std::move(written));
  }
  // Has to precede the rename; otherwise a crash could leave CURRENT naming a file whose data
  // never reached the disk.
  if (Status synced = step_status(StorylineCurrentStep::sync_temp, [&] { return fmt::format("sync Storyline CURRENT temp {}", temp_text()); },
                                  [&] { return fsync_fd(file.get()); });
      !synced) {
    return discard(std::move(synced));
  }
  // Closing can report a delayed write error, so it is checked while the old CURRENT is still in
  // place.
  if (Status closed = file.close(); !closed) {
    return discard(fail(std::move(closed).error().context(fmt::format("write Storyline CURRENT temp {}", temp_text()))));
  }
  if (Status renamed = step_status(StorylineCurrentStep::publish, [&] { return fmt::format("publish Storyline CURRENT {}", path_display_text(target)); },
                                   [&] { return rename_path(temp, target, PublishMode::replace); });
      !renamed) {
    return discard(std::move(renamed));
  }
  UniqueFd dir;
  // The temporary name no longer exists from here on, so failures return directly. Flushing the
  // directory is what makes the rename itself durable.
  CORVANE_TRY(step_status(StorylineCurrentStep::open_root, [&] { return fmt::format("open Storyline root {} for sync", root_text()); },
                          [&]() -> Status {
                            CORVANE_ASSIGN_OR_RETURN(dir, open_fd(root, O_RDONLY | O_DIRECTORY));
                            return {};
                          }));
  return step_status(StorylineCurrentStep::sync_root, [&] { return fmt::format("sync Storyline root {}", root_text()); },
                     [&] { return fsync_fd(dir.get()); });
}

}  // namespace corvane::tessaly
