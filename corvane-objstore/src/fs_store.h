// Local file-system object store rooted at an absolute directory.
//
// Object "a/b" is the file <root>/a/b; parent directories are created on
// write. Writes are atomic: the bytes go to a hidden staging file in the
// target directory (".objstore-tmp.*", never listed), which is fsynced and
// then renamed over the target, after which the directory is fsynced.
//
// ETag: "\"<size>-<mtime_ns>-<inode>\"" in lower-case hex, taken from the
// file's metadata. Every write creates a new inode through the rename, so a
// replaced object always shows a new token, even with equal size and time.
//
// Conditions:
// - create-only links the staged file into place with renameat2
//   RENAME_NOREPLACE (link() where the file system lacks it); an existing
//   object fails with Detail::already_exists.
// - If-Match takes an exclusive flock on the current file, checks that the
//   path still names that inode and that its ETag equals the token, then
//   renames the staged file over it while holding the lock. A writer that
//   waited for the lock then finds a new inode and fails with
//   Detail::condition_not_met. Deletes take the same lock.
// Thread safe and safe across processes for these conditions.
//
// Read handles hold the file's descriptor open and read it with pread. A
// put never writes into an existing file (it renames a new inode into
// place) and a delete only unlinks the name, so a held descriptor keeps
// reading exactly the bytes, size and ETag it was opened with. At most
// kMostHeldReadHandles handles (fewer under a low descriptor limit) are open
// at once in the process; past that open_read_handle answers nullptr.
#pragma once

#include <string>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

class FsObjectStore final : public ObjectStore {
 public:
  // `root` must be an absolute path; it need not exist yet. `uri` is what
  // uri() reports.
  FsObjectStore(std::string uri, std::string root);

  const std::string& uri() const override { return uri_; }
  const std::string& root() const { return root_; }
  Result<std::optional<ObjectMeta>> stat(std::string_view path) override;
  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) override;
  Status read_stream(std::string_view path, std::optional<ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) override;
  Result<std::shared_ptr<ObjectReadHandle>> open_read_handle(std::string_view path) override;
  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override;
  // Writes the pieces straight to the staging file (vectored writes), never
  // joined in memory.
  Result<ObjectMeta> put_pieces(std::string_view path, std::span<const std::string_view> pieces,
                                const PutOptions& options) override;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) override;
  Status remove(std::string_view path) override;
  Status remove_all(std::string_view prefix) override;

  static constexpr int kMostHeldReadHandles = 512;

 private:
  std::string full_path(std::string_view relative) const;

  std::string uri_;
  std::string root_;  // absolute, without trailing '/' (except "/")
};

}  // namespace corvane::objstore
