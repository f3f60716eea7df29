// One interface over every place a Dataset can live: local file system,
// in-process memory, S3-compatible stores, Azure Blob Storage and Google
// Cloud Storage.
//
// Paths are relative to the store's root (the URI it was opened with), use
// '/' as separator and never start with '/'. A directory is any prefix that
// ends in '/'. Calls block the calling thread; run them on a blocking pool
// from asynchronous code. Every implementation is safe to call from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/store_options.h"

namespace corvane::objstore {

enum class EntryMode : std::uint8_t { file, directory, unknown };

// The storage layer's record of one object or directory entry.
struct ObjectMeta {
  std::string path;  // relative to the store root; directories end in '/'
  EntryMode mode = EntryMode::unknown;
  std::uint64_t content_length = 0;
  std::optional<std::int64_t> last_modified_unix_ms;
  std::optional<std::string> etag;
  std::optional<std::string> version;
};

// The token a conditional write presents: the ETag as the store reported it,
// else the version id.
struct ObjectVersion {
  std::optional<std::string> etag;
  std::optional<std::string> version;
};

// Half-open byte range [offset, offset + length).
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PutOptions {
  // Write only if the stored object's ETag (or version) equals this token.
  // A mismatch or a missing object fails with Detail::condition_not_met.
  std::optional<std::string> if_match;
  // Write only if nothing exists at the path; fails with Detail::already_exists.
  bool if_not_exists = false;
};

// Repeated ranged reads of one object as it was when it was opened: a
// later replacement or deletion of the object never changes what the handle
// reads. Thread safe; the handle may outlive the store that opened it.
class ObjectReadHandle {
 public:
  virtual ~ObjectReadHandle() = default;
  // Metadata of the object the handle reads (size and ETag as opened).
  virtual const ObjectMeta& meta() const = 0;
  // Bytes [offset, offset + length) of the object, cut at its end.
  virtual Result<std::string> read(ByteRange range) = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The URI the store was opened with (no credentials ever appear in it).
  virtual const std::string& uri() const = 0;

  // Metadata of the object at `path`; nullopt when nothing exists there.
  virtual Result<std::optional<ObjectMeta>> stat(std::string_view path) = 0;
  // The object's bytes (the whole object, or `range`). A missing object fails
  // with Detail::not_found. A range past the end is cut at the end.
  virtual Result<std::string> read(std::string_view path, std::optional<ByteRange> range = std::nullopt) = 0;
  // Streams the object's bytes (the whole object, or `range`) to `sink` in
  // order, chunk by chunk, without holding the whole object in memory. The
  // sink returns false to stop early; the read then ends with success. A
  // missing object fails with Detail::not_found before any chunk. The default
  // reads the bytes with read() and hands them over in one chunk.
  virtual Status read_stream(std::string_view path, std::optional<ByteRange> range,
                             const std::function<bool(std::string_view)>& sink) {
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, read(path, range));
    if (!bytes.empty()) sink(bytes);
    return {};
  }
  // A handle for many ranged reads of the object at `path`, for readers that
  // read one object piecewise (data files of a table version). A missing
  // object fails with Detail::not_found. nullptr when the store keeps
  // nothing open for reads (the default, and any store past its budget of
  // open handles): the caller then reads through read().
  virtual Result<std::shared_ptr<ObjectReadHandle>> open_read_handle(std::string_view path) {
    (void)path;
    return std::shared_ptr<ObjectReadHandle>();
  }
  // Writes the whole object; returns its new metadata (ETag/version).
  virtual Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options = {}) = 0;
  // Writes the whole object whose bytes are `pieces` one after the other:
  // the same object, guarantees and errors as put() of their concatenation,
  // for writers that hold a large object in parts (a data file laid out
  // from its pages). The views must stay valid for the call. The default
  // joins the pieces and calls put(); a store that can write them as they
  // are (the local file system) skips that copy.
  virtual Result<ObjectMeta> put_pieces(std::string_view path, std::span<const std::string_view> pieces,
                                        const PutOptions& options = {});
  // Entries below `prefix` (a directory path ending in '/', or "" for the
  // root). Recursive: every file at any depth. Otherwise: the files and
  // directories directly below, directories ending in '/'. Sorted by path.
  virtual Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) = 0;
  // Deletes one object; deleting a missing object succeeds.
  virtual Status remove(std::string_view path) = 0;
  // Deletes everything below `prefix` at any depth ("" = the whole store).
  virtual Status remove_all(std::string_view prefix) = 0;
};

// Opens the store for a URI: s3://bucket/prefix, gs://…, az://container/…,
// memory://…, shared-memory://name/…, file:///abs/path, or a plain local path.
// Remote stores take endpoint, region and credentials from `options`; the
// store keeps its own copy, so later changes to the caller's record do not
// reach it. Thread safe.
Result<std::shared_ptr<ObjectStore>> open_object_store(std::string_view uri, const ObjectStoreOptions& options);
// The same with options read from the process environment at this call
// (object_store_options_from_env).
Result<std::shared_ptr<ObjectStore>> open_object_store(std::string_view uri);

}  // namespace corvane::objstore
