/*
 * Cuts a byte stream into size-limited JSON records and hands each one to a consumer. Bytes come
 * from a ByteSource through BufferedInput, whose fill and consume calls let the code look ahead
 * without losing input. read_json_stream picks the form from the name or the first byte and then
 * runs the loop for lines or arrays, or hands a single value's input over uncut. Only record
 * boundaries are found here; the text inside a record is not parsed, so consumers must expect
 * malformed JSON.
 */
#include "corvane-tessaly/src/formats/common/json_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

namespace json_stream_detail {

std::unexpected<Error> invalid_data(std::string message) {
  return std::unexpected<Error>(Error(Detail::invalid_data, std::move(message)));
}

std::unexpected<Error> unexpected_eof(std::string message) {
  return std::unexpected<Error>(Error(Detail::unexpected_eof, std::move(message)));
}

std::string hex_byte(char c) { return fmt::format("{:02x}", static_cast<unsigned char>(c)); }

// How many bytes of a chunk of `available` bytes the element scanner may look
// at: everything when the record stays within the limit, else the remaining
// allowance plus one byte, so that an oversized record is caught early.
std::size_t scan_budget(std::size_t available, std::uint64_t collected, std::uint64_t limit) {
  // Needs `collected` to be at most `limit`, or the unsigned subtraction wraps. With limit 10,
  // collected 8 and available 5 the allowance is 2 and the result 3; the third byte takes the
  // record to 11, which the caller then rejects.
  const std::uint64_t allowance = limit - collected;
  if (allowance >= available) return available;
  return static_cast<std::size_t>(allowance) + 1;
}

// The lower-cased extension of the last path component ("" when none).
std::string lowercase_extension(std::string_view name) {
  // "dir/A.JSONL" gives "jsonl"; a name whose only dot comes first, such as ".jsonl", has no
  // extension.
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace json_stream_detail

using json_stream_detail::invalid_data;
using json_stream_detail::unexpected_eof;

// --- Byte sources ------------------------------------------------------------

Result<std::size_t> StringByteSource::read(char* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size());
  if (k == 0) return k;  // an empty view may hold a null pointer, which memcpy must not get
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

// Hands over the rest of the text without copying. `back` counts bytes already read from this
// source but not yet used by the caller: of 10 bytes with 6 handed out and `back` 2, the view
// covers the last 6. Afterwards the source is at its end, so the same bytes are not delivered
// twice.
std::optional<std::string_view> StringByteSource::take_unread_in_memory(std::size_t back) {
  const std::size_t handed = whole_.size() - data_.size();
  if (back > handed) return std::nullopt;
  const std::string_view unread = whole_.substr(handed - back);
  data_ = data_.substr(data_.size());
  return unread;
}

Result<FdByteSource> FdByteSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may change errno before the message is built.
    const int err = errno;
    return fail(Error(errno_detail(err),
                      fmt::format("open {}: {}", path, std::strerror(err))));
  }
  return FdByteSource(fd, true);
}

// The source of the move gives up the descriptor, so only one object closes it.
FdByteSource::FdByteSource(FdByteSource&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

FdByteSource::~FdByteSource() {
  // A descriptor that is not owned is left open for whoever supplied it.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FdByteSource::read(char* buf, std::size_t n) {
  while (true) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    // A signal arrived before any data was read; the read is simply repeated.
    if (errno == EINTR) continue;
    return fail(Error(Detail::io, fmt::format("read file descriptor: {}", std::strerror(errno))));
  }
}

// The ceiling is inclusive, so an input of exactly that many bytes succeeds. A request for zero
// bytes returns before the probe below, which would otherwise take a byte from the source.
Result<std::size_t> BoundedByteSource::read(char* buf, std::size_t n) {
  if (n == 0) return 0;
  if (read_ < ceiling_) {
    // Never asks the inner source for more than the remaining allowance, so `read_` cannot pass
    // the ceiling.
    const std::size_t allowed = static_cast<std::size_t>(std::min<std::uint64_t>(n, ceiling_ - read_));
    CORVANE_ASSIGN_OR_RETURN(const std::size_t got, inner_.read(buf, allowed));
    read_ += got;
    return got;
  }
  // At the ceiling, one extra byte tells an input that ends exactly there from a longer one. The
  // byte read is lost, which does not matter because that path fails.
  char probe = 0;
  CORVANE_ASSIGN_OR_RETURN(const std::size_t got, inner_.read(&probe, 1));
  if (got == 0) return 0;
  return invalid_data(fmt::format("trajectory input exceeded {} bytes", ceiling_));
}

