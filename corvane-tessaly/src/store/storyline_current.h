// Local replacement of a Storyline store's CURRENT pointer file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Replaces the file at `current_path` with exactly `content`: the parent
// directory (and its ancestors) is created, a temporary file
// "CURRENT.tmp-<pid>-<n>" (n from the process-wide Storyline sequence) is
// created exclusively beside it with permission bits 0666 before the umask,
// written, flushed, renamed over CURRENT, and the directory is flushed.
// Readers see the old or the new content, also after a crash. Each step's
// failure carries its own context ("create Storyline root {}", "create
// Storyline CURRENT temp {}", "write Storyline CURRENT temp {}", "sync
// Storyline CURRENT temp {}", "publish Storyline CURRENT {}", "open
// Storyline root {} for sync", "sync Storyline root {}") over the system
// error, with no error kind; a path without a parent fails with "Storyline
// CURRENT path has no parent". A temporary file is removed again when a step
// before the rename fails, so a failed write leaves nothing behind; after a
// failed directory flush the new content is in place. Blocks the calling
// thread; thread safe.
Status write_storyline_current_local(const std::filesystem::path& current_path, std::string_view content);

// Test seam: the steps above a fault can be injected into. A hook returning
// a non-zero errno makes that step fail with it as if the system call had;
// 0 lets the step run. Process wide; install it only while no other test
// writes a local CURRENT. Returns the previous hook.
enum class StorylineCurrentStep : std::uint8_t {
  create_root,
  create_temp,
  write_temp,
  sync_temp,
  publish,
  open_root,
  sync_root
};
using StorylineCurrentFaultHook = int (*)(StorylineCurrentStep step);
StorylineCurrentFaultHook set_storyline_current_fault_hook(StorylineCurrentFaultHook hook);

}  // namespace corvane::tessaly
