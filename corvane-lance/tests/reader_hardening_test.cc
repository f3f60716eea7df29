// Malformed table files: every crafted data file, manifest, deletion file and
// index file fails with an invalid-data error naming the bad field (or, for
// index files, leaves the query to a full scan), never a crash or a throw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "corvane-lance/src/format/arrow_ipc_deletions.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/tests/index_tables.h"
#include "corvane-objstore/src/registry.h"
#include "fuzz/lance/lance_fuzz_support.h"

namespace corvane::lance {
namespace {

// This is 2^64 - 8. Adding a size of 8 wraps to 0 and a size of 16 wraps to 8, so a bounds check
// that sums offset and size in 64 bits without looking for overflow would accept it.
constexpr std::uint64_t kNear2To64 = ~std::uint64_t{0} - 7;

// Appends the value's bytes as they lie in memory, which is little-endian on a little-endian host.
// Callers name T explicitly, because the width of T is the width of the field in the file.
template <class T>
void put_le(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof(T));
}
// Overwrites sizeof(T) bytes in place and leaves the length alone. The copy checks no bounds, so
// `at + sizeof(T)` must lie within `bytes`. Name T at the call: a bare -4 would be deduced as int
// and patch four bytes of an eight-byte field.
template <class T>
void patch_le(std::string& bytes, std::size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

// --- hand-built 2.0 files --------------------------------------------------

std::string message(std::uint32_t field, const std::string& body) {
  // The result is one length-delimited field. Since protobuf messages concatenate, callers join
  // several of these with + to build a message of several fields.
  pb::Writer w;
  w.bytes(field, body);
  return std::move(w).take();
}
// An encoding whose field 1 holds the flat variant: the bits per value, then a reference to a
// buffer. `buffer` is an index into the page's own offset and size lists, not a file position.
std::string flat(std::uint64_t bits, std::uint32_t buffer) {
  pb::Writer ref;
  ref.varint_nonzero(1, buffer);
  pb::Writer f;
  f.varint(1, bits);
  f.bytes(2, ref.data());
  return message(1, f.data());
}
// The nullable variant is field 2 of an encoding, and the field inside it picks the kind: 1 for no
// nulls, 2 for some, 3 for all. The innermost message here carries the encoding of the values.
std::string no_nulls(const std::string& values) { return message(2, message(1, message(1, values))); }
// The body is empty and names no buffer, so a page can claim any number of rows without adding a
// byte of data to the file.
std::string all_nulls() { return message(2, message(3, "")); }
// Validity and values are complete encodings in their own right, so a test can put something other
// than a one-bit flat encoding where the bitmap belongs.
std::string some_nulls(const std::string& validity, const std::string& values) {
  return message(2, message(2, message(1, validity) + message(2, values)));
}
// `indices` encodes the end offset of each row and `bytes` the concatenated row contents. No null
// adjustment is written; tests that need one build the message themselves with field 3.
std::string binary(const std::string& indices, const std::string& bytes) {
  return message(6, message(1, indices) + message(2, bytes));
}
// `n` is the item count the message claims. It is written as given and not compared with what
// `items` can hold.
std::string dictionary(const std::string& indices, const std::string& items, std::uint64_t n) {
  pb::Writer d;
  d.bytes(1, indices);
  d.bytes(2, items);
  d.varint(3, n);
  return message(7, d.data());
}
// The children give their widths, while the rows lie interleaved in the single buffer named in
// field 2. Two 64-bit children therefore take 16 bytes a row.
std::string packed_struct(const std::vector<std::string>& children, std::uint32_t buffer) {
  pb::Writer p;
  for (const auto& c : children) p.bytes(1, c);
  pb::Writer ref;
  ref.varint_nonzero(1, buffer);
  p.bytes(2, ref.data());
  return message(9, p.data());
}
// Packs `value` with its type URL as a protobuf Any and wraps it twice, the form in which both the
// column encoding and the page encodings are stored inline in the metadata.
std::string direct_any(std::string_view url, const std::string& value) {
  pb::Writer any;
  any.bytes(1, url);
  any.bytes(2, value);
  return message(2, message(1, any.data()));
}

// Entry i of `offsets` and of `sizes` describes buffer i, the number that flat() takes. Offsets
// are positions in the file. Nothing here makes the lists equally long, and one test relies on
// that to write tables that differ.
struct CraftPage {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::uint64_t rows = 0;
  std::string encoding;
};

// Field 1 holds the column's encoding, where `blob` selects variant 3 instead of 1, and each page
// follows as a field 2. Pages are written in the order given, and their row counts are not
// compared with the file's.
std::string column_metadata(const std::vector<CraftPage>& pages, bool blob = false) {
  pb::Writer m;
  m.bytes(1, direct_any("/lance.encodings.ColumnEncoding", blob ? message(3, message(1, "")) : message(1, "")));
  for (const auto& p : pages) {
    pb::Writer w;
    w.packed_u64(1, p.offsets);
    w.packed_u64(2, p.sizes);
    w.varint(3, p.rows);
    w.bytes(4, direct_any("/lance.encodings.ArrayEncoding", p.encoding));
    m.bytes(2, w.data());
  }
  return std::move(m).take();
}

// A 2.0 file: `data` first (page buffers point into it from offset 0), then a
// descriptor of `rows` rows with one int64 field per column, the column
// metadata, the offset tables and the footer.
std::string craft_file(const std::string& data, const std::vector<std::string>& columns, std::uint64_t rows,
                       const std::string& logical_type = "int64") {
  std::string out = data;
  pb::Writer schema;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Field ids follow the column order, and all columns share one logical type, so column i of
    // the file belongs to field i of the schema.
    LanceField f;
    f.id = static_cast<std::int32_t>(i);
    f.name = fmt::format("c{}", i);
    f.logical_type = logical_type;
    schema.bytes(1, encode_field(f));
  }
  pb::Writer fd;
  fd.bytes(1, schema.data());
  // The row count is taken from the caller, not summed from the pages, so a test can make the two
  // disagree, as the case with 5 rows over a one-row page does.
  fd.varint(2, rows);
  // The descriptor's position has to be noted before it is appended, since it becomes the single
  // entry of the global buffer table below.
  std::uint64_t gb = out.size();
  out += fd.data();
  std::uint64_t meta_start = out.size();
  // One (position, size) pair per column, collected while the metadata is appended because the
  // positions are known only then. Each pair takes 16 bytes in the table.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cmo;
  for (const auto& c : columns) {
    cmo.emplace_back(out.size(), c.size());
    out += c;
  }
  std::uint64_t cmo_pos = out.size();
  for (auto [p, s] : cmo) {
    put_le<std::uint64_t>(&out, p);
    put_le<std::uint64_t>(&out, s);
  }
  std::uint64_t gbo_pos = out.size();
  // The global buffer table is a single 16-byte entry, the position and size of the descriptor. It
  // directly follows the column table, so the last column's entry starts 16 bytes before it.
  put_le<std::uint64_t>(&out, gb);
  put_le<std::uint64_t>(&out, fd.data().size());
  // The footer is 40 bytes: three 64-bit positions, two 32-bit counts, two 16-bit numbers and the
  // magic. The column table's position is at footer + 8 (32 from the end of the file) and the
  // global buffer table's at footer + 16 (24 from the end). The tests patch at these distances, so
  // a change of layout here must be carried over to them.
  put_le<std::uint64_t>(&out, meta_start);
  put_le<std::uint64_t>(&out, cmo_pos);
  put_le<std::uint64_t>(&out, gbo_pos);
  put_le<std::uint32_t>(&out, 1);
  put_le<std::uint32_t>(&out, static_cast<std::uint32_t>(columns.size()));
  put_le<std::uint16_t>(&out, 0);
  put_le<std::uint16_t>(&out, 3);
  out += "LANC";
  return out;
}

// The value 5 as a little-endian int64. The explicit length keeps the zero bytes; without it the
// string would end at the first of them and hold one byte.
std::string eight_bytes() { return std::string("\x05\0\0\0\0\0\0\0", 8); }

// A well-formed one-column file of one int64 row: the base the table mutates.
std::string small_file() {
  // Buffer 0 is the eight data bytes at offset 0, read as one flat value of 64 bits. Page and
  // descriptor both say one row.
  return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, no_nulls(flat(64, 0))}})}, 1);
}