// The capacity is at least 1, since a read into an empty buffer would return 0 and look like the
// end of input.
BufferedInput::BufferedInput(ByteSource& source, std::size_t capacity)
    : source_(source), buf_(std::max<std::size_t>(capacity, 1)) {}

// Reads from the source only when everything buffered has been consumed, so repeated calls without
// consume return the same bytes. An empty view means end of input. The view points into the buffer
// and is overwritten by the next refill.
Result<std::string_view> BufferedInput::fill() {
  if (begin_ == end_) {
    CORVANE_ASSIGN_OR_RETURN(const std::size_t got, source_.read(buf_.data(), buf_.size()));
    begin_ = 0;
    end_ = got;
  }
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

// Clamped to the buffered bytes, so consuming too much cannot skip input that has not been read.
void BufferedInput::consume(std::size_t n) { begin_ = std::min(end_, begin_ + n); }

Status BufferedInput::read_to_end(std::string& out) {
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(const std::string_view chunk, fill());
    if (chunk.empty()) return {};
    out.append(chunk);
    consume(chunk.size());
  }
}

// The buffered but unconsumed bytes were already taken from the source, so it is asked to step
// back by that many. When it cannot serve the rest from memory, `storage` receives the bytes and
// must outlive the returned view.
Result<std::string_view> BufferedInput::take_rest(std::string& storage) {
  if (auto unread = source_.take_unread_in_memory(end_ - begin_)) {
    begin_ = end_;
    return *unread;
  }
  CORVANE_TRY(read_to_end(storage));
  return std::string_view(storage);
}

// --- Positions and white space ---------------------------------------------

std::string JsonRecordPosition::text() const {
  return kind == Kind::jsonl_line ? fmt::format("JSONL line {}", number)
                                  : fmt::format("array element {}", number);
}

// Form feed is accepted besides the four characters that JSON itself allows.
bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_json_whitespace(std::string_view bytes) {
  while (!bytes.empty() && is_json_whitespace(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_json_whitespace(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

// Consumes the white space but leaves the byte it found in the input, so the next reader sees it
// again. None means end of input.
Result<std::optional<char>> peek_json_non_whitespace(BufferedInput& input) {
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(const std::string_view chunk, input.fill());
    if (chunk.empty()) return std::optional<char>();
    std::size_t i = 0;
    while (i < chunk.size() && is_json_whitespace(chunk[i])) ++i;
    input.consume(i);
    if (i < chunk.size()) return std::optional<char>(chunk[i]);
  }
}

// --- Form detection ----------------------------------------------------------

Result<JsonStreamFormat> detect_json_stream_format(std::string_view input_name, BufferedInput& input) {
  const std::string ext = json_stream_detail::lowercase_extension(input_name);
  // The extension wins over the content, so an empty .jsonl input is not rejected here but later,
  // by read_json_lines.
  if (ext == "jsonl" || ext == "ndjson") return JsonStreamFormat::JsonLines;
  CORVANE_ASSIGN_OR_RETURN(const std::optional<char> next, peek_json_non_whitespace(input));
  if (!next) return unexpected_eof("JSON input is empty");
  if (*next == '[') return JsonStreamFormat::Array;
  if (*next == '{') return JsonStreamFormat::Single;
  return invalid_data(
      fmt::format("unsupported JSON stream start byte 0x{}", json_stream_detail::hex_byte(*next)));
}

// --- Record cutting ----------------------------------------------------------

Result<std::size_t> read_jsonl_record(BufferedInput& input, std::string& buffer,
                                      std::uint64_t max_record_bytes) {
  // The result is the record's size with its newline. A blank line therefore returns at least 1,
  // and 0 can only mean end of input; a last line without a newline is returned as it is.
  buffer.clear();
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(const std::string_view chunk, input.fill());
    if (chunk.empty()) break;
    const auto newline = chunk.find('\n');
    const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
    // Checked before appending, so the buffer never grows past the limit. The newline counts: 9
    // bytes and a newline need a limit of 10.
    if (static_cast<std::uint64_t>(buffer.size()) + take > max_record_bytes) {
      return invalid_data(fmt::format("JSONL record exceeded max_record_bytes {}", max_record_bytes));
    }
    buffer.append(chunk.substr(0, take));
    input.consume(take);
    if (newline != std::string_view::npos) break;
  }
  return buffer.size();
}

// Finds where one object ends and returns how many bytes of the chunk belong to it. State lives in
// the scanner, so an object may span chunks. For {"a":"}"}, the result is 9: the brace inside the
// string is skipped and the comma after the object is left over.
Result<std::size_t> JsonObjectScanner::scan(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char b = chunk[i];
    if (phase == Phase::not_started) phase = Phase::inside;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        in_string = false;
      }
      continue;
    }
    switch (b) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (depth == std::numeric_limits<std::uint64_t>::max()) {
          return invalid_data("JSON nesting depth overflow");
        }
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return invalid_data("unexpected JSON closing delimiter");
        // This delimiter closes the outermost level, so the record ends here and its kind matters.
        // Deeper levels are only counted, without comparing opening and closing kinds.
        if (depth == 1) {
          if (b != '}') return invalid_data("JSON array element must be a JSON object");
          depth = 0;
          phase = Phase::done;
          return i + 1;
        }
        --depth;
        break;
      default:
        // White space is rejected here too, so callers must skip it before the first byte of an
        // object.
        if (depth == 0) return invalid_data("JSON array element must be an object");
        break;
    }
  }
  return chunk.size();
}

