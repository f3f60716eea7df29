/*
 * Keeps one AgenticMD file on disk in step with a Storyline document, one block per turn. The main
 * path is render_agenticmd_markdown: it validates and encodes the turn, then creates the file,
 * splices the new block over the one with the same call_id and role, or falls back to
 * append_agenticmd_block. Whole-file changes go through write_file_atomically, while an append
 * writes at the end of the file in place. No state is kept between calls: an upsert reads the
 * whole file again, so updates of one file must be serialised or one of them can be lost.
 */
#include "corvane-tessaly/src/agenticmd/file_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/agenticmd/convert.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace agenticmd_file_view_impl {

// ASCII ranges are spelled out, so the result does not depend on the locale and the bytes of a
// non-ASCII character are refused. "tool/result.v1" passes.
bool type_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}
bool speaker_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The cause survives only as text after the prefix; its own kind is replaced by `kind`, so callers
// see the class of failure chosen here.
Error wrapped(ErrorKind kind, std::string_view prefix, const Error& cause) {
  return Error(kind, fmt::format("{}: {}", prefix, cause.to_string()));
}

Status create_parent_dirs(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "notes.md" has an empty parent and needs no directory.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return os_failure(ec, fmt::format("create_dir_all {}", parent.string()));
  return {};
}

// The role an existing block is matched by: its `role`, else from `source`
// ("agent" -> "assistant", "user" -> "user", anything else -> "note").
std::string existing_block_role(const MarkdownHeader& header) {
  if (const auto* role = header.attributes.find("role"); role && role->is_string()) return role->as_string();
  if (const auto* source = header.attributes.find("source"); source && source->is_string()) {
    if (source->as_string() == "agent") return "assistant";
    if (source->as_string() == "user") return "user";
  }
  return "note";
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Replaces the matched block's byte range by `encoded`.
Result<std::string> splice_block(const std::string& text, const ParsedMarkdownBlock& match, std::string_view encoded) {
  // The span is half-open: replacing [2, 4) of "abcdef" by "XY" gives "abXYef". The checks keep
  // the appends below in range, since std::string::append throws when its start lies past the end.
  if (match.span_start > text.size()) return fail(fmt::format("block start {} past EOF ({})", match.span_start, text.size()));
  if (match.span_end > text.size()) return fail(fmt::format("block end {} past EOF ({})", match.span_end, text.size()));
  if (match.span_end < match.span_start) {
    return fail(fmt::format("block end {} before start {}", match.span_end, match.span_start));
  }
  std::string out;
  out.reserve(text.size() + encoded.size());
  out.append(text, 0, match.span_start);
  out.append(encoded);
  out.append(text, match.span_end, std::string::npos);
  return out;
}

}  // namespace agenticmd_file_view_impl

IssueStatus validate_agenticmd_block_header(const MarkdownBlock& block) {
  using namespace agenticmd_file_view_impl;
  const std::string& type = block.header.type;
  if (type.empty()) return std::unexpected(invalid_input("block type must not be empty"));
  if (type.find(':') != std::string::npos || type.find('\n') != std::string::npos)
    return std::unexpected(invalid_input("block type must not contain ':' or newline"));
  for (char c : type)
    if (!type_char_ok(c)) return std::unexpected(invalid_input(fmt::format("invalid block type: {}", type)));
  std::string speaker = "system";
  // `source` wins over `role`, and only a missing or non-string value falls through. An empty
  // `source` string is therefore an error, not a reason to try `role`.
  if (const auto* s = block.header.attributes.find("source"); s && s->is_string()) speaker = s->as_string();
  else if (const auto* r = block.header.attributes.find("role"); r && r->is_string()) speaker = r->as_string();
  if (speaker.empty()) return std::unexpected(invalid_input("block speaker must not be empty"));
  for (char c : speaker)
    if (!speaker_char_ok(c)) return std::unexpected(invalid_input(fmt::format("invalid block speaker: {}", speaker)));
  return {};
}

Result<std::string> encode_agenticmd_block(const MarkdownBlock& block) {
  if (auto v = validate_agenticmd_block_header(block); !v) return fail(input_issue_error(v.error()));
  return encode_markdown_block(block);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // The stem drops the extension, so the staging files of "notes.md" start with "notes.tmp-" and
  // do not end in ".md".
  const std::string prefix = fmt::format("{}.tmp-", path.stem().native());
  auto written = write_file_durably(path, bytes,
                                    {.permissions = 0644, .staging_prefix = prefix, .create_parent_directories = true});
  if (!written) return fail(std::move(written.error()).context(fmt::format("replace {}", path.string())));
  return {};
}

