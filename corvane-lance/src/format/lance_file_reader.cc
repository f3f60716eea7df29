#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/lance_file_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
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

// --- decoding ----------------------------------------------------------------

namespace {

Result<std::string_view> lfile_unwrap_any(std::string_view encoding_message, std::string_view* type_url) {
  // Encoding{direct=2{encoding=1: Any}}; indirect=1 and none=3 are refused.
  pb::Reader r(encoding_message);
  std::string_view any;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 2) {
      pb::Reader d(f->bytes);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto g, d.next());
        if (!g) break;
        if (g->number == 1) any = g->bytes;
      }
    } else if (f->number == 1) {
      return lfile_unsupported("indirect encoding");
    }
  }
  std::string_view value;
  pb::Reader a(any);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, a.next());
    if (!f) break;
    if (f->number == 1) *type_url = f->bytes;
    if (f->number == 2) value = f->bytes;
  }
  return value;
}

// lfile_unwrap_any for well-formed input without error values: the value
// and its type URL, or false wherever lfile_unwrap_any might fail.
bool lfile_quick_unwrap_any(std::string_view encoding_message, std::string_view* type_url, std::string_view* value) {
  pb::QuickReader r(encoding_message);
  pb::FieldValue f;
  std::string_view any;
  while (r.next(&f)) {
    if (f.number == 2) {
      pb::QuickReader d(f.bytes);
      pb::FieldValue g;
      while (d.next(&g))
        if (g.number == 1) any = g.bytes;
      if (d.malformed()) return false;
    } else if (f.number == 1) {
      return false;
    }
  }
  if (r.malformed()) return false;
  pb::QuickReader a(any);
  while (a.next(&f)) {
    if (f.number == 1) *type_url = f.bytes;
    if (f.number == 2) *value = f.bytes;
  }
  return !a.malformed();
}

// One page description of well-formed column metadata, as the checked
// parse reads it: false wherever that parse might fail, which then runs
// to name the fault. Hundreds of pages per file make this worth having.
bool lfile_quick_page(std::string_view message, PageInfo* page, std::vector<std::uint64_t>* offsets,
                      std::vector<std::uint64_t>* sizes) {
  pb::QuickReader p(message);
  pb::FieldValue g;
  while (p.next(&g)) {
    switch (g.number) {
      case 1:
        if (!pb::QuickReader::append_repeated_u64(g, offsets)) return false;
        break;
      case 2:
        if (!pb::QuickReader::append_repeated_u64(g, sizes)) return false;
        break;
      case 3: page->rows = g.value; break;
      case 4: {
        std::string_view url, value;
        if (!lfile_quick_unwrap_any(g.bytes, &url, &value) || url != kArrayEncodingUrl) return false;
        page->encoding_bytes = value;
        break;
      }
      case 5: page->priority = g.value; break;
      default: break;
    }
  }
  return !p.malformed();
}

// One page description of column metadata: its rows, priority, encoding
// and buffer tables (appended to `offsets` and `sizes`).
Status lfile_parse_page(std::string_view message, PageInfo* page, std::vector<std::uint64_t>* offsets,
                        std::vector<std::uint64_t>* sizes) {
  pb::Reader p(message);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto g, p.next());
    if (!g) break;
    if (g->number == 1) CORVANE_TRY(pb::append_repeated_u64(*g, offsets));
    if (g->number == 2) CORVANE_TRY(pb::append_repeated_u64(*g, sizes));
    if (g->number == 3) page->rows = g->value;
    if (g->number == 4) {
      std::string_view url;
      CORVANE_ASSIGN_OR_RETURN(auto value, lfile_unwrap_any(g->bytes, &url));
      if (url != kArrayEncodingUrl) return lfile_unsupported(fmt::format("page encoding {}", url));
      page->encoding_bytes = value;
    }
    if (g->number == 5) page->priority = g->value;
  }
  return {};
}

// First field of a message: (number, bytes).
Result<std::pair<std::uint32_t, std::string_view>> lfile_oneof(std::string_view message) {
  pb::Reader r(message);
  CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
  if (!f) return std::pair<std::uint32_t, std::string_view>{0, {}};
  return std::pair<std::uint32_t, std::string_view>{f->number, f->bytes};
}

struct LfileDecodeContext {
  const std::vector<std::string>& page;
  const std::vector<std::string>& column;
  int depth = 0;
  // Set when the decoding owns the page buffers (`page` is *owned_page): the
  // first use of a buffer takes it without a copy; a later use of a taken
  // buffer sets *reused and fails, and the caller decodes from copies.
  std::vector<std::string>* owned_page = nullptr;
  std::vector<char>* taken = nullptr;
  bool* reused = nullptr;
};

Result<std::string> lfile_decompress(std::string_view data, std::string_view scheme) {
  if (scheme != "zstd") return lfile_unsupported(fmt::format("buffer compression \"{}\"", scheme));
  if (data.empty()) return std::string();
  std::string_view frame = data;
  if (!(data.size() >= 4 && lfile_get<std::uint32_t>(data, 0) == 0xFD2FB528u)) {
    if (data.size() < 8) return lfile_invalid("compressed buffer too short");
    frame = data.substr(8);
  }
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return lfile_invalid("bad zstd frame");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    if (frame.data() == data.data()) return lfile_invalid("zstd frame without size");
    size = lfile_get<std::uint64_t>(data, 0);
  }
  // The declared size sizes the output: it may not exceed what the frame can produce.
  unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR || size > bound || size > zstd_output_bound(frame.size()))
    return lfile_invalid(fmt::format("zstd buffer declares {} bytes, more than its frame holds", size));
  std::string out(size, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return lfile_invalid(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<std::string> lfile_buffer(const LfileDecodeContext& ctx, std::string_view buffer_message) {
  std::uint64_t index = 0, type = 0;
  pb::Reader r(buffer_message);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) index = f->value;
    if (f->number == 2) type = f->value;
  }
  const auto& list = type == 0 ? ctx.page : type == 1 ? ctx.column : ctx.column;
  if (type > 1) return lfile_unsupported("file-level buffer reference");
  if (index >= list.size()) return lfile_invalid(fmt::format("buffer index {} out of range", index));
  if (type == 0 && ctx.owned_page != nullptr) {
    if ((*ctx.taken)[index] != 0) {
      *ctx.reused = true;
      return lfile_invalid(fmt::format("page buffer {} used twice", index));
    }
    (*ctx.taken)[index] = 1;
    return std::move((*ctx.owned_page)[index]);
  }
  return list[index];
}

Result<ColumnData> lfile_decode(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                const DecodeTarget& target);

Result<ColumnData> lfile_decode_flat(const LfileDecodeContext& ctx, std::string_view flat, std::uint64_t rows) {
  std::uint64_t bits = 0;
  std::string_view buffer;
  std::string scheme;
  pb::Reader r(flat);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) bits = f->value;
    if (f->number == 2) buffer = f->bytes;
    if (f->number == 3) {
      pb::Reader c(f->bytes);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto g, c.next());
        if (!g) break;
        if (g->number == 1) scheme = std::string(g->bytes);
      }
    }
  }
  CORVANE_ASSIGN_OR_RETURN(std::string data, lfile_buffer(ctx, buffer));
  if (!scheme.empty()) {
    CORVANE_ASSIGN_OR_RETURN(data, lfile_decompress(data, scheme));
  }
  ColumnData out;
  out.length = rows;
  if (bits == 1) {
    out.kind = PhysicalKind::boolean;
    if (data.size() < rows / 8 + (rows % 8 != 0)) return lfile_invalid("flat bitmap too short");
    data.resize(rows / 8 + (rows % 8 != 0));
  } else {
    if (bits / 8 > UINT32_MAX) return lfile_invalid(fmt::format("flat values of {} bits", bits));
    if (bits == 0 || bits % 8 != 0) return lfile_unsupported(fmt::format("flat values of {} bits", bits));
    out.kind = PhysicalKind::fixed;
    out.byte_width = static_cast<std::uint32_t>(bits / 8);
    auto need = checked_mul(rows, out.byte_width);
    if (!need || data.size() < *need)
      return lfile_invalid(fmt::format("flat buffer of {} bytes too short for {} rows of {} bytes", data.size(), rows,
                                       out.byte_width));
    data.resize(*need);
  }
  out.values = std::move(data);
  return out;
}

Result<ColumnData> lfile_zero_column(const DecodeTarget& target, std::uint64_t rows) {
  if (rows > kMaxUnbackedPageRows)
    return lfile_invalid(fmt::format("page claims {} rows without data (at most {})", rows, kMaxUnbackedPageRows));
  if (target.kind == PhysicalKind::fixed && (target.byte_width == 0 || target.byte_width > 4096))
    return lfile_invalid(fmt::format("fixed width {} without data", target.byte_width));
  ColumnData out;
  out.kind = target.kind;
  out.byte_width = target.byte_width;
  out.length = rows;
  switch (target.kind) {
    case PhysicalKind::boolean: out.values.assign((rows + 7) / 8, '\0'); break;
    case PhysicalKind::fixed: out.values.assign(rows * target.byte_width, '\0'); break;
    case PhysicalKind::variable: out.offsets.assign(rows + 1, 0); break;
  }
  return out;
}

// The values of an integer column; other shapes are invalid offsets or indices.
Result<std::vector<std::uint64_t>> lfile_as_u64(const ColumnData& c, std::string_view what) {
  bool integer_width = c.byte_width == 1 || c.byte_width == 2 || c.byte_width == 4 || c.byte_width == 8;
  if (c.kind != PhysicalKind::fixed || !integer_width)
    return lfile_invalid(fmt::format("{} are not 1, 2, 4 or 8-byte integers", what));
  if (c.byte_width == 8) {
    std::vector<std::uint64_t> out(c.length);
    if (c.length > 0) std::memcpy(out.data(), c.values.data(), c.length * 8);
    return out;
  }
  std::vector<std::uint64_t> out(c.length);
  for (std::uint64_t i = 0; i < c.length; ++i) {
    switch (c.byte_width) {
      case 1: out[i] = static_cast<std::uint8_t>(c.values[i]); break;
      case 2: out[i] = lfile_get<std::uint16_t>(c.values, i * 2); break;
      case 4: out[i] = lfile_get<std::uint32_t>(c.values, i * 4); break;
      default: out[i] = lfile_get<std::uint64_t>(c.values, i * 8); break;
    }
  }
  return out;
}

