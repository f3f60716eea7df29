/*
 * Turns one encoded page of a column into a ColumnData. The page description yields row count,
 * buffer tables and an encoding message, unwrapped from its Any. lfile_decode picks a decoder by
 * the message's first field, and the nullable, list, binary and dictionary decoders call it again
 * for their children; flat and packed struct decoders are the leaves that fetch buffers through
 * the shared context. Each level's result passes lfile_check_shape before its parent indexes it,
 * and lfile_decode_page finally compares the outermost array with the target. plain_page_bytes
 * decodes nothing: it reports where the values of simple, uncompressed pages lie.
 */
#include "corvane-lance/src/format/page_decode.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-lance/src/format/lance_file_internal.h"
#include "corvane-lance/src/format/protowire.h"

namespace corvane::lance {
namespace lfile_internal {

// Returns a view into `encoding_message`, so those bytes must outlive the result. When a field is
// repeated, the last one wins. `*type_url` is written only if the Any carries one, so callers
// start with an empty URL and compare it before they use the value.
Result<std::string_view> lfile_unwrap_any(std::string_view encoding_message, std::string_view* type_url) {
  // Encoding{direct=2{encoding=1: Any}}; indirect=1 and none=3 are refused.
  pb::Reader r(encoding_message);
  // Stays empty when no direct encoding is present; the second loop then reads nothing and the
  // returned value is empty too.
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
  // Walks the same two levels as lfile_unwrap_any. A reader's loop ends both at the end of the
  // message and at bad input, so malformed() has to be asked after each loop to tell the two
  // apart.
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
  // A false return can come after some entries were appended or page fields set, so a fallback to
  // the checked parse must begin again from the state before this call, or the buffer tables would
  // hold entries twice.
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
        // An unexpected encoding URL also counts as failure here; lfile_parse_page then reports it
        // by name as unsupported.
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
  // Fields may come in any order and unknown numbers are skipped. The offsets and sizes are not
  // checked here to be equally many, so code that pairs them must test an index against both, as
  // plain_page_bytes does.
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
  // Only the first field is read; whatever follows it is ignored, even if malformed. An empty
  // message gives number 0, which protobuf forbids as a field number, so callers can switch on 0
  // as "nothing set".
  pb::Reader r(message);
  CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
  if (!f) return std::pair<std::uint32_t, std::string_view>{0, {}};
  return std::pair<std::uint32_t, std::string_view>{f->number, f->bytes};
}

// Expands one compressed buffer in either of two layouts: a bare zstd frame, or a frame behind an
// 8-byte prefix. An empty buffer expands to an empty string without calling zstd.
Result<std::string> lfile_decompress(std::string_view data, std::string_view scheme) {
  if (scheme != "zstd") return lfile_unsupported(fmt::format("buffer compression \"{}\"", scheme));
  if (data.empty()) return std::string();
  std::string_view frame = data;
  // The first four bytes decide the layout. With the marker at offset 0 the whole buffer is the
  // frame; otherwise 8 bytes are skipped, so a 20-byte buffer leaves a 12-byte frame.
  if (!(data.size() >= 4 && lfile_get<std::uint32_t>(data, 0) == 0xFD2FB528u)) {
    if (data.size() < 8) return lfile_invalid("compressed buffer too short");
    frame = data.substr(8);
  }
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return lfile_invalid("bad zstd frame");
  // A size stated in the frame wins over the prefix. Without one, the prefix is read as a u64
  // size; a bare frame has no prefix to fall back on and is refused.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    if (frame.data() == data.data()) return lfile_invalid("zstd frame without size");
    size = lfile_get<std::uint64_t>(data, 0);
  }
  // The declared size sizes the output: it may not exceed what the frame can produce.
  unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  // This must come before the allocation below, which uses the declared size: otherwise a few
  // bytes claiming terabytes would try to reserve them.
  if (bound == ZSTD_CONTENTSIZE_ERROR || size > bound || size > zstd_output_bound(frame.size()))
    return lfile_invalid(fmt::format("zstd buffer declares {} bytes, more than its frame holds", size));
  std::string out(size, '\0');
  // zstd writes at most out.size() bytes and reports an error if the frame needs more. It may
  // write fewer when the size came from the prefix, hence the final resize to the real count.
  std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return lfile_invalid(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Resolves a buffer reference {index=1, type=2}. Absent fields mean 0, so an empty message refers
// to page buffer 0. Type 0 is a page buffer, type 1 a column buffer, and higher types are refused.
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
  // With owned_page set, page buffers are moved out instead of copied. The range check above used
  // ctx.page, so owned_page and taken must have at least as many entries as that list.
  if (type == 0 && ctx.owned_page != nullptr) {
    // A moved-out string no longer holds its bytes, so a second reference to the same buffer has
    // to fail. The reused flag is raised along with the error, which lets the owner of the context
    // recognise this case.
    if ((*ctx.taken)[index] != 0) {
      *ctx.reused = true;
      return lfile_invalid(fmt::format("page buffer {} used twice", index));
    }
    (*ctx.taken)[index] = 1;
    return std::move((*ctx.owned_page)[index]);
  }
  // Reached for column buffers, and for page buffers that are not owned; the result is a copy and
  // the list stays as it was.
  return list[index];
}

// Declared ahead of its definition because the nullable, binary, dictionary and list decoders call
// it for their child arrays, while it calls them.
Result<ColumnData> lfile_decode(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                const DecodeTarget& target);

// Reads fixed-size values straight from one buffer, compressed or not. The width comes from the
// encoding alone; no target is passed in, so a width that differs from the column's is only caught
// in lfile_decode_page.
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
  // An absent or empty scheme means the buffer is stored uncompressed.
  if (!scheme.empty()) {
    CORVANE_ASSIGN_OR_RETURN(data, lfile_decompress(data, scheme));
  }
  ColumnData out;
  out.length = rows;
  if (bits == 1) {
    out.kind = PhysicalKind::boolean;
    // Rounds up without computing rows + 7, which could wrap for a huge row count. For 10 rows
    // this is 1 + 1 = 2 bytes.
    if (data.size() < rows / 8 + (rows % 8 != 0)) return lfile_invalid("flat bitmap too short");
    data.resize(rows / 8 + (rows % 8 != 0));
  } else {
    // Has to precede the cast to 32 bits, which would otherwise cut off a large width. Widths that
    // are not whole bytes, such as 12 bits, are refused next; only 1 bit has its own form above.
    if (bits / 8 > UINT32_MAX) return lfile_invalid(fmt::format("flat values of {} bits", bits));
    if (bits == 0 || bits % 8 != 0) return lfile_unsupported(fmt::format("flat values of {} bits", bits));
    out.kind = PhysicalKind::fixed;
    out.byte_width = static_cast<std::uint32_t>(bits / 8);
    // The row count is file data, so the product may overflow; checked_mul then yields no value
    // and the page is rejected as too short.
    auto need = checked_mul(rows, out.byte_width);
    if (!need || data.size() < *need)
      return lfile_invalid(fmt::format("flat buffer of {} bytes too short for {} rows of {} bytes", data.size(), rows,
                                       out.byte_width));
    // Drops trailing bytes beyond the rows, since lfile_check_shape wants fixed-width values to
    // have exactly this size.
    data.resize(*need);
  }
  out.values = std::move(data);
  return out;
}

// Builds `rows` zero values in the target's shape for pages that store no values. It leaves
// validity empty, so callers that mean null rows must set the bitmap themselves.
Result<ColumnData> lfile_zero_column(const DecodeTarget& target, std::uint64_t rows) {
  // No buffer backs these rows, so nothing but this limit keeps the claimed count from sizing the
  // allocation. Together with the width limit below it also bounds rows * byte_width.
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
    // All offsets are 0, which makes each row an empty value; n rows need n + 1 offsets.
    case PhysicalKind::variable: out.offsets.assign(rows + 1, 0); break;
  }
  return out;
}

