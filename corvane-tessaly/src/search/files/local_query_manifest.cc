/*
 * Turns a query input, a single file or a directory tree, into a manifest: one format plus the
 * files to read with their relative names. The two resolve functions run the same chain of option
 * check, path collection and manifest building; they differ in whether the format comes from the
 * caller or is detected from the first collected path. A list of files prepared elsewhere goes
 * through validation instead, which checks names and that the files are unchanged. Nothing is kept
 * between calls; the traversal counters belong to the caller.
 */
#include "corvane-tessaly/src/search/files/local_query_manifest.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"

namespace corvane::tessaly {

namespace local_query_manifest_impl {

namespace fs = std::filesystem;

Error io_error(const std::error_code& ec, std::string context) {
  return Error(ErrorKind::internal, ec.message()).context(std::move(context));
}

// Lines of a line-delimited file that carry something, at most 32.
std::string line_sample(std::string_view text) {
  std::string out;
  int taken = 0;
  std::size_t at = 0;
  while (at <= text.size() && taken < 32) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines neither count toward the 32 nor reach the sample, and a carriage return before
    // the newline is dropped: "a\r\n\nb" becomes "a\nb".
    if (!trim_unicode_whitespace(line).empty()) {
      if (taken) out += '\n';
      out.append(line);
      ++taken;
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(ErrorKind::internal, "cannot open file"));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(Error(ErrorKind::internal, "read failed"));
  return ss.str();
}

// Rejects a root, `.`, `..` and empty text, so a relative name joined from accepted components has
// no absolute start and no step upward.
Status check_component(const fs::path& component) {
  const std::string text = component.string();
  if (component.has_root_path() || text == "." || text == ".." || text.empty()) {
    return fail("trajectory source path is not a safe relative path");
  }
  if (!is_valid_utf8(text)) return fail("trajectory source path is not UTF-8");
  return {};
}

}  // namespace local_query_manifest_impl

// Zero is an error here, not a way to say "no limit". Checks run in the order files, entries,
// detection bytes, and the first zero is the one reported.
Status validate_local_query_manifest_options(const LocalQueryManifestOptions& options) {
  if (options.max_files == 0) return fail("local query max_files must be greater than zero");
  if (options.max_entries == 0) return fail("local query max_entries must be greater than zero");
  if (options.max_detection_bytes == 0) return fail("local query max_detection_bytes must be greater than zero");
  return {};
}

bool format_supports_direct_query(SourceFormat format) {
  const DocumentCodec* codec = find_document_codec(format);
  // A format with no codec gives the same false as a codec that cannot decode, so callers need no
  // separate null check.
  return codec && codec->capabilities()[kCapabilityDecode] != 0;
}

bool any_direct_query_handler_accepts(const std::filesystem::path& path) {
  for (const DocumentCodec* codec : document_codecs()) {
    // Only codecs that can decode have a say; a path matched solely by a codec without that
    // capability is left out of the collection.
    if (codec->capabilities()[kCapabilityDecode] != 0 && codec->matches_path(path.string())) return true;
  }
  return false;
}

Result<std::vector<std::filesystem::path>> collect_query_input_files(const std::filesystem::path& input,
                                                                     const LocalQueryManifestOptions& options,
                                                                     const QueryFilePredicate& accepts) {
  using namespace local_query_manifest_impl;
  std::error_code ec;
  // `status` follows symbolic links, so the input itself may be a link to a file or a directory,
  // unlike the entries found below it.
  const fs::file_status status = fs::status(input, ec);
  // A file named directly is returned without asking `accepts`, so an unusual extension does not
  // exclude it; the walk's limits do not apply either.
  if (!ec && fs::is_regular_file(status)) return std::vector<fs::path>{input};
  if (ec || !fs::is_directory(status)) return fail(fmt::format("query input does not exist: {}", input.string()));
  std::vector<fs::path> out;
  // Directories still to read wait on an explicit stack, so a deep tree does not deepen the call
  // stack. The visiting order does not matter because the result is sorted at the end.
  std::vector<fs::path> stack{input};
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(io_error(ec, fmt::format("read trajectory query directory {}", dir.string())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(io_error(ec, fmt::format("read trajectory query directory {}", dir.string())));
      // Every entry met counts, including subdirectories and files that `accepts` turns down,
      // which bounds the work on a tree with few matches. With max_entries 3, the fourth entry
      // fails the walk.
      if (entries != UINT64_MAX) ++entries;
      if (entries > options.max_entries) {
        return fail(fmt::format("trajectory query traversal exceeds max_entries limit of {}", options.max_entries));
      }
      // `symlink_status` does not follow links, so a link is neither a regular file nor a
      // directory here and is passed over. This keeps a link to a parent directory from making the
      // walk circle.
      const fs::file_status own = it->symlink_status(ec);
      if (ec) return fail(io_error(ec, fmt::format("read trajectory query directory {}", dir.string())));
      if (fs::is_regular_file(own)) {
        if (!accepts(it->path())) continue;
        out.push_back(it->path());
        if (out.size() > options.max_files) {
          return fail(fmt::format("trajectory query manifest exceeds max_files limit of {}", options.max_files));
        }
      } else if (fs::is_directory(own)) {
        stack.push_back(it->path());
      }
    }
  }
  // Directory iteration has no specified order. Sorting makes the manifest order repeatable, and
  // also the choice of the first path, from which the format is detected.
  std::sort(out.begin(), out.end());
  return out;
}

Status require_direct_query_format(SourceFormat format, const std::filesystem::path& input) {
  if (format_supports_direct_query(format)) return {};
  return fail(fmt::format("unsupported direct query format '{}' in {}", source_format_identifier(format),
                          input.string()));
}

Result<SourceFormat> detect_direct_query_format(const std::filesystem::path& path,
                                                const LocalQueryManifestOptions& options) {
  using namespace local_query_manifest_impl;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(io_error(ec, fmt::format("inspect query input for format detection: {}", path.string())));
  // The size is checked before reading, so an oversized file is refused without being loaded; a
  // file of exactly max_detection_bytes passes.
  if (size > options.max_detection_bytes) {
    return fail(fmt::format("format detection input {} is {} bytes, exceeding max_detection_bytes {}", path.string(),
                            size, options.max_detection_bytes));
  }
  auto content = read_whole(path);
  // Invalid UTF-8 replaces the content with an error, so that it picks up the same context as a
  // failed read on the next line.
  if (content && !is_valid_utf8(*content)) content = fail(Error(ErrorKind::invalid_request, "stream did not contain valid UTF-8"));
  if (!content) return fail(content.error().context(fmt::format("read query input for format detection: {}", path.string())));
  const std::string ext = ascii_lower(path.extension().string());
  std::string sample;
  if (ext == ".jsonl" || ext == ".ndjson") sample = line_sample(*content);
  // Whole content is used for other extensions and also when a line-delimited file has only blank
  // lines. `chosen` is a view, so `content` and `sample` must stay alive and unmodified until
  // detection returns.
  const std::string_view chosen = sample.empty() ? std::string_view(*content) : std::string_view(sample);
  CORVANE_ASSIGN_OR_RETURN(std::optional<SourceFormat> format, detect_document_format(path.string(), chosen));
  if (!format) return fail(fmt::format("cannot detect trajectory format: {}", path.string()));
  CORVANE_TRY(require_direct_query_format(*format, path));
  return *format;
}

Status validate_query_relative_path(std::string_view relative) {
  using namespace local_query_manifest_impl;
  if (relative.empty()) return fail("trajectory source path is empty");
  std::size_t components = 0;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(at, end - at);
    if (!part.empty()) {
      CORVANE_TRY(check_component(fs::path(std::string(part))));
      // Empty parts after the first are skipped, so "a//b" and "a/b/" pass, while a leading slash
      // makes the first part empty and fails.
      ++components;
    } else if (at == 0) {
      return fail("trajectory source path is not a safe relative path");
    }
    if (end == relative.size()) break;
    at = end + 1;
  }
  if (components == 0) return fail("trajectory source path is empty");
  return {};
}

