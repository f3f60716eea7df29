/*
 * Turns a location text into a local path or an object-store URI, and walks and reads local
 * Dataset trees. Text goes through parse_dataset_uri first; its result can then be canonicalized,
 * for a Dataset that exists, or resolved as an import output, for one that must not exist yet. The
 * two directory walks keep a stack of pending directories instead of recursing, share
 * read_directory, and sort what they find. Failures come back as results rather than being logged
 * here.
 */
#include "corvane-tessaly/src/store/location.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly/src/store/dataset_url.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/path_parts.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace location_detail {

bool valid_bucket_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool bucket_edge_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The length test runs first, so front() and back() never see an empty name. "a-b.c" passes, while
// "ab" is too short, "-abc" has a bad edge and "a..b" has adjacent dots.
Status check_bucket_name(std::string_view scheme, std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return fail(fmt::format("{} bucket name '{}' is invalid; names must be 3-63 characters", scheme, bucket));
  }
  const bool ok = std::all_of(bucket.begin(), bucket.end(), valid_bucket_char) &&
                  bucket_edge_char(bucket.front()) && bucket_edge_char(bucket.back()) &&
                  bucket.find("..") == std::string_view::npos;
  if (!ok) {
    return fail(fmt::format("{} bucket name '{}' is invalid; use lowercase letters, numbers, dots, and hyphens",
                            scheme, bucket));
  }
  return {};
}

std::string port_hint(std::string_view scheme) {
  if (scheme == "s3") {
    return "; S3-compatible endpoints must be configured separately with AWS_ENDPOINT_URL_S3 (or "
           "AWS_ENDPOINT), for example AWS_ENDPOINT_URL_S3=http://127.0.0.1:9000 with the Dataset URI "
           "s3://bucket/prefix";
  }
  return "; configure the object-store endpoint separately instead of putting a port in the Dataset URI";
}

// Reads entries of `dir` into `out`; errors name the directory.
Result<std::vector<std::filesystem::directory_entry>> read_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  std::filesystem::directory_iterator it(dir, ec);
  const std::string context = fmt::format("read directory {}", path_display_text(dir));
  if (ec) return os_failure(ec, context);
  // On failure increment(ec) makes the iterator equal to the end iterator, so the loop stops the
  // same way for an error as for a finished directory.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  // Tells a listing that broke off from a complete one; without this test a partial list would be
  // returned as a success.
  if (ec) return os_failure(ec, context);
  return entries;
}

// Paths compare component by component, not byte by byte: "a/b.json" comes before "a.x.json"
// because the component "a" is less than "a.x.json", although '.' sorts before '/' as a byte.
bool path_component_order(const std::filesystem::path& a, const std::filesystem::path& b) { return a < b; }

}  // namespace location_detail

// Once a byte has been replaced, the text no longer leads back to the file. File access must
// therefore use the path itself, which is why a local location carries `local_path` beside `uri`.
std::string path_display_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  // Replace each maximal invalid sequence byte by byte with U+FFFD.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Char ch = utf8_decode_at(bytes, i);
    if (ch.valid) {
      out.append(bytes, i, ch.length);
      i += ch.length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives: the bytes
      // 'a', 0xFF, 'b' give 'a', U+FFFD, 'b'.
      ++i;
    }
  }
  return out;
}