// The values of an integer column; other shapes are invalid offsets or indices.
Result<std::vector<std::uint64_t>> lfile_as_u64(const ColumnData& c, std::string_view what) {
  // Widths such as 3 or 16 bytes are legal for fixed columns but cannot be read as one integer.
  // The reads below are not range checked: they rely on lfile_check_shape having matched values to
  // length * byte_width.
  bool integer_width = c.byte_width == 1 || c.byte_width == 2 || c.byte_width == 4 || c.byte_width == 8;
  if (c.kind != PhysicalKind::fixed || !integer_width)
    return lfile_invalid(fmt::format("{} are not 1, 2, 4 or 8-byte integers", what));
  if (c.byte_width == 8) {
    std::vector<std::uint64_t> out(c.length);
    // With no rows both pointers may be null, which memcpy does not permit even for zero bytes.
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

// Handles the three nullable forms. The target matters most for all_nulls, where no child exists
// and it alone gives kind and width.
Result<ColumnData> lfile_decode_nullable(const LfileDecodeContext& ctx, std::string_view nullable, std::uint64_t rows,
                                         const DecodeTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(nullable));
  switch (which.first) {
    case 1: {  // no_nulls{values}
      // The first field of no_nulls is the values encoding; its result is passed on unchanged,
      // including a validity bitmap the child may have of its own.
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
      // Decoders follow the encoding, not the requested kind, so the boolean target above is no
      // guarantee. The kind must be known before the bytes are taken as one bit per row.
      if (bitmap.kind != PhysicalKind::boolean) return lfile_invalid("validity is not a bitmap");
      std::vector<std::uint8_t> v(bitmap.values.begin(), bitmap.values.end());
      // The child can carry nulls too. A row stays valid only if both bitmaps say so: outer 1,1,0
      // with child 1,0,1 gives 1,0,0.
      if (!out.validity.empty()) {
        for (std::uint64_t i = 0; i < rows; ++i) bitmap_set(v, i, bitmap_get(v, i) && out.is_valid(i));
      }
      out.validity = std::move(v);
      return out;
    }
    case 3: {  // all_nulls
      CORVANE_ASSIGN_OR_RETURN(ColumnData out, lfile_zero_column(target, rows));
      // The row count was capped by lfile_zero_column just before, so rows + 7 cannot wrap.
      // Cleared bits mark the rows null.
      out.validity.assign((rows + 7) / 8, 0);
      return out;
    }
    default:
      return lfile_invalid("empty nullable encoding");
  }
}

// Decodes strings or bytes from an array of end offsets and an array of bytes. Ends at or above
// null_adjustment mark null rows, and the real end is the stored one minus the adjustment. With
// adjustment 100, ends 3, 103, 7 give offsets 0, 3, 3, 7 with row 1 null.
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
  // The largest real end tells how many bytes to ask of the child. The maximum is used, not the
  // last end, because the ends have not been checked for order yet.
  std::uint64_t total = 0;
  for (auto e : ends) {
    std::uint64_t end = (null_adjustment > 0 && e >= null_adjustment) ? e - null_adjustment : e;
    total = std::max(total, end);
  }
  ColumnData bytes;
  // A column of only empty values may omit its bytes array; decoding the absent encoding would
  // fail as empty, so it is skipped.
  if (total > 0 || !bytes_enc.empty()) {
    // The bytes array's length is its byte count.
    CORVANE_ASSIGN_OR_RETURN(bytes, lfile_decode(ctx, bytes_enc, total, DecodeTarget{PhysicalKind::fixed, 1}));
  }
  ColumnData out;
  out.kind = PhysicalKind::variable;
  out.length = rows;
  // Failing the test below is not an error in itself: the general path then runs over the same
  // ends and either handles the null rows or reports the bad offset.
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
      // Cuts off bytes past the last end. The loop showed that this end is within the bytes, so
      // the resize never grows them.
      if (rows > 0) bytes.values.resize(ends[rows - 1]);
      out.values = std::move(bytes.values);
      return out;
    }
  }
  out.offsets.reserve(rows + 1);
  out.offsets.push_back(0);
  bool any_null = false;
  // Starts with all rows valid and clears bits as nulls turn up. It is kept only if there was one;
  // an empty bitmap stands for no nulls.
  std::vector<std::uint8_t> validity((rows + 7) / 8, 0xff);
  // Row i's bytes end at end_of(i, end of row i - 1); null rows keep none.
  const auto end_of = [&](std::uint64_t i, std::uint64_t prev, bool& null) {
    std::uint64_t e = ends[i];
    null = !indices.is_valid(i);
    if (null_adjustment > 0 && e >= null_adjustment) {
      e -= null_adjustment;
      null = true;
    }
    // A row null in the indices' own bitmap has no meaningful end, so it takes the previous one
    // and spans no bytes.
    if (!indices.is_valid(i)) e = prev;
    return e;
  };
  std::uint64_t prev = 0, skipped = 0;  // skipped: bytes under null rows so far
  for (std::uint64_t i = 0; i < rows; ++i) {
    bool null = false;
    const std::uint64_t e = end_of(i, prev, null);
    // Both e - prev here and the append in the second pass depend on this check; without it the
    // subtraction could wrap or the copy start past the bytes.
    if (e < prev || e > bytes.values.size()) return lfile_invalid("binary offsets out of order");
    if (null) {
      any_null = true;
      bitmap_set(validity, i, false);
      skipped += e - prev;
    }
    // Offsets refer to the output with null rows' bytes removed. With adjustment 100, ends 3, 105,
    // 7 put 2 bytes under null row 1, so the offsets are 0, 3, 3, 5.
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
    // The second pass starts again from 0 and uses the same end_of, so the ranges it copies match
    // the offsets already written. In the example above it copies bytes 0 to 3 and 5 to 7.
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

// Decodes indices and items separately, then gathers one item per row. Items use the caller's
// target because they supply the output's values; the indices may be 1, 2, 4 or 8 bytes wide,
// whatever their target says.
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
    // With two or more items, indices 2, 0, 1 become positions 1, 0, 0 with row 1 null. The 0
    // pushed for a null row is a placeholder that keeps one position per row.
    if (!indices.is_valid(i) || idx[i] == 0) {
      any_null = true;
      bitmap_set(validity, i, false);
      take.push_back(0);
      continue;
    }
    // Checked before subtracting 1, so num_items itself is the largest legal index.
    if (idx[i] > num_items) return lfile_invalid("dictionary index out of range");
    take.push_back(idx[i] - 1);
  }
  // With no items, any nonzero index has already failed above, so all rows are null here. The
  // placeholder position 0 would have no item to point at, which is why take() is not reached.
  if (num_items == 0) {
    CORVANE_ASSIGN_OR_RETURN(ColumnData out, lfile_zero_column(target, rows));
    out.validity.assign((rows + 7) / 8, 0);
    return out;
  }
  ColumnData out = items.take(take);
  // An item can itself be null. Its nulls arrive through take() and must be combined with the
  // rows' nulls, not overwritten by them.
  if (any_null) {
    if (out.validity.empty()) out.validity = validity;
    else
      for (std::uint64_t i = 0; i < rows; ++i) bitmap_set(out.validity, i, out.is_valid(i) && bitmap_get(validity, i));
  }
  return out;
}

