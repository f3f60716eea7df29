#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/lance_file_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <optional>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-base/src/heap_reuse.h"

#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-objstore/src/store_uri.h"

namespace corvane::lance {

using namespace lfile_internal;

namespace {

// --- encoding message builders -------------------------------------------

std::string lfile_buffer_ref(std::uint32_t index, std::uint32_t type = 0) {
  pb::Writer w;
  w.varint_nonzero(1, index);
  w.varint_nonzero(2, type);
  return std::move(w).take();
}

std::string lfile_flat(std::uint64_t bits, std::uint32_t buffer_index, bool zstd = false) {
  pb::Writer flat;
  flat.varint(1, bits);
  flat.bytes(2, lfile_buffer_ref(buffer_index));
  if (zstd) {
    pb::Writer c;
    c.bytes(1, "zstd");
    flat.bytes(3, c.data());
  }
  pb::Writer w;
  w.bytes(1, flat.data());
  return std::move(w).take();
}

std::string lfile_no_nulls(const std::string& values) {
  pb::Writer nn;
  nn.bytes(1, values);
  pb::Writer nullable;
  nullable.bytes(1, nn.data());
  pb::Writer w;
  w.bytes(2, nullable.data());
  return std::move(w).take();
}

std::string lfile_some_nulls(const std::string& validity, const std::string& values) {
  pb::Writer sn;
  sn.bytes(1, validity);
  sn.bytes(2, values);
  pb::Writer nullable;
  nullable.bytes(2, sn.data());
  pb::Writer w;
  w.bytes(2, nullable.data());
  return std::move(w).take();
}

std::string lfile_binary(const std::string& indices, const std::string& bytes, std::uint64_t null_adjustment) {
  pb::Writer b;
  b.bytes(1, indices);
  b.bytes(2, bytes);
  b.varint(3, null_adjustment);
  pb::Writer w;
  w.bytes(6, b.data());
  return std::move(w).take();
}

std::string lfile_list(const std::string& offsets, std::uint64_t null_offset_adjustment, std::uint64_t num_items) {
  pb::Writer l;
  l.bytes(1, offsets);
  l.varint(2, null_offset_adjustment);
  l.varint(3, num_items);
  pb::Writer w;
  w.bytes(4, l.data());
  return std::move(w).take();
}

std::string lfile_packed_struct(const std::vector<std::string>& inner, std::uint32_t buffer_index) {
  pb::Writer p;
  for (const auto& i : inner) p.bytes(1, i);
  p.bytes(2, lfile_buffer_ref(buffer_index));
  pb::Writer w;
  w.bytes(9, p.data());
  return std::move(w).take();
}

// Encoding{direct{encoding: Any{type_url, value}}}
std::string lfile_direct_any(std::string_view type_url, const std::string& value) {
  pb::Writer any;
  any.bytes(1, type_url);
  any.bytes(2, value);
  pb::Writer direct;
  direct.bytes(1, any.data());
  pb::Writer enc;
  enc.bytes(2, direct.data());
  return std::move(enc).take();
}

// --- writer ---------------------------------------------------------------

}  // namespace

// Page records the streaming writer keeps between calls (named, so that its
// state may hold them).
namespace lfile_layout {

struct LfilePage {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::uint64_t rows = 0;
  std::uint64_t priority = 0;
  std::string encoding;
};

}  // namespace lfile_layout

using lfile_layout::LfilePage;

namespace {

class LfileBody {
 public:
  std::uint64_t add(std::string_view bytes) {
    std::uint64_t at = out_.size();
    out_.append(bytes);
    out_.append((kLanceFileAlign - out_.size() % kLanceFileAlign) % kLanceFileAlign, '\0');
    return at;
  }
  std::string& out() { return out_; }
  // Room for `pieces` more values of `bytes` in all, with their padding, so
  // that adding them copies each byte once.
  void reserve(std::uint64_t bytes, std::size_t pieces) {
    out_.reserve(out_.size() + bytes + pieces * kLanceFileAlign);
  }