Result<std::string> query_input_relative_path(const std::optional<std::filesystem::path>& root,
                                              const std::filesystem::path& path) {
  using namespace local_query_manifest_impl;
  std::vector<fs::path> components;
  if (root) {
    auto p = path.begin();
    // Matches the root component by component as written, with no normalising or disk access, so
    // both paths must be spelled alike. Root "/data/" and path "/data/x/a.json" give "x/a.json".
    for (auto r = root->begin(); r != root->end(); ++r) {
      if (r->empty()) continue;  // a trailing separator
      if (p == path.end() || *p != *r) {
        return fail(fmt::format("make {} relative to {}", path.string(), root->string()));
      }
      ++p;
    }
    for (; p != path.end(); ++p) {
      if (!p->empty()) components.push_back(*p);
    }
  } else {
    // Without a root only the file name is kept, so the directories leading to a single input file
    // do not show in its relative name.
    if (!path.has_filename()) return fail(fmt::format("query input has no filename: {}", path.string()));
    components.push_back(path.filename());
  }
  std::string out;
  for (const fs::path& c : components) {
    CORVANE_TRY(check_component(c));
    if (!out.empty()) out += '/';
    out += c.string();
  }
  if (out.empty()) return fail("trajectory source path is empty");
  return out;
}

Result<LocalQueryManifest> build_query_manifest(const std::filesystem::path& input, SourceFormat format,
                                                const std::vector<std::filesystem::path>& paths) {
  std::error_code ec;
  std::optional<std::filesystem::path> root;
  // Only a directory input serves as root; for a file, or when this check fails, `root` stays
  // unset and names fall back to the bare file name.
  if (std::filesystem::is_directory(input, ec)) root = input;
  auto files = std::make_shared<std::vector<LocalQueryInputFile>>();
  for (const std::filesystem::path& path : paths) {
    CORVANE_ASSIGN_OR_RETURN(std::string relative, query_input_relative_path(root, path));
    CORVANE_ASSIGN_OR_RETURN(LocalQueryInputFile file, local_query_input_file(path, std::move(relative)));
    files->push_back(std::move(file));
  }
  return LocalQueryManifest{format, std::move(files)};
}

