#include "corvane-lance/src/format/page_window.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-lance/src/format/lance_file_internal.h"
#include "corvane-lance/src/format/page_decode.h"
#include "corvane-lance/src/format/protowire.h"

namespace corvane::lance::lfile_internal {

// Rows [lo, hi) of one page, read through byte ranges of its buffers instead
// of the whole page. Covers the encodings a lookup meets most (flat values,
// nullable wrappers, plain binary, list offsets); nullopt for any other
// shape, which the caller then decodes whole.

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

// Decodes a page through `ctx` and checks that it has the shape `target` asks.

}  // namespace corvane::lance::lfile_internal