 private:
  std::string out_;
};

std::string lfile_validity_bytes(const ColumnData& c) {
  std::string v((c.length + 7) / 8, '\0');
  for (std::uint64_t i = 0; i < c.length; ++i)
    if (c.is_valid(i)) v[i >> 3] = static_cast<char>(static_cast<std::uint8_t>(v[i >> 3]) | (1u << (i & 7)));
  return v;
}

std::string lfile_zstd_buffer(std::string_view raw) {
  std::string out;
  lfile_put<std::uint64_t>(&out, raw.size());
  std::size_t bound = ZSTD_compressBound(raw.size());
  std::size_t at = out.size();
  out.resize(at + bound);
  std::size_t n = ZSTD_compress(out.data() + at, bound, raw.data(), raw.size(), 3);
  out.resize(at + n);
  return out;
}

Result<LfilePage> lfile_write_page(LfileBody& body, const FileColumnInput& input, const ColumnData& c,
                                   const FileWriteOptions& options) {
  LfilePage page;
  page.rows = c.length;
  bool has_nulls = c.null_count() > 0;
  bool blob = input.blob;
  auto add = [&](std::string_view bytes) {
    page.offsets.push_back(body.add(bytes));
    page.sizes.push_back(bytes.size());
  };
  if (input.list) {
    // A null list stores its end plus the adjustment (items + 1).
    if (c.kind != PhysicalKind::fixed || c.byte_width != 8) return lfile_invalid("list offsets must be u64");
    std::uint64_t items = c.length == 0 ? 0 : lfile_get<std::uint64_t>(c.values, (c.length - 1) * 8);
    std::string ends;
    ends.reserve(c.length * 8);
    for (std::uint64_t i = 0; i < c.length; ++i) {
      auto end = lfile_get<std::uint64_t>(c.values, i * 8);
      lfile_put<std::uint64_t>(&ends, c.is_valid(i) ? end : end + items + 1);
    }
    add(ends);
    page.encoding = lfile_list(lfile_no_nulls(lfile_flat(64, 0)), items + 1, items);
    return page;
  }
  if (blob) {
    if (c.kind != PhysicalKind::variable) return lfile_invalid("blob column must be binary");
    std::string descriptions;
    for (std::uint64_t i = 0; i < c.length; ++i) {
      if (!c.is_valid(i)) {
        lfile_put<std::uint64_t>(&descriptions, 1);
        lfile_put<std::uint64_t>(&descriptions, 0);
        continue;
      }
      std::string_view value(c.values.data() + c.offsets[i], c.offsets[i + 1] - c.offsets[i]);
      std::uint64_t at = value.empty() ? 0 : body.add(value);
      lfile_put<std::uint64_t>(&descriptions, at);
      lfile_put<std::uint64_t>(&descriptions, value.size());
    }
    add(descriptions);
    std::string field = lfile_no_nulls(lfile_flat(64, 0));
    page.encoding = lfile_packed_struct({field, field}, 0);
    return page;
  }
  switch (c.kind) {
    case PhysicalKind::boolean:
    case PhysicalKind::fixed: {
      std::uint64_t bits = c.kind == PhysicalKind::boolean ? 1 : c.byte_width * 8ull;
      if (has_nulls) {
        add(lfile_validity_bytes(c));
        add(c.values);
        page.encoding = lfile_some_nulls(lfile_flat(1, 0), lfile_flat(bits, 1));
      } else {
        add(c.values);
        page.encoding = lfile_no_nulls(lfile_flat(bits, 0));
      }
      break;
    }
    case PhysicalKind::variable: {
      std::uint64_t base = c.offsets.front();
      std::uint64_t total = c.offsets.back() - base;
      std::uint64_t null_adjustment = total + 1;
      std::string ends;
      ends.reserve(c.length * 8);
      for (std::uint64_t i = 0; i < c.length; ++i) {
        std::uint64_t end = c.offsets[i + 1] - base;
        lfile_put<std::uint64_t>(&ends, c.is_valid(i) ? end : end + null_adjustment);
      }
      std::string_view bytes(c.values.data() + base, total);
      bool zstd = options.zstd_bytes && total > 0;
      if (!zstd) body.reserve(ends.size() + total, 2);
      add(ends);
      if (zstd) add(lfile_zstd_buffer(bytes));
      else add(bytes);
      page.encoding = lfile_binary(lfile_no_nulls(lfile_flat(64, 0)), lfile_flat(8, 1, zstd), null_adjustment);
      break;
    }
  }
  return page;
}

// Rows [row, row + count) of `c`; the common shapes without copying rows one
// by one.
ColumnData lfile_page_slice(const ColumnData& c, std::uint64_t row, std::uint64_t count) {
  if (c.kind == PhysicalKind::variable && c.validity.empty()) {
    ColumnData out = c.empty_like();
    out.length = count;
    const std::uint64_t base = c.offsets[row];
    out.values = c.values.substr(base, c.offsets[row + count] - base);
    out.offsets.resize(count + 1);
    for (std::uint64_t i = 0; i <= count; ++i) out.offsets[i] = c.offsets[row + i] - base;
    return out;
  }
  return c.slice(row, count);
}

std::uint64_t lfile_row_bytes(const ColumnData& c) {
  switch (c.kind) {
    case PhysicalKind::boolean: return 1;
    case PhysicalKind::fixed: return c.byte_width;
    case PhysicalKind::variable: return 8;
  }
  return 8;
}

std::string lfile_schema_message(const std::vector<LanceField>& fields,
                                 const std::vector<std::pair<std::string, std::string>>& metadata, std::uint64_t rows) {
  pb::Writer schema;
  for (const auto& f : fields) schema.bytes(1, encode_field(f));
  for (const auto& [k, v] : metadata) {
    pb::Writer e;
    e.bytes(1, k);
    e.bytes(2, v);
    schema.bytes(5, e.data());
  }
  pb::Writer fd;
  fd.bytes(1, schema.data());
  fd.varint(2, rows);
  return std::move(fd).take();
}

// Rows of the page that starts at `row` of variable column `c`: as many as
// fit `budget` bytes, counting 8 bytes of offset per row, and at least one.
std::uint64_t lfile_variable_page_rows(const ColumnData& c, std::uint64_t row, std::uint64_t budget) {
  std::uint64_t bytes = 0;
  std::uint64_t n = 0;
  while (row + n < c.length) {
    std::uint64_t len = c.offsets[row + n + 1] - c.offsets[row + n] + 8;
    if (n > 0 && bytes + len > budget) break;
    bytes += len;
    ++n;
  }
  return n;
}

// Rows of every page but the last of a fixed-width or boolean column.
std::uint64_t lfile_fixed_page_rows(const ColumnData& c, std::uint64_t budget) {
  std::uint64_t n = std::max<std::uint64_t>(budget / lfile_row_bytes(c), 8);
  return n - n % 8;
}

std::uint64_t lfile_page_budget(const FileWriteOptions& options) {
  return std::max<std::uint64_t>(options.max_page_bytes, 1024);
}

}  // namespace

namespace lfile_layout {

// One buffer of a page: its own bytes, or when `chunks` is not empty the
// chunks one after the other (shared with whoever produced them).
struct LfileBuffer {
  std::string owned;
  std::vector<SharedBytes> chunks;
};

// One page of a file being laid out: its encoding and either its body
// (offsets relative to the body's start) or its buffers (each placed on its
// own, 64-byte aligned, the offsets set where they land: the same bytes as a
// body of those buffers), or for a page of blob values only the rows it
// covers (the layout places the values and writes the descriptions).
struct LfileLaidPage {
  std::size_t column = 0;
  std::uint64_t row = 0;
  std::uint64_t rows = 0;
  LfilePage page;
  std::string body;
  std::vector<LfileBuffer> buffers;
};

// Where a blob column's values are: `rows` gives the offsets and validity,
// and the values are `rows->values`, or when `chunks` is set those chunks
// one after the other (no value spans two chunks).
struct LfileBlobSource {
  const ColumnData* rows = nullptr;
  const std::vector<SharedBytes>* chunks = nullptr;
};

// Everything the pieces of a laid-out file view: kept by the file's owner
// record and never moved once the pieces are taken.
struct LfileHeld {
  std::vector<LfileLaidPage> pages;
  // Blob columns of a streaming writer: their rows and value chunks.
  std::vector<ColumnData> blob_rows;
  std::vector<std::vector<SharedBytes>> blob_chunks;
  // Per page: the {position, size} list of a blob page.
  std::vector<std::string> descriptions;
  // Descriptor, column metadata, offset tables and footer.
  std::string tail;
};

}  // namespace lfile_layout

using lfile_layout::LfileBlobSource;
using lfile_layout::LfileBuffer;
using lfile_layout::LfileHeld;
using lfile_layout::LfileLaidPage;

std::string LanceFilePieces::join() const {
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

namespace {

// The padding pieces view these.
constexpr char kLfileZeros[kLanceFileAlign] = {};

// Reads the values of one blob column in row order.
class LfileBlobCursor {
 public:
  explicit LfileBlobCursor(LfileBlobSource source) : source_(source) {}
  // The value of row `row` (never before the row asked for last).
  std::string_view value(std::uint64_t row) {
    const ColumnData& c = *source_.rows;
    const std::uint64_t begin = c.offsets[row];
    const std::uint64_t size = c.offsets[row + 1] - begin;
    if (source_.chunks == nullptr) return std::string_view(c.values).substr(begin, size);
    const std::vector<SharedBytes>& chunks = *source_.chunks;
    while (chunk_ + 1 < chunks.size() && begin >= chunk_start_ + chunks[chunk_].bytes.size()) {
      chunk_start_ += chunks[chunk_].bytes.size();
      ++chunk_;
    }
    return chunks[chunk_].bytes.substr(begin - chunk_start_, size);
  }

 private:
  LfileBlobSource source_;
  std::size_t chunk_ = 0;
  std::uint64_t chunk_start_ = 0;
};

// The file: `held->pages` (in file order, column by column; `first_page[c]`
// is the first of column c, `first_page[columns]` their count) laid out one
// after the other, each 64-byte aligned, then the descriptor, column
// metadata, offset tables and footer, as pieces that view `held` (which the
// result keeps). Pages of a column with `blob_values[c].rows` set are blob
// pages whose values come from it; what those point at must outlive the
// result.
Result<LanceFilePieces> lfile_assemble(const std::vector<LanceField>& fields,
                                       const std::vector<std::pair<std::string, std::string>>& schema_metadata,
                                       const std::vector<bool>& blob_columns,
                                       const std::vector<LfileBlobSource>& blob_values,
                                       std::shared_ptr<LfileHeld> held, const std::vector<std::size_t>& first_page,
                                       std::uint64_t rows) {
  std::vector<LfileLaidPage>& pages = held->pages;
  // The layout in file order: page bodies, then for a blob page its values
  // (each aligned) and its list of descriptions, each piece followed by the
  // zeros that align the next.
  LanceFilePieces out;
  out.pieces.reserve(pages.size() * 2 + 2);
  held->descriptions.assign(pages.size(), std::string());
  std::uint64_t at = 0;
  // `padded` false: the next piece follows directly (a chunk of a buffer).
  const auto place = [&](std::string_view bytes, bool padded = true) {
    const std::uint64_t position = at;
    if (!bytes.empty()) out.pieces.push_back(bytes);
    at += bytes.size();
    const std::uint64_t pad = padded ? (kLanceFileAlign - at % kLanceFileAlign) % kLanceFileAlign : 0;
    if (pad > 0) out.pieces.emplace_back(kLfileZeros, pad);
    at += pad;
    return position;
  };
  std::vector<std::optional<LfileBlobCursor>> cursors(blob_values.size());
  for (std::size_t ci = 0; ci < blob_values.size(); ++ci)
    if (blob_values[ci].rows != nullptr) cursors[ci].emplace(blob_values[ci]);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    LfileLaidPage& laid = pages[i];
    const ColumnData* values = blob_values[laid.column].rows;
    if (values == nullptr && !laid.buffers.empty()) {
      laid.page.offsets.clear();
      for (LfileBuffer& buffer : laid.buffers) {
        if (buffer.chunks.empty()) {
          laid.page.offsets.push_back(place(buffer.owned));
          continue;
        }
        laid.page.offsets.push_back(at);
        for (std::size_t k = 0; k < buffer.chunks.size(); ++k) {
          place(buffer.chunks[k].bytes, k + 1 == buffer.chunks.size());
        }
      }
      continue;
    }
    if (values == nullptr) {
      // Page bodies are padded to the alignment, so this keeps their layout.
      const std::uint64_t base = place(laid.body);
      for (auto& o : laid.page.offsets) o += base;
      continue;
    }
    const ColumnData& c = *values;
    if (c.kind != PhysicalKind::variable) return lfile_invalid("blob column must be binary");
    LfileBlobCursor& cursor = *cursors[laid.column];
    std::string& list = held->descriptions[i];
    list.reserve(laid.rows * 16);
    for (std::uint64_t r = laid.row; r < laid.row + laid.rows; ++r) {
      if (!c.is_valid(r)) {
        lfile_put<std::uint64_t>(&list, 1);
        lfile_put<std::uint64_t>(&list, 0);
        continue;
      }
      const std::string_view value = cursor.value(r);
      const std::uint64_t position = value.empty() ? 0 : place(value);
      lfile_put<std::uint64_t>(&list, position);
      lfile_put<std::uint64_t>(&list, value.size());
    }
    LfilePage page;
    page.rows = laid.rows;
    page.priority = laid.row;
    page.offsets.push_back(place(list));
    page.sizes.push_back(list.size());
    std::string field = lfile_no_nulls(lfile_flat(64, 0));
    page.encoding = lfile_packed_struct({field, field}, 0);
    laid.page = std::move(page);
  }
  std::vector<std::string> column_meta;
  for (std::size_t ci = 0; ci < blob_columns.size(); ++ci) {
    pb::Writer meta;
    pb::Writer column_encoding;
    if (blob_columns[ci]) {
      pb::Writer values;
      values.bytes(1, "");
      pb::Writer blob;
      blob.bytes(1, values.data());
      column_encoding.bytes(3, blob.data());
    } else {
      column_encoding.bytes(1, "");
    }
    meta.bytes(1, lfile_direct_any(kColumnEncodingUrl, column_encoding.data()));
    for (std::size_t pi = first_page[ci]; pi < first_page[ci + 1]; ++pi) {
      const auto& p = pages[pi].page;
      pb::Writer pw;
      pw.packed_u64(1, p.offsets);
      pw.packed_u64(2, p.sizes);
      pw.varint(3, p.rows);
      pw.bytes(4, lfile_direct_any(kArrayEncodingUrl, p.encoding));
      pw.varint_nonzero(5, p.priority);
      meta.bytes(2, pw.data());
    }
    column_meta.push_back(std::move(meta).take());
  }
  // The tail follows the pieces; its positions count from the file's start.
  std::string& tail = held->tail;
  const std::string descriptor = lfile_schema_message(fields, schema_metadata, rows);
  const auto position = [&] { return at + tail.size(); };
  std::uint64_t gb_pos = position();
  tail += descriptor;
  tail.append((kLanceFileAlign - position() % kLanceFileAlign) % kLanceFileAlign, '\0');
  std::uint64_t column_meta_start = position();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cmo;
  for (const auto& m : column_meta) {
    cmo.emplace_back(position(), m.size());
    tail += m;
  }
  std::uint64_t cmo_pos = position();
  for (auto [p, s] : cmo) {
    lfile_put<std::uint64_t>(&tail, p);
    lfile_put<std::uint64_t>(&tail, s);
  }
  std::uint64_t gbo_pos = position();
  lfile_put<std::uint64_t>(&tail, gb_pos);
  lfile_put<std::uint64_t>(&tail, descriptor.size());
  lfile_put<std::uint64_t>(&tail, column_meta_start);
  lfile_put<std::uint64_t>(&tail, cmo_pos);
  lfile_put<std::uint64_t>(&tail, gbo_pos);
  lfile_put<std::uint32_t>(&tail, 1);
  lfile_put<std::uint32_t>(&tail, static_cast<std::uint32_t>(blob_columns.size()));
  lfile_put<std::uint16_t>(&tail, 0);
  lfile_put<std::uint16_t>(&tail, 3);
  tail += "LANC";
  out.pieces.push_back(tail);
  out.size = position();
  out.owner = std::move(held);
  return out;
}

// The file's bytes joined into one string; with `parallel`, the pieces are
// copied on the build threads (the bytes are the same either way).
std::string lfile_join(const LanceFilePieces& file, bool parallel) {
  if (!parallel) return file.join();
  std::vector<std::uint64_t> starts(file.pieces.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < file.pieces.size(); ++i) {
    starts[i] = at;
    at += file.pieces[i].size();
  }
  std::string out;
  out.resize_and_overwrite(file.size, [&](char* dst, std::size_t n) {
    // Pieces in runs of about a megabyte, so that padding pieces and small
    // values do not each become a task.
    constexpr std::uint64_t kRunBytes = 1 << 20;
    std::vector<std::size_t> runs{0};
    for (std::size_t i = 0; i < file.pieces.size(); ++i)
      if (starts[i] - starts[runs.back()] >= kRunBytes) runs.push_back(i);
    runs.push_back(file.pieces.size());
    run_parallel(runs.size() - 1, [&](std::size_t r) {
      for (std::size_t i = runs[r]; i < runs[r + 1]; ++i)
        std::memcpy(dst + starts[i], file.pieces[i].data(), file.pieces[i].size());
    });
    return n;
  });
  return out;
}

// Appends rows [from, from + count) of `src` to `dst` (same kind and width).
void lfile_append_rows(ColumnData& dst, const ColumnData& src, std::uint64_t from, std::uint64_t count) {
  if (count == 0) return;
  if (from == 0 && count == src.length) return dst.append(src);
  if (!src.validity.empty() || !dst.validity.empty() || src.kind == PhysicalKind::boolean)
    return dst.append(src.slice(from, count));
  if (src.kind == PhysicalKind::fixed) {
    dst.values.append(src.values, from * src.byte_width, count * src.byte_width);
  } else {
    if (dst.offsets.empty()) dst.offsets.push_back(0);
    const std::uint64_t base = src.offsets[from];
    const std::uint64_t start = dst.offsets.back();
    dst.values.append(src.values, base, src.offsets[from + count] - base);
    dst.offsets.reserve(dst.offsets.size() + count);
    for (std::uint64_t i = 1; i <= count; ++i) dst.offsets.push_back(start + src.offsets[from + i] - base);
  }
  dst.length += count;
}

}  // namespace

Result<std::string> encode_lance_file(const std::vector<LanceField>& fields,
                                      const std::vector<std::pair<std::string, std::string>>& schema_metadata,
                                      const std::vector<FileColumnInput>& columns, std::uint64_t rows,
                                      const FileWriteOptions& options) {
  if (fields.size() != columns.size()) return lfile_invalid("one column per field expected");
  // Pages are cut first, encoded in parallel into page-local bodies, then
  // laid out in column order; offsets inside a page body are relative to its
  // start, which stays 64-byte aligned, so the bytes do not depend on the
  // thread count.
  auto held = std::make_shared<LfileHeld>();
  std::vector<LfileLaidPage>& pages = held->pages;
  std::vector<std::size_t> first_page(columns.size() + 1, 0);
  std::uint64_t list_items = 0;
  const std::uint64_t budget = lfile_page_budget(options);
  for (std::size_t ci = 0; ci < columns.size(); ++ci) {
    first_page[ci] = pages.size();
    const auto& col = columns[ci];
    // The column after a list holds its items.
    bool items_column = ci > 0 && columns[ci - 1].list;
    std::uint64_t expected = items_column ? list_items : rows;
    if (col.data.length != expected)
      return lfile_invalid(fmt::format("column {} has {} rows, expected {}", ci, col.data.length, expected));
    if (col.list) {
      if (col.data.kind != PhysicalKind::fixed || col.data.byte_width != 8) return lfile_invalid("list offsets must be u64");
      list_items = rows == 0 ? 0 : lfile_get<std::uint64_t>(col.data.values, (rows - 1) * 8);
    }
    std::uint64_t row = 0;
    while (row < expected) {
      // Page rows: bounded by the byte budget; variable columns are cut by
      // their actual byte sizes, a list is one page.
      std::uint64_t n = 0;
      if (col.data.kind == PhysicalKind::variable) n = lfile_variable_page_rows(col.data, row, budget);
      else if (col.list) n = expected;
      else n = std::min(lfile_fixed_page_rows(col.data, budget), expected - row);
      LfileLaidPage laid;
      laid.column = ci;
      laid.row = row;
      laid.rows = n;
      pages.push_back(std::move(laid));
      row += n;
    }
  }
  first_page[columns.size()] = pages.size();
  std::vector<std::optional<Error>> page_errors(pages.size());
  // A small file (a few appended rows) is encoded on the calling thread:
  // starting helper threads would cost more than the work itself.
  const bool small_file = rows < 1024;
  auto for_each_page = [&](std::size_t n, const std::function<void(std::size_t)>& work) {
    if (!small_file) return run_parallel(n, work);
    for (std::size_t i = 0; i < n; ++i) work(i);
  };
  // Blob pages record absolute positions of their values, so they are
  // written during the layout.
  for_each_page(pages.size(), [&](std::size_t i) {
    LfileLaidPage& laid = pages[i];
    const auto& col = columns[laid.column];
    if (col.blob && !col.list) return;
    LfileBody local;
    const bool whole = laid.row == 0 && laid.rows == col.data.length;
    auto page = whole ? lfile_write_page(local, col, col.data, options)
                      : lfile_write_page(local, col, lfile_page_slice(col.data, laid.row, laid.rows), options);
    if (!page) {
      page_errors[i] = std::move(page.error());
      return;
    }
    page->priority = laid.row;
    laid.page = std::move(*page);
    laid.body = std::move(local.out());
  });
  for (auto& e : page_errors)
    if (e) return std::unexpected(std::move(*e));
  std::vector<bool> blob_columns(columns.size());
  std::vector<LfileBlobSource> blob_values(columns.size());
  for (std::size_t ci = 0; ci < columns.size(); ++ci) {
    blob_columns[ci] = columns[ci].blob;
    if (columns[ci].blob && !columns[ci].list) blob_values[ci].rows = &columns[ci].data;
  }
  CORVANE_ASSIGN_OR_RETURN(LanceFilePieces file, lfile_assemble(fields, schema_metadata, blob_columns, blob_values,
                                                                std::move(held), first_page, rows));
  return lfile_join(file, !small_file);
}

// --- streaming writer ---------------------------------------------------------

struct LanceFileWriter::Column {
  bool blob = false;
  bool started = false;  // kind and width known
  // The rows of the page being filled (a blob column: every row). For a
  // fixed or variable column (blob columns too), the values are held in
  // `chunks` (their concatenation) and `page.values` stays empty; the
  // offsets of a variable page count from the page's first byte.
  ColumnData page;
  std::vector<SharedBytes> chunks;
  std::uint64_t chunk_bytes = 0;
  // Variable columns: what the page's rows count against the byte budget.
  std::uint64_t page_bytes = 0;
  std::uint64_t rows = 0;
  std::vector<LfileLaidPage> pages;