// Decodes rows stored side by side as one fixed-width column whose width is the sum of the child
// widths. The children are not split here. Widths of 32 and 64 bits give a stride of 4 + 8 = 12,
// so 10 rows need 120 bytes.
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
      // Each pass either reads a flat child's bits or steps through one nullable wrapper. After
      // six passes without a width, bits is still 0 and the child is refused below.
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
    // The stride is stored as a 32-bit byte_width, so the running sum is held to that range before
    // the cast.
    if (!sum || *sum > UINT32_MAX) return lfile_invalid("packed struct wider than 4 GiB");
    stride = *sum;
  }
  // Without children the needed size would be 0 for any row count, and a zero width would not
  // describe a fixed column.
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
  // The rows here are lists, not items: one end offset is read per list.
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
    // Null lists are marked as in the binary decoder, by an end raised by the adjustment. With
    // adjustment 50, ends 2, 52, 5 become 2, 2, 5 with row 1 null.
    if (null_adjustment > 0 && e >= null_adjustment) {
      e -= null_adjustment;
      bitmap_set(validity, i, false);
      any_null = true;
    }
    // Compared after the adjustment is removed, since the raised ends would break the order by
    // themselves. Equal ends are fine and mean an empty list.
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
Status lfile_check_shape(const ColumnData& c, std::uint64_t rows, bool offsets_ordered) {
  if (c.length != rows) return lfile_invalid(fmt::format("page decodes to {} rows, expected {}", c.length, rows));
  // Written without rows + 7 so that a huge row count cannot wrap to a small bitmap size.
  const std::uint64_t bitmap_bytes = rows / 8 + (rows % 8 != 0);
  if (!c.validity.empty() && c.validity.size() < bitmap_bytes) return lfile_invalid("validity bitmap too short");
  switch (c.kind) {
    case PhysicalKind::boolean:
      if (c.values.size() < bitmap_bytes) return lfile_invalid("boolean values too short");
      break;
    case PhysicalKind::fixed: {
      auto need = checked_mul(rows, c.byte_width);
      // Exact equality, unlike the minimum asked of booleans, so a decoder of fixed values must
      // trim its buffer first.
      if (c.byte_width == 0 || !need || c.values.size() != *need) return lfile_invalid("fixed-width values do not fit the rows");
      break;
    }
    case PhysicalKind::variable: {
      // The test for the largest row count comes first because rows + 1 would wrap to 0 and let an
      // empty offsets vector through to back() below.
      if (rows == UINT64_MAX || c.offsets.size() != rows + 1) return lfile_invalid("variable offsets do not fit the rows");
      if (!offsets_ordered)
        for (std::size_t i = 1; i < c.offsets.size(); ++i)
          if (c.offsets[i] < c.offsets[i - 1]) return lfile_invalid("variable offsets out of order");
      // With the offsets ascending, checking the last one covers them all.
      if (c.offsets.back() > c.values.size()) return lfile_invalid("variable offsets past the values");
      break;
    }
  }
  return {};
}