Result<ColumnData> lfile_decode_nullable(const LfileDecodeContext& ctx, std::string_view nullable, std::uint64_t rows,
                                         const DecodeTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(nullable));
  switch (which.first) {
    case 1: {  // no_nulls{values}
      CORVANE_ASSIGN_OR_RETURN(auto values, lfile_oneof(which.second));
      return lfile_decode(ctx, values.second, rows, target);
    }
    case 2: {  // some_nulls{validity, values}
      std::string_view validity, values;
      pb::Reader r(which.second);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
        if (!f) break;
        if (f->number == 1) validity = f->bytes;
        if (f->number == 2) values = f->bytes;
      }
      CORVANE_ASSIGN_OR_RETURN(auto bitmap, lfile_decode(ctx, validity, rows, DecodeTarget{PhysicalKind::boolean, 0}));
      CORVANE_ASSIGN_OR_RETURN(auto out, lfile_decode(ctx, values, rows, target));
      if (bitmap.kind != PhysicalKind::boolean) return lfile_invalid("validity is not a bitmap");
      std::vector<std::uint8_t> v(bitmap.values.begin(), bitmap.values.end());
      if (!out.validity.empty()) {
        for (std::uint64_t i = 0; i < rows; ++i) bitmap_set(v, i, bitmap_get(v, i) && out.is_valid(i));
      }
      out.validity = std::move(v);
      return out;
    }
    case 3: {  // all_nulls
      CORVANE_ASSIGN_OR_RETURN(ColumnData out, lfile_zero_column(target, rows));
      out.validity.assign((rows + 7) / 8, 0);
      return out;
    }
    default:
      return lfile_invalid("empty nullable encoding");
  }
}

Result<ColumnData> lfile_decode_binary(const LfileDecodeContext& ctx, std::string_view binary, std::uint64_t rows) {
  std::string_view indices_enc, bytes_enc;
  std::uint64_t null_adjustment = 0;
  pb::Reader r(binary);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) indices_enc = f->bytes;
    if (f->number == 2) bytes_enc = f->bytes;
    if (f->number == 3) null_adjustment = f->value;
  }
  CORVANE_ASSIGN_OR_RETURN(auto indices, lfile_decode(ctx, indices_enc, rows, DecodeTarget{PhysicalKind::fixed, 8}));
  CORVANE_ASSIGN_OR_RETURN(auto ends, lfile_as_u64(indices, "binary offsets"));
  std::uint64_t total = 0;
  for (auto e : ends) {
    std::uint64_t end = (null_adjustment > 0 && e >= null_adjustment) ? e - null_adjustment : e;
    total = std::max(total, end);
  }
  ColumnData bytes;
  if (total > 0 || !bytes_enc.empty()) {
    // The bytes array's length is its byte count.
    CORVANE_ASSIGN_OR_RETURN(bytes, lfile_decode(ctx, bytes_enc, total, DecodeTarget{PhysicalKind::fixed, 1}));
  }
  ColumnData out;
  out.kind = PhysicalKind::variable;
  out.length = rows;
  if (indices.validity.empty()) {
    // No null rows (their ends would carry the adjustment): the values are
    // the bytes as they stand, taken in one piece.
    bool plain = true;
    std::uint64_t prev = 0;
    for (std::uint64_t i = 0; i < rows && plain; ++i) {
      plain = !(null_adjustment > 0 && ends[i] >= null_adjustment) && ends[i] >= prev && ends[i] <= bytes.values.size();
      prev = ends[i];
    }
    if (plain) {
      out.offsets.reserve(rows + 1);
      out.offsets.push_back(0);
      out.offsets.insert(out.offsets.end(), ends.begin(), ends.end());
      if (rows > 0) bytes.values.resize(ends[rows - 1]);
      out.values = std::move(bytes.values);
      return out;
    }
  }
  out.offsets.reserve(rows + 1);
  out.offsets.push_back(0);
  bool any_null = false;
  std::vector<std::uint8_t> validity((rows + 7) / 8, 0xff);
  // Row i's bytes end at end_of(i, end of row i - 1); null rows keep none.
  const auto end_of = [&](std::uint64_t i, std::uint64_t prev, bool& null) {
    std::uint64_t e = ends[i];
    null = !indices.is_valid(i);
    if (null_adjustment > 0 && e >= null_adjustment) {
      e -= null_adjustment;
      null = true;
    }
    if (!indices.is_valid(i)) e = prev;
    return e;
  };
  std::uint64_t prev = 0, skipped = 0;  // skipped: bytes under null rows so far
  for (std::uint64_t i = 0; i < rows; ++i) {
    bool null = false;
    const std::uint64_t e = end_of(i, prev, null);
    if (e < prev || e > bytes.values.size()) return lfile_invalid("binary offsets out of order");
    if (null) {
      any_null = true;
      bitmap_set(validity, i, false);
      skipped += e - prev;
    }
    out.offsets.push_back(e - skipped);
    prev = e;
  }
  if (skipped == 0) {
    // Null rows hold no bytes (the usual case): the values are the bytes as
    // they stand, taken in one piece.
    bytes.values.resize(prev);
    out.values = std::move(bytes.values);
  } else {
    out.values.reserve(prev - skipped);
    prev = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
      bool null = false;
      const std::uint64_t e = end_of(i, prev, null);
      if (!null) out.values.append(bytes.values, prev, e - prev);
      prev = e;
    }
  }
  if (any_null) out.validity = std::move(validity);
  return out;
}

Result<ColumnData> lfile_decode_dictionary(const LfileDecodeContext& ctx, std::string_view dict, std::uint64_t rows,
                                           const DecodeTarget& target) {
  std::string_view indices_enc, items_enc;
  std::uint64_t num_items = 0;
  pb::Reader r(dict);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) indices_enc = f->bytes;
    if (f->number == 2) items_enc = f->bytes;
    if (f->number == 3) num_items = f->value;
  }
  CORVANE_ASSIGN_OR_RETURN(auto indices, lfile_decode(ctx, indices_enc, rows, DecodeTarget{PhysicalKind::fixed, 1}));
  CORVANE_ASSIGN_OR_RETURN(auto items, lfile_decode(ctx, items_enc, num_items, target));
  CORVANE_ASSIGN_OR_RETURN(auto idx, lfile_as_u64(indices, "dictionary indices"));
  // Index 0 stands for null; items are numbered from 1.
  std::vector<std::uint64_t> take;
  take.reserve(rows);
  std::vector<std::uint8_t> validity((rows + 7) / 8, 0xff);
  bool any_null = false;
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (!indices.is_valid(i) || idx[i] == 0) {
      any_null = true;
      bitmap_set(validity, i, false);
      take.push_back(0);
      continue;
    }
    if (idx[i] > num_items) return lfile_invalid("dictionary index out of range");
    take.push_back(idx[i] - 1);
  }
  if (num_items == 0) {
    CORVANE_ASSIGN_OR_RETURN(ColumnData out, lfile_zero_column(target, rows));
    out.validity.assign((rows + 7) / 8, 0);
    return out;
  }
  ColumnData out = items.take(take);
  if (any_null) {
    if (out.validity.empty()) out.validity = validity;
    else
      for (std::uint64_t i = 0; i < rows; ++i) bitmap_set(out.validity, i, out.is_valid(i) && bitmap_get(validity, i));
  }
  return out;
}

Result<ColumnData> lfile_decode_packed_struct(const LfileDecodeContext& ctx, std::string_view packed, std::uint64_t rows) {
  std::vector<std::uint64_t> widths;
  std::string_view buffer;
  pb::Reader r(packed);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) {
      // Each inner encoding is a (nullable-wrapped) flat: find its bits.
      std::string_view e = f->bytes;
      std::uint64_t bits = 0;
      for (int depth = 0; depth < 6 && bits == 0; ++depth) {
        CORVANE_ASSIGN_OR_RETURN(auto one, lfile_oneof(e));
        if (one.first == 1) {
          pb::Reader fr(one.second);
          while (true) {
            CORVANE_ASSIGN_OR_RETURN(auto g, fr.next());
            if (!g) break;
            if (g->number == 1) bits = g->value;
          }
        } else if (one.first == 2) {
          CORVANE_ASSIGN_OR_RETURN(auto nn, lfile_oneof(one.second));
          CORVANE_ASSIGN_OR_RETURN(auto v, lfile_oneof(nn.second));
          e = v.second;
        } else {
          return lfile_unsupported("packed struct child");
        }
      }
      if (bits / 8 > UINT32_MAX) return lfile_invalid("packed struct child wider than 4 GiB");
      if (bits == 0 || bits % 8 != 0) return lfile_unsupported("packed struct child width");
      widths.push_back(bits / 8);
    }
    if (f->number == 2) buffer = f->bytes;
  }
  CORVANE_ASSIGN_OR_RETURN(std::string data, lfile_buffer(ctx, buffer));
  std::uint64_t stride = 0;
  for (auto w : widths) {
    auto sum = checked_add(stride, w);
    if (!sum || *sum > UINT32_MAX) return lfile_invalid("packed struct wider than 4 GiB");
    stride = *sum;
  }
  if (stride == 0) return lfile_invalid("packed struct without fields");
  auto need = checked_mul(stride, rows);
  if (!need || data.size() < *need) return lfile_invalid("packed struct buffer too short");
  ColumnData out;
  out.kind = PhysicalKind::fixed;
  out.byte_width = static_cast<std::uint32_t>(stride);
  out.length = rows;
  data.resize(*need);
  out.values = std::move(data);
  return out;
}

// A list page decodes to its item end offsets (u64, nulls marked invalid).
Result<ColumnData> lfile_decode_list(const LfileDecodeContext& ctx, std::string_view list, std::uint64_t rows) {
  std::string_view offsets_enc;
  std::uint64_t null_adjustment = 0;
  pb::Reader r(list);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) offsets_enc = f->bytes;
    if (f->number == 2) null_adjustment = f->value;
  }
  CORVANE_ASSIGN_OR_RETURN(auto offsets, lfile_decode(ctx, offsets_enc, rows, DecodeTarget{PhysicalKind::fixed, 8}));
  CORVANE_ASSIGN_OR_RETURN(auto ends, lfile_as_u64(offsets, "list offsets"));
  ColumnData out;
  out.kind = PhysicalKind::fixed;
  out.byte_width = 8;
  out.length = rows;
  std::vector<std::uint8_t> validity((rows + 7) / 8, 0xff);
  bool any_null = false;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::uint64_t e = ends[i];
    if (null_adjustment > 0 && e >= null_adjustment) {
      e -= null_adjustment;
      bitmap_set(validity, i, false);
      any_null = true;
    }
    if (e < prev) return lfile_invalid("list offsets out of order");
    prev = e;
    lfile_put<std::uint64_t>(&out.values, e);
  }
  if (any_null) out.validity = std::move(validity);
  return out;
}