  bool chunked() const { return page.kind != PhysicalKind::boolean; }
};

LanceFileWriter::LanceFileWriter(std::vector<LanceField> fields,
                                 std::vector<std::pair<std::string, std::string>> schema_metadata,
                                 const std::vector<bool>& blob_columns, FileWriteOptions options)
    : fields_(std::move(fields)), schema_metadata_(std::move(schema_metadata)), options_(options) {
  columns_.resize(fields_.size());
  for (std::size_t i = 0; i < columns_.size() && i < blob_columns.size(); ++i) columns_[i].blob = blob_columns[i];
}

LanceFileWriter::~LanceFileWriter() = default;
LanceFileWriter::LanceFileWriter(LanceFileWriter&&) noexcept = default;
LanceFileWriter& LanceFileWriter::operator=(LanceFileWriter&&) noexcept = default;

std::uint64_t LanceFileWriter::rows() const { return columns_.empty() ? 0 : columns_.front().rows; }

Status LanceFileWriter::append(std::size_t column, const ColumnData& data) { return append_rows(column, data, nullptr); }

Status LanceFileWriter::append(std::size_t column, ColumnData&& data) {
  if (column < columns_.size() && data.kind != PhysicalKind::boolean && data.length > 0) {
    // The values become the page chunks' owner: no copy.
    auto owner = std::make_shared<const std::string>(std::move(data.values));
    SharedBytes values{owner, *owner};
    return append_rows(column, data, &values);
  }
  return append_rows(column, data, nullptr);
}

Status LanceFileWriter::append(std::size_t column, ColumnData&& data, SharedBytes values) {
  if (data.kind == PhysicalKind::boolean) {
    data.values.assign(values.bytes);
    return append_rows(column, data, nullptr);
  }
  return append_rows(column, data, &values);
}

namespace {

// Appends the validity of rows [from, from + count) of `src` to `page`,
// whose length has not been advanced yet.
void lfile_append_validity(ColumnData& page, const ColumnData& src, std::uint64_t from, std::uint64_t count) {
  if (src.validity.empty() && page.validity.empty()) return;
  const std::uint64_t at = page.length;
  const std::size_t bytes = static_cast<std::size_t>((at + count + 7) / 8);
  if (page.validity.empty()) {
    // Every earlier row was valid.
    page.validity.assign(bytes, 0);
    std::fill_n(page.validity.begin(), at / 8, std::uint8_t{0xFF});
    for (std::uint64_t i = at / 8 * 8; i < at; ++i) bitmap_set(page.validity, i, true);
  } else {
    page.validity.resize(bytes, 0);
  }
  for (std::uint64_t i = 0; i < count; ++i)
    if (src.is_valid(from + i)) bitmap_set(page.validity, at + i, true);
}

}  // namespace

Status LanceFileWriter::append_rows(std::size_t column, const ColumnData& data, const SharedBytes* shared) {
  if (column >= columns_.size()) return lfile_invalid(fmt::format("column {} out of range", column));
  Column& c = columns_[column];
  if (data.length == 0) return {};
  if (!c.started) {
    if (c.blob && data.kind != PhysicalKind::variable) return lfile_invalid("blob column must be binary");
    c.page = data.empty_like();
    c.page.offsets.assign(data.kind == PhysicalKind::variable ? 1 : 0, 0);
    c.started = true;
  } else if (data.kind != c.page.kind || (data.kind == PhysicalKind::fixed && data.byte_width != c.page.byte_width)) {
    return lfile_invalid(fmt::format("column {} changes its physical type", column));
  }
  // The values of `data`: shared, or its own (copied where kept).
  const std::string_view values = shared != nullptr ? shared->bytes : std::string_view(data.values);
  // Keeps `bytes`, the values of rows just taken into the page, as a chunk:
  // shared when they are, else copied once.
  const auto keep_chunk = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (shared != nullptr) {
      c.chunks.push_back(SharedBytes{shared->owner, bytes});
    } else {
      auto copy = std::make_shared<const std::string>(bytes);
      c.chunks.push_back(SharedBytes{copy, *copy});
    }
    c.chunk_bytes += bytes.size();
  };
  if (c.blob) {
    // Blob values are laid out by finish(), every row in one run of chunks.
    const std::uint64_t base = data.offsets.front();
    const std::uint64_t start = c.chunk_bytes;
    for (std::uint64_t i = 1; i <= data.length; ++i) c.page.offsets.push_back(start + data.offsets[i] - base);
    keep_chunk(values.substr(base, data.offsets.back() - base));
    lfile_append_validity(c.page, data, 0, data.length);
    c.page.length += data.length;
    c.rows += data.length;
    return {};
  }
  const std::uint64_t budget = lfile_page_budget(options_);
  std::uint64_t from = 0;
  while (from < data.length) {
    std::uint64_t take = 0;
    bool full = false;
    if (data.kind == PhysicalKind::variable) {
      while (from + take < data.length) {
        const std::uint64_t len = data.offsets[from + take + 1] - data.offsets[from + take] + 8;
        if (c.page.length + take > 0 && c.page_bytes + len > budget) {
          full = true;
          break;
        }
        c.page_bytes += len;
        ++take;
      }
    } else {
      const std::uint64_t page_rows = lfile_fixed_page_rows(data, budget);
      take = std::min(page_rows - c.page.length, data.length - from);
      full = c.page.length + take == page_rows;
    }
    if (c.chunked()) {
      // The page keeps the rows' values as a chunk: shared when they are,
      // else copied once.
      std::string_view bytes;
      if (data.kind == PhysicalKind::variable) {
        const std::uint64_t base = data.offsets[from];
        bytes = values.substr(base, data.offsets[from + take] - base);
        const std::uint64_t start = c.chunk_bytes;
        c.page.offsets.reserve(c.page.offsets.size() + take);
        for (std::uint64_t i = 1; i <= take; ++i) c.page.offsets.push_back(start + data.offsets[from + i] - base);
      } else {
        bytes = values.substr(from * data.byte_width, take * data.byte_width);
      }
      keep_chunk(bytes);
      lfile_append_validity(c.page, data, from, take);
      c.page.length += take;
    } else {
      lfile_append_rows(c.page, data, from, take);
    }
    from += take;
    c.rows += take;
    if (full) CORVANE_TRY(close_page(column));
  }
  return {};
}