// Opens `bytes` and reads every column whole with the type its field has.
Status open_and_read(const std::string& bytes) {
  // Bad input can be refused while opening or while reading a column. Both end up in the returned
  // Status, so a case need not know which stage notices its fault.
  CORVANE_ASSIGN_OR_RETURN(auto reader, LanceFileReader::open_bytes(bytes));
  const auto& meta = reader->metadata();
  for (std::size_t c = 0; c < meta.columns.size(); ++c) {
    DecodeTarget target{PhysicalKind::fixed, 8};
    // The bound on `c` is tested first because a file may carry more column metadata than schema
    // fields; such a column is read as eight-byte values.
    if (c < meta.fields.size() && meta.fields[c].logical_type == "string") target = {PhysicalKind::variable, 0};
    CORVANE_TRY(reader->read_column(c, target, 0, meta.rows));
  }
  return {};
}

// The file comes from a function, so it is built when its case runs. Many of these lambdas capture
// locals of the test by reference, so the table must not outlive them.
struct FileCase {
  std::string name;
  std::function<std::string()> bytes;
  std::string message;  // a part of the expected error
};

// Cases either patch one field of a valid file or craft a file around one bad value. The unpatched
// base is read first, so that a failure afterwards can be put down to the change.
TEST(ReaderHardening, CraftedDataFilesFailWithInvalidData) {
  ASSERT_TRUE(open_and_read(small_file())) << "the base file must be valid";
  const std::string base = small_file();
  // The footer has a fixed size of 40 bytes, so its start is found from the end of the file.
  const std::size_t footer = base.size() - 40;
  // The position of the global buffer table, read back from the footer so that it need not be
  // computed from the sizes of the encoded messages.
  const std::size_t gbo = static_cast<std::size_t>([&] {
    std::uint64_t v;
    std::memcpy(&v, base.data() + footer + 16, 8);
    return v;
  }());
  // The base has one column, so the column table is a single 16-byte entry ending where the global
  // buffer table begins.
  const std::size_t cmo = gbo - 16;
  const std::vector<FileCase> cases = {
      {"truncated footer", [&] { return base.substr(base.size() - 39); }, "shorter than its footer"},
      {"footer cut in the middle", [&] { return base.substr(0, base.size() - 20); }, "LANC"},
      {"global buffer offset near 2^64",
       [&] {
         auto b = base;
         // The first eight bytes of the entry are the descriptor's offset; its size stays right,
         // so the offset alone has to cause the refusal.
         patch_le<std::uint64_t>(b, gbo, kNear2To64);
         return b;
       },
       "file descriptor"},
      {"global buffer table near 2^64",
       [&] {
         auto b = base;
         // Here the footer's pointer to the table is changed, not the table's contents, so the
         // failure comes one step earlier than in the case before.
         patch_le<std::uint64_t>(b, footer + 16, kNear2To64);
         return b;
       },
       "global buffer table"},
      {"column metadata offset near 2^64",
       [&] {
         auto b = base;
         patch_le<std::uint64_t>(b, cmo, kNear2To64);
         return b;
       },
       "metadata of column 0"},
      {"column metadata table near 2^64",
       [&] {
         auto b = base;
         patch_le<std::uint64_t>(b, footer + 8, kNear2To64);
         return b;
       },
       "column metadata table"},
      {"page buffer offset near 2^64",
       [] { return craft_file(eight_bytes(), {column_metadata({{{kNear2To64}, {16}, 1, no_nulls(flat(64, 0))}})}, 1); },
       "past the end of the file"},
      {"rows times width wraps",
       [] {
         // The wrapped product of 8 equals the size of the real buffer, so a size check done in
         // plain 64-bit arithmetic would let 2^61 + 1 rows through.
         std::uint64_t rows = (std::uint64_t{1} << 61) + 1;  // * 8 wraps to 8
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, rows, no_nulls(flat(64, 0))}})}, rows);
       },
       "flat buffer"},
      {"huge all-null page",
       [] {
         // At eight bytes a value, 2^40 rows would need 8 TiB of output, from a file that holds no
         // page data at all. The reader has to refuse the count before it allocates.
         std::uint64_t rows = std::uint64_t{1} << 40;
         return craft_file("", {column_metadata({{{}, {}, rows, all_nulls()}})}, rows);
       },
       "without data"},
      {"page row counts overflow",
       [] {
         // Added to the one row of the first page, 2^64 - 1 wraps the total to 0.
         std::uint64_t rows = ~std::uint64_t{0};
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, no_nulls(flat(64, 0))},
                                                             {{0}, {8}, rows, no_nulls(flat(64, 0))}})},
                           2);
       },
       "overflow"},
      {"flat width beyond 32 bits",
       [] { return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, flat(std::uint64_t{1} << 35, 0)}})}, 1); },
       "flat values"},
      {"packed struct wider than 4 GiB",
       [] {
         // Each child is 2^34 bits, or 2 GiB, wide. The two together make 2^32 bytes, which a
         // 32-bit byte width would store as 0.
         std::string wide = no_nulls(flat(std::uint64_t{1} << 34, 0));
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, packed_struct({wide, wide}, 0)}})}, 1);
       },
       "packed struct"},
      {"validity that is not a bitmap",
       [] {
         // The validity is a binary encoding, which yields byte strings and not one bit per row.
         // The values beside it are well formed, so the validity is what must be refused.
         std::string enc = some_nulls(binary(no_nulls(flat(64, 0)), flat(8, 0)), flat(64, 0));
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, enc}})}, 1);
       },
       "validity"},
      {"dictionary indices of three bytes",
       [] {
         // Indices of 24 bits fill whole bytes but match no integer type, so a check for whole
         // bytes is not enough to catch them.
         std::string enc = dictionary(flat(24, 0), flat(64, 0), 1);
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, enc}})}, 1);
       },
       "dictionary indices"},
      {"binary offsets past the bytes",
       [] {
         // The first eight bytes become buffer 0, the row's end offset, and the eight zero bytes
         // appended next become buffer 1, the row contents.
         std::string data = eight_bytes();
         put_le<std::uint64_t>(&data, 0);
         data[0] = 100;  // one row ending at byte 100 of 8
         return craft_file(data, {column_metadata({{{0, 8}, {8, 8}, 1, binary(no_nulls(flat(64, 0)), flat(8, 1))}})}, 1,
                           "string");
       },
       "flat buffer"},
      {"varint of eleven bytes",
       [] { return craft_file("", {std::string(11, '\xff')}, 0); },
       "varint too long"},
      {"length past the end of the message",
       [] { return craft_file("", {std::string("\x12\x64\x08\x01", 4)}, 0); },
       "length past the end"},
      {"encodings nested too deeply",
       [] {
         // Each turn wraps the encoding in another no_nulls, which is valid by itself. With 40
         // wrappers, only a limit on the depth can stop a recursive decoder.
         std::string enc = flat(64, 0);
         for (int i = 0; i < 40; ++i) enc = no_nulls(enc);
         return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, enc}})}, 1);
       },
       "nested too deeply"},
      {"rows past the pages",
       [] { return craft_file(eight_bytes(), {column_metadata({{{0}, {8}, 1, no_nulls(flat(64, 0))}})}, 5); },
       "fewer rows"},
  };
  for (const auto& c : cases) {
    auto status = open_and_read(c.bytes());
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().detail(), Detail::invalid_data) << c.name << ": " << status.error().to_string();
    // All cases share the same error detail, so the text is what shows that the intended check
    // refused the file and not some other one on the way.
    EXPECT_NE(status.error().to_string().find(c.message), std::string::npos) << c.name << ": " << status.error().to_string();
  }
}