Result<LocalQueryManifest> validate_query_manifest(SourceFormat format, const std::filesystem::path& input,
                                                   std::vector<LocalQueryInputFile> files) {
  CORVANE_TRY(require_direct_query_format(format, input));
  if (files.empty()) return fail("query manifest contains no files");
  for (const LocalQueryInputFile& file : files) {
    // The first bad name or changed file rejects the whole list; otherwise the files keep the
    // order given.
    CORVANE_TRY(validate_query_relative_path(file.relative_path));
    CORVANE_TRY(check_query_file_unchanged(file));
  }
  return LocalQueryManifest{format, std::make_shared<const std::vector<LocalQueryInputFile>>(std::move(files))};
}

Result<LocalQueryManifest> resolve_detected_query_input(const std::filesystem::path& input,
                                                        const LocalQueryManifestOptions& options) {
  CORVANE_TRY(validate_local_query_manifest_options(options));
  CORVANE_ASSIGN_OR_RETURN(std::vector<std::filesystem::path> paths,
                           collect_query_input_files(input, options, any_direct_query_handler_accepts));
  if (paths.empty()) return fail(fmt::format("query input contains no JSON files: {}", input.string()));
  // Only the first path in sorted order is examined, and its format is applied to all collected
  // files. The empty check above must come first, since `front()` needs an element.
  CORVANE_ASSIGN_OR_RETURN(SourceFormat format, detect_direct_query_format(paths.front(), options));
  return build_query_manifest(input, format, paths);
}

Result<LocalQueryManifest> resolve_query_input_with_format(const std::filesystem::path& input, SourceFormat format,
                                                           const LocalQueryManifestOptions& options) {
  CORVANE_TRY(validate_local_query_manifest_options(options));
  CORVANE_TRY(require_direct_query_format(format, input));
  // `codec` cannot be null here: the format check above already looked it up and fails when there
  // is none. The lambda below relies on this.
  const DocumentCodec* codec = find_document_codec(format);
  CORVANE_ASSIGN_OR_RETURN(std::vector<std::filesystem::path> paths,
                           collect_query_input_files(input, options, [codec](const std::filesystem::path& p) {
                             return codec->matches_path(p.string());
                           }));
  if (paths.empty()) {
    return fail(fmt::format("{} query input contains no supported files: {}", source_format_identifier(format),
                            input.string()));
  }
  return build_query_manifest(input, format, paths);
}

Status count_manifest_entry(ManifestTraversalCounter& counter) {
  // The count stops at the maximum instead of wrapping to zero, which would let a traversal past
  // its limit start passing again.
  if (counter.entries_seen != UINT64_MAX) ++counter.entries_seen;
  if (counter.entries_seen > counter.max_entries) {
    return fail(fmt::format("Dataset manifest exceeds max_entries limit of {}", counter.max_entries));
  }
  return {};
}

Status count_manifest_file(ManifestTraversalCounter& counter) {
  // The increment comes before the comparison, so exactly max_files calls succeed; the count stays
  // raised after a failure, and later calls fail too.
  if (counter.files_seen != UINT64_MAX) ++counter.files_seen;
  if (counter.files_seen > counter.max_files) {
    return fail(fmt::format("Dataset manifest exceeds max_files limit of {}", counter.max_files));
  }
  return {};
}

}  // namespace corvane::tessaly
