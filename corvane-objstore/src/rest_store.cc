/*
 * Implements the ObjectStore operations that the REST backends have in common, on top of virtual
 * hooks that send requests, fetch listing pages and interpret error bodies. A path or prefix is
 * checked or normalized first, then a hook is called, and the HTTP status decides between result
 * and error. Some operations rest on others: remove_all lists and then removes, and zero-length
 * reads are answered through stat. Nothing is repeated here after a failure; that is left to the
 * layer around the store.
 */
#include "corvane-objstore/src/rest_store.h"

#include <fmt/core.h>

#include "corvane-objstore/src/list_prefix.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/store_errors.h"

namespace corvane::objstore {

std::optional<std::string> path_below_root(std::string_view root_prefix, std::string_view key) {
  // With root "a/", the key "a/b" gives "b", while "a/" itself gives nullopt, so no entry ends up
  // with an empty path.
  if (key.size() <= root_prefix.size() || !key.starts_with(root_prefix)) return std::nullopt;
  return std::string(key.substr(root_prefix.size()));
}

ObjectMeta directory_entry(std::string path) {
  ObjectMeta meta;
  meta.path = std::move(path);
  meta.mode = EntryMode::directory;
  return meta;
}

ObjectMeta file_meta_from_headers(std::string_view path, const http::HttpResponse& response,
                                  std::string_view version_header) {
  ObjectMeta meta;
  meta.path = std::string(path);
  meta.mode = EntryMode::file;
  // A missing length header gives 0, not an error; the other header fields simply stay unset.
  meta.content_length = parse_u64(response.header("content-length"));
  if (auto lm = response.header("last-modified")) meta.last_modified_unix_ms = parse_http_or_iso_date_ms(*lm);
  meta.etag = response.header("etag");
  meta.version = response.header(version_header);
  return meta;
}

Result<std::optional<ObjectMeta>> RestObjectStore::stat(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, true));
  if (path.back() != '/') return stat_file(path);
  // A directory has no metadata of its own to ask for: it exists when something is listed under
  // its key, and one entry is enough to show that.
  CORVANE_ASSIGN_OR_RETURN(ListPage page, list_page(key(path), false, "", 1));
  if (page.entries.empty()) return std::nullopt;
  return directory_entry(std::string(path));
}

Result<std::string> RestObjectStore::read(std::string_view path, std::optional<ByteRange> range) {
  CORVANE_TRY(validate_object_path(path, true));
  if (path.back() == '/') return fail(storage_error(Detail::is_a_directory, "read", path, "is a directory"));
  std::optional<std::string> range_header;
  if (range) {
    // An HTTP byte range has an inclusive end and cannot express zero bytes; offset 0 would even
    // wrap around in the subtraction below. So stat answers instead, and a missing object still
    // gives not_found.
    if (range->length == 0) {
      CORVANE_ASSIGN_OR_RETURN(auto meta, stat(path));
      if (!meta) return fail(storage_error(Detail::not_found, "read", path, "HTTP 404"));
      return std::string();
    }
    // Offset 10 and length 5 become "bytes=10-14".
    range_header = fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1);
  }
  CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, send_get(path, std::move(range_header), {}));
  if (response.status == 416) return std::string();  // the range starts at or past the end
  if (response.status / 100 != 2) return fail(status_error(response, "read", path, false));
  if (range && response.status == 200 && response.body.size() > range->length) {
    // A server that ignored the Range header: cut the answer ourselves.
    if (range->offset >= response.body.size()) return std::string();
    return response.body.substr(range->offset, range->length);
  }
  return std::move(response.body);
}

Status RestObjectStore::read_stream(std::string_view path, std::optional<ByteRange> range,
                                    const std::function<bool(std::string_view)>& sink) {
  CORVANE_TRY(validate_object_path(path, false));
  std::optional<std::string> range_header;
  if (range) {
    if (range->length == 0) {
      // Passes on an error such as not_found; on success the sink is never called.
      CORVANE_TRY(read(path, range));  // existence check only
      return {};
    }
    range_header = fmt::format("bytes={}-{}", range->offset, range->offset + range->length - 1);
  }
  bool stopped = false;
  // The sink returns false to stop, and the flag remembers that. A transfer ended this way may
  // come back as an error, and the flag tells it from a real failure, so a wanted stop is reported
  // as success.
  auto response = send_get(path, std::move(range_header),
                           [&](std::string_view chunk) { return stopped = !sink(chunk), !stopped; });
  if (!response) {
    if (stopped) return {};
    return fail(std::move(response).error());
  }
  if (response->status == 416) return {};
  if (response->status / 100 != 2) return fail(status_error(*response, "read", path, false));
  return {};
}

Result<std::vector<ObjectMeta>> RestObjectStore::list(std::string_view raw_prefix, bool recursive) {
  CORVANE_ASSIGN_OR_RETURN(const std::string prefix, normalize_list_prefix(raw_prefix));
  std::vector<ObjectMeta> out;
  std::string token;
  // An empty token both asks for the first page and marks the last one, hence the test at the end
  // of the loop. An error on any page discards the entries gathered so far.
  do {
    CORVANE_ASSIGN_OR_RETURN(ListPage page, list_page(key(prefix), recursive, token, list_page_size()));
    for (auto& e : page.entries) out.push_back(std::move(e));
    token = std::move(page.next_token);
  } while (!token.empty());
  sort_listing(out);
  return out;
}

Status RestObjectStore::remove(std::string_view path) {
  CORVANE_TRY(validate_object_path(path, false));
  CORVANE_ASSIGN_OR_RETURN(http::HttpResponse response, send_delete(path));
  // An object that is already gone counts as deleted, so a delete can be repeated after its answer
  // was lost.
  if (response.status / 100 == 2 || response.status == 404) return {};
  return fail(status_error(response, "delete", path, false));
}

Status RestObjectStore::remove_all(std::string_view prefix) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<ObjectMeta> entries, list(prefix, true));
  // Objects go one by one and the first error ends the loop. Earlier deletes stay in effect, and a
  // repeated call lists what is left.
  for (const auto& e : entries) CORVANE_TRY(remove(e.path));
  return {};
}

Error RestObjectStore::put_error(const http::HttpResponse& response, std::string_view path,
                                 const PutOptions& options) const {
  // Either condition marks the write as conditional, which lets the backend report a precondition
  // failure. For a create-only put that means the object exists, so the detail is changed below;
  // an if_match put keeps condition_not_met.
  Error error = status_error(response, "put", path, options.if_match || options.if_not_exists);
  if (options.if_not_exists && error.detail() == Detail::condition_not_met) {
    return std::move(error).with_detail(Detail::already_exists);
  }
  return error;
}

}  // namespace corvane::objstore