// Only pages of plain values (flat, uncompressed, in page buffers, under
// no_nulls at most; or binary over two such) get a plain layout, and it
// names the buffers the encoding names.
TEST(ReaderHardening, PlainPageBytesNameOnlyPlainPages) {
  // Like flat(), with two more settings: the kind of buffer the reference points to, where 0 is a
  // page buffer and 1 a column buffer, and an optional compression message.
  const auto flat_with = [](std::uint64_t bits, std::uint32_t buffer, std::uint64_t buffer_type, bool compressed) {
    pb::Writer ref;
    ref.varint_nonzero(1, buffer);
    ref.varint_nonzero(2, buffer_type);
    pb::Writer f;
    f.varint(1, bits);
    f.bytes(2, ref.data());
    if (compressed) f.bytes(3, message(1, "zstd"));
    return message(1, f.data());
  };
  // The same encoding as binary(flat(64, 0), flat(8, 1)) with the null adjustment added, so the
  // two cases should differ in `null_adjustment` alone.
  const auto binary_with_adjustment = [](std::uint64_t adjustment) {
    pb::Writer b;
    b.bytes(1, flat(64, 0));
    b.bytes(2, flat(8, 1));
    b.varint(3, adjustment);
    return message(6, b.data());
  };
  struct Case {
    std::string name;
    std::string encoding;
    std::optional<PlainPageBytes> expected;
  };
  // Three buffers, numbered 0 to 2, so the case that names buffer 3 points just past the table.
  const std::vector<std::uint64_t> offsets = {100, 140, 152}, sizes = {40, 12, 8};
  // The layout expected of a flat page: width, offset and size come from the named buffer, and the
  // other members keep their defaults.
  const auto flat_at = [&](std::uint64_t bits, std::size_t buffer) {
    PlainPageBytes out;
    out.value_bits = bits;
    out.values_offset = offsets[buffer];
    out.values_size = sizes[buffer];
    return out;
  };
  // For a binary page the values_ members describe the end offsets, in buffer 0, and the bytes_
  // members describe the contents, in buffer 1.
  PlainPageBytes text;
  text.binary = true;
  text.value_bits = 64;
  text.values_offset = 100;
  text.values_size = 40;
  text.bytes_offset = 140;
  text.bytes_size = 12;
  PlainPageBytes text_with_nulls = text;
  text_with_nulls.null_adjustment = 1000;
  // The cases with a layout come first, then those that must give none. The latter include a
  // message that does not parse, which has to end in nullopt and not in an error.
  const std::vector<Case> cases = {
      {"flat", flat(32, 0), flat_at(32, 0)},
      {"flat under no_nulls", no_nulls(flat(64, 2)), flat_at(64, 2)},
      {"binary", binary(flat(64, 0), flat(8, 1)), text},
      {"binary with a null adjustment", binary_with_adjustment(1000), text_with_nulls},
      {"binary under no_nulls", no_nulls(binary(flat(64, 0), flat(8, 1))), text},
      {"some nulls", some_nulls(flat(1, 0), flat(32, 1)), std::nullopt},
      {"all nulls", all_nulls(), std::nullopt},
      {"dictionary", dictionary(flat(8, 0), flat(32, 1), 4), std::nullopt},
      {"compressed", flat_with(32, 0, 0, true), std::nullopt},
      {"a column buffer", flat_with(32, 0, 1, false), std::nullopt},
      {"a buffer past the table", flat(32, 3), std::nullopt},
      {"binary bytes of 16 bits", binary(flat(64, 0), flat(16, 1)), std::nullopt},
      {"binary ends compressed", binary(flat_with(64, 0, 0, true), flat(8, 1)), std::nullopt},
      {"not a message", std::string("\xff\xff", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageInfo page;
    // Five rows of 64 bits fill buffer 0 exactly, at 40 bytes. Buffer 2 has just 8 bytes, yet the
    // case that names it expects a layout: the layout repeats the table's sizes without measuring
    // them against the row count.
    page.rows = 5;
    page.buffer_offsets = offsets;
    page.buffer_sizes = sizes;
    page.encoding_bytes = c.encoding;
    const std::optional<PlainPageBytes> got = plain_page_bytes(page);
    // Comparing presence first makes the dereferences below valid, as `got` and `expected` are
    // then both set or both empty.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->binary, c.expected->binary);
    EXPECT_EQ(got->value_bits, c.expected->value_bits);
    EXPECT_EQ(got->values_offset, c.expected->values_offset);
    EXPECT_EQ(got->values_size, c.expected->values_size);
    EXPECT_EQ(got->bytes_offset, c.expected->bytes_offset);
    EXPECT_EQ(got->bytes_size, c.expected->bytes_size);
    EXPECT_EQ(got->null_adjustment, c.expected->null_adjustment);
  }
}

// A one-column file of one binary page: `ends` are the rows' end offsets
// into `bytes`, `adjustment` added to those of null rows.
std::string binary_page_file(const std::string& bytes, const std::vector<std::uint64_t>& ends,
                             std::uint64_t adjustment) {
  std::string data;
  for (auto e : ends) put_le<std::uint64_t>(&data, e);
  // The contents start right after the ends, so this one number is both the size of buffer 0 and
  // the offset of buffer 1. Three rows over "abcd" give ends in bytes 0 to 24 and contents in 24
  // to 28.
  const std::uint64_t bytes_at = data.size();
  data += bytes;
  pb::Writer page;
  page.bytes(1, no_nulls(flat(64, 0)));
  page.bytes(2, flat(8, 1));
  page.varint(3, adjustment);
  const CraftPage craft{{0, bytes_at}, {bytes_at, bytes.size()}, ends.size(), message(6, page.data())};
  return craft_file(data, {column_metadata({craft})}, ends.size(), "string");
}

// The rows of a variable-width column as text, null rows as "<null>".
std::vector<std::string> binary_cells(const ColumnData& column) {
  // Offsets have one entry more than there are rows, and row i spans offsets[i] to offsets[i + 1].
  // A null row shows as "<null>" whatever its span, which keeps it apart from an empty string.
  std::vector<std::string> cells;
  for (std::uint64_t i = 0; i < column.length; ++i) {
    const std::uint64_t size = column.offsets[i + 1] - column.offsets[i];
    cells.push_back(column.is_valid(i) ? column.values.substr(column.offsets[i], size) : "<null>");
  }
  return cells;
}

// Null rows of a binary page marked by the null adjustment: their bytes, if
// they cover any, are left out of the values, and rows around them keep
// theirs, whether the page holds bytes under a null row or not.
TEST(ReaderHardening, BinaryNullRowsKeepNoBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::uint64_t> ends;
  };
  // The adjustment has to be larger than any real end offset, or a valid end could be taken for
  // that of a null row. The longest contents here are 7 bytes.
  constexpr std::uint64_t kAdjustment = 1000;
  // In the second case the ends are 2, 1005 and 7. Taking 1000 off the middle one gives 5, so the
  // null row covers bytes 2 to 5, "XYZ", and the last row covers 5 to 7, "cd". The next row's
  // start thus depends on the null row's adjusted end.
  const std::vector<Case> cases = {{"null row without bytes", "abcd", {2, 2 + kAdjustment, 4}},
                                   {"null row covering bytes", "abXYZcd", {2, 5 + kAdjustment, 7}},
                                   {"leading and trailing nulls", "abcd", {kAdjustment, 2, 4, 4 + kAdjustment}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rows = c.ends.size();
    auto reader = LanceFileReader::open_bytes(binary_page_file(c.bytes, c.ends, kAdjustment));
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto column = (*reader)->read_column(0, {PhysicalKind::variable, 0}, 0, rows);
    ASSERT_TRUE(column) << column.error().to_string();
    // All three cases keep the same four bytes. In the second, this shows that "XYZ" was dropped
    // from the values and not just hidden behind the null.
    EXPECT_EQ(column->values, "abcd");
    const std::vector<std::string> cells = binary_cells(*column);
    // The row count tells the cases apart: the one with nulls at both ends has four rows, the
    // other two have three.
    const std::vector<std::string> expected = rows == 3 ? std::vector<std::string>{"ab", "<null>", "cd"}
                                                        : std::vector<std::string>{"<null>", "ab", "cd", "<null>"};
    EXPECT_EQ(cells, expected);
  }
}

// Rows of a binary page read through byte ranges: well-formed windows give
// their rows, nulls included; ends out of order fail; ends past the bytes
// leave the page to the whole-page decoder (no window).
TEST(ReaderHardening, BinaryWindowsReadTheirRowsOrRefuseBadEnds) {
  constexpr std::uint64_t kAdjustment = 1000;
  // The window is the half-open row range from `lo` to `hi`. A case expects one of three outcomes:
  // rows, an error, or success without a window.
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::uint64_t> ends;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::vector<std::string> cells;  // empty with `error` or `whole_page`
    std::string error;               // a part of the expected error
    bool whole_page = false;         // no window: the page must be decoded whole
  };
  // A window's first row starts at the end of the row before it. With ends 4, 3, 6 and rows 1 to
  // 3, the start is 4 and row 1 ends at 3, so the fault shows only if the end of row 0 is read
  // too. With ends 2, 100, 4 over four bytes, the end past the contents decides before the order
  // does, so there is no window and no error.
  const std::vector<Case> cases = {
      {"every row", "abcdef", {2, 3, 6}, 0, 3, {"ab", "c", "def"}, "", false},
      {"rows after the first", "abcdef", {2, 3, 6}, 1, 3, {"c", "def"}, "", false},
      {"one middle row", "abcdef", {2, 3, 6}, 1, 2, {"c"}, "", false},
      {"empty rows", "ab", {0, 2, 2}, 0, 3, {"", "ab", ""}, "", false},
      {"a null row", "abcd", {2, 2 + kAdjustment, 4}, 1, 3, {"<null>", "cd"}, "", false},
      {"a null row covering bytes", "abXYZcd", {2, 5 + kAdjustment, 7}, 0, 3, {"ab", "<null>", "cd"}, "", false},
      {"ends going back", "abcdef", {2, 6, 3}, 0, 3, {}, "binary offsets out of order", false},
      {"ends going back after the first row", "abcdef", {2, 6, 3}, 1, 3, {}, "binary offsets out of order", false},
      {"an end before the window's start", "abcdef", {4, 3, 6}, 1, 3, {}, "binary offsets out of order", false},
      {"an end past the bytes", "abcd", {2, 9}, 0, 2, {}, "", true},
      {"an end going back from past the bytes", "abcd", {2, 100, 4}, 0, 3, {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = LanceFileReader::open_bytes(binary_page_file(c.bytes, c.ends, kAdjustment));
    ASSERT_TRUE(reader) << reader.error().to_string();
    // The last argument is a number of rows, not an end row, hence the subtraction.
    auto window = (*reader)->read_column_window(0, {PhysicalKind::variable, 0}, c.lo, c.hi - c.lo);
    if (!c.error.empty()) {
      ASSERT_FALSE(window);
      EXPECT_EQ(window.error().detail(), Detail::invalid_data);
      EXPECT_NE(window.error().to_string().find(c.error), std::string::npos) << window.error().to_string();
      continue;
    }
    ASSERT_TRUE(window) << window.error().to_string();
    // No window is a success holding an empty optional, which tells the caller to decode the whole
    // page. It must stay distinct from the error cases above.
    if (c.whole_page) {
      EXPECT_FALSE(window->has_value());
      continue;
    }
    ASSERT_TRUE(window->has_value());
    const ColumnData& column = **window;
    ASSERT_EQ(column.length, c.hi - c.lo);
    const std::vector<std::string> cells = binary_cells(column);
    EXPECT_EQ(cells, c.cells);
  }
}

// A reader that parses each column when it first reads it opens a file
// whose other columns are corrupt and reads its sound column, refuses the
// corrupt one with the error opening the file in full gives (an open in
// full after it still fails), and refuses a corrupt footer at once.
TEST(ReaderHardening, ColumnsParsedOnFirstReadRefuseWhatOpeningRefuses) {
  // Column 0 is this same sound column in every case, so reading it shows whether damage elsewhere
  // in the file affects it.
  const std::string good = column_metadata({{{0}, {8}, 1, no_nulls(flat(64, 0))}});
  struct Case {
    std::string name;
    std::string bytes;
    bool footer = false;  // refused when opened
  };
  // Apart from the last, the cases damage column 1 alone. The last drops the first 20 bytes of the
  // file, so the footer still ends in its magic but the positions it holds are 20 too high.
  const std::vector<Case> cases = {
      {"page buffer past the end",
       craft_file(eight_bytes(), {good, column_metadata({{{kNear2To64}, {16}, 1, no_nulls(flat(64, 0))}})}, 1)},
      {"page buffer tables differ", craft_file(eight_bytes(), {good, column_metadata({{{0}, {}, 1, no_nulls(flat(64, 0))}})}, 1)},
      {"varint of eleven bytes", craft_file(eight_bytes(), {good, std::string(11, '\xff')}, 1)},
      {"length past the end of the message", craft_file(eight_bytes(), {good, std::string("\x12\x64\x08\x01", 4)}, 1)},
      {"column metadata past the file",
       [&] {
         std::string b = craft_file(eight_bytes(), {good, good}, 1);
         // With two columns the table has two entries, so 16 bytes before the global buffer table
         // is the entry of column 1, and column 0 keeps its own.
         const std::size_t footer = b.size() - 40;
         std::uint64_t gbo;
         std::memcpy(&gbo, b.data() + footer + 16, 8);
         patch_le<std::uint64_t>(b, gbo - 16, kNear2To64);  // column 1's metadata offset
         return b;
       }()},
      {"truncated footer", craft_file(eight_bytes(), {good, good}, 1).substr(20), true},
  };
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "lance-lazy-" + std::to_string(::getpid());
  auto store = objstore::open_object_store(dir);
  ASSERT_TRUE(store) << store.error().to_string();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("data/f{}.lance", i);
    ASSERT_TRUE((*store)->put(path, c.bytes));
    // The last argument asks for columns to be parsed when first read. The call below leaves it
    // out and parses them all, which gives the error to compare with.
    auto lazy = LanceFileReader::open(*store, path, std::nullopt, true);
    auto full = LanceFileReader::open(*store, path);
    ASSERT_FALSE(full) << "opening in full refuses the file";
    if (c.footer) {
      ASSERT_FALSE(lazy);
      // Both ways of opening read the footer at once, so their messages must be identical here,
      // while an error from a column read need only contain the full open's message.
      EXPECT_EQ(lazy.error().to_string(), full.error().to_string());
      continue;
    }
    ASSERT_TRUE(lazy) << lazy.error().to_string();
    auto sound = (*lazy)->read_column(0, {PhysicalKind::fixed, 8}, 0, 1);
    ASSERT_TRUE(sound) << sound.error().to_string();
    EXPECT_EQ(sound->values, eight_bytes());
    // The second attempt checks that a failed parse is not remembered as a parsed column, which
    // would let the next read go ahead on incomplete metadata.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto corrupt = (*lazy)->read_column(1, {PhysicalKind::fixed, 8}, 0, 1);
      ASSERT_FALSE(corrupt);
      EXPECT_EQ(corrupt.error().detail(), full.error().detail());
      EXPECT_NE(corrupt.error().to_string().find(full.error().to_string()), std::string::npos)
          << corrupt.error().to_string() << "\nopening in full: " << full.error().to_string();
    }
    // Window reads are a separate entry point, so they too have to trigger the parse of column 1
    // and report the same error.
    auto window = (*lazy)->read_column_window(1, {PhysicalKind::fixed, 8}, 0, 1);
    ASSERT_FALSE(window);
    EXPECT_NE(window.error().to_string().find(full.error().to_string()), std::string::npos) << window.error().to_string();
    // Opening in full again, after the lazy reader has handled the same path, guards against a
    // result kept from the lazy open standing in for a complete check.
    EXPECT_FALSE(LanceFileReader::open(*store, path)) << "still refused in full once opened by column";
  }
}

// Each description is within bounds by itself, so the limit has to be on their sum: 2000 times
// 4096 is 8,192,000 bytes, from a file with 36,096 bytes of data and some metadata.
TEST(ReaderHardening, RepeatedBlobRangesCannotMultiplyTheFile) {
  // Two thousand descriptions of the same 4 KiB range: more than the file holds.
  std::string data(4096, 'x');
  const std::uint64_t rows = 2000;
  // The descriptions follow the 4096 content bytes, and their position has to be taken before the
  // loop appends to `data`.
  std::uint64_t desc_at = data.size();
  for (std::uint64_t i = 0; i < rows; ++i) {
    // A description is a position and a size, both 64 bits. These 16 bytes a row match the packed
    // struct of two 64-bit fields below and the page's buffer size of rows * 16.
    put_le<std::uint64_t>(&data, 0);
    put_le<std::uint64_t>(&data, 4096);
  }
  std::string field = no_nulls(flat(64, 0));
  auto bytes = craft_file(data, {column_metadata({{{desc_at}, {rows * 16}, rows, packed_struct({field, field}, 0)}}, true)},
                          rows, "large_binary");
  // The file opens, since its structure is valid; the excess shows once the descriptions are read.
  auto reader = LanceFileReader::open_bytes(bytes);
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto blobs = (*reader)->read_column(0, {PhysicalKind::variable, 0}, 0, rows);
  ASSERT_FALSE(blobs);
  EXPECT_NE(blobs.error().to_string().find("more bytes than the file"), std::string::npos) << blobs.error().to_string();
  // A fixed-width read of a blob column is refused rather than misread.
  EXPECT_FALSE((*reader)->read_column(0, {PhysicalKind::fixed, 8}, 0, rows));
}

TEST(ReaderHardening, CraftedDeletionBitmapsAndManifests) {
  // One run container covering all 65536 offsets, in 14 bytes.
  std::string runs;
  // In the Roaring format the upper 16 bits of this cookie hold the number of containers less one,
  // so the bare cookie means a single container.
  put_le<std::uint32_t>(&runs, 12347);  // run cookie, one container
  runs.push_back('\x01');               // container 0 is a run container
  put_le<std::uint16_t>(&runs, 0);      // key 0
  put_le<std::uint16_t>(&runs, 0xffff); // cardinality - 1
  put_le<std::uint16_t>(&runs, 1);      // one run
  // A run is its first value and its length less one, so 0 and 0xffff cover 0 to 65535.
  put_le<std::uint16_t>(&runs, 0);
  put_le<std::uint16_t>(&runs, 0xffff);
  ASSERT_EQ(roaring_deserialize(runs)->size(), 65536u);
  // The limit has to be checked against the count the runs stand for, as the few bytes of input
  // give no hint of how far they expand.
  auto capped = roaring_deserialize(runs, 100);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().to_string().find("more than 100 values"), std::string::npos);

  Manifest m;
  m.version = 1;
  Fragment f;
  f.id = 0;
  f.physical_rows = 10;
  m.fragments.push_back(f);
  const std::string good = encode_manifest_file(m);
  ASSERT_TRUE(decode_manifest_file(good));
  // Frames a message as a manifest file: a 32-bit length, the message, then a 16-byte tail of the
  // message's position, two 16-bit numbers and the magic. The position is 0 because nothing
  // precedes the length.
  auto manifest_with = [&](const std::string& message) {
    std::string out;
    put_le<std::uint32_t>(&out, static_cast<std::uint32_t>(message.size()));
    out += message;
    put_le<std::int64_t>(&out, 0);
    put_le<std::uint16_t>(&out, 0);
    put_le<std::uint16_t>(&out, 2);
    out += "LANC";
    return out;
  };
  // Appending works because a protobuf message may be extended by concatenation, and for a scalar
  // field given twice the last value counts.
  auto with_field = [&](std::uint32_t field, std::uint64_t value) {
    pb::Writer w;
    w.varint(field, value);
    return encode_manifest_message(m) + w.data();
  };
  // A manifest message holding just one fragment, with its id in field 1 and its physical rows in
  // field 4.
  auto bad_fragment = [&](std::uint64_t id, std::uint64_t rows) {
    pb::Writer frag;
    frag.varint(1, id);
    frag.varint(4, rows);
    pb::Writer w;
    w.bytes(2, frag.data());
    return w.data();
  };
  const std::vector<FileCase> cases = {
      {"index section offset near 2^64", [&] { return manifest_with(with_field(6, kNear2To64)); }, "index section offset"},
      {"index section length past the end",
       [&] {
         // The offset of the "LANC" magic, read as a length of 1.1 GB.
         std::uint64_t at = 0;
         // The offset is stored as a varint inside the message, so its own size shifts the magic
         // it points at. The loop repeats until both agree: a start of 0 takes one byte, an offset
         // of 128 or more takes two and moves the magic by one, and the third round settles it.
         for (int i = 0; i < 3; ++i) at = manifest_with(with_field(6, at)).size() - 4;
         return manifest_with(with_field(6, at));
       },
       "index section of"},
      {"manifest position near 2^63",
       [&] {
         auto b = good;
         // The position is the first field of the 16-byte tail. 2^62 is still positive as a signed
         // number, so a test for negative values does not catch it.
         patch_le<std::int64_t>(b, b.size() - 16, std::int64_t{1} << 62);
         return b;
       },
       "manifest position"},
      {"manifest position negative",
       [&] {
         auto b = good;
         // Read as unsigned, -4 is 2^64 - 4, and adding the four bytes of the length prefix wraps
         // to 0, so the sign has to be checked before any such sum.
         patch_le<std::int64_t>(b, b.size() - 16, -4);
         return b;
       },
       "manifest position"},
      {"manifest message past the end",
       [&] {
         auto b = good;
         // The length prefix sits at byte 0 of this file. The value is 16 below 2^32, so adding
         // the size of the tail in 32 bits would wrap to 0.
         patch_le<std::uint32_t>(b, 0, 0xfffffff0u);
         return b;
       },
       "manifest message"},
      {"fragment id beyond 32 bits", [&] { return manifest_with(bad_fragment(std::uint64_t{1} << 33, 1)); }, "fragment id"},
      {"fragment rows beyond 2^32", [&] { return manifest_with(bad_fragment(1, std::uint64_t{1} << 40)); }, "physical_rows"},
      {"truncated tail", [&] { return good.substr(good.size() - 12); }, "too short"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_manifest_file(c.bytes());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().detail(), Detail::invalid_data) << c.name;
    EXPECT_NE(decoded.error().to_string().find(c.message), std::string::npos) << c.name << ": " << decoded.error().to_string();
  }
}