// Each nested array passes through here, so the depth limit and the shape check hold at all
// levels. `target` reaches only the nullable and dictionary decoders; the others take their shape
// from the encoding.
Result<ColumnData> lfile_decode(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                const DecodeTarget& target) {
  if (ctx.depth >= kMaxEncodingDepth) return lfile_invalid("array encoding nested too deeply");
  // Only the depth changes. The ownership pointers are shared, so a page buffer moved out by one
  // child counts as taken for its siblings as well.
  LfileDecodeContext inner{ctx.page, ctx.column, ctx.depth + 1, ctx.owned_page, ctx.taken, ctx.reused};
  CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(encoding));
  // A placeholder error: each case below either overwrites it or returns.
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

// Names an encoding for display, looking through nullable(no_nulls) wrappers, so a wrapped flat
// reads "nullable(flat)". A name does not imply support: lfile_decode refuses fields 3, 5, 8 and
// 10 to 13, which are named here.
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

// Decodes the outermost array and compares it with what the column expects. Inner arrays are only
// checked for shape, because their kind may rightly differ from the column's, as with a string
// column's offsets.
Result<ColumnData> lfile_decode_page(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                     const DecodeTarget& target) {
  CORVANE_ASSIGN_OR_RETURN(auto out, lfile_decode(ctx, encoding, rows, target));
  if (out.kind != target.kind) {
    // Booleans and integer-like values come back as written; a variable
    // target must get variable data.
    if (target.kind == PhysicalKind::variable || out.kind == PhysicalKind::variable)
      return lfile_invalid("column decodes to another physical kind");
  }
  // For example, a page of flat 64-bit values is refused for a column of 4-byte values, which
  // would otherwise be read at the wrong stride.
  if (out.kind == PhysicalKind::fixed && target.kind == PhysicalKind::fixed && out.byte_width != target.byte_width)
    return lfile_invalid(fmt::format("column width {} where {} was expected", out.byte_width, target.byte_width));
  // Fixed-width readers would index a bitmap's bytes as whole values.
  if (out.kind == PhysicalKind::boolean && target.kind == PhysicalKind::fixed)
    return lfile_invalid("column decodes to booleans where fixed-width values were expected");
  return out;
}

}  // namespace lfile_internal

