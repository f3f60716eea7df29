/*
 * Moves bytes between file descriptors, strings and a log-level line filter. A line-buffered
 * FdWriter and a DiagnosticWriter both keep the unfinished tail of their input in pending_ between
 * calls, cut complete lines off its front as line feeds arrive, and pass on the rest at flush().
 * The readers keep no bytes of their own and give back whatever one read yields.
 */
#include "corvane-tessaly-cli/src/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>

#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/text.h"

namespace corvane::tessaly_cli {
namespace io_detail {

// Lower-cases ASCII letters; invalid UTF-8 only matters for comparison, and
// byte-wise lower-casing never turns an invalid sequence into a match.
std::string lower_for_filter(std::string_view line) { return ascii_lower(line); }

}  // namespace io_detail

// A destructor cannot report a failed write, so a caller that must know calls flush() first.
FdWriter::~FdWriter() { (void)flush(); }

Status FdWriter::write_through(std::string_view bytes) {
  if (auto written = write_all_fd(fd_, bytes); !written) return fail(std::move(written).error().context("write"));
  return {};
}

Status FdWriter::write(std::string_view bytes) {
  if (!line_buffered_) return write_through(bytes);
  pending_.append(bytes);
  std::size_t last_lf = pending_.rfind('\n');
  if (last_lf == std::string::npos && pending_.size() < 65536) return {};
  // With "ab\ncd" pending, last_lf is 2 and cut is 3: "ab\n" goes out and "cd" stays. With no line
  // feed, 65536 held bytes go out whole, which bounds the buffer.
  std::size_t cut = last_lf == std::string::npos ? pending_.size() : last_lf + 1;
  Status st = write_through(std::string_view(pending_).substr(0, cut));
  // Erased even when the write failed, so a later call does not send the same bytes twice.
  pending_.erase(0, cut);
  return st;
}

Status FdWriter::flush() {
  if (pending_.empty()) return {};
  Status st = write_through(pending_);
  pending_.clear();
  return st;
}

Result<std::size_t> FdReader::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno, "read");
  }
}

Result<std::size_t> StringReader::read(std::span<char> buffer) {
  // Once the text is used up n is 0, which is the end mark.
  std::size_t n = std::min(buffer.size(), text_.size());
  std::memcpy(buffer.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

bool DiagnosticWriter::passes(std::string_view line, log::LogLevel level) {
  switch (level) {
    case log::LogLevel::info:
    case log::LogLevel::debug: return true;
    case log::LogLevel::warn: {
      if (line.starts_with("Permanently ")) return true;
      std::string lower = io_detail::lower_for_filter(line);
      return lower.find("warning") != std::string::npos || lower.starts_with("warn");
    }
    case log::LogLevel::error: return line.starts_with("Permanently ");
  }
  return true;
}

Status DiagnosticWriter::emit(std::string_view line) {
  if (!passes(line, level_)) return {};
  return inner_.write(line);
}

Status DiagnosticWriter::write(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  while (true) {
    std::size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    // For "a\nb\nc" this emits "a\n" and "b\n", and "c" stays held.
    Status st = emit(std::string_view(pending_).substr(start, lf + 1 - start));
    start = lf + 1;
    if (!st) {
      // The failed line is removed with those before it; later lines stay pending.
      pending_.erase(0, start);
      return st;
    }
  }
  pending_.erase(0, start);
  return {};
}

Status DiagnosticWriter::flush() {
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    CORVANE_TRY(emit(line));
  }
  return inner_.flush();
}

}  // namespace corvane::tessaly_cli
