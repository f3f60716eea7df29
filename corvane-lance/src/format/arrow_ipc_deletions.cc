/*
 * Decodes an Arrow IPC file held in memory into one flat list of UInt32 row offsets. Reading
 * starts at the end: the trailer gives the footer, the footer lists the record batch blocks, and
 * each block is decoded in turn onto the same output vector. Flatbuffer metadata is walked by hand
 * through bounds-checked reads that give nullopt past the end of the view, which callers turn into
 * an error or a default. The first failure ends the read and drops the rows gathered so far.
 */
#include "corvane-lance/src/format/arrow_ipc_deletions.h"

#include <cstring>
#include <optional>
#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include "corvane-base/src/checked_math.h"

namespace corvane::lance {

namespace {

std::unexpected<Error> ipc_invalid(const char* what) {
  return std::unexpected(Error(Detail::invalid_data, std::string("invalid Arrow deletion file: ") + what));
}

// Goes through memcpy because `at` need not be aligned for T. Bytes are taken in host order, so
// the file's little-endian values read correctly on a little-endian host.
template <class T>
std::optional<T> ipc_get(std::string_view d, std::uint64_t at) {
  if (!range_within(at, sizeof(T), d.size())) return std::nullopt;
  T v{};
  std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

// Minimal flatbuffer table access.
struct IpcTable {
  std::string_view buf;
  std::size_t pos = 0;

  // Absolute position of field `id`, or nullopt when absent.
  std::optional<std::size_t> field(int id) const {
    auto soff = ipc_get<std::int32_t>(buf, pos);
    if (!soff) return std::nullopt;
    // The distance to the vtable is signed and subtracted, so the vtable may lie on either side of
    // the table.
    std::int64_t vt = static_cast<std::int64_t>(pos) - *soff;
    if (vt < 0) return std::nullopt;
    auto vsize = ipc_get<std::uint16_t>(buf, vt);
    // A vtable is two 16-bit sizes and then one 16-bit slot per field: field 1 has its slot at
    // byte 6 and needs a vtable of at least 8 bytes. A shorter vtable, or a slot of 0, means the
    // field was not written.
    if (!vsize || 4 + 2 * id + 2 > *vsize) return std::nullopt;
    auto off = ipc_get<std::uint16_t>(buf, vt + 4 + 2 * id);
    if (!off || *off == 0) return std::nullopt;
    return pos + *off;
  }
  template <class T>
  std::optional<T> scalar(int id) const {
    auto at = field(id);
    if (!at) return std::nullopt;
    return ipc_get<T>(buf, *at);
  }
  // The table or vector an offset field points to.
  std::optional<std::size_t> indirect(int id) const {
    auto at = field(id);
    if (!at) return std::nullopt;
    auto off = ipc_get<std::uint32_t>(buf, *at);
    if (!off) return std::nullopt;
    // The offset counts from where it is itself stored, not from the start of the table. The sum
    // is not checked here; the next ipc_get at it is.
    return *at + *off;
  }
};

Result<std::string> ipc_body_buffer(std::string_view body, std::int64_t offset, std::int64_t length, bool zstd) {
  if (offset < 0 || length < 0 ||
      !range_within(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), body.size()))
    return ipc_invalid("buffer out of range");
  std::string_view raw = body.substr(offset, length);
  // An empty buffer carries no size prefix even in a compressed batch, so it must return before
  // one is read.
  if (!zstd || raw.empty()) return std::string(raw);
  auto uncompressed = ipc_get<std::int64_t>(raw, 0);
  if (!uncompressed) return ipc_invalid("short compressed buffer");
  // A compressed buffer starts with its 8-byte uncompressed size; -1 marks bytes that were stored
  // uncompressed after that prefix.
  if (*uncompressed == -1) return std::string(raw.substr(8));
  // The declared size sizes the output: it may not exceed what the frame can produce.
  unsigned long long bound = ZSTD_decompressBound(raw.data() + 8, raw.size() - 8);
  if (*uncompressed < 0 || bound == ZSTD_CONTENTSIZE_ERROR || static_cast<std::uint64_t>(*uncompressed) > bound ||
      static_cast<std::uint64_t>(*uncompressed) > zstd_output_bound(raw.size() - 8))
    return ipc_invalid("compressed buffer declares more bytes than it holds");
  std::string out(static_cast<std::size_t>(*uncompressed), '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), raw.data() + 8, raw.size() - 8);
  if (ZSTD_isError(n) || n != out.size()) return ipc_invalid("zstd body buffer");
  return out;
}

}  // namespace

namespace {

// Decodes one record-batch message whose metadata starts at `at` (with or
// without the continuation marker) and whose body follows it.
Status ipc_read_batch(std::string_view d, std::size_t at, std::vector<std::uint32_t>* out) {
  auto marker = ipc_get<std::uint32_t>(d, at);
  if (!marker) return ipc_invalid("block past the end");
  std::int32_t meta_len = 0;
  std::size_t pos = at;
  if (*marker == 0xFFFFFFFFu) {
    meta_len = ipc_get<std::int32_t>(d, at + 4).value_or(-1);
    pos += 8;
  } else {
    meta_len = static_cast<std::int32_t>(*marker);
    pos += 4;
  }
  // A missing length became -1 above, and an unmarked one over INT32_MAX turned negative in the
  // cast, so both are refused here.
  if (meta_len <= 0 || !range_within(pos, static_cast<std::uint64_t>(meta_len), d.size()))
    return ipc_invalid("message past the end");
  std::string_view meta = d.substr(pos, meta_len);
  pos += meta_len;
  auto root = ipc_get<std::uint32_t>(meta, 0);
  if (!root) return ipc_invalid("empty message");
  IpcTable message{meta, *root};
  auto header_type = message.scalar<std::uint8_t>(1).value_or(0);
  auto body_len = message.scalar<std::int64_t>(3).value_or(0);
  if (body_len < 0 || !range_within(pos, static_cast<std::uint64_t>(body_len), d.size()))
    return ipc_invalid("body past the end");
  std::string_view body = d.substr(pos, body_len);
  if (header_type != 3) return ipc_invalid("block is not a record batch");
  auto header = message.indirect(2);
  if (!header) return ipc_invalid("record batch without header");
  IpcTable batch{meta, *header};
  auto length = batch.scalar<std::int64_t>(0).value_or(0);
  bool zstd = false;
  if (auto comp = batch.indirect(3)) {
    IpcTable compression{meta, *comp};
    // An absent codec field means the default 0, which is LZ4, so zstd has to be named explicitly.
    auto codec = compression.scalar<std::int8_t>(0).value_or(0);
    if (codec != 1) return std::unexpected(Error(ErrorKind::unsupported, "Arrow deletion file uses LZ4 body compression"));
    zstd = true;
  }
  auto buffers = batch.indirect(2);
  if (!buffers) return ipc_invalid("record batch without buffers");
  auto count = ipc_get<std::uint32_t>(meta, *buffers);
  if (!count || *count < 2) return ipc_invalid("too few buffers");
  // Buffer 0 is the validity bitmap (the column is not nullable); buffer 1
  // holds the UInt32 values.
  auto off = ipc_get<std::int64_t>(meta, *buffers + 4 + 16);
  // After the 4-byte count come 16-byte {offset, length} pairs, so buffer 1 has its offset at 4 +
  // 16 and its length at 4 + 24.
  auto len = ipc_get<std::int64_t>(meta, *buffers + 4 + 24);
  if (!off || !len) return ipc_invalid("buffer table past the end");
  CORVANE_ASSIGN_OR_RETURN(auto values, ipc_body_buffer(body, *off, *len, zstd));
  // Dividing the size, rather than multiplying `length` by 4, cannot overflow. Passing this check
  // is what lets the loop dereference each ipc_get. Padding after the last value is ignored.
  if (length < 0 || values.size() / 4 < static_cast<std::uint64_t>(length)) return ipc_invalid("values buffer too short");
  for (std::int64_t i = 0; i < length; ++i) out->push_back(*ipc_get<std::uint32_t>(values, 4 * i));
  return {};
}

}  // namespace

Result<std::vector<std::uint32_t>> read_arrow_deletion_file(std::string_view d) {
  if (d.size() < 16 || d.substr(0, 6) != "ARROW1" || d.substr(d.size() - 6) != "ARROW1")
    return ipc_invalid("missing ARROW1 magic");
  auto footer_len = ipc_get<std::int32_t>(d, d.size() - 10);
  if (!footer_len || *footer_len <= 0 || static_cast<std::size_t>(*footer_len) + 10 > d.size())
    return ipc_invalid("footer length out of range");
  // The last 10 bytes are the footer length and the magic: in a 500-byte file with a 120-byte
  // footer, the length is at 490 and the footer at 370.
  std::string_view footer = d.substr(d.size() - 10 - *footer_len, *footer_len);
  auto root = ipc_get<std::uint32_t>(footer, 0);
  if (!root) return ipc_invalid("empty footer");
  IpcTable table{footer, *root};
  std::vector<std::uint32_t> out;
  auto blocks = table.indirect(3);
  // A footer without a batch list means no deleted rows, not a corrupt file.
  if (!blocks) return out;
  auto count = ipc_get<std::uint32_t>(footer, *blocks);
  if (!count) return ipc_invalid("record batch list past the end");
  std::int64_t previous = -1;
  // Nothing is allocated from the count, so one that is too large fails at the first entry past
  // the footer. Entries are 24 bytes apart, and only their offset is read, since each message
  // states its own lengths.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto offset = ipc_get<std::int64_t>(footer, *blocks + 4 + 24ull * i);
    if (!offset || *offset < 0) return ipc_invalid("block past the end");
    // Blocks follow each other in the file; a block listed twice would
    // repeat its rows.
    if (*offset <= previous) return ipc_invalid("record batch blocks out of order");
    previous = *offset;
    CORVANE_TRY(ipc_read_batch(d, static_cast<std::uint64_t>(*offset), &out));
  }
  return out;
}

}  // namespace corvane::lance