namespace {

// The first field of the protobuf message `message`; nullopt when it has
// none or is malformed.
std::optional<pb::FieldValue> first_field(std::string_view message) {
  // Bad input and an empty message both give nullopt, because the callers only ask whether a page
  // is plain and leave error reports to the decoder.
  pb::Reader reader(message);
  auto field = reader.next();
  if (!field || !*field) return std::nullopt;
  return **field;
}

// `encoding` (an ArrayEncoding) with nullable(no_nulls(...)) wrappers taken
// off; nullopt for any other nullable form.
std::optional<std::string_view> without_no_nulls(std::string_view encoding) {
  // Four passes remove at most three wrappers, as the last pass must find the inner encoding.
  // Deeper nesting counts as not plain.
  for (int depth = 0; depth < 4; ++depth) {
    const auto outer = first_field(encoding);
    if (!outer) return std::nullopt;
    if (outer->number != 2) return encoding;
    const auto no_nulls = first_field(outer->bytes);
    if (!no_nulls || no_nulls->number != 1) return std::nullopt;
    const auto values = first_field(no_nulls->bytes);
    if (!values || values->number != 1) return std::nullopt;
    encoding = values->bytes;
  }
  return std::nullopt;
}

// The page buffer holding the values of `encoding` when it is a flat,
// uncompressed page buffer of `bits`-bit values (under no_nulls wrappers).
std::optional<std::uint64_t> flat_page_buffer(std::string_view encoding, std::uint64_t bits) {
  // The remaining loops read the flat message to its end, since a compression field can stand
  // after the buffer and would make the stored bytes unusable as values.
  const auto plain = without_no_nulls(encoding);
  if (!plain) return std::nullopt;
  const auto flat = first_field(*plain);
  if (!flat || flat->number != 1) return std::nullopt;
  std::uint64_t value_bits = 0;
  std::string_view buffer;
  pb::Reader fields(flat->bytes);
  while (true) {
    auto f = fields.next();
    if (!f) return std::nullopt;
    if (!*f) break;
    if ((*f)->number == 1) value_bits = (*f)->value;
    if ((*f)->number == 2) buffer = (*f)->bytes;
    if ((*f)->number == 3) return std::nullopt;  // compressed
  }
  if (value_bits != bits) return std::nullopt;
  // An absent index or type counts as 0, as in lfile_buffer, so an empty reference means page
  // buffer 0.
  std::uint64_t index = 0, type = 0;
  pb::Reader buffer_fields(buffer);
  while (true) {
    auto f = buffer_fields.next();
    if (!f) return std::nullopt;
    if (!*f) break;
    if ((*f)->number == 1) index = (*f)->value;
    if ((*f)->number == 2) type = (*f)->value;
  }
  if (type != 0) return std::nullopt;  // not a page buffer
  return index;
}

}  // namespace