// Every decoded array must have the shape its consumers index by: `rows`
// rows, values and offsets covering them, a validity bitmap with a bit per row.
// `offsets_ordered`: the decoder built the offsets ascending itself, so
// only their count and last value need checking.
Status lfile_check_shape(const ColumnData& c, std::uint64_t rows, bool offsets_ordered = false) {
  if (c.length != rows) return lfile_invalid(fmt::format("page decodes to {} rows, expected {}", c.length, rows));
  const std::uint64_t bitmap_bytes = rows / 8 + (rows % 8 != 0);
  if (!c.validity.empty() && c.validity.size() < bitmap_bytes) return lfile_invalid("validity bitmap too short");
  switch (c.kind) {
    case PhysicalKind::boolean:
      if (c.values.size() < bitmap_bytes) return lfile_invalid("boolean values too short");
      break;
    case PhysicalKind::fixed: {
      auto need = checked_mul(rows, c.byte_width);
      if (c.byte_width == 0 || !need || c.values.size() != *need) return lfile_invalid("fixed-width values do not fit the rows");
      break;
    }
    case PhysicalKind::variable: {
      if (rows == UINT64_MAX || c.offsets.size() != rows + 1) return lfile_invalid("variable offsets do not fit the rows");
      if (!offsets_ordered)
        for (std::size_t i = 1; i < c.offsets.size(); ++i)
          if (c.offsets[i] < c.offsets[i - 1]) return lfile_invalid("variable offsets out of order");
      if (c.offsets.back() > c.values.size()) return lfile_invalid("variable offsets past the values");
      break;
    }
  }
  return {};
}

// Nested encodings deeper than any writer produces are refused, so a forged
// chain of wrappers cannot exhaust the stack.
constexpr int kMaxEncodingDepth = 16;

Result<ColumnData> lfile_decode(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                const DecodeTarget& target) {
  if (ctx.depth >= kMaxEncodingDepth) return lfile_invalid("array encoding nested too deeply");
  LfileDecodeContext inner{ctx.page, ctx.column, ctx.depth + 1, ctx.owned_page, ctx.taken, ctx.reused};
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(encoding));
  Result<ColumnData> out = std::unexpected(Error(""));
  switch (which.first) {
    case 1: out = lfile_decode_flat(inner, which.second, rows); break;
    case 2: out = lfile_decode_nullable(inner, which.second, rows, target); break;
    case 4: out = lfile_decode_list(inner, which.second, rows); break;
    case 6: out = lfile_decode_binary(inner, which.second, rows); break;
    case 7: out = lfile_decode_dictionary(inner, which.second, rows, target); break;
    case 9: out = lfile_decode_packed_struct(inner, which.second, rows); break;
    case 0: return lfile_invalid("empty array encoding");
    default: return lfile_unsupported(fmt::format("array encoding {}", which.first));
  }
  if (out) CORVANE_TRY(lfile_check_shape(*out, rows));
  return out;
}

std::string lfile_encoding_name(std::string_view encoding) {
  auto which = lfile_oneof(encoding);
  if (!which) return "invalid";
  switch (which->first) {
    case 1: return "flat";
    case 2: {
      auto inner = lfile_oneof(which->second);
      if (!inner) return "nullable";
      if (inner->first == 3) return "nullable(all_nulls)";
      if (inner->first == 2) return "nullable(some_nulls)";
      auto v = lfile_oneof(inner->second);
      if (!v) return "nullable";
      return "nullable(" + lfile_encoding_name(v->second) + ")";
    }
    case 3: return "fixed_size_list";
    case 4: return "list";
    case 5: return "struct";
    case 6: return "binary";
    case 7: return "dictionary";
    case 8: return "fsst";
    case 9: return "packed_struct";
    case 10: return "bitpacked";
    case 11: return "fixed_size_binary";
    case 12: return "bitpacked_for_non_neg";
    case 13: return "constant";
    default: return fmt::format("encoding_{}", which->first);
  }
}

// --- windowed decoding ---------------------------------------------------
// Rows [lo, hi) of one page, read through byte ranges of its buffers instead
// of the whole page. Covers the encodings a lookup meets most (flat values,
// nullable wrappers, plain binary, list offsets); nullopt for any other
// shape, which the caller then decodes whole.

struct LfileWindowContext {
  // Bytes [offset, offset + length) of page buffer `index`.
  std::function<Result<std::string>(std::size_t index, std::uint64_t offset, std::uint64_t length)> read;
  std::span<const std::uint64_t> sizes;  // page buffer sizes
  int depth = 0;
};

using LfileWindow = std::optional<ColumnData>;

// The page buffer a flat encoding names, when it is an uncompressed page
// buffer of whole bytes or bits.
struct LfileFlatRef {
  std::uint64_t bits = 0;
  std::size_t buffer = 0;
};

Result<std::optional<LfileFlatRef>> lfile_window_flat_ref(const LfileWindowContext& ctx, std::string_view flat) {
  LfileFlatRef ref;
  std::string_view buffer;
  pb::Reader r(flat);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) ref.bits = f->value;
    if (f->number == 2) buffer = f->bytes;
    if (f->number == 3) return std::optional<LfileFlatRef>{};  // compressed
  }
  std::uint64_t index = 0, type = 0;
  pb::Reader b(buffer);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, b.next());
    if (!f) break;
    if (f->number == 1) index = f->value;
    if (f->number == 2) type = f->value;
  }
  if (type != 0 || index >= ctx.sizes.size()) return std::optional<LfileFlatRef>{};
  if (ref.bits != 1 && (ref.bits == 0 || ref.bits % 8 != 0 || ref.bits / 8 > 4096)) return std::optional<LfileFlatRef>{};
  ref.buffer = static_cast<std::size_t>(index);
  return std::optional<LfileFlatRef>{ref};
}

Result<LfileWindow> lfile_window_flat(const LfileWindowContext& ctx, std::string_view flat, std::uint64_t page_rows,
                                      std::uint64_t lo, std::uint64_t hi) {
  CORVANE_ASSIGN_OR_RETURN(auto ref, lfile_window_flat_ref(ctx, flat));
  if (!ref) return LfileWindow{};
  const std::uint64_t size = ctx.sizes[ref->buffer];
  ColumnData out;
  out.length = hi - lo;
  if (ref->bits == 1) {
    if (size < (page_rows + 7) / 8) return LfileWindow{};  // the whole-page decoder names the fault
    const std::uint64_t first = lo / 8;
    CORVANE_ASSIGN_OR_RETURN(std::string bytes, ctx.read(ref->buffer, first, (hi + 7) / 8 - first));
    out.kind = PhysicalKind::boolean;
    out.values.assign((hi - lo + 7) / 8, '\0');
    const std::uint64_t shift = lo % 8;
    for (std::uint64_t i = 0; i < hi - lo; ++i) {
      const std::uint64_t bit = i + shift;
      if ((static_cast<unsigned char>(bytes[bit >> 3]) >> (bit & 7)) & 1)
        out.values[i >> 3] = static_cast<char>(static_cast<unsigned char>(out.values[i >> 3]) | (1u << (i & 7)));
    }
    return LfileWindow{std::move(out)};
  }
  const std::uint64_t width = ref->bits / 8;
  auto need = checked_mul(page_rows, width);
  if (!need || size < *need) return LfileWindow{};
  out.kind = PhysicalKind::fixed;
  out.byte_width = static_cast<std::uint32_t>(width);
  CORVANE_ASSIGN_OR_RETURN(out.values, ctx.read(ref->buffer, lo * width, (hi - lo) * width));
  return LfileWindow{std::move(out)};
}

Result<LfileWindow> lfile_window(const LfileWindowContext& ctx, std::string_view encoding, std::uint64_t page_rows,
                                 std::uint64_t lo, std::uint64_t hi, const DecodeTarget& target);

Result<LfileWindow> lfile_window_nullable(const LfileWindowContext& ctx, std::string_view nullable,
                                          std::uint64_t page_rows, std::uint64_t lo, std::uint64_t hi,
                                          const DecodeTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(nullable));
  switch (which.first) {
    case 1: {  // no_nulls{values}
      CORVANE_ASSIGN_OR_RETURN(auto values, lfile_oneof(which.second));
      return lfile_window(ctx, values.second, page_rows, lo, hi, target);
    }
    case 2: {  // some_nulls{validity, values}
      std::string_view validity, values;
      pb::Reader r(which.second);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
        if (!f) break;
        if (f->number == 1) validity = f->bytes;
        if (f->number == 2) values = f->bytes;
      }
      CORVANE_ASSIGN_OR_RETURN(auto bitmap, lfile_window(ctx, validity, page_rows, lo, hi, DecodeTarget{PhysicalKind::boolean, 0}));
      if (!bitmap || bitmap->kind != PhysicalKind::boolean) return LfileWindow{};
      CORVANE_ASSIGN_OR_RETURN(auto out, lfile_window(ctx, values, page_rows, lo, hi, target));
      if (!out) return LfileWindow{};
      std::vector<std::uint8_t> v(bitmap->values.begin(), bitmap->values.end());
      if (!out->validity.empty())
        for (std::uint64_t i = 0; i < hi - lo; ++i) bitmap_set(v, i, bitmap_get(v, i) && out->is_valid(i));
      out->validity = std::move(v);
      return out;
    }
    default:
      return LfileWindow{};
  }
}

// Integer offsets read through byte ranges, used where they were read: a
// copy of them as 8-byte integers would cost as much as the read.
class LfileEnds {
 public:
  // Reads value i of a buffer of W-byte integers.
  template <class T>
  struct Get {
    const char* data;
    std::uint64_t operator()(std::size_t i) const {
      T v;
      std::memcpy(&v, data + i * sizeof(T), sizeof(T));
      return v;
    }
  };
  explicit LfileEnds(ColumnData raw) : raw_(std::move(raw)) {}
  std::size_t size() const { return static_cast<std::size_t>(raw_.length); }
  // f(get) with the reader of this width, so that a loop over the values
  // is made once per width instead of asking the width of every value.
  template <class F>
  decltype(auto) visit(F&& f) const {
    const char* const data = raw_.values.data();
    switch (raw_.byte_width) {
      case 1: return f(Get<std::uint8_t>{data});
      case 2: return f(Get<std::uint16_t>{data});
      case 4: return f(Get<std::uint32_t>{data});
      default: return f(Get<std::uint64_t>{data});
    }
  }
  std::uint64_t operator[](std::size_t i) const {
    return visit([&](auto get) -> std::uint64_t { return get(i); });
  }