Status append_agenticmd_block(const std::filesystem::path& path, const MarkdownBlock& block) {
  using namespace agenticmd_file_view_impl;
  // Validate and render before the file is touched.
  CORVANE_ASSIGN_OR_RETURN(std::string text, encode_agenticmd_block(block));
  CORVANE_TRY(create_parent_dirs(path));
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {}", path.string())));
  struct stat st {};
  // The size comes from the open descriptor, so it describes the very file the write goes to. Size
  // 0 covers both a file just created by O_CREAT and one that was already there but empty.
  if (::fstat(fd->get(), &st) != 0) return os_failure(errno, fmt::format("open {}", path.string()));
  std::string out;
  if (st.st_size == 0) {
    auto preamble = render_default_preamble();
    // A failure here leaves an empty file behind, which the next append still treats as new.
    if (!preamble) return fail(wrapped(ErrorKind::internal, "agenticmd preamble", preamble.error()));
    out = std::move(*preamble);
  }
  out += text;
  // One write of whole blocks: a reader sees the file before or after it.
  if (auto st_w = write_all_fd(fd->get(), out); !st_w) {
    return fail(std::move(st_w.error()).context(fmt::format("write {}", path.string())));
  }
  if (auto st_s = fsync_fd(fd->get()); !st_s) {
    return fail(std::move(st_s.error()).context(fmt::format("sync {}", path.string())));
  }
  // Close can report a late write error, so its result is the result of the append.
  return fd->close();
}

Status rewrite_agenticmd_preamble(const std::filesystem::path& path, const StorylineDocument& document) {
  using namespace agenticmd_file_view_impl;
  // The preamble is rendered before the file is read, so a document that fails its checks costs no
  // I/O. A missing file is an error here; unlike the upsert, this call creates nothing.
  auto preamble = render_agenticmd_preamble(document);
  if (!preamble) return fail(wrapped(ErrorKind::invalid_request, "agenticmd preamble encode", preamble.error()));
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("read {}", path.string())));
  auto offset = front_matter_length(*text);
  if (!offset) {
    return fail(Error(ErrorKind::invalid_request, "agenticmd body offset: " + input_issue_text(offset.error())));
  }
  std::string out = std::move(*preamble);
  // Only the bytes before the offset change: with 40 bytes of old front matter and a preamble of
  // 52, the body moves from byte 40 to byte 52 and is otherwise untouched.
  out.append(*text, *offset, std::string::npos);
  return write_file_atomically(path, out);
}

Result<bool> render_agenticmd_markdown(const std::filesystem::path& path, const StorylineDocument& document,
                                       const StorylineTurn& turn, std::string_view edit_key) {
  using namespace agenticmd_file_view_impl;
  if (is_blank(edit_key)) return fail(Error(ErrorKind::invalid_request, "edit_key must not be empty for AgenticMD upsert"));

  // The document is checked with this turn alone, so a fault in another turn does not block the
  // upsert.
  StorylineDocument single = document;
  single.turns = {turn};
  if (auto valid = validate_storyline_document(single); !valid) {
    return fail(Error(ErrorKind::invalid_request, "invalid Storyline turn: " + input_issue_text(valid.error())));
  }
  auto block = storyline_turn_to_agenticmd_block(turn, std::string(edit_key));
  if (!block) return fail(wrapped(ErrorKind::invalid_request, "agenticmd turn encode", block.error()));
  auto encoded = encode_agenticmd_block(*block);
  if (!encoded) return fail(wrapped(ErrorKind::invalid_request, "agenticmd turn encode", encoded.error()));

  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A new file gets the document's own preamble and the first block in one atomic write, so it
    // never exists with only one of them.
    auto preamble = render_agenticmd_preamble(document);
    if (!preamble) return fail(wrapped(ErrorKind::invalid_request, "agenticmd preamble encode", preamble.error()));
    CORVANE_TRY(write_file_atomically(path, *preamble + *encoded));
    return false;
  }

  const std::optional<std::string> role = block_role(block->header);
  if (!role) return fail(Error(ErrorKind::invalid_request, "markdown upsert block missing role field"));
  auto text = read_whole_file(path);
  if (!text) {
    // The file can vanish between the exists test and this read. The append then creates it anew,
    // with the default preamble.
    if (text.error().detail() == Detail::not_found) {
      CORVANE_TRY(append_agenticmd_block(path, *block));
      return false;
    }
    return fail(std::move(text.error()).context(fmt::format("read {}", path.string())));
  }
  if (!is_valid_utf8(*text)) return fail(Error(ErrorKind::invalid_request, "markdown upsert requires UTF-8 document"));
  auto blocks = parse_markdown_blocks(*text);
  if (!blocks) return fail(input_issue_error(blocks.error()));

  // Key and role must both match, so blocks of different roles may share a call_id. The first
  // match is replaced and the search stops; later blocks with the same pair stay as they are.
  for (const ParsedMarkdownBlock& parsed : *blocks) {
    const json::Value* call_id = parsed.block.header.attributes.find("call_id");
    if (!call_id || !call_id->is_string() || call_id->as_string() != edit_key) continue;
    if (existing_block_role(parsed.block.header) != *role) continue;
    CORVANE_ASSIGN_OR_RETURN(std::string replaced, splice_block(*text, parsed, *encoded));
    CORVANE_TRY(write_file_atomically(path, replaced));
    return true;
  }
  CORVANE_TRY(append_agenticmd_block(path, *block));
  return false;
}

}  // namespace corvane::tessaly
