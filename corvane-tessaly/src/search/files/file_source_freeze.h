// One file-backed Source of a catalog snapshot and its frozen form: the
// pinned, locally readable trajectory file (an object copied into the
// catalog temporary directory first) with its file-backed data source.
// Freezing happens at most once per entry; the result, error included, is
// kept for every later reader. Thread safe; freeze() blocks the caller.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/search/files/catalog_temp_dir.h"
#include "corvane-tessaly/src/search/files/file_trajectory_source.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

struct FrozenFileSource {
  SourceFormat format = SourceFormat::storyline;
  std::shared_ptr<const FileTrajectoryDataSource> data;
};

class FileSourceEntry {
 public:
  // `runtime` (cache, read limiter, counters) may be shared by the entries
  // of one Dataset; null gives the entry its own.
  FileSourceEntry(std::shared_ptr<const MountedSource> source, std::shared_ptr<CatalogTempDirSlot> temp,
                  CatalogSnapshotOptions options, std::shared_ptr<FileTrajectoryRuntime> runtime = nullptr)
      : source_(std::move(source)), temp_(std::move(temp)), options_(options), runtime_(std::move(runtime)) {}

  const MountedSource& source() const { return *source_; }
  const CatalogSnapshotOptions& options() const { return options_; }
  // A trajectory file, local or in an object store.
  bool is_trajectory_file() const;

  // The frozen Source. A local file: its format (detected when the snapshot
  // has none), its fingerprint, which must match the size the snapshot
  // recorded ("trajectory query file changed after manifest creation: {}"),
  // and the data source over it. An object: copied first ("materialize
  // pinned trajectory object {}" around "read pinned Dataset object {}",
  // "pinned Dataset object {} disappeared", "create pinned Dataset file {}",
  // "pinned Dataset object {} exceeds max_file_bytes {}", "write pinned
  // Dataset file {}", "flush pinned Dataset file {}", "object {} size
  // changed while freezing Dataset snapshot"; detection failures as "detect
  // format for remote trajectory object {}").
  Result<std::shared_ptr<const FrozenFileSource>> freeze();

 private:
  Result<std::shared_ptr<const FrozenFileSource>> freeze_uncached();

  std::shared_ptr<const MountedSource> source_;
  std::shared_ptr<CatalogTempDirSlot> temp_;
  std::shared_ptr<CatalogTempDir> temp_held_;  // the copy's directory, once made
  CatalogSnapshotOptions options_;
  std::shared_ptr<FileTrajectoryRuntime> runtime_;
  std::mutex mu_;
  std::optional<Result<std::shared_ptr<const FrozenFileSource>>> frozen_;
};

}  // namespace corvane::tessaly
