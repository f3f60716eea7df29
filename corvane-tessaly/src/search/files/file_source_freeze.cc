/*
 * Turns one pinned trajectory file into a readable data source and makes sure it is still the file
 * the snapshot recorded. FileSourceEntry::freeze runs the work once under its lock and keeps the
 * result; freeze_uncached picks the path by the kind of Source. A local file goes straight to
 * freeze_local, while an object is first copied into the shared temporary directory by materialize
 * and the copy then takes the same route. freeze_local settles the format, builds a one-file
 * manifest, compares its fingerprint with the recorded values and opens the data source.
 */
#include "corvane-tessaly/src/search/files/file_source_freeze.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"

namespace corvane::tessaly {

namespace file_source_freeze_impl {

namespace fs = std::filesystem;

Result<std::shared_ptr<const FrozenFileSource>> freeze_local(const fs::path& path, std::optional<SourceFormat> format,
                                                             std::optional<std::uint64_t> recorded_size,
                                                             const std::optional<std::string>& recorded_modified,
                                                             const CatalogSnapshotOptions& options, bool remote,
                                                             std::string_view object_path,
                                                             const std::shared_ptr<FileTrajectoryRuntime>& runtime) {
  // A recorded format skips detection but still has to pass require_direct_query_format below.
  if (!format) {
    auto detected = [&]() -> Result<SourceFormat> {
      CORVANE_TRY(validate_local_query_manifest_options(options.manifest));
      // The file is described before detection and compared afterwards, so a format read from a
      // file that changed midway is rejected.
      CORVANE_ASSIGN_OR_RETURN(LocalQueryInputFile before, local_query_input_file(path, path.filename().string()));
      CORVANE_ASSIGN_OR_RETURN(SourceFormat f, detect_direct_query_format(path, options.manifest));
      CORVANE_TRY(check_query_file_unchanged(before));
      return f;
    }();
    if (!detected) {
      // For a copy the error names the object, since the local path is a generated name that means
      // nothing to the user.
      if (remote) {
        return fail(std::move(detected.error()).context(fmt::format("detect format for remote trajectory object {}", object_path)));
      }
      return fail(std::move(detected.error()));
    }
    format = *detected;
  }
  CORVANE_TRY(require_direct_query_format(*format, path));
  CORVANE_ASSIGN_OR_RETURN(LocalQueryManifest manifest, build_query_manifest(path, *format, {path}));
  if (remote) {
    // Decoders name documents after the file: the object's name, not the copy's.
    const std::string name = fs::path(std::string(object_path)).filename().string();
    if (!name.empty() && validate_query_relative_path(name)) {
      // The manifest shares its file list as const, so the list is copied, changed and put back.
      // If the object's name is empty or not a valid relative path, the copy's name stays.
      auto files = *manifest.files;
      files[0].relative_path = name;
      manifest.files = std::make_shared<const std::vector<LocalQueryInputFile>>(std::move(files));
    }
  }
  // The file must still be the one the snapshot listed: its size and, when
  // the snapshot recorded it, its modification time.
  const QueryFileFingerprint& fp = (*manifest.files)[0].fingerprint;
  // `fp` refers into the list that manifest.files holds now, so it has to be taken after the
  // renaming above has replaced that list. Without a recorded size this test is skipped.
  const bool size_changed = recorded_size && fp.size != *recorded_size;
  // Times are compared as text, so the recorded value must have the exact form rfc3339_from_unix
  // produces. Missing nanoseconds count as 0.
  const bool time_changed =
      recorded_modified && rfc3339_from_unix(fp.modified_seconds, fp.modified_nanos.value_or(0)) != *recorded_modified;
  if (size_changed || time_changed) {
    return fail(fmt::format("trajectory query file changed after manifest creation: {}", path.string()));
  }
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<const FileTrajectoryDataSource> data,
                           runtime ? new_file_trajectory_data_source(manifest, runtime)
                                   : new_file_trajectory_data_source(manifest, options.files));
  auto frozen = std::make_shared<FrozenFileSource>();
  frozen->format = *format;
  frozen->data = std::move(data);
  return std::shared_ptr<const FrozenFileSource>(std::move(frozen));
}

// Builds a unique name that keeps the object's last extension: "runs/a.jsonl" becomes "remote-",
// 32 hex digits and ".jsonl". A name with no extension, a bare trailing dot or an extension that
// is not UTF-8 gets "json".
std::string local_copy_name(std::string_view object_path) {
  std::string uuid;
  for (char c : new_uuid_v4_string()) {
    if (c != '-') uuid += c;
  }
  std::string ext = fs::path(std::string(object_path)).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !is_valid_utf8(ext)) ext = "json";
  return fmt::format("remote-{}.{}", uuid, ext);
}