 private:
  ColumnData raw_;
};

// An LfileEnds read through one width's reader, indexed like a vector.
template <class Get>
struct LfileEndsView {
  Get get;
  std::size_t count;
  std::size_t size() const { return count; }
  std::uint64_t operator[](std::size_t i) const { return get(i); }
};
// Spelled out for compilers without deduction for aggregates.
template <class Get>
LfileEndsView(Get, std::size_t) -> LfileEndsView<Get>;

// The offsets of rows [from, hi) read through byte ranges, as integers;
// nothing when they carry nulls of their own or are not flat, which the
// whole-page decoder handles.
Result<std::optional<LfileEnds>> lfile_offsets_window(const LfileWindowContext& ctx, std::string_view encoding,
                                                      std::uint64_t page_rows, std::uint64_t from, std::uint64_t hi,
                                                      std::string_view what) {
  CORVANE_ASSIGN_OR_RETURN(auto offsets,
                           lfile_window(ctx, encoding, page_rows, from, hi, DecodeTarget{PhysicalKind::fixed, 8}));
  if (!offsets || !offsets->validity.empty()) return std::optional<LfileEnds>();
  // The shapes lfile_as_u64 takes; the window was checked to hold its rows.
  const std::uint32_t width = offsets->byte_width;
  if (offsets->kind != PhysicalKind::fixed || (width != 1 && width != 2 && width != 4 && width != 8))
    return lfile_invalid(fmt::format("{} are not 1, 2, 4 or 8-byte integers", what));
  return std::optional<LfileEnds>(LfileEnds(std::move(*offsets)));
}

// Binary values whose offsets and bytes are plain flat buffers; offsets with
// nulls of their own (whose ends chain back through earlier rows) are left
// to the whole-page decoder.
Result<LfileWindow> lfile_window_binary(const LfileWindowContext& ctx, std::string_view binary, std::uint64_t page_rows,
                                        std::uint64_t lo, std::uint64_t hi) {
  std::string_view indices_enc, bytes_enc;
  std::uint64_t null_adjustment = 0;
  pb::Reader r(binary);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) indices_enc = f->bytes;
    if (f->number == 2) bytes_enc = f->bytes;
    if (f->number == 3) null_adjustment = f->value;
  }
  const std::uint64_t from = lo > 0 ? lo - 1 : 0;
  CORVANE_ASSIGN_OR_RETURN(auto window, lfile_offsets_window(ctx, indices_enc, page_rows, from, hi, "binary offsets"));
  if (!window) return LfileWindow{};
  return window->visit([&](const auto& ends_at) -> Result<LfileWindow> {
    const LfileEndsView ends{ends_at, window->size()};
    auto effective = [&](std::uint64_t e) { return null_adjustment > 0 && e >= null_adjustment ? e - null_adjustment : e; };
    const std::uint64_t start = lo > 0 ? effective(ends[0]) : 0;
    const std::size_t first = static_cast<std::size_t>(lo - from);
    // Well-formed rows without nulls end in ascending order: their ends,
    // less the window's start, are its offsets as they are copied, and the
    // last one is the window's last byte. Anything else takes the general
    // walk below.
    const std::uint64_t no_null_below = null_adjustment > 0 ? null_adjustment : UINT64_MAX;
    ColumnData out;
    out.kind = PhysicalKind::variable;
    out.length = hi - lo;
    out.offsets.resize(1 + (ends.size() - first));
    bool plain = true;
    {
      std::uint64_t* next = out.offsets.data() + 1;
      std::uint64_t prev = start;
      for (std::size_t i = first; i < ends.size(); ++i) {
        const std::uint64_t e = ends[i];
        plain &= e >= prev && e < no_null_below;
        *next++ = e - start;
        prev = e;
      }
    }
    std::uint64_t last = start;
    bool any_null = false;
    if (plain) {
      if (ends.size() > first) last = ends[ends.size() - 1];
    } else {
      for (std::uint64_t i = first; i < ends.size(); ++i) {
        last = std::max(last, effective(ends[i]));
        any_null |= null_adjustment > 0 && ends[i] >= null_adjustment;
      }
    }
    // The bytes: a flat byte buffer, read from the window's first byte to its last.
    CORVANE_ASSIGN_OR_RETURN(auto bytes_which, lfile_oneof(bytes_enc));
    std::string_view bytes_flat = bytes_which.second;
    if (bytes_which.first == 2) {  // nullable(no_nulls(flat)) as some writers wrap it
      CORVANE_ASSIGN_OR_RETURN(auto inner, lfile_oneof(bytes_which.second));
      if (inner.first != 1) return LfileWindow{};
      CORVANE_ASSIGN_OR_RETURN(auto values, lfile_oneof(inner.second));
      CORVANE_ASSIGN_OR_RETURN(bytes_which, lfile_oneof(values.second));
      bytes_flat = bytes_which.second;
    }
    std::string data;
    if (last > start) {
      if (bytes_which.first != 1) return LfileWindow{};
      CORVANE_ASSIGN_OR_RETURN(auto ref, lfile_window_flat_ref(ctx, bytes_flat));
      if (!ref || ref->bits != 8 || ctx.sizes[ref->buffer] < last) return LfileWindow{};
      CORVANE_ASSIGN_OR_RETURN(data, ctx.read(ref->buffer, start, last - start));
    }
    if (plain) {
      out.values = std::move(data);
      return LfileWindow{std::move(out)};
    }
    if (!any_null) {
      // Every row's bytes follow the previous row's: the bytes read are the
      // values as they stand, kept rather than copied row by row.
      std::uint64_t* next = out.offsets.data() + 1;
      std::uint64_t prev = start;
      for (std::uint64_t i = first; i < ends.size(); ++i) {
        const std::uint64_t e = ends[i];
        if (e < prev || e > last) return lfile_invalid("binary offsets out of order");
        *next++ = e - start;
        prev = e;
      }
      data.resize(prev - start);
      out.values = std::move(data);
      return LfileWindow{std::move(out)};
    }
    out.offsets.clear();
    out.offsets.reserve(hi - lo + 1);
    out.offsets.push_back(0);
    std::vector<std::uint8_t> validity((hi - lo + 7) / 8, 0xff);
    std::uint64_t prev = start;
    for (std::uint64_t i = lo - from, row = 0; i < ends.size(); ++i, ++row) {
      std::uint64_t e = ends[i];
      bool null = false;
      if (e >= null_adjustment) {
        e -= null_adjustment;
        null = true;
      }
      if (e < prev || e > last) return lfile_invalid("binary offsets out of order");
      if (null) {
        bitmap_set(validity, row, false);
      } else {
        out.values.append(data, prev - start, e - prev);
      }
      out.offsets.push_back(out.values.size());
      prev = e;
    }
    out.validity = std::move(validity);
    return LfileWindow{std::move(out)};
  });
}

// List rows: their item end offsets, read through byte ranges of the offsets
// when those are flat. The row before the window is read too, so each row's
// end is checked against the one before it as the whole-page decoder does.
Result<LfileWindow> lfile_window_list(const LfileWindowContext& ctx, std::string_view list, std::uint64_t page_rows,
                                      std::uint64_t lo, std::uint64_t hi) {
  std::string_view offsets_enc;
  std::uint64_t null_adjustment = 0;
  pb::Reader r(list);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) offsets_enc = f->bytes;
    if (f->number == 2) null_adjustment = f->value;
  }
  const std::uint64_t from = lo > 0 ? lo - 1 : 0;
  CORVANE_ASSIGN_OR_RETURN(auto window, lfile_offsets_window(ctx, offsets_enc, page_rows, from, hi, "list offsets"));
  if (!window) return LfileWindow{};
  const LfileEnds& ends = *window;
  ColumnData out;
  out.kind = PhysicalKind::fixed;
  out.byte_width = 8;
  out.length = hi - lo;
  out.values.reserve((hi - lo) * 8);
  std::vector<std::uint8_t> validity((hi - lo + 7) / 8, 0xff);
  bool any_null = false;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < ends.size(); ++i) {
    std::uint64_t e = ends[i];
    const bool null = null_adjustment > 0 && e >= null_adjustment;
    if (null) e -= null_adjustment;
    if (e < prev) return lfile_invalid("list offsets out of order");
    prev = e;
    if (from + i < lo) continue;
    if (null) {
      bitmap_set(validity, from + i - lo, false);
      any_null = true;
    }
    lfile_put<std::uint64_t>(&out.values, e);
  }
  if (any_null) out.validity = std::move(validity);
  return LfileWindow{std::move(out)};
}

Result<LfileWindow> lfile_window(const LfileWindowContext& ctx, std::string_view encoding, std::uint64_t page_rows,
                                 std::uint64_t lo, std::uint64_t hi, const DecodeTarget& target) {
  if (ctx.depth >= kMaxEncodingDepth) return LfileWindow{};
  LfileWindowContext inner{ctx.read, ctx.sizes, ctx.depth + 1};
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(encoding));
  Result<LfileWindow> out = LfileWindow{};
  switch (which.first) {
    case 1: out = lfile_window_flat(inner, which.second, page_rows, lo, hi); break;
    case 2: out = lfile_window_nullable(inner, which.second, page_rows, lo, hi, target); break;
    case 4: out = lfile_window_list(inner, which.second, page_rows, lo, hi); break;
    case 6: out = lfile_window_binary(inner, which.second, page_rows, lo, hi); break;
    default: return LfileWindow{};
  }
  // A binary window's offsets are made ascending as it is read.
  if (out && *out) CORVANE_TRY(lfile_check_shape(**out, hi - lo, which.first == 6));
  return out;
}

}  // namespace

