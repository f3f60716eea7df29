// Group commit support for local segment datasets.
//
// An append batch may touch many events roots, and a durable file write
// costs two journal commits of the file system (file, then directory). Done
// root by root this puts several disk flushes in front of every
// acknowledgement. Instead the append path writes each root's segment files
// through a DeferredSyncStore, which puts every file in place (staging file,
// rename) without flushing and remembers the files and directories it
// touched; the batch then makes all of them durable in one concurrent sync
// step (sync_paths) before any event manifest names the new versions.
//
// Until that step has succeeded the new files may be lost or empty after a
// power failure; no event manifest names them yet, and readers open segment
// versions by the number the manifest gives, so such files are never read.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::tessaly {

// A local directory seen as an object store; reads, listings and removals
// are those of the ordinary file store, plain and create-only writes skip
// the disk flush (If-Match writes keep it). Thread safe.
class DeferredSyncStore final : public objstore::ObjectStore {
 public:
  // `directory`: an absolute local path; it need not exist yet.
  static Result<std::shared_ptr<DeferredSyncStore>> open(const std::string& directory);

  const std::string& uri() const override { return inner_->uri(); }
  Result<std::optional<objstore::ObjectMeta>> stat(std::string_view path) override { return inner_->stat(path); }
  Result<std::string> read(std::string_view path, std::optional<objstore::ByteRange> range) override {
    return inner_->read(path, range);
  }
  Status read_stream(std::string_view path, std::optional<objstore::ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) override {
    return inner_->read_stream(path, range, sink);
  }
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override;
  Result<std::vector<objstore::ObjectMeta>> list(std::string_view prefix, bool recursive) override {
    return inner_->list(prefix, recursive);
  }
  Status remove(std::string_view path) override { return inner_->remove(path); }
  Status remove_all(std::string_view prefix) override { return inner_->remove_all(prefix); }

  // The files and directories written since the last call (each once), in
  // the order they were first touched; the list is emptied.
  std::vector<std::string> take_unsynced();

 private:
  DeferredSyncStore(std::shared_ptr<objstore::ObjectStore> inner, std::string directory)
      : inner_(std::move(inner)), directory_(std::move(directory)) {}
  void note(std::string path);

  std::shared_ptr<objstore::ObjectStore> inner_;
  std::string directory_;  // absolute, no trailing '/'
  std::mutex mutex_;
  std::vector<std::string> unsynced_;
};

// Removes files on a thread of its own, so that the disk time of freeing
// them stays off the path that acknowledges appends. Thread safe; the
// destructor removes what is still queued and joins the thread.
class BackgroundRemover {
 public:
  BackgroundRemover() = default;
  BackgroundRemover(const BackgroundRemover&) = delete;
  BackgroundRemover& operator=(const BackgroundRemover&) = delete;
  ~BackgroundRemover();
  // Queues the files; failures to remove them are ignored (they are
  // staging files, which nothing reads).
  void remove_later(std::vector<std::string> paths);

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Makes every path (regular files and directories) durable: starts the
// write-back of all files first, then flushes them from several threads at
// once so that the file system serves them with as few journal commits as
// it can. Blocks; returns the first failure with the context "sync {path}".
// A path that no longer exists fails.
Status sync_paths(std::span<const std::string> paths);

}  // namespace corvane::tessaly