// Takes two digits at a time; an odd last digit is dropped, and std::stoi throws on a pair that
// does not start with a hex digit. The constants below call this during static initialization,
// before a test could report such a failure.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Arrow IPC deletion files of one record batch: rows 1, 5, 9, 70000 plain,
// and 2, 3, 4, 100, 101 with a zstd body (as fuzz/seeds/lance_deletions has them).
const std::string kArrowDeletions = from_hex(
      "4152524f57310000ffffffff68000000100000000c0014000400060008000c000c000000040003001800000018000000"
      "000000000c001400040000000c0000000c00000004000000000000000800000000000000020000000000000000000000"
      "000000000000000008000000000000001000000000000000000000000000000001000000050000000900000070110100"
      "100000000c00080000000000000004000c00000004000000010000000800000000000000700000000000000018000000"
      "00000000340000004152524f5731");
// The compressed file is needed beside the plain one because the declared uncompressed size that
// one case patches exists only in a compressed buffer.
const std::string kArrowZstdDeletions = from_hex(
      "4152524f57310000ffffffff78000000100000000c0014000400060008000c000c00000004000300180000002d000000"
      "000000000c001400040000000c0010000c0000000500000000000000080000002e000000020000000000000000000000"
      "000000000000000008000000000000002500000000000000060008000400060000000100000000000000000000000000"
      "140000000000000028b52ffd0058a100000200000003000000040000006400000065000000100000000c000800000000"
      "00000004000c0000000400000001000000080000000000000080000000000000002d0000000000000034000000415252"
      "4f5731");