std::string dataset_uri_trim_trailing_slashes(std::string_view text) {
  std::size_t minimum = 1;
  if (const auto i = text.find("://"); i != std::string_view::npos) {
    minimum = (text.starts_with("local://") || text.starts_with("file://")) ? i + 4 : i + 3;
  }
  while (text.size() > minimum && text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

Result<DatasetLocation> parse_dataset_uri(std::string_view text) {
  using namespace location_detail;
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return fail("Dataset URI must not be empty");
  if (trimmed.find("://") == std::string_view::npos) {
    // Outer whitespace is already gone, but trailing slashes stay here; only URIs have them
    // trimmed.
    return DatasetLocation{std::string(trimmed), std::filesystem::path(trimmed), DatasetLocationKind::Local};
  }
  auto parsed = parse_url(trimmed);
  if (!parsed) return fail(std::move(parsed.error()).context("parse Dataset URI"));
  const ParsedUrl& url = *parsed;
  // These three checks come before the scheme is looked at, so they hold for every scheme. Their
  // messages leave out the refused value, which keeps a secret in the URI from being echoed.
  if (!url.username.empty() || url.password) return fail("Dataset URI must not contain embedded credentials");
  if (url.query) return fail("Dataset URI must not contain a query string or signed credentials");
  if (url.fragment) return fail("Dataset URI must not contain a fragment");

  const std::string uri = dataset_uri_trim_trailing_slashes(trimmed);
  const std::string& scheme = url.scheme;
  if (scheme == "s3" || scheme == "az" || scheme == "gs" || scheme == "memory" || scheme == "shared-memory") {
    if (url.port) {
      return fail(fmt::format("{} Dataset URI must use the bucket as host without port {}{}", scheme, *url.port,
                              port_hint(scheme)));
    }
    if (!url.host) return fail("object-store URI must name a bucket");
    if (scheme == "s3" || scheme == "az" || scheme == "gs") CORVANE_TRY(check_bucket_name(scheme, *url.host));
    return DatasetLocation{uri, std::nullopt, DatasetLocationKind::ObjectStore};
  }
  if (scheme == "file") {
    if (url.host) return fail("local Dataset URI must not contain a host");
    auto path = file_url_to_path(url);
    if (!path) return fail(std::move(path.error()).context("convert file Dataset URI to a local path"));
    return DatasetLocation{uri, std::filesystem::path(*path), DatasetLocationKind::Local};
  }
  if (scheme == "local") {
    if (url.host) return fail("local Dataset URI must not contain a host");
    return DatasetLocation{uri, std::filesystem::path(url.path), DatasetLocationKind::Local};
  }
  return fail(fmt::format("unsupported Dataset URI scheme '{}'", scheme));
}

Result<DatasetLocation> canonicalize_local_dataset_location(const DatasetLocation& location) {
  // A file or local URI also has a `local_path` but is returned as it came. Only plain paths are
  // rewritten, so a relative path and a symbolic link to the same directory end up with the same
  // `uri`.
  if (!location.local_path || location.uri.find("://") != std::string::npos) return location;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(*location.local_path, ec);
  if (ec) return os_failure(ec, "canonicalize local Dataset path");
  return DatasetLocation{path_display_text(canonical), canonical, DatasetLocationKind::Local};
}

Result<DatasetLocation> resolve_import_output_location(const DatasetLocation& location) {
  if (!location.local_path) return location;
  const std::filesystem::path& path = *location.local_path;
  const LocalPathParts parts = split_local_path(path);
  if (!parts.name) return fail("import output must name a new Dataset directory");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return fail("import output already exists");
  const std::filesystem::path parent = parent_or_current(parts.parent.value_or(std::filesystem::path()));
  std::error_code ec;
  // Only the parent can be canonicalized, because canonical() needs an existing path and the
  // output must be new. If /data/link points to /srv/runs, the output /data/link/new resolves to
  // /srv/runs/new.
  const std::filesystem::path canonical_parent = std::filesystem::canonical(parent, ec);
  if (ec) return os_failure(ec, "canonicalize import output parent directory");
  if (!std::filesystem::is_directory(canonical_parent, ec)) return fail("import output parent is not a directory");
  std::filesystem::path resolved = canonical_parent / *parts.name;
  // A location given as a file or local URI also leaves here with plain path text as its `uri`,
  // unlike in canonicalize_local_dataset_location.
  return DatasetLocation{path_display_text(resolved), resolved, DatasetLocationKind::Local};
}

bool is_visible_dataset_entry_name(std::string_view name) {
  return !(name.empty() || name.starts_with('.') || name == "_meta");
}

bool is_storyline_layout_entry_name(std::string_view name) {
  return name == "generations" || name == "objects.lance" || name == "writer" || name == "leases";
}

Result<std::vector<std::filesystem::path>> discover_dataset_inputs(const std::filesystem::path& root) {
  using namespace location_detail;
  std::vector<std::filesystem::path> found;
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    CORVANE_ASSIGN_OR_RETURN(auto entries, read_directory(dir));
    for (const auto& entry : entries) {
      std::error_code ec;
      // symlink_status describes the link itself, so links are dropped before the directory test;
      // following them could send the walk round in a loop or out of the root. An entry whose
      // status cannot be read is skipped, while a directory that cannot be listed fails the whole
      // walk.
      const auto status = entry.symlink_status(ec);
      if (ec) continue;
      if (std::filesystem::is_symlink(status)) continue;
      const std::filesystem::path& path = entry.path();
      if (std::filesystem::is_directory(status)) {
        if (!path.filename().native().ends_with(".lance")) stack.push_back(path);
        continue;
      }
      if (!std::filesystem::is_regular_file(status)) continue;
      std::string relative = path.native();
      // Components are judged below the root, so a root that itself lies under "_meta" still
      // yields its files. With root /in, the file /in/x/_meta/a.json is judged as "x/_meta/a.json"
      // and skipped.
      if (relative.starts_with(root.native())) {
        const std::filesystem::path rel = path.lexically_relative(root);
        if (!rel.empty()) relative = rel.native();
      }
      std::replace(relative.begin(), relative.end(), '\\', '/');
      bool skipped = false;
      std::size_t start = 0;
      while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const std::string_view component =
            std::string_view(relative).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component == "_meta" || component.ends_with(".lance")) skipped = true;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (skipped) continue;
      std::string extension = path.extension().native();
      // extension() keeps its dot, and the empty test must precede substr(1), which would throw on
      // an empty string. "A.JSONL" gives ".JSONL" and then "jsonl".
      if (extension.empty() || !is_valid_utf8(extension)) continue;
      extension = ascii_lower(std::string_view(extension).substr(1));
      if (extension == "json" || extension == "jsonl" || extension == "ndjson") found.push_back(path);
    }
  }
  std::sort(found.begin(), found.end(), path_component_order);
  return found;
}

