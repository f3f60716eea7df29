/*
 * Turns import input into decoded documents and staged copies. scan_import_input lists candidate
 * files; stage_import_source passes one source's bytes through decode_import_source, which settles
 * the format and decodes, and then writes those same bytes below a staging directory. Decoding
 * comes before any directory or file is created, so a skipped source leaves nothing in staging.
 * Whether a request carries a document_name decides how several failures end: with one they become
 * an ImportSkippable, without one an error. apply_duplicate_policy then works on decoded
 * documents. State that spans sources, the warnings list and the set of used ids, belongs to the
 * caller and is passed by reference.
 */
#include "corvane-tessaly-cli/src/exchange/import/import_decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/input_issue.h"

namespace corvane::tessaly_cli {
namespace import_decode_detail {

using tessaly::SourceFormat;

// Must stay the inverse of import_format_of. A format mapped there but not here would be detected
// and then fail in decode_import_source for want of a physical format.
std::optional<SourceFormat> document_format_of(ImportFormat format) {
  switch (format) {
    case ImportFormat::atif: return SourceFormat::atif;
    case ImportFormat::actf: return SourceFormat::actf;
    case ImportFormat::openai_messages: return SourceFormat::openai_msg;
    case ImportFormat::storyline: return SourceFormat::storyline;
    case ImportFormat::codex: return SourceFormat::codex;
    case ImportFormat::claude_code: return SourceFormat::claude_code;
    default: return std::nullopt;
  }
}

// An empty result marks a format that can be detected but not imported; decode_import_source turns
// it into a skip or an unsupported error.
std::optional<ImportFormat> import_format_of(SourceFormat format) {
  switch (format) {
    case SourceFormat::storyline: return ImportFormat::storyline;
    case SourceFormat::atif: return ImportFormat::atif;
    case SourceFormat::openai_msg: return ImportFormat::openai_messages;
    case SourceFormat::actf: return ImportFormat::actf;
    case SourceFormat::codex: return ImportFormat::codex;
    case SourceFormat::claude_code: return ImportFormat::claude_code;
    default: return std::nullopt;
  }
}

// The name ends up as the staged file name and as the name the decoder sees when the request has
// no document_name.
std::string_view canonical_document_name(ImportFormat format) {
  switch (format) {
    case ImportFormat::atif: return "trajectories.atif.json";
    case ImportFormat::actf: return "trajectories.actf.json";
    case ImportFormat::openai_messages: return "session_steps.json";
    case ImportFormat::storyline: return "trajectories.storyline.json";
    case ImportFormat::codex: return "session.codex.jsonl";
    case ImportFormat::claude_code: return "session.claude-code.jsonl";
    default: return "compact.jsonl";
  }
}

// Returns a view into the caller's buffer, so it is valid only as long as that buffer. The casts
// to unsigned char matter because isspace is undefined for negative char values, which UTF-8 bytes
// can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Cutting at the last slash first keeps a dot in a directory name from counting: "runs.v2/data"
// gives "", while "runs.v2/A.JSONL" gives "jsonl". A leading dot does count, so ".json" gives
// "json".
std::string lower_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string out(name.substr(dot + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty for arrays, scalars and JSONL with several records, since the whole trimmed text has to
// parse as a single object.
std::optional<json::Value> one_object(std::string_view text) {
  auto parsed = json::parse(trim(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Accepts a whole JSON document or, failing that, text whose first line parses by itself. A first
// line {"a":1} followed by a broken second line still passes, but a truncated pretty-printed
// object whose first line is just "{" does not.
bool looks_like_json(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return false;
  if (json::parse(trimmed)) return true;
  std::size_t start = 0;
  while (start < trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = trim(trimmed.substr(start, end - start));
    if (!line.empty()) return static_cast<bool>(json::parse(line));
    start = end + 1;
  }
  return false;
}

// Tests whether the suggested format is plausible, not whether the text is valid in it: keys need
// only be present, their values are not looked at, and decode_document does the real check later.
bool suggested_format_matches(ImportFormat suggested, std::string_view text, std::optional<std::string_view> path) {
  switch (suggested) {
    case ImportFormat::atif: {
      auto object = one_object(text);
      return object && (object->find("agent") != nullptr) && (object->find("steps") != nullptr);
    }
    case ImportFormat::actf: {
      // Searches the raw text instead of parsing it, so arrays and multi-record JSONL can match
      // too. The two keys may sit at any depth.
      const std::string_view trimmed = trim(text);
      return !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[') &&
             trimmed.find("\"task_id\"") != std::string_view::npos &&
             trimmed.find("\"attempts\"") != std::string_view::npos;
    }
    case ImportFormat::openai_messages: {
      auto object = one_object(text);
      return object && (object->find("messages") != nullptr) && ((object->find("session_id") != nullptr) || (object->find("step_id") != nullptr));
    }
    case ImportFormat::storyline: {
      auto object = one_object(text);
      return object && (object->find("schema_version") != nullptr) && (object->find("session") != nullptr) &&
             ((object->find("turns") != nullptr) || (object->find("agent") != nullptr));
    }
    case ImportFormat::codex:
    case ImportFormat::claude_code: {
      // Nothing here tells codex from claude_code; the suggestion itself decides between them.
      // Standard input without a path can never match, because the extension is required.
      if (!path || !looks_like_json(text)) return false;
      const std::string extension = lower_extension(*path);
      return extension == "jsonl" || extension == "ndjson";
    }
    default: return false;
  }
}

// Adds the source label only when the request has a document_name. An error with a kind is rebuilt
// with that same kind so callers can still branch on it; one without a kind just gains context.
Error labelled(Error error, const ImportDecodeRequest& request, std::string_view label) {
  if (!request.document_name) return error;
  if (error.kind()) {
    const ErrorKind kind = *error.kind();
    return cli_boundary_error(kind, fmt::format("{}: {}", label, render_error(error, true)));
  }
  return std::move(error).context(fmt::format("import source {}", label));
}

// A reader warning as the import prints it. Readers name their input by the
// document name they were given, which for a single file or standard input
// is the format's canonical name rather than the Source: that name is
// replaced by the Source label.
std::string decode_warning(const tessaly::InputIssue& issue, std::string_view document_name, std::string_view label) {
  std::string message = issue.message;
  // With document name "session.codex.jsonl" and label "a.jsonl", "bad line in
  // session.codex.jsonl" becomes "bad line in a.jsonl". The match includes the preceding space, so
  // a longer name that merely ends the same way is not cut; other messages get the label as a
  // prefix.
  if (message.ends_with(fmt::format(" {}", document_name))) {
    message.replace(message.size() - document_name.size(), document_name.size(), label);
  } else {
    message = fmt::format("{}: {}", label, message);
  }
  return fmt::format("warning: {}", tessaly::input_issue_text({issue.kind, std::move(message), issue.location}));
}

// Takes over fd and closes it on both paths, so the caller must not use it afterwards.
Status sync_close(int fd, const std::filesystem::path& target) {
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the fsync error is saved first.
    const int saved = errno;
    ::close(fd);
    return fail(Error(Detail::io, std::strerror(saved)).context(fmt::format("sync staged Source {}", target.string())));
  }
  ::close(fd);
  return {};
}

}  // namespace import_decode_detail

namespace idd = import_decode_detail;

// Both variants carry invalid_request; only the wording depends on multi_source, since advice to
// pass --format is given for a single source alone.
Error detection_error(bool multi_source) {
  return cli_boundary_error(ErrorKind::invalid_request,
                            multi_source ? "import directory contains no detectable trajectory files"
                                         : "cannot detect import format; pass --format explicitly");
}

std::string skipped_source_warning(std::string_view label, std::string_view message) {
  return fmt::format("warning: skipped import source {}: {}", label, message);
}

Result<ImportDecodeOutcome> decode_import_source(std::string_view bytes, const ImportDecodeRequest& request) {
  const std::string label = request.label.value_or("stdin");
  // Runs before detection and is an error even when the request has a document_name, unlike the
  // skips further down.
  if (!is_valid_utf8(bytes)) {
    return fail(cli_boundary_error(ErrorKind::invalid_request, fmt::format("{} is not UTF-8: invalid UTF-8 sequence", label)));
  }
  const std::optional<std::string_view> hint_path =
      request.source_path ? std::optional<std::string_view>(*request.source_path) : std::nullopt;
  // A forced format bypasses both detection and the suggestion, so a wrong choice can only show up
  // when decoding.
  ImportFormat format = request.forced;
  if (format == ImportFormat::auto_detect) {
    auto detected = tessaly::detect_document_format(hint_path, bytes);
    if (!detected) return fail(idd::labelled(std::move(detected).error(), request, label));
    if (*detected) {
      auto importable = idd::import_format_of(**detected);
      if (!importable) {
        const std::string message = fmt::format("detected import format '{}' is not a queryable JSON format",
                                                tessaly::source_format_identifier(**detected));
        if (request.document_name) return ImportDecodeOutcome(ImportSkippable{label, message});
        return fail(cli_boundary_error(ErrorKind::unsupported, message));
      }
      format = *importable;
    } else if (request.suggested && idd::suggested_format_matches(*request.suggested, bytes, hint_path)) {
      // The suggestion is consulted only after detection found nothing, so it cannot override a
      // detected format.
      format = *request.suggested;
    } else {
      // A named source that is JSON of an unknown shape is skipped, so that unrelated JSON need
      // not stop an import. Text that does not look like JSON falls through to the error.
      if (request.document_name && idd::looks_like_json(bytes)) {
        return ImportDecodeOutcome(ImportSkippable{label, "cannot detect import format"});
      }
      return fail(idd::labelled(
          cli_boundary_error(ErrorKind::invalid_request,
                             request.suggested
                                 ? "cannot detect import format; --suggested-format did not match this file (pass "
                                   "--format to force)"
                                 : "cannot detect import format; pass --format explicitly or --suggested-format to assist"),
          request, label));
    }
  }
  const auto document_format = idd::document_format_of(format);
  // Catches a forced format that document_format_of does not map, before a name is chosen or the
  // decoder runs.
  if (!document_format) return fail("supported import format must map to a physical document format");
  std::string document_name;
  if (request.document_name) {
    document_name = *request.document_name;
  } else {
    document_name = std::string(idd::canonical_document_name(format));
    // Keeps the line-based extension visible in the name: "runs/A.JSONL" is named
    // "trajectories.atif.jsonl" instead of "trajectories.atif.json". plain_names turns this off.
    if (format == ImportFormat::atif && !request.plain_names && request.source_path) {
      const std::string extension = idd::lower_extension(*request.source_path);
      if (extension == "jsonl" || extension == "ndjson") document_name = fmt::format("trajectories.atif.{}", extension);
    }
  }
  tessaly::DocumentDecodeOptions options;
  // Only the decoder and the warnings see the forward-slash form; the returned document_name keeps
  // its backslashes. decode_warning has to be given this same form, or its suffix match would
  // miss.
  std::string normalised_name = document_name;
  std::replace(normalised_name.begin(), normalised_name.end(), '\\', '/');
  options.source_path = normalised_name;
  std::vector<std::string> warnings;
  options.warnings = [&](const tessaly::InputIssue& issue) {
    warnings.push_back(idd::decode_warning(issue, normalised_name, label));
  };
  auto documents = tessaly::decode_document(*document_format, bytes, options);
  if (!documents) {
    const Error& error = documents.error();
    // Only unsupported survives as a kind; any other decode failure, including one with no kind,
    // is reported as invalid_request.
    const ErrorKind kind = error.kind() == ErrorKind::unsupported ? ErrorKind::unsupported : ErrorKind::invalid_request;
    const std::string message = fmt::format("{}: {}", document_name, render_error(error, true));
    if (request.document_name) return ImportDecodeOutcome(ImportSkippable{label, message});
    return fail(cli_boundary_error(kind, message));
  }
  // The earlier check covered the content only. A name taken from a file system can hold arbitrary
  // bytes, so it is checked separately.
  if (!is_valid_utf8(document_name)) return fail("Dataset-relative import Source path is not UTF-8");
  return ImportDecodeOutcome(
      ImportDecoded{label, std::move(document_name), format, std::move(*documents), bytes.size(), std::move(warnings)});
}

Result<std::vector<ImportSourceEntry>> scan_import_input(const std::filesystem::path& input) {
  struct stat info {};
  if (::lstat(input.c_str(), &info) != 0) {
    return fail(Error(errno_detail(errno), std::strerror(errno))
                    .context(fmt::format("stat importable file {}", input.string())));
  }
  // A symlink given as the input itself is followed, and info then describes its target. Links
  // found inside a directory are passed over below.
  if (S_ISLNK(info.st_mode) && ::stat(input.c_str(), &info) != 0) {
    return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("stat importable file {}", input.string())));
  }
  if (S_ISREG(info.st_mode)) {
    const std::string name = input.filename().string();
    if (name.empty()) return fail("import input file has no filename");
    // A single file is accepted whatever its extension, and its relative path is just its
    // filename.
    return std::vector<ImportSourceEntry>{{name, input, static_cast<std::uint64_t>(info.st_size)}};
  }
  if (!S_ISDIR(info.st_mode)) return fail("import input must be a regular file or directory");
  std::vector<ImportSourceEntry> entries;
  // An explicit stack replaces recursion. Visiting order does not affect the result, because the
  // entries are sorted at the end.
  std::vector<std::filesystem::path> stack{input};
  while (!stack.empty()) {
    const std::filesystem::path directory = stack.back();
    stack.pop_back();
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> children;
    for (auto it = std::filesystem::directory_iterator(directory, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      children.push_back(*it);
    }
    // A failed open and a failed increment both end the loop with ec set, so one unreadable
    // directory fails the whole scan instead of shortening the list.
    if (ec) {
      return fail(Error(Detail::io, ec.message()).context(fmt::format("read directory {}", directory.string())));
    }
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& child : children) {
      // Has to come before the directory test, which follows links: a link to a parent directory
      // would otherwise make the walk go round in circles.
      if (child.is_symlink(ec)) continue;
      if (child.is_directory(ec)) {
        // A Lance table holds no trajectories; an event store's
        // events.lance/_manifest.json would otherwise be taken for one.
        if (!child.path().filename().native().ends_with(".lance")) stack.push_back(child.path());
        continue;
      }
      if (!child.is_regular_file(ec)) continue;
      const std::string extension = idd::lower_extension(child.path().filename().string());
      if (extension != "json" && extension != "jsonl" && extension != "ndjson") continue;
      std::string relative = child.path().lexically_relative(input).generic_string();
      if (relative.empty()) return fail("derive Dataset-relative import source path");
      bool in_meta = false;
      // Compares whole components of the path relative to input, so "a/_meta/x.json" is dropped
      // and "a/_metadata/x.json" is kept. An input that itself lies below a _meta directory is
      // unaffected.
      for (const auto& part : std::filesystem::path(relative)) in_meta = in_meta || part == "_meta";
      if (in_meta) continue;
      // A failed size lookup leaves the size empty and keeps the entry.
      std::optional<std::uint64_t> size;
      if (auto bytes = child.file_size(ec); !ec) size = bytes;
      entries.push_back({std::move(relative), child.path(), size});
    }
  }
  if (entries.empty()) {
    return fail(
        cli_boundary_error(ErrorKind::invalid_request, "import directory contains no .json, .jsonl, or .ndjson files"));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return entries;
}

// An empty optional means the source was skipped, with the reason appended to warnings; it is not
// an error. Decoder warnings are copied to the caller's list and also stay in the returned value.
Result<std::optional<ImportDecoded>> stage_import_source(std::string_view bytes, const ImportDecodeRequest& request,
                                                         const std::filesystem::path& staging,
                                                         std::vector<std::string>& warnings) {
  CORVANE_ASSIGN_OR_RETURN(ImportDecodeOutcome outcome, decode_import_source(bytes, request));
  if (auto* skipped = std::get_if<ImportSkippable>(&outcome)) {
    warnings.push_back(skipped_source_warning(skipped->label, skipped->message));
    return std::optional<ImportDecoded>();
  }
  ImportDecoded decoded = std::get<ImportDecoded>(std::move(outcome));
  warnings.insert(warnings.end(), decoded.warnings.begin(), decoded.warnings.end());
  const std::filesystem::path target = staging / decoded.document_name;
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return fail("staged import Source has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("create staged Source parent {}", parent.string())));
  // O_EXCL makes a second source with the same document name fail with already_exists instead of
  // overwriting the first.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail(Error(errno == EEXIST ? Detail::already_exists : Detail::io, std::strerror(errno))
                    .context(fmt::format("create staged Source {}", target.string())));
  }
  std::size_t written = 0;
  // write may accept fewer bytes than asked: if 6 of 10 are taken, the next call starts at offset
  // 6 with 4 left. An interrupted call is retried, and a return of 0 counts as failure so the loop
  // cannot spin.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      return fail(Error(Detail::io, std::strerror(saved)).context(fmt::format("write staged Source {}", target.string())));
    }
    written += static_cast<std::size_t>(n);
  }
  // The document is handed back only once fsync has succeeded.
  CORVANE_TRY(idd::sync_close(fd, target));
  return std::optional<ImportDecoded>(std::move(decoded));
}

// Returns nothing when the id is new, which also records it in used. In skip mode a duplicate is
// left unchanged and only the warning is returned, so dropping the document is up to the caller.
std::optional<std::string> apply_duplicate_policy(tessaly::StorylineDocument& document,
                                                  std::set<std::string, std::less<>>& used, OnDuplicate mode) {
  const std::string id(tessaly::storyline_document_identity(document));
  if (used.insert(id).second) return std::nullopt;
  if (mode == OnDuplicate::skip) return fmt::format("warning: duplicate document_id '{}' skipped", id);
  std::string renamed;
  // Takes the first free suffix: with "a" and "a#1" used, another "a" becomes "a#2". The new name
  // is recorded too, so a later document whose own id is "a#2" counts as a duplicate.
  for (std::uint64_t n = 1;; ++n) {
    renamed = fmt::format("{}#{}", id, n);
    if (!used.contains(renamed)) break;
  }
  used.insert(renamed);
  // The new id goes into trajectory if that is set and non-empty, otherwise into session; the
  // other field keeps its value.
  if (document.trajectory && !document.trajectory->empty()) {
    document.trajectory = renamed;
  } else {
    document.session = renamed;
  }
  return fmt::format("warning: duplicate document_id '{}' renamed to '{}'", id, renamed);
}

}  // namespace corvane::tessaly_cli