// Locates the values of a page that can be used without decoding: flat, or binary with 64-bit ends
// and 8-bit bytes, uncompressed and without a validity bitmap. nullopt means the page does not
// qualify, for whatever reason. The ranges are whole buffers and are not compared with the page's
// row count.
std::optional<PlainPageBytes> plain_page_bytes(const PageInfo& page) {
  auto buffer_range = [&](std::optional<std::uint64_t> index) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    // The index comes from the encoding message, not from the tables, and the two tables may
    // differ in length, so both are tested.
    if (!index || *index >= page.buffer_offsets.size() || *index >= page.buffer_sizes.size()) return std::nullopt;
    return std::pair(page.buffer_offsets[*index], page.buffer_sizes[*index]);
  };
  const auto plain = without_no_nulls(page.encoding_bytes);
  if (!plain) return std::nullopt;
  const auto outer = first_field(*plain);
  if (!outer) return std::nullopt;
  PlainPageBytes out;
  if (outer->number == 1) {
    // flat{bits_per_value, buffer, compression}
    pb::Reader fields(outer->bytes);
    while (true) {
      auto f = fields.next();
      if (!f) return std::nullopt;
      if (!*f) break;
      if ((*f)->number == 1) out.value_bits = (*f)->value;
    }
    if (out.value_bits == 0) return std::nullopt;
    // The width passed in was just read from the same message, so this call really tests for
    // compression and for a page buffer, and gives its index.
    const auto values = buffer_range(flat_page_buffer(*plain, out.value_bits));
    if (!values) return std::nullopt;
    std::tie(out.values_offset, out.values_size) = *values;
    return out;
  }
  if (outer->number != 6) return std::nullopt;
  // binary{indices, bytes, null_adjustment}
  std::string_view indices, bytes;
  pb::Reader fields(outer->bytes);
  while (true) {
    auto f = fields.next();
    if (!f) return std::nullopt;
    if (!*f) break;
    if ((*f)->number == 1) indices = (*f)->bytes;
    if ((*f)->number == 2) bytes = (*f)->bytes;
    // Handed on as stored: the ends in the buffer still contain it, so a reader has to subtract it
    // and treat those rows as null.
    if ((*f)->number == 3) out.null_adjustment = (*f)->value;
  }
  out.binary = true;
  out.value_bits = 64;
  const auto ends = buffer_range(flat_page_buffer(indices, 64));
  const auto text = buffer_range(flat_page_buffer(bytes, 8));
  // Both parts must qualify; if only one is plain, the page is left to the full decoder.
  if (!ends || !text) return std::nullopt;
  std::tie(out.values_offset, out.values_size) = *ends;
  std::tie(out.bytes_offset, out.bytes_size) = *text;
  return out;
}

// Decodes from buffers the caller keeps. Both lists are const and no owned buffers are set in the
// context, so the bytes are copied and an encoding may refer to the same page buffer more than
// once.
Result<ColumnData> decode_array_encoding(std::string_view encoding, const std::vector<std::string>& page_buffers,
                                         const std::vector<std::string>& column_buffers, std::uint64_t rows,
                                         const DecodeTarget& target) {
  lfile_internal::LfileDecodeContext ctx{page_buffers, column_buffers};
  return lfile_internal::lfile_decode_page(ctx, encoding, rows, target);
}

}  // namespace corvane::lance