namespace {

// Decodes a page through `ctx` and checks that it has the shape `target` asks.
Result<ColumnData> lfile_decode_page(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                     const DecodeTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(auto out, lfile_decode(ctx, encoding, rows, target));
  if (out.kind != target.kind) {
    // Booleans and integer-like values come back as written; a variable
    // target must get variable data.
    if (target.kind == PhysicalKind::variable || out.kind == PhysicalKind::variable)
      return lfile_invalid("column decodes to another physical kind");
  }
  if (out.kind == PhysicalKind::fixed && target.kind == PhysicalKind::fixed && out.byte_width != target.byte_width)
    return lfile_invalid(fmt::format("column width {} where {} was expected", out.byte_width, target.byte_width));
  // Fixed-width readers would index a bitmap's bytes as whole values.
  if (out.kind == PhysicalKind::boolean && target.kind == PhysicalKind::fixed)
    return lfile_invalid("column decodes to booleans where fixed-width values were expected");
  return out;
}

}  // namespace

Result<ColumnData> decode_array_encoding(std::string_view encoding, const std::vector<std::string>& page_buffers,
                                         const std::vector<std::string>& column_buffers, std::uint64_t rows,
                                         const DecodeTarget& target) {
  LfileDecodeContext ctx{page_buffers, column_buffers};
  return lfile_decode_page(ctx, encoding, rows, target);
}

namespace {

// What opening a file learns, kept so that reopening it costs no I/O.
using LfileOpened = LanceFileReader::Opened;

// One decoded page in the cache: the file (its Opened::cache_id), the
// column, the page and the target it was decoded for.
struct LfilePageKey {
  std::uint64_t file = 0;
  std::uint64_t column = 0;
  std::uint64_t page = 0;
  std::uint32_t kind = 0;
  std::uint32_t width = 0;
  bool operator==(const LfilePageKey&) const = default;
};

struct LfilePageKeyHash {
  std::size_t operator()(const LfilePageKey& k) const {
    std::uint64_t h = k.file * 0x9e3779b97f4a7c15ull;
    for (std::uint64_t v : {k.column, k.page, (static_cast<std::uint64_t>(k.kind) << 32) | k.width})
      h = (h ^ v) * 0xff51afd7ed558ccdull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Rows [lo, hi) of one page read through byte ranges.
struct LfileWindowKey {
  LfilePageKey page;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const LfileWindowKey&) const = default;
};

struct LfileWindowKeyHash {
  std::size_t operator()(const LfileWindowKey& k) const {
    std::uint64_t h = LfilePageKeyHash()(k.page);
    for (std::uint64_t v : {k.lo, k.hi}) h = (h ^ v) * 0xff51afd7ed558ccdull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Decoded values by key, bounded by their bytes: the least recently used
// go first once `limit` is passed, and a value over limit / `max_share` is
// not kept at all. Not thread safe (the read cache's mutex guards it).
template <class Key, class Hash>
class LfileBoundedLru {
 public:
  LfileBoundedLru(std::uint64_t limit, std::uint64_t max_share) : limit_(limit), max_share_(max_share) {}

  std::shared_ptr<const ColumnData> find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const Key& key, std::shared_ptr<const ColumnData> value) {
    const std::uint64_t size = value_bytes(*value);
    if (size > limit_ / max_share_ || index_.contains(key)) return;
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > limit_ && !order_.empty()) {
      bytes_ -= value_bytes(*order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static std::uint64_t value_bytes(const ColumnData& c) {
    return c.values.size() + c.offsets.size() * sizeof(std::uint64_t) + c.validity.size() + 256;
  }

  using Entry = std::pair<Key, std::shared_ptr<const ColumnData>>;
  const std::uint64_t limit_;
  const std::uint64_t max_share_;
  std::uint64_t bytes_ = 0;
  std::list<Entry> order_;
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

class LfileReadCache {
 public:
  // Never destroyed: the process's last reads may come from any thread up
  // to exit, and freeing every kept page then is work nobody waits for.
  static LfileReadCache& instance() {
    static LfileReadCache& cache = *new LfileReadCache;
    return cache;
  }

  LfileReadCache() {
    // Scans allocate and free multi-megabyte decode buffers chunk after
    // chunk; keep such blocks for reuse rather than faulting them in again.
    keep_freed_heap_for_reuse();
  }

  // A fresh id for a file entering the cache.
  std::uint64_t next_file_id() { return next_file_id_.fetch_add(1, std::memory_order_relaxed); }

  // The decoded page `key.page` when it is kept. Otherwise, when `window`
  // is set: the rows [key.lo, key.hi) in *kept_window when a windowed read
  // left them here (the same few rows asked for again, as by a repeated
  // lookup, cost no reads and do not count); else counts a windowed read
  // of the page and clears `window` once it has been read in pieces more
  // than `limit` times (by any reader of the process), when decoding it
  // whole and keeping it is cheaper. Scans that each open the file anew,
  // such as one index lookup per row of a join, reach the limit together.
  std::shared_ptr<const ColumnData> find_page(const LfileWindowKey& key, bool* window, int limit,
                                              std::shared_ptr<const ColumnData>* kept_window) {
    std::lock_guard lock(mu_);
    if (auto page = pages_.find(key.page)) return page;
    if (*window) {
      if ((*kept_window = windows_.find(key))) return nullptr;
      if (window_reads_.size() >= 65536) window_reads_.clear();
      *window = ++window_reads_[key.page] <= limit;
    }
    return nullptr;
  }

  void put_window(const LfileWindowKey& key, std::shared_ptr<const ColumnData> window) {
    std::lock_guard lock(mu_);
    windows_.put(key, std::move(window));
  }

  void put_page(const LfilePageKey& key, std::shared_ptr<const ColumnData> page) {
    std::lock_guard lock(mu_);
    pages_.put(key, std::move(page));
  }

  std::shared_ptr<const LfileOpened> find_file(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : it->second;
  }

  void put_file(const std::string& key, std::shared_ptr<const LfileOpened> file) {
    std::lock_guard lock(mu_);
    // Metadata is small; forgetting all of it now and then bounds it.
    if (files_.size() >= 4096) files_.clear();
    files_[key] = std::move(file);
  }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> next_file_id_{1};
  // Whole decoded pages, 256 MB, none over a quarter of it.
  LfileBoundedLru<LfilePageKey, LfilePageKeyHash> pages_{256ull << 20, 4};
  // Rows of pages read in pieces, 16 MB, none over a sixteenth of it.
  LfileBoundedLru<LfileWindowKey, LfileWindowKeyHash> windows_{16ull << 20, 16};
  std::unordered_map<std::string, std::shared_ptr<const LfileOpened>> files_;
  std::unordered_map<LfilePageKey, int, LfilePageKeyHash> window_reads_;
};

}  // namespace

Result<std::unique_ptr<LanceFileReader>> LanceFileReader::open_bytes(std::string bytes) {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->bytes_ = std::move(bytes);
  auto opened = std::make_shared<Opened>();
  opened->metadata.file_size = reader->bytes_.size();
  reader->opened_ = opened;
  CORVANE_TRY(reader->parse_metadata(*opened));
  return reader;
}

std::unique_ptr<LanceFileReader> LanceFileReader::share() const {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->store_ = store_;
  reader->handle_ = handle_;
  reader->path_ = path_;
  reader->bytes_ = bytes_;
  reader->cheap_ranges_ = cheap_ranges_;
  reader->process_cache_ = process_cache_;
  reader->cache_key_ = cache_key_;
  reader->opened_ = opened_;
  return reader;
}

Result<std::unique_ptr<LanceFileReader>> LanceFileReader::open(std::shared_ptr<objstore::ObjectStore> store,
                                                               std::string path,
                                                               std::optional<std::uint64_t> known_size,
                                                               bool columns_on_first_read) {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->store_ = std::move(store);
  reader->path_ = std::move(path);
  if (const std::string& uri = reader->store_->uri(); objstore::contains_uri_scheme(uri)) {
    auto parsed = objstore::parse_store_uri(uri);
    reader->cheap_ranges_ = parsed && (parsed->scheme == "file" || parsed->scheme == "fs" || parsed->scheme == "memory" ||
                                       parsed->scheme == "shared-memory");
  }
  auto opened = std::make_shared<Opened>();
  reader->opened_ = opened;
  std::optional<objstore::ObjectMeta> meta;
  // A held file answers the stat and every later read; a store that holds
  // nothing, or fails to, is asked as before (and reports its own errors).
  if (auto handle = reader->store_->open_read_handle(reader->path_); handle && *handle) {
    reader->handle_ = std::move(*handle);
    meta = reader->handle_->meta();
    opened->metadata.file_size = known_size && *known_size > 0 ? *known_size : meta->content_length;
  } else if (known_size && *known_size > 0) {
    opened->metadata.file_size = *known_size;
    // Only to recognise the file in the cache; a failure here leaves the
    // read to report it, as before.
    if (auto stat = reader->store_->stat(reader->path_)) meta = std::move(*stat);
  } else {
    CORVANE_ASSIGN_OR_RETURN(meta, reader->store_->stat(reader->path_));
    if (!meta) return std::unexpected(Error(Detail::not_found, fmt::format("Lance data file {} not found", reader->path_)));
    opened->metadata.file_size = meta->content_length;
  }
  // Cached content is keyed by the object's identity (ETag or version, which
  // change whenever it is rewritten), so a replaced file is never served stale.
  if (meta && (meta->etag || meta->version))
    reader->cache_key_ = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", reader->store_->uri(), reader->path_,
                                     opened->metadata.file_size, meta->content_length, meta->etag.value_or(""),
                                     meta->version.value_or(""));
  auto& cache = LfileReadCache::instance();
  // A file opened with its columns left for their first reads serves only
  // readers that accept that; the others parse it in full (and keep that).
  if (auto cached = reader->cache_key_.empty() ? nullptr : cache.find_file(reader->cache_key_);
      cached && (columns_on_first_read || !cached->lazy)) {
    reader->opened_ = std::move(cached);
    return reader;
  }
  auto status = reader->parse_metadata(*opened, columns_on_first_read);
  if (!status) return std::unexpected(std::move(status.error()).context(fmt::format("read Lance file {}", reader->path_)));
  if (!reader->cache_key_.empty()) {
    opened->cache_id = cache.next_file_id();
    cache.put_file(reader->cache_key_, reader->opened_);
  }
  return reader;
}

Result<std::string> LanceFileReader::read_range(std::uint64_t offset, std::uint64_t length) {
  if (!range_within(offset, length, opened_->metadata.file_size))
    return lfile_invalid(fmt::format("range of {} bytes at {} past the end of the {}-byte file", length, offset,
                                     opened_->metadata.file_size));
  if (!store_) return bytes_.substr(offset, length);
  if (length == 0) return std::string();
  if (opened_->tail_offset <= offset && offset + length <= opened_->tail_offset + opened_->tail.size())
    return std::string(opened_->tail.substr(offset - opened_->tail_offset, length));
  CORVANE_ASSIGN_OR_RETURN(std::string data, handle_ ? handle_->read(objstore::ByteRange{offset, length})
                                                    : store_->read(path_, objstore::ByteRange{offset, length}));
  if (data.size() != length) return lfile_invalid("short read");
  return data;
}

namespace {

// What a file's metadata views point into: the bytes it was parsed from
// and its tables, built once and never changed (so the views stay put).
struct LfileMetadataStorage {
  std::string bytes;  // the file's last bytes, from tail_offset on
  // Metadata lying before `bytes`, read on its own (a deque never moves
  // what it holds).
  std::deque<std::string> apart;
  std::vector<std::uint64_t> numbers;  // every buffer offset and size table
  std::vector<PageInfo> pages;  // every column's pages, column after column
};

// Where one page's or column's buffer tables lie in `numbers`, recorded
// while `numbers` still grows.
struct LfileTablesAt {
  std::size_t at = 0;
  std::size_t count = 0;
};

// One column's place in the tables being built.
struct LfileColumnAt {
  bool blob = false;
  std::size_t first_page = 0;
  std::size_t pages = 0;
  LfileTablesAt buffers;
};

// Room reused from one column's parse to the next.
struct LfileColumnScratch {
  std::vector<std::uint64_t> offsets, sizes, column_offsets, column_sizes;
};

// Parses the metadata `meta` of column `c` of a file of `size` bytes: its
// pages go to `pages` (their tables' places to `page_tables`) and its
// tables to `numbers`, `info` telling where.
Status lfile_parse_column(std::string_view meta, std::uint32_t c, std::uint64_t size, std::vector<std::uint64_t>& numbers,
                          std::vector<PageInfo>& pages, std::vector<LfileTablesAt>& page_tables, LfileColumnAt& info,
                          LfileColumnScratch& scratch) {
  std::vector<std::uint64_t>& offsets = scratch.offsets;
  std::vector<std::uint64_t>& sizes = scratch.sizes;
  std::vector<std::uint64_t>& column_offsets = scratch.column_offsets;
  std::vector<std::uint64_t>& column_sizes = scratch.column_sizes;
  info.first_page = pages.size();
  column_offsets.clear();
  column_sizes.clear();
  pb::Reader r(meta);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: {
        std::string_view url, value;
        if (!lfile_quick_unwrap_any(f->bytes, &url, &value)) {
          CORVANE_ASSIGN_OR_RETURN(value, lfile_unwrap_any(f->bytes, &url));
        }
        CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(value));
        if (which.first == 3) info.blob = true;
        else if (which.first != 1 && which.first != 0)
          return lfile_unsupported(fmt::format("column encoding {}", which.first));
        break;
      }
      case 2: {
        PageInfo page;
        offsets.clear();
        sizes.clear();
        if (!lfile_quick_page(f->bytes, &page, &offsets, &sizes)) {
          page = PageInfo{};
          offsets.clear();
          sizes.clear();
          CORVANE_TRY(lfile_parse_page(f->bytes, &page, &offsets, &sizes));
        }
        if (offsets.size() != sizes.size()) return lfile_invalid("page buffer tables differ");
        for (std::size_t i = 0; i < offsets.size(); ++i)
          if (!range_within(offsets[i], sizes[i], size))
            return lfile_invalid(fmt::format("column {} page {} buffer {} ({} bytes at {}) past the end of the file", c,
                                             info.pages, i, sizes[i], offsets[i]));
        page_tables.push_back({numbers.size(), offsets.size()});
        const std::size_t at = numbers.size();
        numbers.resize(at + 2 * offsets.size());
        std::copy(offsets.begin(), offsets.end(), numbers.begin() + at);
        std::copy(sizes.begin(), sizes.end(), numbers.begin() + at + offsets.size());
        pages.push_back(page);
        ++info.pages;
        break;
      }
      case 3: CORVANE_TRY(pb::append_repeated_u64(*f, &column_offsets)); break;
      case 4: CORVANE_TRY(pb::append_repeated_u64(*f, &column_sizes)); break;
      default: break;
    }
  }
  // A column's tables may differ in length; the shorter one counts.
  const std::size_t buffers = std::min(column_offsets.size(), column_sizes.size());
  for (std::size_t i = 0; i < buffers; ++i)
    if (!range_within(column_offsets[i], column_sizes[i], size))
      return lfile_invalid(fmt::format("column {} buffer {} ({} bytes at {}) past the end of the file", c, i,
                                       column_sizes[i], column_offsets[i]));
  info.buffers = {numbers.size(), buffers};
  numbers.insert(numbers.end(), column_offsets.begin(), column_offsets.begin() + buffers);
  numbers.insert(numbers.end(), column_sizes.begin(), column_sizes.begin() + buffers);
  return {};
}

// Points the pages' and columns' views at `numbers` and `pages`, which no
// longer grow: `columns[i]` describes `out[i]`.
void lfile_make_views(const std::vector<std::uint64_t>& numbers, std::vector<PageInfo>& pages,
                      const std::vector<LfileTablesAt>& page_tables, std::span<const LfileColumnAt> columns,
                      ColumnInfo* out) {
  const auto tables = [&](LfileTablesAt at, std::span<const std::uint64_t>* first, std::span<const std::uint64_t>* second) {
    *first = std::span<const std::uint64_t>(numbers).subspan(at.at, at.count);
    *second = std::span<const std::uint64_t>(numbers).subspan(at.at + at.count, at.count);
  };
  for (std::size_t p = 0; p < pages.size(); ++p) tables(page_tables[p], &pages[p].buffer_offsets, &pages[p].buffer_sizes);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    out[c].blob = columns[c].blob;
    out[c].pages = std::span<const PageInfo>(pages).subspan(columns[c].first_page, columns[c].pages);
    tables(columns[c].buffers, &out[c].buffer_offsets, &out[c].buffer_sizes);
  }
}

// Whether a schema field's message is well formed as decode_field reads it
// (false wherever decode_field might fail), without decoding it.
bool lfile_field_well_formed(std::string_view message) {
  pb::QuickReader r(message);
  pb::FieldValue f;
  while (r.next(&f)) {
    if (f.number != 10) continue;
    pb::QuickReader entry(f.bytes);
    pb::FieldValue g;
    while (entry.next(&g)) {
    }
    if (entry.malformed()) return false;
  }
  return !r.malformed();
}

}  // namespace