// Both positions are fixed offsets into the literals above, so replacing a literal means finding
// them anew. This one is used on the plain file, the next on the zstd file.
constexpr std::size_t kArrowBatchLengthAt = 68;       // RecordBatch.length
constexpr std::size_t kArrowUncompressedSizeAt = 144;  // the zstd buffer's declared size

TEST(ReaderHardening, CraftedArrowDeletionFiles) {
  // Both files must decode unpatched first, which also pins the two ways a body can be stored,
  // plain and compressed.
  EXPECT_EQ(*read_arrow_deletion_file(kArrowDeletions), (std::vector<std::uint32_t>{1, 5, 9, 70000}));
  EXPECT_EQ(*read_arrow_deletion_file(kArrowZstdDeletions), (std::vector<std::uint32_t>{2, 3, 4, 100, 101}));
  const std::vector<FileCase> cases = {
      {"row count times four wraps",
       [] {
         auto b = kArrowDeletions;
         // At four bytes a row, 2^62 + 1 rows come to 2^64 + 4 bytes, which wraps to 4 and would
         // fit the buffer.
         patch_le<std::int64_t>(b, kArrowBatchLengthAt, (std::int64_t{1} << 62) + 1);
         return b;
       },
       "values buffer too short"},
      {"negative row count",
       [] {
         auto b = kArrowDeletions;
         // A negative count passes a signed comparison against the buffer size, since -4 bytes is
         // less than any length.
         patch_le<std::int64_t>(b, kArrowBatchLengthAt, -1);
         return b;
       },
       "values buffer too short"},
      {"zstd buffer declaring a terabyte",
       [] {
         auto b = kArrowZstdDeletions;
         // The size is declared by the file itself and read before decompression, so it must be
         // bounded before memory is reserved for it.
         patch_le<std::int64_t>(b, kArrowUncompressedSizeAt, std::int64_t{1} << 40);
         return b;
       },
       "declares more bytes"},
      {"footer length past the start", [] {
         auto b = kArrowDeletions;
         // The file ends with a 32-bit footer length and the six bytes of "ARROW1", which puts the
         // length 10 bytes from the end.
         patch_le<std::int32_t>(b, b.size() - 10, 0x7ffffff0);
         return b;
       }, "footer length"},
      {"truncated", [] { return kArrowDeletions.substr(0, 40) + "ARROW1"; }, "Arrow deletion file"},
  };
  for (const auto& c : cases) {
    auto rows = read_arrow_deletion_file(c.bytes());
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().detail(), Detail::invalid_data) << c.name;
    EXPECT_NE(rows.error().to_string().find(c.message), std::string::npos) << c.name << ": " << rows.error().to_string();
  }
}