Result<std::vector<std::filesystem::path>> list_files_recursive(const std::filesystem::path& root) {
  using namespace location_detail;
  std::vector<std::filesystem::path> found;
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path dir = std::move(stack.back());
    stack.pop_back();
    CORVANE_ASSIGN_OR_RETURN(auto entries, read_directory(dir));
    for (const auto& entry : entries) {
      struct stat st {};
      // lstat reports a link as itself, so a link to a directory is listed and not entered. Unlike
      // in discover_dataset_inputs, a failed status ends the walk, so no entry is silently left
      // out of the list.
      if (::lstat(entry.path().c_str(), &st) != 0) {
        return os_failure(errno, fmt::format("read metadata {}", path_display_text(entry.path())));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry.path());
      } else {
        found.push_back(entry.path());
      }
    }
  }
  std::sort(found.begin(), found.end(), path_component_order);
  return found;
}

// Leading slashes must go before the join below, because appending an absolute path with operator/
// would discard the root.
Result<std::string> read_local_dataset_relative_object(const DatasetLocation& root, std::string_view relative_path) {
  while (relative_path.starts_with('/')) relative_path.remove_prefix(1);
  if (relative_path.empty()) return fail("relative object path must not be empty");
  // A relative path never climbs out of the Dataset it is relative to.
  for (const auto& component : std::filesystem::path(relative_path)) {
    // Whole components are compared: "a..b" is allowed, while "a/../b" is refused even though it
    // would resolve inside the root.
    if (component == "..") return fail("relative object path must stay inside the Dataset");
  }
  if (!root.local_path) return fail(fmt::format("Dataset {} is not a local directory", root.uri));
  const std::filesystem::path path = *root.local_path / std::filesystem::path(relative_path);
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("read {}", path_display_text(path))));
  return std::move(*bytes);
}

}  // namespace corvane::tessaly