Status LanceFileWriter::close_page(std::size_t column) {
  Column& c = columns_[column];
  ColumnData& rows = c.page;
  if (rows.length == 0) return {};
  // The page's buffers are the rows' own (laid out with the file), so its
  // values are not copied again until the file is assembled. The encodings
  // are those lfile_write_page gives.
  LfileLaidPage laid;
  laid.column = column;
  laid.row = c.rows - rows.length;
  laid.rows = rows.length;
  LfilePage& page = laid.page;
  page.rows = rows.length;
  page.priority = laid.row;
  const auto add = [&](std::string buffer) {
    page.sizes.push_back(buffer.size());
    laid.buffers.push_back(LfileBuffer{std::move(buffer), {}});
  };
  // The page's values: its chunks, or its own bytes (boolean pages).
  const auto add_values = [&]() {
    if (!c.chunked()) return add(std::move(rows.values));
    page.sizes.push_back(c.chunk_bytes);
    laid.buffers.push_back(LfileBuffer{std::string(), std::move(c.chunks)});
  };
  switch (rows.kind) {
    case PhysicalKind::boolean:
    case PhysicalKind::fixed: {
      const std::uint64_t bits = rows.kind == PhysicalKind::boolean ? 1 : rows.byte_width * 8ull;
      if (rows.null_count() > 0) {
        add(lfile_validity_bytes(rows));
        add_values();
        page.encoding = lfile_some_nulls(lfile_flat(1, 0), lfile_flat(bits, 1));
      } else {
        add_values();
        page.encoding = lfile_no_nulls(lfile_flat(bits, 0));
      }
      break;
    }
    case PhysicalKind::variable: {
      // The page's offsets count from its first byte.
      const std::uint64_t total = rows.offsets.back();
      const std::uint64_t null_adjustment = total + 1;
      const std::size_t ends_size = static_cast<std::size_t>(rows.length * 8);
      std::string ends;
      ends.resize_and_overwrite(ends_size, [&](char* out, std::size_t) {
        for (std::uint64_t i = 0; i < rows.length; ++i) {
          const std::uint64_t end = rows.offsets[i + 1] + (rows.is_valid(i) ? 0 : null_adjustment);
          std::memcpy(out + i * 8, &end, 8);
        }
        return ends_size;
      });
      add(std::move(ends));
      const bool zstd = options_.zstd_bytes && total > 0;
      if (zstd) {
        std::string bytes;
        bytes.reserve(total);
        for (const SharedBytes& chunk : c.chunks) bytes.append(chunk.bytes);
        c.chunks.clear();
        add(lfile_zstd_buffer(bytes));
      } else {
        add_values();
      }
      page.encoding = lfile_binary(lfile_no_nulls(lfile_flat(64, 0)), lfile_flat(8, 1, zstd), null_adjustment);
      break;
    }
  }
  c.pages.push_back(std::move(laid));
  // The next page gathers afresh; offsets and validity keep their room.
  rows.length = 0;
  rows.values = std::string();
  rows.validity.clear();
  if (rows.kind == PhysicalKind::variable) rows.offsets.assign(1, 0);
  c.chunks.clear();
  c.chunk_bytes = 0;
  c.page_bytes = 0;
  return {};
}