// --- whole tables ----------------------------------------------------------

std::atomic<int> g_hardening_store{0};

// 250 key rows in three fragments, rows deleted, btree on id, bitmap on s
// and an inverted index on ls.
Result<Dataset> hardening_table() {
  // The process id and the counter give each call its own store, so files that one case corrupts
  // cannot reach the next.
  std::string location = "shared-memory://lance-hardening-" + std::to_string(::getpid()) + "-" +
                         std::to_string(g_hardening_store++) + "/t.lance";
  arrow::VectorBatchReader reader(testing::key_schema(), {testing::key_batch(0, 250)});
  WriteParams params;
  // With 100 rows a file, 250 rows split into 100, 100 and 50, the three fragments.
  params.max_rows_per_file = 100;
  CORVANE_ASSIGN_OR_RETURN(auto ds, Dataset::write(location, reader, WriteMode::create, params));
  // AND binds tighter than OR, so this removes ids 40 to 44 and id 120. It runs before the indexes
  // are created, and it produces the deletion files that a later test overwrites.
  CORVANE_TRY(ds.delete_rows("id >= 40 AND id < 45 OR id = 120"));
  CORVANE_TRY(testing::create_key_indexes(ds, {{"id", IndexType::btree}, {"s", IndexType::bitmap}}));
  IndexRequest fts;
  fts.columns = {"ls"};
  fts.type = IndexType::inverted;
  fts.name = "ls_idx";
  inverted::InvertedIndexParams fts_params;
  // With these three steps off, no word is dropped as a stop word, folded to ASCII or cut to its
  // stem before it is indexed.
  fts_params.remove_stop_words = false;
  fts_params.ascii_folding = false;
  fts_params.stem = false;
  fts.inverted_details = inverted::encode_inverted_details(fts_params);
  CORVANE_TRY(ds.create_index(fts));
  return ds;
}

