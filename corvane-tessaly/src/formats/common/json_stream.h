// Record-by-record reading of JSON Lines files, top-level JSON arrays of
// objects and single JSON objects that may be far larger than memory allows to
// parse in one piece. The reader never builds a JSON value: it cuts out each
// record's bytes under a per-record byte limit and hands them to a consumer.
//
// Errors of the reader carry Detail::unexpected_eof ("JSON input is empty",
// "unterminated JSON array", "unterminated JSON object in array") or
// Detail::invalid_data (every other message); errors of the byte source and of
// the consumer pass through unchanged.
//
// Thread safety: none of these objects may be used from two threads at once;
// distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// A source of bytes read front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `n` bytes into `buf` and returns how many were read; 0 means
  // end of input (or n == 0).
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // For a source that reads from memory outliving it: the last `back` bytes
  // it handed out followed by all it has not, as one view of that memory,
  // after which the source is at its end. nullopt (and nothing read) for
  // other sources, or when fewer than `back` bytes were handed out.
  virtual std::optional<std::string_view> take_unread_in_memory(std::size_t back) { return std::nullopt; }
};

// Bytes of a string_view the caller keeps alive for the source's lifetime.
class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string_view data) : whole_(data), data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  std::optional<std::string_view> take_unread_in_memory(std::size_t back) override;

 private:
  std::string_view whole_;
  std::string_view data_;
};

// Bytes of a file descriptor. A source made by open() owns its descriptor and
// closes it on destruction; one built from a descriptor borrows it.
class FdByteSource final : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd), owned_(false) {}
  // Opens `path` read-only; fails with "open {path}: <reason>" (Detail::not_found
  // when the file is absent, Detail::io otherwise).
  static Result<FdByteSource> open(const std::string& path);
  FdByteSource(FdByteSource&& other) noexcept;
  FdByteSource& operator=(FdByteSource&&) = delete;
  FdByteSource(const FdByteSource&) = delete;
  ~FdByteSource() override;
  // Read errors are "read file descriptor: <reason>" with Detail::io.
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  FdByteSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

// Passes reads of `inner` (borrowed; must outlive this) through until
// `ceiling` bytes were read; then one more available byte fails with
// "trajectory input exceeded {ceiling} bytes" (Detail::invalid_data), while
// end of input is reported normally.
class BoundedByteSource final : public ByteSource {
 public:
  BoundedByteSource(ByteSource& inner, std::uint64_t ceiling) : inner_(inner), ceiling_(ceiling) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  std::uint64_t bytes_read() const { return read_; }

 private:
  ByteSource& inner_;
  std::uint64_t read_ = 0;
  std::uint64_t ceiling_;
};

// A buffer in front of a ByteSource (borrowed; must outlive this) that lets
// readers look at bytes before consuming them. Chunks handed out are at most
// `capacity` bytes long.
class BufferedInput {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;
  explicit BufferedInput(ByteSource& source, std::size_t capacity = kDefaultCapacity);

  // The buffered bytes not yet consumed, reading more from the source when
  // none are left; empty only at end of input. The view stays valid until the
  // next call of fill() or consume().
  Result<std::string_view> fill();
  // Marks the first `n` bytes of the last fill() as consumed.
  void consume(std::size_t n);
  // Appends everything that is left to `out`.
  Status read_to_end(std::string& out);
  // Consumes everything that is left and returns it: a view of the source's
  // own memory when it reads from memory (nothing copied), else of `storage`,
  // to which the bytes are appended. The view lives as long as that memory.
  Result<std::string_view> take_rest(std::string& storage);

 private:
  ByteSource& source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class JsonStreamFormat : std::uint8_t { JsonLines, Array, Single };

// Where a record sits in its stream: a JSONL line number (1-based, blank lines
// counted) or an array element number (1-based).
struct JsonRecordPosition {
  enum class Kind : std::uint8_t { jsonl_line, array_element };
  Kind kind = Kind::jsonl_line;
  std::uint64_t number = 0;

  // "JSONL line {}" or "array element {}".
  std::string text() const;
  bool operator==(const JsonRecordPosition&) const = default;
};

struct JsonStreamSummary {
  std::uint64_t records = 0;
  std::uint64_t max_record_bytes = 0;  // largest record handed over
  bool operator==(const JsonStreamSummary&) const = default;
};

// What read_json_stream hands records to. `record` receives each JSONL line
// (trimmed) or array element; `single` reads the one value of a Single stream
// from the rest of the input itself. A returned error stops the read and is
// passed through unchanged. Both members must be set for the forms the input
// may take (JsonLines and Array call `record`, Single calls `single`).
struct JsonStreamConsumer {
  std::function<Status(std::string_view bytes, JsonRecordPosition position)> record;
  std::function<Status(BufferedInput& input)> single;
};

// JSON white space: space, tab, line feed, form feed, carriage return.
bool is_json_whitespace(char c);
// `bytes` without JSON white space at either end.
std::string_view trim_json_whitespace(std::string_view bytes);

// Consumes white space and returns the next byte without consuming it, or
// nullopt at end of input.
Result<std::optional<char>> peek_json_non_whitespace(BufferedInput& input);

// A name ending in ".jsonl"/".ndjson" (any letter case) is JsonLines without
// looking at the input; otherwise '[' is Array and '{' is Single after leading
// white space, which is consumed.
Result<JsonStreamFormat> detect_json_stream_format(std::string_view input_name, BufferedInput& input);

// Detects the form and hands every record to `consumer`, one at a time, in
// stream order. A record longer than `max_record_bytes` fails the read before
// it is handed over. A Single stream reports one record of size 0.
Result<JsonStreamSummary> read_json_stream(std::string_view input_name, BufferedInput& input,
                                           std::uint64_t max_record_bytes,
                                           const JsonStreamConsumer& consumer);

// Reads one line, its "\n" included, into `buffer` (replacing its contents)
// and returns its length; 0 at end of input.
Result<std::size_t> read_jsonl_record(BufferedInput& input, std::string& buffer,
                                      std::uint64_t max_record_bytes);

// With `input` positioned at an element's '{', reads exactly that object's
// bytes (through its closing '}') into `buffer`, replacing its contents.
Status read_json_array_object(BufferedInput& input, std::string& buffer,
                              std::uint64_t max_record_bytes);

// The byte scanner that finds where an array element ends: it tracks nesting
// depth and string literals without validating the JSON in between.
struct JsonObjectScanner {
  enum class Phase : std::uint8_t { not_started, inside, done };
  Phase phase = Phase::not_started;
  std::uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;

  // Scans `chunk` from the current state and returns how many bytes belong to
  // the element; stops right after its closing '}' (phase becomes done).
  Result<std::size_t> scan(std::string_view chunk);
};

// The bytes of one array element, served straight from `input` (borrowed;
// positioned at the element's '{') without an intermediate copy, then end of
// data. End of input before the element starts is end of data too.
class JsonArrayElementReader final : public ByteSource {
 public:
  JsonArrayElementReader(BufferedInput& input, std::uint64_t max_record_bytes);
  Result<std::size_t> read(char* buf, std::size_t n) override;
  bool done() const { return scanner_.phase == JsonObjectScanner::Phase::done; }

 private:
  BufferedInput& input_;
  std::uint64_t max_record_bytes_;
  std::uint64_t delivered_ = 0;
  JsonObjectScanner scanner_;
};

}  // namespace corvane::tessaly
