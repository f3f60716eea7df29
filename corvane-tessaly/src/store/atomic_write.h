// Whole-file writes to local disk that a reader never sees half done and a
// crash never tears: the bytes go to a staging file in the target's
// directory, are fsynced, and the staging file is renamed into place; then
// the directory is fsynced so the new name survives a crash too.
//
// Every function blocks the calling thread and is thread safe (distinct
// staging names per call).
#pragma once

#include <filesystem>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/fs/durable_write.h"

namespace corvane::tessaly {

// Writes `bytes` to `target` by the durable-write routine
// (corvane-base/src/fs/durable_write.h), staging files ".tessaly-object-*". With `overwrite` an existing
// regular file is replaced by rename; without it the target must not exist
// and is published by a rename that never replaces, so exactly one of
// several concurrent writers wins and the others fail with "export output
// already exists; pass --overwrite". On failure no staging file is left.
// The target is either absent, the old content or the new content, at any
// moment and after any crash.
Status write_local_object_atomic(const std::filesystem::path& target, std::string_view bytes, bool overwrite);

// The same for bytes made while they are written (see DurableWriteFill): the
// target is checked before `fill` runs, and an error of `fill` is returned
// unchanged with nothing left behind.
Status write_local_object_atomic_streamed(const std::filesystem::path& target, const DurableWriteFill& fill,
                                          bool overwrite);

}  // namespace corvane::tessaly