// The one object under `prefix` whose name ends in `suffix`.
std::string find_object(objstore::ObjectStore& store, const std::string& prefix, const std::string& suffix) {
  // The loop does not stop at a match, so with several the last one listed is taken. That happens
  // for "data/", where three files match and the test can use any of them. With none, the check
  // fails and an empty path is returned.
  auto listed = store.list(prefix, true);
  EXPECT_TRUE(listed);
  std::string found;
  if (listed)
    for (const auto& o : *listed)
      if (o.path.ends_with(suffix)) found = o.path;
  EXPECT_FALSE(found.empty()) << prefix << "*" << suffix;
  return found;
}

// `change` edits the bytes in place and may resize them. A failed ASSERT leaves just this
// function, not the test that called it. Callers open the dataset again afterwards and query that
// one.
void rewrite(objstore::ObjectStore& store, const std::string& path, const std::function<void(std::string&)>& change) {
  auto bytes = store.read(path);
  ASSERT_TRUE(bytes) << path;
  change(*bytes);
  ASSERT_TRUE(store.put(path, *bytes, {}));
}

// Without a filter the scan goes over the whole table, so a damaged data or deletion file in any
// fragment comes back as the error of the Result.
Result<std::uint64_t> scan_rows(const Dataset& ds, std::optional<std::string> filter = std::nullopt) {
  ScanOptions o;
  o.filter = std::move(filter);
  CORVANE_ASSIGN_OR_RETURN(auto batches, ds.scan_all(o));
  std::uint64_t n = 0;
  for (const auto& b : batches) n += static_cast<std::uint64_t>(b.num_rows());
  return n;
}

TEST(ReaderHardening, CorruptTableFilesFailScansWithTheFileNamed) {
  struct TableCase {
    std::string name;
    std::string prefix, suffix;
    std::function<void(std::string&)> change;
    std::string message;
  };
  const std::vector<TableCase> cases = {
      {"data file footer truncated", "data/", ".lance", [](std::string& b) { b.resize(b.size() - 50); }, "data/"},
      {"data file global buffer offset near 2^64", "data/", ".lance",
       [](std::string& b) {
         // The position of the global buffer table is 24 bytes from the end. The patch then goes
         // to the table's first entry, the offset of the descriptor.
         std::uint64_t gbo;
         std::memcpy(&gbo, b.data() + b.size() - 24, 8);
         patch_le<std::uint64_t>(b, gbo, kNear2To64);
       },
       "file descriptor"},
      {"deletion bitmap beyond the fragment", "_deletions/", ".bin",
       [](std::string& b) {
         // The bitmap is well formed and marks offsets 0 to 65535 as deleted, while a fragment
         // here has at most 100 rows. It can be refused only by comparing it with the fragment.
         b.clear();
         put_le<std::uint32_t>(&b, 12347);
         b.push_back('\x01');
         put_le<std::uint16_t>(&b, 0);
         put_le<std::uint16_t>(&b, 0xffff);
         put_le<std::uint16_t>(&b, 1);
         put_le<std::uint16_t>(&b, 0);
         put_le<std::uint16_t>(&b, 0xffff);
       },
       "_deletions/"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh table, because the rewrite damages a file of the store for good.
    auto ds = hardening_table();
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto path = find_object(*ds->store(), c.prefix, c.suffix);
    rewrite(*ds->store(), path, c.change);
    auto reopened = Dataset::open(ds->store());
    // Opening has to succeed, since the manifest is intact; the damage must surface in the scan,
    // with an error and not with a lower row count.
    ASSERT_TRUE(reopened) << c.name;
    auto rows = scan_rows(*reopened);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().detail(), Detail::invalid_data) << c.name << ": " << rows.error().to_string();
    EXPECT_NE(rows.error().to_string().find(c.message), std::string::npos) << c.name << ": " << rows.error().to_string();
  }
}