// Collects one object, from its opening brace to the matching closing one, and leaves the input
// just after it.
Status read_json_array_object(BufferedInput& input, std::string& buffer, std::uint64_t max_record_bytes) {
  buffer.clear();
  JsonObjectScanner scanner;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(const std::string_view chunk, input.fill());
    if (chunk.empty()) return unexpected_eof("unterminated JSON object in array");
    const std::size_t budget = json_stream_detail::scan_budget(chunk.size(), buffer.size(), max_record_bytes);
    CORVANE_ASSIGN_OR_RETURN(const std::size_t taken, scanner.scan(chunk.substr(0, budget)));
    buffer.append(chunk.substr(0, taken));
    input.consume(taken);
    // Tested before the phase, so an object that is completed only by the one byte beyond the
    // limit is still refused.
    if (buffer.size() > max_record_bytes) {
      return invalid_data(fmt::format("JSON array record exceeded max_record_bytes {}", max_record_bytes));
    }
    if (scanner.phase == JsonObjectScanner::Phase::done) return {};
  }
}

JsonArrayElementReader::JsonArrayElementReader(BufferedInput& input, std::uint64_t max_record_bytes)
    : input_(input), max_record_bytes_(max_record_bytes) {}

// Streams one array element into the caller's buffer instead of collecting it. Returning 0 once
// the object is complete makes the closing brace look like end of input, while the rest of the
// array stays in `input_`.
Result<std::size_t> JsonArrayElementReader::read(char* buf, std::size_t n) {
  if (done() || n == 0) return 0;
  CORVANE_ASSIGN_OR_RETURN(const std::string_view chunk, input_.fill());
  if (chunk.empty()) {
    // Running out of input before the first byte is a plain end; after it, the object is cut short
    // and that is an error.
    if (scanner_.phase == JsonObjectScanner::Phase::not_started) return 0;
    return unexpected_eof("unterminated JSON object in array");
  }
  const std::size_t budget =
      json_stream_detail::scan_budget(std::min(chunk.size(), n), delivered_, max_record_bytes_);
  CORVANE_ASSIGN_OR_RETURN(const std::size_t taken, scanner_.scan(chunk.substr(0, budget)));
  std::memcpy(buf, chunk.data(), taken);
  input_.consume(taken);
  delivered_ += taken;
  // The bytes are already in the caller's buffer at this point, but the error means they must not
  // be used.
  if (delivered_ > max_record_bytes_) {
    return invalid_data(fmt::format("JSON array record exceeded max_record_bytes {}", max_record_bytes_));
  }
  return taken;
}

// --- Whole streams -----------------------------------------------------------