// Columns of a file opened to parse them when first read: each is parsed
// once, by whichever reader of the file reads it first.
struct LanceFileReader::LazyColumns {
  struct Column {
    std::vector<std::uint64_t> numbers;
    std::vector<PageInfo> pages;
    std::string apart;  // its metadata, when it lay outside the held tail
    ColumnInfo info;
  };
  std::string offsets;  // the column metadata offset table
  std::uint32_t count = 0;
  std::mutex mu;
  std::vector<std::unique_ptr<const Column>> parsed;  // by column; guarded by mu
};

std::string PageInfo::encoding() const { return lfile_encoding_name(encoding_bytes); }

Status LanceFileReader::parse_metadata(Opened& out, bool columns_on_first_read) {
  std::uint64_t size = out.metadata.file_size;
  if (size < 40) return lfile_invalid("file shorter than its footer");
  auto storage = std::make_shared<LfileMetadataStorage>();
  // One read of the tail usually covers footer, offset tables and metadata.
  // Where a read costs a system call, not a round trip, a short tail does:
  // the rare metadata past it is read with one more read, and a process
  // opening dozens of files keeps no 64 KiB it never looks at for each.
  std::uint64_t tail_len = std::min<std::uint64_t>(size, cheap_ranges_ ? 8 * 1024 : 64 * 1024);
  CORVANE_ASSIGN_OR_RETURN(storage->bytes, read_range(size - tail_len, tail_len));
  out.tail = storage->bytes;
  out.tail_offset = size - tail_len;
  std::string_view footer = out.tail.substr(out.tail.size() - 40);
  if (footer.substr(36) != "LANC") return lfile_invalid("missing LANC magic");
  auto cmo_pos = lfile_get<std::uint64_t>(footer, 8);
  auto gbo_pos = lfile_get<std::uint64_t>(footer, 16);
  auto num_global = lfile_get<std::uint32_t>(footer, 24);
  auto num_columns = lfile_get<std::uint32_t>(footer, 28);
  out.metadata.major_version = lfile_get<std::uint16_t>(footer, 32);
  out.metadata.minor_version = lfile_get<std::uint16_t>(footer, 34);
  bool v2_0 = (out.metadata.major_version == 0 && out.metadata.minor_version == 3) ||
              (out.metadata.major_version == 2 && out.metadata.minor_version == 0);
  if (!v2_0)
    return std::unexpected(Error(ErrorKind::unsupported, fmt::format("Lance file version {}.{} is not supported (only 2.0)",
                                                                     out.metadata.major_version, out.metadata.minor_version)));
  if (num_global == 0) return lfile_invalid("no file descriptor");
  if (!range_within(gbo_pos, 16ull * num_global, size))
    return lfile_invalid(fmt::format("global buffer table at {} out of range", gbo_pos));
  if (!range_within(cmo_pos, 16ull * num_columns, size))
    return lfile_invalid(fmt::format("column metadata table at {} out of range", cmo_pos));
  // Metadata within the held bytes is parsed where it lies; what lies
  // before them is read on its own and kept, since the pages view it.
  const auto in_tail = [&](std::uint64_t offset, std::uint64_t length) {
    return range_within(offset, length, size) && out.tail_offset <= offset &&
           offset + length <= out.tail_offset + out.tail.size();
  };
  auto metadata_bytes = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::string_view> {
    if (in_tail(offset, length)) return out.tail.substr(offset - out.tail_offset, length);
    CORVANE_ASSIGN_OR_RETURN(std::string read, read_range(offset, length));
    return std::string_view(storage->apart.emplace_back(std::move(read)));
  };
  // The offset tables are copied: extending the held bytes below moves them.
  CORVANE_ASSIGN_OR_RETURN(std::string_view gbo_view, metadata_bytes(gbo_pos, 16));
  const std::uint64_t descriptor_pos = lfile_get<std::uint64_t>(gbo_view, 0);
  const std::uint64_t descriptor_len = lfile_get<std::uint64_t>(gbo_view, 8);
  CORVANE_ASSIGN_OR_RETURN(std::string_view cmo_view, metadata_bytes(cmo_pos, 16ull * num_columns));
  const std::string cmo(cmo_view);
  {
    // Metadata reaching below the held bytes (large files) is read in one
    // piece reaching up to them, so long as that piece holds little else;
    // otherwise (or when that read fails) each part is read on its own.
    std::uint64_t low = out.tail_offset, wanted = 0;
    const auto want = [&](std::uint64_t offset, std::uint64_t length) {
      if (!range_within(offset, length, size) || in_tail(offset, length)) return;
      low = std::min(low, offset);
      wanted = std::min(wanted + length, size);
    };
    want(descriptor_pos, descriptor_len);
    for (std::uint32_t c = 0; c < num_columns; ++c)
      want(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    const std::uint64_t gap = out.tail_offset - low;
    if (low < out.tail_offset && (gap <= 4096 || (gap - 4096) / 2 <= wanted)) {
      if (auto below = read_range(low, gap)) {
        below->append(storage->bytes);
        storage->bytes = std::move(*below);
        out.tail = storage->bytes;
        out.tail_offset = low;
      }
    }
  }
  {
    // The tail read reaches below the metadata into page bytes that are
    // rarely read from it; only the metadata is kept, so a process opening
    // dozens of files keeps (and touches) a few hundred bytes for most
    // instead of the whole tail each, and the next open reuses the room.
    std::uint64_t low = gbo_pos;
    const auto keep = [&](std::uint64_t offset, std::uint64_t length) {
      if (in_tail(offset, length)) low = std::min(low, offset);
    };
    keep(cmo_pos, 16ull * num_columns);
    keep(descriptor_pos, descriptor_len);
    for (std::uint32_t c = 0; c < num_columns; ++c)
      keep(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    if (low > out.tail_offset && in_tail(low, size - low)) {
      storage->bytes = storage->bytes.substr(low - out.tail_offset);
      out.tail = storage->bytes;
      out.tail_offset = low;
    }
  }
  auto descriptor_read = metadata_bytes(descriptor_pos, descriptor_len);
  if (!descriptor_read) return std::unexpected(std::move(descriptor_read.error()).context("file descriptor"));
  const std::string_view descriptor = *descriptor_read;
  pb::Reader fd(descriptor);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, fd.next());
    if (!f) break;
    if (f->number == 2) out.metadata.rows = f->value;
    if (f->number == 1) {
      pb::Reader schema(f->bytes);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto g, schema.next());
        if (!g) break;
        if (g->number == 1) {
          // A reader parsing its columns when read never looks at the
          // fields: they are only checked.
          if (columns_on_first_read && lfile_field_well_formed(g->bytes)) continue;
          CORVANE_ASSIGN_OR_RETURN(auto field, decode_field(g->bytes));
          if (!columns_on_first_read) out.metadata.fields.push_back(std::move(field));
        }
        if (g->number == 5) {
          std::pair<std::string, std::string> kv;
          pb::Reader e(g->bytes);
          while (true) {
            CORVANE_ASSIGN_OR_RETURN(auto h, e.next());
            if (!h) break;
            if (h->number == 1) kv.first = std::string(h->bytes);
            if (h->number == 2) kv.second = std::string(h->bytes);
          }
          out.metadata.schema_metadata.push_back(std::move(kv));
        }
      }
    }
  }
  if (columns_on_first_read) {
    auto lazy = std::make_shared<LazyColumns>();
    lazy->offsets = cmo;
    lazy->count = num_columns;
    lazy->parsed.resize(num_columns);
    out.lazy = std::move(lazy);
    out.metadata.storage = std::move(storage);
    return {};
  }
  // Tables go to storage->numbers as each page or column ends (their values
  // may arrive interleaved, unpacked); views are made once it stops growing.
  std::vector<LfileTablesAt> page_tables;
  // A forged column count reserves little: columns past it are grown into.
  std::vector<LfileColumnAt> columns;
  columns.reserve(std::min<std::uint32_t>(num_columns, 4096));
  LfileColumnScratch scratch;
  for (std::uint32_t c = 0; c < num_columns; ++c) {
    auto meta_read = metadata_bytes(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    if (!meta_read) return std::unexpected(std::move(meta_read.error()).context(fmt::format("metadata of column {}", c)));
    CORVANE_TRY(lfile_parse_column(*meta_read, c, size, storage->numbers, storage->pages, page_tables, columns.emplace_back(),
                                   scratch));
  }
  out.metadata.columns.resize(num_columns);
  lfile_make_views(storage->numbers, storage->pages, page_tables, columns, out.metadata.columns.data());
  out.metadata.storage = std::move(storage);
  return {};
}