TEST(ReaderHardening, CorruptIndexFilesLeaveFiltersExact) {
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> changes = {
      {"page_lookup.lance", [](std::string& b) { patch_le<std::uint64_t>(b, b.size() - 32, kNear2To64); }},
      {"page_data.lance", [](std::string& b) { b.resize(60); }},
      {"bitmap_page_lookup.lance",
       [](std::string& b) {
         // Entries of the column table take 16 bytes, so the second column's metadata offset is at
         // cmo + 16. The first column stays readable, which leaves the index broken only in part.
         std::uint64_t cmo;
         std::memcpy(&cmo, b.data() + b.size() - 32, 8);
         patch_le<std::uint64_t>(b, cmo + 16, kNear2To64);  // column 1 (the row maps)
       }},
  };
  for (const auto& [file, change] : changes) {
    auto ds = hardening_table();
    ASSERT_TRUE(ds) << ds.error().to_string();
    // The slash before the name matters: "page_lookup.lance" is also the end of
    // "bitmap_page_lookup.lance", and without it the wrong index could be damaged.
    rewrite(*ds->store(), find_object(*ds->store(), "_indices/", "/" + file), change);
    auto reopened = Dataset::open(ds->store());
    ASSERT_TRUE(reopened);
    // The filters cover both the btree column and the bitmap column, so whichever index is
    // damaged, some of them depend on it. Each is run twice, the second time with `false` as the
    // reference, and the ids must be equal.
    for (const std::string filter : {"id = 17", "id >= 30 AND id < 130", "s = 's3'", "s IS NULL"})
      EXPECT_EQ(testing::key_ids(*reopened, filter), testing::key_ids(*reopened, filter, false)) << file << " " << filter;
  }
  // A corrupt inverted index fails the search with the file named.
  for (const std::string file : {"part_0_docs.lance", "part_0_invert.lance", "part_0_tokens.lance"}) {
    auto ds = hardening_table();
    ASSERT_TRUE(ds) << ds.error().to_string();
    // Same distance from the end as above: the position of the global buffer table, so each file
    // of the index in turn has an unusable footer.
    rewrite(*ds->store(), find_object(*ds->store(), "_indices/", "/" + file),
            [](std::string& b) { patch_le<std::uint64_t>(b, b.size() - 24, kNear2To64); });
    auto reopened = Dataset::open(ds->store());
    ASSERT_TRUE(reopened);
    auto hits = reopened->full_text_search({"k2", {"ls"}});
    ASSERT_FALSE(hits) << file;
    EXPECT_NE(hits.error().to_string().find(file), std::string::npos) << hits.error().to_string();
  }
}

// Writes the fuzz seed corpora from a table like the ones above, run as
//   CORVANE_LANCE_FUZZ_SEEDS=fuzz/seeds corvane_lance_tests
//   --gtest_also_run_disabled_tests --gtest_filter='*WriteFuzzSeeds*'
// (the Arrow deletion seeds are the kArrow* files above).
TEST(ReaderHardening, DISABLED_WriteFuzzSeeds) {
  // The directory comes from the environment and the test is disabled by its name, so an ordinary
  // run does not write into the source tree.
  const char* root = std::getenv("CORVANE_LANCE_FUZZ_SEEDS");
  ASSERT_NE(root, nullptr) << "set CORVANE_LANCE_FUZZ_SEEDS to the seeds directory";
  auto ds = hardening_table();
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto& store = *ds->store();
  // A seed is one selector byte followed by the payload. In the protobuf corpus the selector names
  // the message: 0 a manifest, 1 a field, 2 a fragment, 3 an index section. An existing seed of
  // the same name is overwritten.
  auto write = [&](const std::string& target, const std::string& name, char selector, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root) / target);
    std::ofstream out(std::filesystem::path(root) / target / name, std::ios::binary);
    out.put(selector);
    out << bytes;
  };
  auto read = [&](const std::string& path) { return *store.read(path); };
  auto listed = store.list("", true);
  ASSERT_TRUE(listed);
  int data = 0, manifests = 0;
  std::string index_dir_btree, index_dir_bitmap, index_dir_fts;
  for (const auto& o : *listed) {
    if (o.path.starts_with("data/") && data < 2) write("lance_file", fmt::format("data-{}", data++), 0, read(o.path));
    if (o.path.ends_with(".manifest") && manifests < 3) {
      auto bytes = read(o.path);
      // The counter goes up inside this call, so the names that follow are one ahead: manifest-0
      // is written together with message-1.
      write("lance_manifest", fmt::format("manifest-{}", manifests++), 0, bytes);
      if (auto m = decode_manifest_file(bytes)) {
        write("lance_manifest", fmt::format("message-{}", manifests), 1, encode_manifest_message(*m));
        // These three names carry no number, so a later manifest replaces the seed of an earlier
        // one and the last that has the part stays.
        if (!m->index_section.empty()) write("lance_protobuf", "index-section", 3, m->index_section);
        if (!m->fragments.empty()) write("lance_protobuf", "fragment", 2, encode_fragment(m->fragments[0]));
        if (!m->fields.empty()) write("lance_protobuf", "field", 1, encode_field(m->fields[0]));
        write("lance_protobuf", fmt::format("manifest-{}", manifests), 0, encode_manifest_message(*m));
      }
    }
    if (o.path.ends_with(".bin")) write("lance_deletions", "bitmap", 2, read(o.path));
    auto dir = o.path.substr(0, o.path.rfind('/'));
    // The index directories are recognized by a file each index type has. The leading slash again
    // keeps the btree's name from matching the bitmap's file.
    if (o.path.ends_with("/page_lookup.lance")) index_dir_btree = dir;
    if (o.path.ends_with("/bitmap_page_lookup.lance")) index_dir_bitmap = dir;
    if (o.path.ends_with("/part_0_docs.lance")) index_dir_fts = dir;
  }
  // Roaring splits values by their upper 16 bits, so these six fall into containers 0, 1 and 3,
  // which covers several containers and a gap between keys.
  write("lance_deletions", "bitmap-large", 0, roaring_serialize({0, 1, 2, 70000, 70001, 200000}));
  ASSERT_FALSE(index_dir_btree.empty());
  ASSERT_FALSE(index_dir_bitmap.empty());
  ASSERT_FALSE(index_dir_fts.empty());
  write("lance_index", "btree", 0,
        fuzzing::join_files({read(index_dir_btree + "/page_lookup.lance"), read(index_dir_btree + "/page_data.lance")}));
  write("lance_index", "bitmap", 1, fuzzing::join_files({read(index_dir_bitmap + "/bitmap_page_lookup.lance")}));
  write("lance_index", "inverted", 2,
        fuzzing::join_files({read(index_dir_fts + "/metadata.lance"), read(index_dir_fts + "/part_0_tokens.lance"),
                             read(index_dir_fts + "/part_0_docs.lance"), read(index_dir_fts + "/part_0_invert.lance")}));
  // Small hand-built files reach the encodings our writer does not produce.
  write("lance_file", "dictionary", 0,
        craft_file(eight_bytes() + std::string("\x01\x01\x00\x00\x00\x00\x00\x00", 8),
                   {column_metadata({{{8, 0}, {8, 8}, 8, dictionary(flat(8, 0), no_nulls(flat(64, 1)), 1)}})}, 8));
  // Byte 0 is the validity bitmap with its lowest bit set, so the one row is valid, and its value
  // follows at offset 1. The value buffer is therefore not aligned to eight bytes.
  write("lance_file", "some-nulls", 0,
        craft_file(std::string("\x01", 1) + eight_bytes(),
                   {column_metadata({{{0, 1}, {1, 8}, 1, some_nulls(flat(1, 0), flat(64, 1))}})}, 1));
  // Three rows without a buffer: the same shape as the huge all-null page above, but with a count
  // that can be decoded.
  write("lance_file", "all-nulls", 0, craft_file("", {column_metadata({{{}, {}, 3, all_nulls()}})}, 3));
  EXPECT_GT(data, 0);
  EXPECT_GT(manifests, 0);
}

}  // namespace
}  // namespace corvane::lance