namespace json_stream_detail {

Result<JsonStreamSummary> read_json_lines(BufferedInput& input, std::uint64_t max_record_bytes,
                                          const JsonStreamConsumer& consumer) {
  JsonStreamSummary summary;
  std::string buffer;
  std::uint64_t line = 0;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(const std::size_t got, read_jsonl_record(input, buffer, max_record_bytes));
    if (got == 0) {
      if (summary.records == 0) return invalid_data("JSON input contains no objects");
      return summary;
    }
    // Blank lines are counted as well, so that reported positions match the line numbers in the
    // file.
    ++line;
    const std::string_view record = trim_json_whitespace(buffer);
    if (record.empty()) continue;
    CORVANE_TRY(consumer.record(record, {JsonRecordPosition::Kind::jsonl_line, line}));
    ++summary.records;
    // Measured after trimming, whereas the limit above applies to the raw line; the reported
    // maximum can thus be smaller than what was checked.
    summary.max_record_bytes = std::max<std::uint64_t>(summary.max_record_bytes, record.size());
  }
}

Result<JsonStreamSummary> read_json_array(BufferedInput& input, std::uint64_t max_record_bytes,
                                          const JsonStreamConsumer& consumer) {
  JsonStreamSummary summary;
  CORVANE_ASSIGN_OR_RETURN(std::optional<char> next, peek_json_non_whitespace(input));
  // An absent byte also compares unequal, so empty input gets this error.
  if (next != '[') return invalid_data("JSON array must start with '['");
  input.consume(1);

  std::string buffer;
  std::uint64_t element = 0;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(next, peek_json_non_whitespace(input));
    if (!next) return unexpected_eof("unterminated JSON array");
    // A closing bracket is expected here only before the first element. After a comma it fails the
    // next test instead, so [{},] is refused with byte 0x5d.
    if (*next == ']' && element == 0) return invalid_data("JSON array contains no objects");
    if (*next != '{') {
      return invalid_data(fmt::format("JSON array element must be an object, found byte 0x{}", hex_byte(*next)));
    }
    CORVANE_TRY(read_json_array_object(input, buffer, max_record_bytes));
    ++element;
    // The buffer is reused for the next element, so a consumer must copy whatever it wants to
    // keep.
    CORVANE_TRY(consumer.record(buffer, {JsonRecordPosition::Kind::array_element, element}));
    ++summary.records;
    summary.max_record_bytes = std::max<std::uint64_t>(summary.max_record_bytes, buffer.size());

    CORVANE_ASSIGN_OR_RETURN(next, peek_json_non_whitespace(input));
    if (!next) return unexpected_eof("unterminated JSON array");
    if (*next == ',') {
      input.consume(1);
      continue;
    }
    if (*next == ']') {
      input.consume(1);
      // White space may follow the closing bracket; any other byte is an error, reported after all
      // the elements have reached the consumer.
      CORVANE_ASSIGN_OR_RETURN(next, peek_json_non_whitespace(input));
      if (next) return invalid_data("trailing content after JSON array");
      return summary;
    }
    return invalid_data(fmt::format("JSON array expected ',' or ']', found byte 0x{}", hex_byte(*next)));
  }
}

}  // namespace json_stream_detail

// Runs one whole stream and stops at the first failure. Records delivered before that have already
// reached the consumer and are not taken back.
Result<JsonStreamSummary> read_json_stream(std::string_view input_name, BufferedInput& input,
                                           std::uint64_t max_record_bytes,
                                           const JsonStreamConsumer& consumer) {
  CORVANE_ASSIGN_OR_RETURN(const JsonStreamFormat format, detect_json_stream_format(input_name, input));
  switch (format) {
    case JsonStreamFormat::JsonLines:
      return json_stream_detail::read_json_lines(input, max_record_bytes, consumer);
    case JsonStreamFormat::Array:
      return json_stream_detail::read_json_array(input, max_record_bytes, consumer);
    case JsonStreamFormat::Single:
      // The consumer reads the input itself, so max_record_bytes is not applied here; the summary
      // reports one record with a size of 0 because nothing was measured.
      CORVANE_TRY(consumer.single(input));
      return JsonStreamSummary{1, 0};
  }
  return invalid_data("unknown JSON stream form");
}

}  // namespace corvane::tessaly