std::size_t LanceFileReader::column_count() const {
  return opened_->lazy ? opened_->lazy->count : opened_->metadata.columns.size();
}

const ColumnInfo& LanceFileReader::column_ref(std::size_t column) const {
  return opened_->lazy ? *seen_columns_[column] : opened_->metadata.columns[column];
}

Result<const ColumnInfo*> LanceFileReader::column_info(std::size_t column) {
  const Opened& opened = *opened_;
  if (column >= column_count()) return lfile_invalid(fmt::format("column {} out of range", column));
  if (!opened.lazy) return &opened.metadata.columns[column];
  if (seen_columns_.size() != opened.lazy->count) seen_columns_.assign(opened.lazy->count, nullptr);
  if (seen_columns_[column]) return seen_columns_[column];
  LazyColumns& lazy = *opened.lazy;
  std::lock_guard lock(lazy.mu);
  if (!lazy.parsed[column]) {
    const auto c = static_cast<std::uint32_t>(column);
    const std::uint64_t size = opened.metadata.file_size;
    auto parsed = std::make_unique<LazyColumns::Column>();
    // Failures name the file as opening would have.
    const auto fail = [&](Error error) {
      return std::unexpected(std::move(error).context(fmt::format("read Lance file {}", path_)));
    };
    const std::uint64_t offset = lfile_get<std::uint64_t>(lazy.offsets, 16 * c);
    const std::uint64_t length = lfile_get<std::uint64_t>(lazy.offsets, 16 * c + 8);
    std::string_view meta;
    if (range_within(offset, length, size) && opened.tail_offset <= offset &&
        offset + length <= opened.tail_offset + opened.tail.size()) {
      meta = opened.tail.substr(offset - opened.tail_offset, length);
    } else {
      auto read = read_range(offset, length);
      if (!read) return fail(std::move(read.error()).context(fmt::format("metadata of column {}", c)));
      parsed->apart = std::move(*read);
      meta = parsed->apart;
    }
    std::vector<LfileTablesAt> page_tables;
    LfileColumnAt at;
    LfileColumnScratch scratch;
    auto status = lfile_parse_column(meta, c, size, parsed->numbers, parsed->pages, page_tables, at, scratch);
    if (!status) return fail(std::move(status.error()));
    lfile_make_views(parsed->numbers, parsed->pages, page_tables, std::span<const LfileColumnAt>(&at, 1), &parsed->info);
    lazy.parsed[column] = std::move(parsed);
  }
  seen_columns_[column] = &lazy.parsed[column]->info;
  return seen_columns_[column];
}

Result<ColumnData> LanceFileReader::read_page(std::size_t column, std::size_t page_index, const DecodeTarget& target) {
  const auto& info = column_ref(column);
  const auto& page = info.pages[page_index];
  std::vector<std::string> page_buffers;
  for (std::size_t i = 0; i < page.buffer_offsets.size(); ++i) {
    CORVANE_ASSIGN_OR_RETURN(auto b, read_range(page.buffer_offsets[i], page.buffer_sizes[i]));
    page_buffers.push_back(std::move(b));
  }
  std::vector<std::string> column_buffers;
  for (std::size_t i = 0; i < info.buffer_offsets.size() && i < info.buffer_sizes.size(); ++i) {
    CORVANE_ASSIGN_OR_RETURN(auto b, read_range(info.buffer_offsets[i], info.buffer_sizes[i]));
    column_buffers.push_back(std::move(b));
  }
  DecodeTarget t = info.blob ? DecodeTarget{PhysicalKind::fixed, 16} : target;
  // The page buffers were read for this decoding only: values take them
  // over instead of copying them. An encoding naming one buffer twice is
  // decoded again from buffers read anew.
  std::vector<char> taken(page_buffers.size(), 0);
  bool reused = false;
  LfileDecodeContext owned{page_buffers, column_buffers, 0, &page_buffers, &taken, &reused};
  auto out = lfile_decode_page(owned, page.encoding_bytes, page.rows, t);
  if (!out && reused) {
    for (std::size_t i = 0; i < page.buffer_offsets.size(); ++i) {
      CORVANE_ASSIGN_OR_RETURN(page_buffers[i], read_range(page.buffer_offsets[i], page.buffer_sizes[i]));
    }
    out = decode_array_encoding(page.encoding_bytes, page_buffers, column_buffers, page.rows, t);
  }
  if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("page {}", page_index)));
  return out;
}

bool LanceFileReader::note_window_read(std::size_t column, std::size_t page, int limit) {
  if (window_reads_.size() != column_count()) window_reads_.resize(column_count());
  auto& seen = window_reads_[column];
  if (seen.first != page) seen = {page, 0};
  return ++seen.second <= limit;
}

int LanceFileReader::window_reads_allowed(std::uint64_t page_rows) const {
  if (!cheap_ranges_) return kWindowReadsPerPage;
  return static_cast<int>(std::clamp<std::uint64_t>(page_rows / kPageRowsPerWindowRead, kWindowReadsPerPage,
                                                    kMostWindowReadsPerPage));
}

Result<std::optional<ColumnData>> LanceFileReader::read_page_window(std::size_t column, std::size_t page_index,
                                                                   const DecodeTarget& target, std::uint64_t lo,
                                                                   std::uint64_t hi) {
  const auto& page = column_ref(column).pages[page_index];
  if (page.buffer_offsets.size() != page.buffer_sizes.size()) return std::optional<ColumnData>{};
  LfileWindowContext ctx{[&](std::size_t index, std::uint64_t offset, std::uint64_t length) -> Result<std::string> {
                           if (!range_within(offset, length, page.buffer_sizes[index]))
                             return lfile_invalid(fmt::format("range of {} bytes at {} past page buffer {}", length, offset, index));
                           return read_range(page.buffer_offsets[index] + offset, length);
                         },
                         page.buffer_sizes};
  auto out = lfile_window(ctx, page.encoding_bytes, page.rows, lo, hi, target);
  if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("page {}", page_index)));
  return std::move(*out);
}

