#include "corvane-tessaly/src/agenticmd/file_view.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane-tessaly/src/agenticmd/codec.h"

namespace corvane::tessaly {

namespace agenticmd_file_view_impl {

bool type_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}
bool speaker_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Error io_error(std::string context, const std::error_code& ec) {
  return Error(ErrorKind::internal, fmt::format("{}: {}", context, ec.message()));
}

Status write_all_fd(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(context, std::error_code(errno, std::generic_category())));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  std::string context = fmt::format("sync parent {}", dir.string());
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(context, std::error_code(errno, std::generic_category())));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(io_error(context, std::error_code(err, std::generic_category())));
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(ErrorKind::internal, fmt::format("read {}: cannot open", path.string())));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace agenticmd_file_view_impl

using namespace agenticmd_file_view_impl;

IssueStatus validate_agenticmd_block_header(const MarkdownBlock& block) {
  const std::string& type = block.header.type;
  if (type.empty()) return std::unexpected(invalid_input("block type must not be empty"));
  if (type.find(':') != std::string::npos || type.find('\n') != std::string::npos)
    return std::unexpected(invalid_input("block type must not contain ':' or newline"));
  for (char c : type)
    if (!type_char_ok(c)) return std::unexpected(invalid_input(fmt::format("invalid block type: {}", type)));
  std::string speaker = "system";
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
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(io_error(fmt::format("create_dir_all {}", parent.string()), ec));
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::filesystem::path tmp = path;
  tmp.replace_extension(fmt::format("tmp-{}-{}", ::getpid(), nanos < 0 ? 0 : nanos));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error(fmt::format("create {}", tmp.string()), std::error_code(errno, std::generic_category())));
  auto written = write_all_fd(fd, bytes, fmt::format("write {}", tmp.string()));
  if (!written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(io_error(fmt::format("sync {}", tmp.string()), std::error_code(err, std::generic_category())));
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(io_error(fmt::format("commit {} -> {}", tmp.string(), path.string()), ec));
  return sync_directory(parent);
}

Status append_agenticmd_block(const std::filesystem::path& path, const MarkdownBlock& block) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(io_error(fmt::format("create_dir_all {}", parent.string()), ec));
  }
  // Validate and render before the file is touched.
  auto text = encode_agenticmd_block(block);
  if (!text) return fail(Error(ErrorKind::invalid_request, "agenticmd encode: " + text.error().message()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error(fmt::format("open {}", path.string()), std::error_code(errno, std::generic_category())));
  std::string out;
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length == 0) {
    auto preamble = render_default_preamble();
    if (!preamble) {
      ::close(fd);
      return fail(Error(ErrorKind::internal, "agenticmd preamble: " + preamble.error().message()));
    }
    out = *preamble;
  }
  out += *text;
  auto written = write_all_fd(fd, out, fmt::format("write {}", path.string()));
  if (written && ::fsync(fd) != 0)
    written = fail(io_error(fmt::format("sync {}", path.string()), std::error_code(errno, std::generic_category())));
  ::close(fd);
  return written;
}

Status rewrite_agenticmd_front_matter(const std::filesystem::path& path, std::string_view preamble) {
  CORVANE_ASSIGN_OR_RETURN(std::string text, read_whole_file(path));
  auto offset = front_matter_length(text);
  if (!offset) return fail(Error(ErrorKind::invalid_request, "agenticmd body offset: " + input_issue_text(offset.error())));
  std::string out(preamble);
  out.append(text, *offset, std::string::npos);
  return write_file_atomically(path, out);
}

}  // namespace corvane::tessaly