// Copies the object into `dir`; its bytes are compared with the recorded size.
Status materialize(objstore::ObjectStore& store, std::string_view store_path, std::string_view object_path,
                   std::uint64_t recorded_size, std::uint64_t max_file_bytes, const fs::path& local) {
  // The whole object is read before the local file is created, so a failed read leaves no file
  // behind.
  auto bytes = store.read(store_path);
  if (!bytes) {
    if (bytes.error().detail() == Detail::not_found) {
      return fail(fmt::format("pinned Dataset object {} disappeared", object_path));
    }
    return fail(std::move(bytes.error()).context(fmt::format("read pinned Dataset object {}", object_path)));
  }
  std::FILE* out = std::fopen(local.c_str(), "wb");
  if (!out) return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("create pinned Dataset file {}", local.string())));
  std::uint64_t total = 0;
  const std::string_view data = *bytes;
  // Writes in blocks of 64 KiB: 150000 bytes go out as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    // The sum saturates instead of wrapping, so an overflow cannot slip under the limit.
    total = total + n < total ? UINT64_MAX : total + n;
    // Tested before the block is written, so no more than max_file_bytes reach the disk; a file of
    // exactly that size passes.
    if (total > max_file_bytes) {
      std::fclose(out);
      return fail(fmt::format("pinned Dataset object {} exceeds max_file_bytes {}", object_path, max_file_bytes));
    }
    if (std::fwrite(data.data() + at, 1, n, out) != n) {
      std::fclose(out);
      return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("write pinned Dataset file {}", local.string())));
    }
  }
  if (std::fflush(out) != 0 || std::fclose(out) != 0) {
    return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("flush pinned Dataset file {}", local.string())));
  }
  // A length other than the one recorded means the object was replaced after the snapshot was
  // taken.
  if (total != recorded_size) return fail(fmt::format("object {} size changed while freezing Dataset snapshot", object_path));
  return {};
}

}  // namespace file_source_freeze_impl

// Callers test this before freeze(), which fails for any other kind of Source.
bool FileSourceEntry::is_trajectory_file() const {
  return std::holds_alternative<MountedLocalFile>(source_->pinned) ||
         std::holds_alternative<MountedObjectFile>(source_->pinned);
}

// The lock is held through the whole freeze, copying included, so concurrent callers wait and then
// share one result. freeze_uncached must not call back into freeze(), as the mutex is not
// recursive.
Result<std::shared_ptr<const FrozenFileSource>> FileSourceEntry::freeze() {
  std::lock_guard lock(mu_);
  if (!frozen_) frozen_ = freeze_uncached();
  return *frozen_;
}

// Runs with mu_ held, because it writes temp_held_.
Result<std::shared_ptr<const FrozenFileSource>> FileSourceEntry::freeze_uncached() {
  using namespace file_source_freeze_impl;
  if (const auto* local = std::get_if<MountedLocalFile>(&source_->pinned)) {
    return freeze_local(local->path, local->format, local->size_bytes, local->last_modified, options_, false, "",
                        runtime_);
  }
  if (const auto* object = std::get_if<MountedObjectFile>(&source_->pinned)) {
    const std::string context = fmt::format("materialize pinned trajectory object {}", object->location);
    auto dir = temp_->get();
    if (!dir) return fail(std::move(dir.error()).context(context));
    // The entry keeps its own reference to the directory, since the frozen source goes on reading
    // a file below it.
    temp_held_ = *dir;
    const fs::path local = temp_held_->path() / local_copy_name(object->location);
    if (!object->store) return fail(Error("no object store for the Source").context(context));
    if (auto copied = materialize(*object->store, object->meta.path, object->location, object->meta.content_length,
                                  options_.files.max_file_bytes, local);
        !copied) {
      return fail(std::move(copied.error()).context(context));
    }
    // The copy is checked against the object's length but not against a time, because its
    // modification time is that of the copying.
    return freeze_local(local, object->format, object->meta.content_length, std::nullopt, options_, true,
                        object->location, runtime_);
  }
  return fail("Source is not a trajectory file");
}

}  // namespace corvane::tessaly
