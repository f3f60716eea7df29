// The part of the S3, Azure Blob and GCS backends that does not depend on the
// service: object reads (whole, ranged, streamed), paged listings, deletes
// and the directory form of stat. A backend says how to send one request and
// how to read an error body; everything else follows from the interface
// contract of ObjectStore. Instances are as thread safe as their backend's
// request sending (all three share one thread-safe HTTP client).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

// The store-relative path of a listed service key, nullopt when the key is not
// strictly below `root_prefix` (the root itself, or another prefix).
std::optional<std::string> path_below_root(std::string_view root_prefix, std::string_view key);
// A listing entry for the directory `path` (ending in '/').
ObjectMeta directory_entry(std::string path);
// The metadata of the file `path` from a HEAD answer's headers: length,
// last modification, ETag and the version from `version_header`.
ObjectMeta file_meta_from_headers(std::string_view path, const http::HttpResponse& response,
                                  std::string_view version_header);

class RestObjectStore : public ObjectStore {
 public:
  Result<std::optional<ObjectMeta>> stat(std::string_view path) final;
  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) final;
  Status read_stream(std::string_view path, std::optional<ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) final;
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) final;
  Status remove(std::string_view path) final;
  Status remove_all(std::string_view prefix) final;

 protected:
  struct ListPage {
    std::vector<ObjectMeta> entries;
    std::string next_token;  // empty on the last page
  };

  // The service key of a store-relative path (root prefix + path).
  virtual std::string key(std::string_view path) const = 0;
  // One listing request below the full key `key_prefix`, at most `max_results`
  // entries, continuing at `token` ("" for the first page). Entry paths are
  // store-relative.
  virtual Result<ListPage> list_page(const std::string& key_prefix, bool recursive, const std::string& token,
                                     int max_results) = 0;
  // Entries asked for per listing page.
  virtual int list_page_size() const = 0;
  // Metadata of the file at `path` (not a directory path); nullopt on 404.
  virtual Result<std::optional<ObjectMeta>> stat_file(std::string_view path) = 0;
  // Sends GET for the object's bytes; `range_header` is "bytes=a-b" when set.
  // A set `sink` receives the body instead of the response.
  virtual Result<http::HttpResponse> send_get(std::string_view path, std::optional<std::string> range_header,
                                              std::function<bool(std::string_view)> sink) = 0;
  virtual Result<http::HttpResponse> send_delete(std::string_view path) = 0;
  // The error for a failed answer to operation `op` on `path`.
  virtual Error status_error(const http::HttpResponse& response, std::string_view op, std::string_view path,
                             bool conditional) const = 0;

  // The error for a failed put: a lost create-only race becomes already_exists.
  Error put_error(const http::HttpResponse& response, std::string_view path, const PutOptions& options) const;
};

}  // namespace corvane::objstore
