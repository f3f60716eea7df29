// The streams a command handler sees. Handlers never touch the process's
// file descriptors: the dispatcher hands them a CommandIo (or in-memory
// streams in tests and in the onboard guide) and a DiagnosticWriter for lines
// meant for a person.
//
// Thread safety: a stream object is used by one task at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/log.h"

namespace corvane::tessaly_cli {

// A byte sink. write() takes all of `bytes` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

// A byte source. read() returns the number of bytes read, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Writes to a file descriptor it does not own. With `line_buffered`, bytes
// are held until a line feed or flush(); otherwise each write goes straight
// through. The destructor flushes.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool line_buffered) : fd_(fd), line_buffered_(line_buffered) {}
  ~FdWriter() override;
  Status write(std::string_view bytes) override;
  Status flush() override;

 private:
  Status write_through(std::string_view bytes);
  int fd_;
  bool line_buffered_;
  std::string pending_;
};

// Reads from a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Collects written bytes in memory.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  Status flush() override { return {}; }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Reads from a string held by the caller, which must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view text_;
};

// The standard streams of one command run, borrowed from the command body.
struct CommandIo {
  Reader& stdin_reader;
  Writer& stdout_writer;
  Writer& stderr_writer;
  bool stdin_is_terminal = false;
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;
};

// A line filter over stderr: whole lines pass or are dropped by log level.
// info/debug pass every line; warn passes lines that start with "Permanently "
// and lines that, lower-cased, contain "warning" or start with "warn"; error
// passes only lines that start with "Permanently ". A partial line is held
// until its line feed or flush(); one that is never flushed is dropped with
// the writer.
class DiagnosticWriter final : public Writer {
 public:
  DiagnosticWriter(Writer& inner, log::LogLevel level) : inner_(inner), level_(level) {}
  Status write(std::string_view bytes) override;
  Status flush() override;
  // Whether `line` passes the filter at `level`.
  static bool passes(std::string_view line, log::LogLevel level);

 private:
  Status emit(std::string_view line);
  std::string pending_;
  Writer& inner_;
  log::LogLevel level_;
};

}  // namespace corvane::tessaly_cli