Result<LanceFilePieces> LanceFileWriter::finish_pieces() {
  const std::uint64_t rows = this->rows();
  for (std::size_t ci = 0; ci < columns_.size(); ++ci)
    if (columns_[ci].rows != rows)
      return lfile_invalid(fmt::format("column {} has {} rows, expected {}", ci, columns_[ci].rows, rows));
  auto held = std::make_shared<LfileHeld>();
  std::vector<LfileLaidPage>& pages = held->pages;
  held->blob_rows.resize(columns_.size());
  held->blob_chunks.resize(columns_.size());
  std::vector<std::size_t> first_page(columns_.size() + 1, 0);
  std::vector<bool> blob_columns(columns_.size());
  std::vector<LfileBlobSource> blob_values(columns_.size());
  const std::uint64_t budget = lfile_page_budget(options_);
  // The last page of each column is closed first, the columns on the build
  // threads for a large file (each column's pages are its own); closing a
  // page costs a pass over its offsets, little next to starting threads.
  constexpr std::uint64_t kParallelCloseRows = 65536;
  std::vector<Status> page_errors(columns_.size());
  const auto close_last_page = [&](std::size_t ci) {
    if (!columns_[ci].blob) page_errors[ci] = close_page(ci);
  };
  if (rows >= kParallelCloseRows) run_parallel(columns_.size(), close_last_page);
  else for (std::size_t ci = 0; ci < columns_.size(); ++ci) close_last_page(ci);
  for (Status& closed : page_errors) CORVANE_TRY(std::move(closed));
  for (std::size_t ci = 0; ci < columns_.size(); ++ci) {
    Column& c = columns_[ci];
    first_page[ci] = pages.size();
    blob_columns[ci] = c.blob;
    if (c.blob) {
      // The file keeps the rows and their value chunks.
      ColumnData& blob_rows = held->blob_rows[ci];
      blob_rows = std::move(c.page);
      held->blob_chunks[ci] = std::move(c.chunks);
      blob_values[ci] = LfileBlobSource{&blob_rows, &held->blob_chunks[ci]};
      for (std::uint64_t row = 0; row < blob_rows.length;) {
        LfileLaidPage laid;
        laid.column = ci;
        laid.row = row;
        laid.rows = lfile_variable_page_rows(blob_rows, row, budget);
        row += laid.rows;
        pages.push_back(std::move(laid));
      }
      continue;
    }
    for (auto& laid : c.pages) pages.push_back(std::move(laid));
    c.pages.clear();
  }
  first_page[columns_.size()] = pages.size();
  auto out = lfile_assemble(fields_, schema_metadata_, blob_columns, blob_values, std::move(held), first_page, rows);
  for (Column& c : columns_) {
    Column fresh;
    fresh.blob = c.blob;
    c = std::move(fresh);
  }
  return out;
}

Result<std::string> LanceFileWriter::finish() {
  const bool large = rows() >= 1024;
  CORVANE_ASSIGN_OR_RETURN(LanceFilePieces file, finish_pieces());
  return lfile_join(file, large);
}

}  // namespace corvane::lance