Result<std::optional<std::vector<ColumnData>>> LanceFileReader::read_column_page_windows(std::size_t column,
                                                                                        const DecodeTarget& target,
                                                                                        std::uint64_t offset,
                                                                                        std::uint64_t count) {
  using Windows = std::optional<std::vector<ColumnData>>;
  auto read = [&]() -> Result<Windows> {
    CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info_at, column_info(column));
    const ColumnInfo& info = *info_at;
    if (info.blob) return Windows{};
    auto range_end = checked_add(offset, count);
    if (!range_end) return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
    std::vector<ColumnData> out;
    std::uint64_t rows = 0;
    std::uint64_t page_start = 0;
    for (std::size_t p = 0; p < info.pages.size() && page_start < *range_end; ++p) {
      auto page_end = checked_add(page_start, info.pages[p].rows);
      if (!page_end) return lfile_invalid(fmt::format("column {} page row counts overflow", column));
      if (*page_end > offset && count > 0) {
        const std::uint64_t lo = std::max(offset, page_start) - page_start;
        const std::uint64_t hi = std::min(*range_end, *page_end) - page_start;
        CORVANE_ASSIGN_OR_RETURN(auto window, read_page_window(column, p, target, lo, hi));
        if (!window) return Windows{};
        if (window->length != hi - lo) return lfile_invalid(fmt::format("page {} of column {} gave a short window", p, column));
        if (!out.empty() && (window->kind != out.front().kind || window->byte_width != out.front().byte_width))
          return lfile_invalid(fmt::format("column {} pages decode to different shapes", column));
        rows += window->length;
        out.push_back(std::move(*window));
      }
      page_start = *page_end;
    }
    if (count == 0) {
      ColumnData empty;
      empty.kind = target.kind;
      empty.byte_width = target.byte_width;
      if (target.kind == PhysicalKind::variable) empty.offsets.push_back(0);
      out.clear();
      out.push_back(std::move(empty));
      return Windows{std::move(out)};
    }
    if (out.empty() || rows != count) return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
    return Windows{std::move(out)};
  };
  auto out = read();
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<std::optional<ColumnData>> LanceFileReader::read_column_window(std::size_t column, const DecodeTarget& target,
                                                                      std::uint64_t offset, std::uint64_t count) {
  CORVANE_ASSIGN_OR_RETURN(auto windows, read_column_page_windows(column, target, offset, count));
  if (!windows) return std::optional<ColumnData>{};
  std::vector<ColumnData>& pages = *windows;
  if (pages.size() == 1) return std::optional<ColumnData>{std::move(pages.front())};
  // Room for every page at once, so that joining them copies each once.
  std::size_t bytes = 0, rows = 0;
  for (const ColumnData& page : pages) {
    bytes += page.values.size();
    rows += static_cast<std::size_t>(page.length);
  }
  ColumnData out = std::move(pages.front());
  out.values.reserve(bytes);
  if (out.kind == PhysicalKind::variable) out.offsets.reserve(rows + 1);
  for (std::size_t i = 1; i < pages.size(); ++i) out.append(pages[i]);
  return std::optional<ColumnData>{std::move(out)};
}

Result<ColumnData> LanceFileReader::read_blob_descriptions(std::size_t column, std::uint64_t offset, std::uint64_t count) {
  if (column >= column_count()) return lfile_invalid("not a blob column");
  auto info = column_info(column);
  if (info && !(*info)->blob) return lfile_invalid("not a blob column");
  auto out = info ? read_column_raw(column, DecodeTarget{PhysicalKind::fixed, 16}, offset, count)
                  : Result<ColumnData>(std::unexpected(std::move(info.error())));
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read blob column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_raw(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                                    std::uint64_t count, const std::vector<std::uint64_t>* picks) {
  CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info_at, column_info(column));
  const ColumnInfo& info = *info_at;
  // Item columns of lists hold more rows than the file; count the pages.
  std::uint64_t column_rows = 0;
  for (const auto& p : info.pages) {
    auto sum = checked_add(column_rows, p.rows);
    if (!sum) return lfile_invalid(fmt::format("column {} page row counts overflow", column));
    column_rows = *sum;
  }
  auto range_end = checked_add(offset, count);
  if (!range_end || *range_end > std::max(column_rows, opened_->metadata.rows))
    return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
  ColumnData out;
  out.kind = target.kind;
  out.byte_width = target.byte_width;
  if (target.kind == PhysicalKind::variable) out.offsets.push_back(0);
  std::uint64_t page_start = 0;
  for (std::size_t p = 0; p < info.pages.size() && count > 0; ++p) {
    std::uint64_t page_rows = info.pages[p].rows;
    std::uint64_t page_end = page_start + page_rows;
    if (page_end > offset && page_start < offset + count) {
      std::uint64_t lo = std::max(offset, page_start) - page_start;
      std::uint64_t hi = std::min(offset + count, page_end) - page_start;
      if (page_cache_.size() != column_count()) page_cache_.resize(column_count());
      auto& cached = page_cache_[column];
      std::shared_ptr<const ColumnData> window;
      if (cached.page != p || cached.kind != target.kind || cached.byte_width != target.byte_width || !cached.data) {
        std::shared_ptr<const ColumnData> decoded;
        const std::uint64_t file_id = process_cache_ ? opened_->cache_id : 0;
        const LfilePageKey key{file_id, column, p, static_cast<std::uint32_t>(target.kind), target.byte_width};
        // A few rows of a page nobody has decoded yet (a lookup, a take) are
        // read on their own; a page read in many pieces is decoded whole.
        bool read_window = !info.blob && (hi - lo) * 8 <= page_rows;
        const int allowed = window_reads_allowed(page_rows);
        const LfileWindowKey window_key{key, lo, hi};
        if (file_id != 0) {
          decoded = LfileReadCache::instance().find_page(window_key, &read_window, allowed, &window);
        } else if (read_window) {
          read_window = note_window_read(column, p, allowed);
        }
        if (!decoded && !window && read_window) {
          CORVANE_ASSIGN_OR_RETURN(auto read, read_page_window(column, p, target, lo, hi));
          if (read) {
            window = std::make_shared<const ColumnData>(std::move(*read));
            if (file_id != 0) LfileReadCache::instance().put_window(window_key, window);
          }
        }
        if (!decoded && !window) {
          CORVANE_ASSIGN_OR_RETURN(auto page, read_page(column, p, target));
          decoded = std::make_shared<const ColumnData>(std::move(page));
          if (file_id != 0) LfileReadCache::instance().put_page(key, decoded);
        }
        if (decoded) {
          cached.data = std::move(decoded);
          cached.page = p;
          cached.kind = target.kind;
          cached.byte_width = target.byte_width;
        }
      }
      const ColumnData& data = window ? *window : *cached.data;
      if (window) {
        // The window holds exactly rows [lo, hi) of the page.
        page_rows = hi - lo;
        hi -= lo;
        lo = 0;
      }
      if (data.kind != out.kind || data.byte_width != out.byte_width) {
        // A page may decode to another shape than asked for (integers for
        // booleans); the pages of one read must still agree to be joined.
        if (out.length > 0 || data.kind == PhysicalKind::variable || out.kind == PhysicalKind::variable)
          return lfile_invalid(fmt::format("column {} pages decode to different shapes", column));
        out = data.empty_like();
      }
      if (out.length == 0 && offset + count <= page_end) {
        // The whole request lies in this page: one copy of its rows.
        if (picks) {
          if (lo == 0) return data.take(*picks);
          std::vector<std::uint64_t> rows(picks->size());
          for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = lo + (*picks)[i];
          return data.take(rows);
        }
        if (lo == 0 && hi == page_rows) out = data;
        else out = data.slice(lo, hi - lo);
      } else if (lo == 0 && hi == page_rows) {
        out.append(data);
      } else {
        out.append(data.slice(lo, hi - lo));
      }
    }
    page_start = page_end;
  }
  if (out.length != count) return lfile_invalid("pages hold fewer rows than the file");
  if (picks) return out.take(*picks);
  return out;
}

Result<ColumnData> LanceFileReader::read_column(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                                std::uint64_t count) {
  auto out = read_column_checked(column, target, offset, count);
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_rows(std::size_t column, const DecodeTarget& target,
                                                     std::uint64_t offset, std::uint64_t count,
                                                     const std::vector<std::uint64_t>& picks) {
  auto out = [&]() -> Result<ColumnData> {
    for (const std::uint64_t pick : picks)
      if (pick >= count) return lfile_invalid(fmt::format("row {} picked from {} rows", pick, count));
    return read_column_checked(column, target, offset, count, &picks);
  }();
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_checked(std::size_t column, const DecodeTarget& target,
                                                        std::uint64_t offset, std::uint64_t count,
                                                        const std::vector<std::uint64_t>* picks) {
  bool blob = false;
  if (column < column_count()) {
    CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info, column_info(column));
    blob = info->blob;
  }
  if (blob) {
    if (target.kind != PhysicalKind::variable) return lfile_invalid(fmt::format("column {} holds blobs, not fixed values", column));
    CORVANE_ASSIGN_OR_RETURN(auto desc, read_column_raw(column, DecodeTarget{PhysicalKind::fixed, 16}, offset, count, picks));
    if (picks) count = picks->size();
    ColumnData out;
    out.kind = PhysicalKind::variable;
    out.length = count;
    out.offsets.push_back(0);
    std::vector<std::uint8_t> validity((count + 7) / 8, 0xff);
    bool any_null = false;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto pos = lfile_get<std::uint64_t>(desc.values, 16 * i);
      auto size = lfile_get<std::uint64_t>(desc.values, 16 * i + 8);
      if (!desc.is_valid(i) || (size == 0 && pos == 1)) {
        any_null = true;
        bitmap_set(validity, i, false);
      } else if (size > 0) {
        // Blobs never share bytes, so together they fit in the file; forged
        // descriptions repeating one range must not multiply it.
        if (!range_within(out.values.size(), size, opened_->metadata.file_size))
          return lfile_invalid(fmt::format("blobs of column {} hold more bytes than the file", column));
        CORVANE_ASSIGN_OR_RETURN(auto bytes, read_range(pos, size));
        out.values += bytes;
      }
      out.offsets.push_back(out.values.size());
    }
    if (any_null) out.validity = std::move(validity);
    return out;
  }
  return read_column_raw(column, target, offset, count, picks);
}

}  // namespace corvane::lance

