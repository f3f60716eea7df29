/*
 * Checks that what the format encoders write comes back unchanged from the matching decoders, and
 * that damaged input is refused with an error. The small codecs (protobuf wire, manifest, roaring,
 * jsonb) are tested on short hand-made messages. The file tests fill ColumnData by hand, pass it
 * through encode_lance_file, open the result from memory or through an object store, and compare
 * what the reader returns with slices of the input. Some state outlives a single reader, namely
 * the build thread count and the process-wide page cache, so tests that depend on either set it
 * themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/tests/forwarding_store.h"

namespace corvane::lance {
namespace {

// Fields come back in the order they were written (1, 4, 2, 5), not by number, so the reads below
// must follow the writes above.
TEST(ProtoWire, RoundTripsVarintsNegativeInt32AndPackedFields) {
  pb::Writer w;
  w.varint(1, 300);
  // Protobuf sign-extends a negative int32 to 64 bits, so -1 takes ten varint bytes and has to be
  // narrowed again on reading.
  w.int32(4, -1);
  // 127 is the last value that fits one varint byte and 128 the first that needs two; 1 << 40
  // needs six.
  std::vector<std::uint64_t> packed = {0, 127, 128, 1ull << 40};
  w.packed_u64(2, packed);
  w.bytes(5, "hello");
  std::string bytes = w.data();
  pb::Reader r(bytes);
  auto f1 = *r.next();
  EXPECT_EQ(f1->value, 300u);
  auto f4 = *r.next();
  EXPECT_EQ(f4->as_int32(), -1);
  auto f2 = *r.next();
  std::vector<std::uint64_t> back;
  ASSERT_TRUE(pb::append_repeated_u64(*f2, &back));
  EXPECT_EQ(back, packed);
  EXPECT_EQ((*r.next())->bytes, "hello");
  // The end of the message is a successful result holding no value, which callers must tell apart
  // from the error result checked next.
  EXPECT_FALSE(r.next()->has_value());
  // Tag 0x0a is field 1 with a length prefix; the length says five bytes but two follow. The
  // literal is split because a and b are hex digits and would otherwise join the \x05 escape.
  pb::Reader bad(std::string_view("\x0a\x05" "ab", 4));
  EXPECT_FALSE(bad.next().has_value());
}

// QuickReader reads what Reader reads, field for field, and flags as
// malformed every message Reader refuses; its packed decoding agrees too.
TEST(ProtoWire, QuickReaderAgreesWithReader) {
  pb::Writer good;
  good.varint(1, 300);
  good.int32(4, -1);
  good.fixed64(6, 0x0102030405060708ull);
  good.fixed32(7, 0xdeadbeef);
  good.packed_u64(2, std::vector<std::uint64_t>{0, 127, 128, 1ull << 40, ~0ull});
  good.bytes(5, std::string(300, 'x'));
  // Messages that contain a zero byte are given an explicit length, since building a string from a
  // bare literal would stop at that byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"well formed", good.data()},
      {"empty", ""},
      {"truncated varint", std::string("\x08\x80", 2)},
      {"varint of eleven bytes", "\x08" + std::string(10, '\x80') + std::string("\x01")},
      {"length past the end", std::string("\x0a\x05" "ab", 4)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"wire type 3", std::string("\x0b\x01", 2)},
      {"truncated fixed64", std::string("\x09\x01\x02", 3)},
      {"truncated fixed32", std::string("\x0d\x01", 2)},
      {"bad packed varint inside", std::string("\x12\x02\x80\x80", 4)},
  };
  for (const auto& [name, message] : cases) {
    pb::Reader checked(message);
    pb::QuickReader quick(message);
    bool refused = false;
    while (true) {
      auto f = checked.next();
      pb::FieldValue q;
      // QuickReader returns false both at the end and on bad input, where Reader has separate
      // results. The loop therefore records in refused which of the two Reader saw and checks it
      // against malformed() at the end.
      const bool got = quick.next(&q);
      if (!f) {
        refused = true;
        EXPECT_FALSE(got) << name;
        break;
      }
      ASSERT_EQ(got, f->has_value()) << name;
      if (!got) break;
      EXPECT_EQ(q.number, (*f)->number) << name;
      EXPECT_EQ(q.type, (*f)->type) << name;
      EXPECT_EQ(q.value, (*f)->value) << name;
      EXPECT_EQ(q.bytes, (*f)->bytes) << name;
      std::vector<std::uint64_t> a, b;
      // This runs on every field, also those that are not repeated, and asks only that both
      // decoders accept or refuse alike. In the bad packed varint case the outer field is well
      // formed, so both readers pass it and the failure shows up here; the message itself must not
      // be flagged as malformed.
      const bool packed = pb::append_repeated_u64(**f, &a).has_value();
      EXPECT_EQ(pb::QuickReader::append_repeated_u64(q, &b), packed) << name;
      if (packed) {
        EXPECT_EQ(a, b) << name;
      }
    }
    EXPECT_EQ(quick.malformed(), refused) << name;
  }
}

// Sends a manifest with one fragment, a deletion file and an index section through the file
// encoding and checks the parts that come back, along with values derived from them.
TEST(ManifestCodec, FileRoundTripKeepsFragmentsDeletionsAndIndexSection) {
  Manifest m;
  m.version = 7;
  m.fields.push_back(LanceField{0, -1, "id", "int64", false, 1, "", {}, false});
  m.fields.push_back(LanceField{1, -1, "doc", "json", true, 2, "lance.json", {{"ARROW:extension:name", "lance.json"}}, false});
  Fragment f;
  f.id = 3;
  f.physical_rows = 10;
  f.files.push_back(DataFile{"abc.lance", {0, 1}, {0, 1}, 2, 0, 1234, std::nullopt});
  // The numbers 6 and 42 return in the file name checked below, after the fragment id 3. The 2 is
  // the count of deleted rows, which takes live_rows() from 10 down to 8.
  f.deletion_file = DeletionFile{DeletionFileType::bitmap, 6, 42, 2, std::nullopt};
  m.fragments.push_back(f);
  m.max_fragment_id = 3;
  m.writer_version = {"corvane-lance", "0.3.0"};
  // The section is compared as raw bytes, so the codec has to carry it through without rewriting
  // it. The explicit length states that all four bytes belong to it.
  m.index_section = std::string("\x0a\x02\x08\x01", 4);
  m.reader_feature_flags = m.writer_feature_flags = kFlagDeletionFiles;
  auto bytes = encode_manifest_file(m);
  // An encoded manifest ends in this four-byte marker, so nothing may be appended after it.
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "LANC");
  auto back = decode_manifest_file(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->version, 7u);
  ASSERT_EQ(back->fields.size(), 2u);
  EXPECT_EQ(back->fields[0].parent_id, -1);
  EXPECT_EQ(back->fields[1].extension_name, "lance.json");
  ASSERT_EQ(back->fragments.size(), 1u);
  // Comparing the encodings covers each part of the fragment that is stored, without naming the
  // members one by one.
  EXPECT_EQ(encode_fragment(back->fragments[0]), encode_fragment(f));
  EXPECT_EQ(back->fragments[0].deletion_file->relative_path(3), "_deletions/3-6-42.bin");
  EXPECT_EQ(back->index_section, m.index_section);
  EXPECT_EQ(back->live_rows(), 8u);
  EXPECT_FALSE(decode_manifest_file("short").has_value());
}

TEST(ManifestNames, V2AndV1NamesParse) {
  // The V2 name is UINT64_MAX minus the version: 18446744073709551615 - 1 ends in 614. All such
  // names have twenty digits, so a listing in name order puts the newest version first. V1 names
  // hold the plain version number.
  EXPECT_EQ(manifest_file_name_v2(1), "18446744073709551614.manifest");
  EXPECT_EQ(parse_manifest_file_name("18446744073709551614.manifest"), 1u);
  EXPECT_EQ(parse_manifest_file_name("12.manifest"), 12u);
  EXPECT_EQ(parse_manifest_file_name("d3.manifest"), std::nullopt);
  EXPECT_EQ(parse_manifest_file_name("latest_version_hint.json"), std::nullopt);
  auto name = new_data_file_name();
  // 24 binary digits, 26 hexadecimal digits and the six characters of .lance make 56. The
  // spread-out binary prefix varies from name to name, so only its alphabet can be checked.
  EXPECT_EQ(name.size(), 56u);
  EXPECT_EQ(name.substr(0, 24).find_first_not_of("01"), std::string::npos);
  EXPECT_EQ(name.substr(24, 26).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(name.ends_with(".lance"));
}

TEST(Roaring, ArrayAndBitmapContainersRoundTrip) {
  struct Case {
    std::vector<std::uint32_t> values;
  };
  std::vector<std::uint32_t> dense;
  // Roaring groups values by their upper 16 bits and changes from an array to a bitmap above 4096
  // values in a group. These run from 70000 to 84997, all in group 1, so the 5000 values force a
  // bitmap container.
  for (std::uint32_t i = 0; i < 5000; ++i) dense.push_back(70000 + i * 3);
  // 65535 and 65536 sit on either side of a group boundary, and 4000000000 is above INT32_MAX, so
  // the second case needs three containers and unsigned handling. The first case checks that an
  // empty set survives as an empty set.
  for (const auto& c : {Case{{}}, Case{{0, 5, 65535, 65536, 4000000000u}}, Case{dense}}) {
    auto bytes = roaring_serialize(c.values);
    auto back = roaring_deserialize(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.values);
  }
  EXPECT_FALSE(roaring_deserialize("xx").has_value());
}

TEST(Roaring, ReadsRunContainers) {
  // cookie 12347 with one container, run bitmap 1, key 0 card-1 = 9, one run [10, 19]
  std::string b;
  // Copies the value in the machine's own byte order, which matches the little-endian format on a
  // little-endian host.
  auto put16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  put16(12347);
  // The upper half of the cookie word holds the container count minus one, so zero means one
  // container.
  put16(0);
  b.push_back('\x01');
  put16(0);
  put16(9);
  put16(1);
  put16(10);
  // A run is stored as its start and its length minus one: start 10 with 9 covers 10 to 19, ten
  // values. That agrees with the cardinality field above, which is also stored minus one.
  put16(9);
  auto back = roaring_deserialize(b);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 10u);
  EXPECT_EQ(back->front(), 10u);
  EXPECT_EQ(back->back(), 19u);
}

TEST(Jsonb, KnownBytesAndRoundTrips) {
  // {"a":1} : object header, key entry, number entry (0x50 tag + one byte), payloads
  auto cell = jsonb_from_text("{\"a\":1}");
  ASSERT_TRUE(cell);
  // The 15 bytes are three four-byte words, one key byte and two number bytes. The number entry
  // has length 2 because it counts the 0x50 tag as well as the value. The literal is split before
  // a, which would otherwise be read as part of the \x02 escape.
  EXPECT_EQ(*cell, std::string("\x40\x00\x00\x01\x10\x00\x00\x01\x20\x00\x00\x02" "a\x50\x01", 15));
  struct Case {
    const char* in;
    const char* out;
  };
  // Object keys come back sorted, so {"b":...,"a":...} returns with a first and the text is not
  // kept byte for byte. The integers differ in size and sign so that more than one stored width is
  // used.
  for (auto c : {Case{"{\"b\":[1,2.5,true,null],\"a\":\"x\"}", "{\"a\":\"x\",\"b\":[1,2.5,true,null]}"},
                 Case{"-3", "-3"}, Case{"0", "0"}, Case{"\"s\"", "\"s\""}, Case{"[]", "[]"}, Case{"{}", "{}"},
                 Case{"123456789012", "123456789012"}, Case{"-70000", "-70000"}, Case{"null", "null"},
                 Case{"{\"n\":{\"m\":[{\"z\":false}]}}", "{\"n\":{\"m\":[{\"z\":false}]}}"}}) {
    auto enc = jsonb_from_text(c.in);
    ASSERT_TRUE(enc) << c.in;
    auto text = jsonb_to_text(*enc);
    ASSERT_TRUE(text) << c.in;
    EXPECT_EQ(*text, c.out);
  }
  EXPECT_FALSE(jsonb_from_text("{bad").has_value());
  // The header announces an object with five entries but the cell ends there, so decoding has to
  // check the count against the bytes it has.
  EXPECT_FALSE(jsonb_to_text(std::string("\x40\x00\x00\x05", 4)).has_value());
}

// Covers the basic column kinds in one file: fixed-width integers, nullable text, bit-packed
// booleans, and the same text once more as a blob column.
TEST(LanceFile, WritesAndReadsFlatNullableBinaryBlobAcrossPages) {
  const std::uint64_t rows = 1000;
  ColumnData ints;
  ints.kind = PhysicalKind::fixed;
  ints.byte_width = 8;
  ints.length = rows;
  ColumnData texts;
  texts.kind = PhysicalKind::variable;
  texts.length = rows;
  texts.offsets.push_back(0);
  // Starts with every row null; the loop sets the bit of each row that has a value. Rows 0, 4, 8
  // and so on stay null.
  texts.validity.assign((rows + 7) / 8, 0);
  ColumnData bools;
  bools.kind = PhysicalKind::boolean;
  bools.length = rows;
  bools.values.assign((rows + 7) / 8, '\0');
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::int64_t v = static_cast<std::int64_t>(i * i);
    ints.values.append(reinterpret_cast<const char*>(&v), 8);
    if (i % 4 != 0) {
      bitmap_set(texts.validity, i, true);
      texts.values += "row" + std::to_string(i);
    }
    // An offset is added for null rows too, so there are always rows + 1 of them and a null row
    // has length zero. Skipping it would shift every later value.
    texts.offsets.push_back(texts.values.size());
    // Booleans are packed eight to a byte, lowest bit first: row 9 sets bit 1 of byte 1.
    if (i % 3 == 0) bools.values[i / 8] = static_cast<char>(bools.values[i / 8] | (1 << (i % 8)));
  }
  std::vector<LanceField> fields = {{0, -1, "i", "int64", false, 1, "", {}, false},
                                    {1, -1, "t", "string", true, 2, "", {}, false},
                                    {2, -1, "b", "bool", true, 1, "", {}, false},
                                    {3, -1, "blob", "large_binary", true, 2, "", {}, false}};
  FileWriteOptions options;
  options.max_page_bytes = 1024;  // many pages
  options.zstd_bytes = true;
  auto bytes = encode_lance_file(fields, {}, {{ints}, {texts}, {bools}, {texts, true}}, rows, options);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(reader) << reader.error().to_string();
  const auto& meta = (*reader)->metadata();
  EXPECT_EQ(meta.rows, rows);
  EXPECT_EQ(meta.major_version, 0);
  EXPECT_EQ(meta.minor_version, 3);
  EXPECT_GT(meta.columns[0].pages.size(), 3u);
  EXPECT_TRUE(meta.columns[3].blob);
  // At 8 bytes a value a 1024-byte page holds at most 128 rows, so rows 100 to 399 span several
  // pages and the reader has to join the pieces.
  auto i = (*reader)->read_column(0, {PhysicalKind::fixed, 8}, 100, 300);
  ASSERT_TRUE(i) << i.error().to_string();
  EXPECT_EQ(i->values, ints.slice(100, 300).values);
  // Column 3 was written from the same text as column 1 but as a blob, so both must give identical
  // values, offsets and nulls.
  for (std::size_t c : {1u, 3u}) {
    auto t = (*reader)->read_column(c, {PhysicalKind::variable, 0}, 0, rows);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->values, texts.values);
    EXPECT_EQ(t->offsets, texts.offsets);
    EXPECT_FALSE(t->is_valid(4));
    EXPECT_TRUE(t->is_valid(5));
  }
  auto b = (*reader)->read_column(2, {PhysicalKind::boolean, 0}, 0, rows);
  ASSERT_TRUE(b);
  // The packed bytes can be compared whole because 1000 rows fill exactly 125 bytes, leaving no
  // spare bits whose content could differ.
  EXPECT_EQ(b->values, bools.values);
}

// A file large enough to be laid out on several threads, with blob values
// of many sizes (nulls and empty values among them) over several pages: the
// bytes do not depend on the thread count and every value reads back.
TEST(LanceFile, BlobFileBytesDoNotDependOnTheThreadCount) {
  const std::uint64_t rows = 3000;
  ColumnData ids;
  ids.kind = PhysicalKind::fixed;
  ids.byte_width = 8;
  ids.length = rows;
  ColumnData values;
  values.kind = PhysicalKind::variable;
  values.length = rows;
  values.offsets.push_back(0);
  values.validity.assign((rows + 7) / 8, 0);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto id = static_cast<std::int64_t>(i);
    ids.values.append(reinterpret_cast<const char*>(&id), 8);
    // Rows divisible by 5 are null. Of the others, those divisible by 7 are valid but empty, which
    // a reader must not confuse with null.
    if (i % 5 != 0) {
      bitmap_set(values.validity, i, true);
      // The remainder is taken of i * 13, so lengths run from 100 to 5099 bytes. Row 8, for
      // example, holds 204 letters i.
      if (i % 7 != 0) values.values += std::string(100 + i * 13 % 5000, static_cast<char>('a' + i % 26));
    }
    values.offsets.push_back(values.values.size());
  }
  const std::vector<LanceField> fields = {{0, -1, "i", "int64", false, 1, "", {}, false},
                                          {1, -1, "t", "string", true, 2, "", {}, false},
                                          {2, -1, "blob", "large_binary", true, 2, "", {}, false}};
  FileWriteOptions options;
  options.max_page_bytes = 1 << 20;
  const auto encode = [&] { return encode_lance_file(fields, {}, {{ids}, {values}, {values, true}}, rows, options); };
  // The thread count is a setting outside the options, so the two encode calls share everything
  // but that. The last call leaves it at 0 rather than 1 for whatever runs next.
  set_build_threads(1);
  auto one = encode();
  set_build_threads(0);
  auto many = encode();
  ASSERT_TRUE(one && many);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of file content.
  EXPECT_TRUE(*one == *many);
  auto reader = LanceFileReader::open_bytes(*many);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_GT((*reader)->metadata().columns[2].pages.size(), 3u);
  auto blob = (*reader)->read_column(2, {PhysicalKind::variable, 0}, 0, rows);
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_TRUE(blob->values == values.values);
  EXPECT_EQ(blob->offsets, values.offsets);
  // Rows 0 and 5 are null, 7 is valid but empty, 8 has bytes and 2999 is the last row. Offsets
  // alone cannot tell 5 from 7.
  for (std::uint64_t i : {0u, 5u, 7u, 8u, 2999u}) EXPECT_EQ(blob->is_valid(i), values.is_valid(i)) << i;
}

// A reader of a local file reads the file it opened, in byte ranges and
// whole pages, it and its shared copies alike, after the path was replaced
// by another file or deleted (as cleanup deletes the files of old versions);
// a reader opened after the replacement reads the new file.
TEST(LanceFile, LocalReaderKeepsReadingTheFileItOpened) {
  const std::uint64_t rows = 20000;
  // Each value is base plus its row number, so a single value shows both which file and which row
  // it came from. Failures use EXPECT because ASSERT needs a function returning void.
  auto file_of = [&](std::int64_t base) {
    ColumnData ints;
    ints.kind = PhysicalKind::fixed;
    ints.byte_width = 8;
    ints.length = rows;
    for (std::uint64_t i = 0; i < rows; ++i) {
      const std::int64_t v = base + static_cast<std::int64_t>(i);
      ints.values.append(reinterpret_cast<const char*>(&v), 8);
    }
    std::vector<LanceField> fields = {{0, -1, "i", "int64", false, 1, "", {}, false}};
    auto bytes = encode_lance_file(fields, {}, {{ints}}, rows);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return bytes ? *bytes : std::string();
  };
  // Returns the value at row whatever the count; the count is there to choose between a small read
  // and a large one. A failed read gives -1, which no caller expects as a value.
  auto first_value = [](LanceFileReader& reader, std::uint64_t row, std::uint64_t count) -> std::int64_t {
    auto c = reader.read_column(0, {PhysicalKind::fixed, 8}, row, count);
    EXPECT_TRUE(c) << c.error().to_string();
    if (!c || c->values.size() < 8) return -1;
    std::int64_t v = 0;
    std::memcpy(&v, c->values.data(), 8);
    return v;
  };
  // The process id keeps test processes running at the same time out of each other's files.
  const std::string dir = ::testing::TempDir() + "lance-held-" + std::to_string(::getpid());
  auto store = objstore::open_object_store(dir);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("data/f.lance", file_of(0)));
  auto reader = LanceFileReader::open(*store, "data/f.lance");
  ASSERT_TRUE(reader) << reader.error().to_string();
  // The copy is made before the path is replaced, so it has to stay with the first file just as
  // its source does.
  std::unique_ptr<LanceFileReader> shared = (*reader)->share();
  EXPECT_EQ(first_value(**reader, 7, 1), 7);
  // Another file of the same size under the same path.
  ASSERT_TRUE((*store)->put("data/f.lance", file_of(1000000)));
  for (std::uint64_t row : {9u, 15000u}) {
    EXPECT_EQ(first_value(**reader, row, 1), static_cast<std::int64_t>(row));  // a range of the page
    EXPECT_EQ(first_value(*shared, row, rows - row), static_cast<std::int64_t>(row));  // the whole page
  }
  auto fresh = LanceFileReader::open(*store, "data/f.lance");
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(first_value(**fresh, 9, 1), 1000009);
  // Rows the first file's reader read (and the process kept) are the new
  // file's rows here, and stay the old file's rows there, read after read.
  for (int repeat = 0; repeat < 3; ++repeat) {
    EXPECT_EQ(first_value(**fresh, 7, 1), 1000007);
    EXPECT_EQ(first_value(**reader, 7, 1), 7);
  }
  EXPECT_EQ(first_value(**fresh, 0, rows), 1000000);
  // Outside the process-wide cache a reader and its copies read the same
  // rows: single rows, many ranges of one page (past the point where a
  // reader decodes the page whole) and the whole page.
  auto own = LanceFileReader::open(*store, "data/f.lance");
  ASSERT_TRUE(own) << own.error().to_string();
  (*own)->set_process_cache(false);
  std::unique_ptr<LanceFileReader> own_copy = (*own)->share();
  // The step is 66 rows, so about 300 single-row reads go through one reader while the copy reads
  // windows of 100 that overlap. Every expected value starts from 1000000, as the path now leads
  // to the second file.
  for (std::uint64_t row = 3; row + 100 < rows; row += rows / 300) {
    EXPECT_EQ(first_value(**own, row, 1), 1000000 + static_cast<std::int64_t>(row));
    EXPECT_EQ(first_value(*own_copy, row, 100), 1000000 + static_cast<std::int64_t>(row));
  }
  EXPECT_EQ(first_value(**own, 0, rows), 1000000);
  // From here the path leads nowhere. The readers already open must still serve rows, and only a
  // new open by path may fail.
  ASSERT_TRUE((*store)->remove("data/f.lance"));
  EXPECT_EQ(first_value(**reader, 19999, 1), 19999);
  EXPECT_EQ(first_value(**fresh, 11, 1), 1000011);
  EXPECT_FALSE(LanceFileReader::open(*store, "data/f.lance"));
}

// Counts the reads that reach the wrapped store.
class ReadCountingStore : public objstore::testing::ForwardingObjectStore {
 public:
  using ForwardingObjectStore::ForwardingObjectStore;
  // Counts calls, not bytes: a read of a whole file and a read of a short range each add one
  // before being passed on.
  Result<std::string> read(std::string_view path, std::optional<objstore::ByteRange> range) override {
    ++reads;
    return inner_->read(path, range);
  }
  // Compared with the expected number right after open() returns, before any column is read
  // through the store.
  int reads = 0;
};

// Metadata far larger than the tail a reader reads first (thousands of
// pages) takes one more read, every column reads back, and a copy of the
// metadata keeps its page tables and encodings after the reader is gone.
TEST(LanceFile, MetadataPastTheTailReadsInOnePieceAndOutlivesTheReader) {
  const std::uint64_t rows = 20000;
  std::vector<FileColumnInput> columns;
  std::vector<LanceField> fields;
  for (std::int32_t c = 0; c < 3; ++c) {
    ColumnData ints;
    ints.kind = PhysicalKind::fixed;
    ints.byte_width = 8;
    ints.length = rows;
    for (std::uint64_t i = 0; i < rows; ++i) {
      // The column number is worked into each value, so a reader that mixed up two columns would
      // fail the comparison.
      const std::int64_t v = c * 1000000 + static_cast<std::int64_t>(i);
      ints.values.append(reinterpret_cast<const char*>(&v), 8);
    }
    columns.push_back({ints});
    fields.push_back({c, -1, "c" + std::to_string(c), "int64", false, 1, "", {}, false});
  }
  FileWriteOptions options;
  // At 8 bytes a value a 256-byte page holds at most 32 rows, so each column needs at least 625
  // pages. Their descriptions make the metadata too big for the first read.
  options.max_page_bytes = 256;
  auto bytes = encode_lance_file(fields, {{"k", "v"}}, columns, rows, options);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const std::string dir = ::testing::TempDir() + "lance-meta-" + std::to_string(::getpid());
  auto local = objstore::open_object_store(dir);
  ASSERT_TRUE(local) << local.error().to_string();
  ASSERT_TRUE((*local)->put("data/f.lance", *bytes));
  auto counting = std::make_shared<ReadCountingStore>(*local);
  // The counter starts at zero and the file was stored through the unwrapped store, so it holds
  // just the reads made by open().
  auto opened = LanceFileReader::open(counting, "data/f.lance", bytes->size());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(counting->reads, 2) << "the tail, then the rest of the metadata in one read";

  auto reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // The same checks run on the reader that went through the store and on the one opened from
  // memory, so both ways of loading the metadata must agree.
  for (auto* r : {&*opened, &*reader}) {
    const FileMetadata& meta = (**r).metadata();
    ASSERT_EQ(meta.columns.size(), 3u);
    EXPECT_EQ(meta.schema_metadata, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_GT(meta.columns[c].pages.size(), 100u);
      auto read = (**r).read_column(c, {PhysicalKind::fixed, 8}, 0, rows);
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_TRUE(read->values == columns[c].data.values) << "column " << c;
    }
  }
  // This must be a copy, not a reference: the next line destroys the reader that owns the
  // original, and the checks below then use the copy alone.
  const FileMetadata copy = (*reader)->metadata();
  reader->reset();
  // The first reader is gone, so a second one over the same bytes supplies the metadata to compare
  // the copy with.
  auto again = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(again) << again.error().to_string();
  const FileMetadata& fresh = (*again)->metadata();
  ASSERT_EQ(copy.columns.size(), fresh.columns.size());
  for (std::size_t c = 0; c < copy.columns.size(); ++c) {
    ASSERT_EQ(copy.columns[c].pages.size(), fresh.columns[c].pages.size());
    for (std::size_t p = 0; p < copy.columns[c].pages.size(); ++p) {
      const PageInfo& a = copy.columns[c].pages[p];
      const PageInfo& b = fresh.columns[c].pages[p];
      ASSERT_EQ(a.rows, b.rows);
      ASSERT_TRUE(std::ranges::equal(a.buffer_offsets, b.buffer_offsets)) << c << "/" << p;
      ASSERT_TRUE(std::ranges::equal(a.buffer_sizes, b.buffer_sizes)) << c << "/" << p;
      ASSERT_EQ(a.encoding_bytes, b.encoding_bytes);
    }
  }
  // The encoding description is worked out from the copied page, so this also needs the encoding
  // bytes to be alive still.
  EXPECT_EQ(copy.columns[0].pages[0].encoding(), "nullable(flat)");
  std::error_code ec;
  // The error_code overload does not throw, so a directory that cannot be removed does not fail
  // the test.
  std::filesystem::remove_all(dir, ec);
}

// A file whose page bytes end just below a small metadata block opens with
// one read of its tail, and rows whose bytes that read also covered still
// read back exactly, however they are asked for.
TEST(LanceFile, SmallMetadataAfterPagesOpensInOneReadAndRowsBelowItReadBack) {
  const std::uint64_t rows = 3000;
  std::vector<FileColumnInput> columns;
  std::vector<LanceField> fields;
  // Neither column gets a validity bitmap; leaving it empty is how ColumnData states that no row
  // is null.
  ColumnData ints;
  ints.kind = PhysicalKind::fixed;
  ints.byte_width = 8;
  ints.length = rows;
  ColumnData text;
  text.kind = PhysicalKind::variable;
  text.length = rows;
  text.offsets.push_back(0);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::int64_t v = 7 * static_cast<std::int64_t>(i);
    ints.values.append(reinterpret_cast<const char*>(&v), 8);
    text.values += "row " + std::to_string(i);
    text.offsets.push_back(text.values.size());
  }
  columns.push_back({ints});
  columns.push_back({text});
  fields.push_back({0, -1, "n", "int64", false, 1, "", {}, false});
  fields.push_back({1, -1, "s", "string", false, 2, "", {}, false});
  auto bytes = encode_lance_file(fields, {}, columns, rows);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // If the file were smaller than this, one read would cover all of it and the count of one below
  // would prove nothing.
  ASSERT_GT(bytes->size(), 16384u) << "the pages must reach below the first read";
  const std::string dir = ::testing::TempDir() + "lance-small-meta-" + std::to_string(::getpid());
  auto local = objstore::open_object_store(dir);
  ASSERT_TRUE(local) << local.error().to_string();
  ASSERT_TRUE((*local)->put("data/f.lance", *bytes));
  auto counting = std::make_shared<ReadCountingStore>(*local);
  auto opened = LanceFileReader::open(counting, "data/f.lance", bytes->size());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(counting->reads, 1) << "the tail holds all the metadata";
  LanceFileReader& reader = **opened;
  // Without the process cache, rows cannot come from pages that other readers left behind in this
  // process.
  reader.set_process_cache(false);
  struct Range {
    std::uint64_t offset;
    std::uint64_t count;
  };
  // The ranges are the whole file, its last three rows, its last row and two rows in the middle.
  // The last rows lie nearest the metadata, where the first read is most likely to have picked up
  // part of a page.
  for (const Range range : {Range{0, rows}, Range{rows - 3, 3}, Range{rows - 1, 1}, Range{rows / 2, 2}}) {
    SCOPED_TRACE(range.offset);
    auto n = reader.read_column(0, {PhysicalKind::fixed, 8}, range.offset, range.count);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->values, ints.slice(range.offset, range.count).values);
    auto s = reader.read_column(1, {PhysicalKind::variable, 0}, range.offset, range.count);
    ASSERT_TRUE(s) << s.error().to_string();
    const ColumnData want = text.slice(range.offset, range.count);
    EXPECT_EQ(s->values, want.values);
    // Offsets are compared directly, so a range read has to number its text bytes the same way
    // slice() does.
    EXPECT_EQ(s->offsets, want.offsets);
  }
}

// Reading a few rows of a page through byte ranges gives what decoding the
// whole page gives, for every encoding the writer produces, at every kind of
// offset, on fresh readers and on one reader read in many pieces.
TEST(LanceFile, FewRowsOfAPageReadAsTheWholePageDecodes) {
  const std::uint64_t rows = 5000;
  // Makes the plain, partly null and fully null variants. The plain one keeps its validity empty,
  // while the null ones start at all ones or all zeros. The 5000 rows fill 625 validity bytes
  // exactly, so there are no spare bits.
  auto fixed = [&](bool nulls, bool all_null) {
    ColumnData c;
    c.kind = PhysicalKind::fixed;
    c.byte_width = 4;
    c.length = rows;
    if (nulls || all_null) c.validity.assign((rows + 7) / 8, all_null ? 0 : 0xFF);
    for (std::uint64_t i = 0; i < rows; ++i) {
      // The multiplier is odd, so the lower 32 bits differ for every row, and a window shifted by
      // even one row cannot match by accident.
      auto v = static_cast<std::uint32_t>(i * 2654435761u);
      c.values.append(reinterpret_cast<const char*>(&v), 4);
      if (nulls && i % 7 == 3) bitmap_set(c.validity, i, false);
    }
    return c;
  };
  // Rows with i % 5 == 1 are null when asked for and add no bytes; multiples of 11 that are not
  // null are empty strings. Both have length zero, so only the validity bit tells them apart.
  auto text = [&](bool nulls) {
    ColumnData c;
    c.kind = PhysicalKind::variable;
    c.length = rows;
    c.offsets.push_back(0);
    if (nulls) c.validity.assign((rows + 7) / 8, 0xFF);
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (nulls && i % 5 == 1) bitmap_set(c.validity, i, false);
      else if (i % 11 != 0) c.values += "value-" + std::to_string(i * 31);  // some empty strings too
      c.offsets.push_back(c.values.size());
    }
    return c;
  };
  // A null row can still have its value bit set here, as row 6 does. The comparison below skips
  // the values of null rows, so the writer need not keep that bit.
  auto bools = [&](bool nulls) {
    ColumnData c;
    c.kind = PhysicalKind::boolean;
    c.length = rows;
    c.values.assign((rows + 7) / 8, '\0');
    if (nulls) c.validity.assign((rows + 7) / 8, 0xFF);
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (i % 3 == 0) c.values[i / 8] = static_cast<char>(c.values[i / 8] | (1 << (i % 8)));
      if (nulls && i % 4 == 2) bitmap_set(c.validity, i, false);
    }
    return c;
  };
  const std::vector<FileColumnInput> inputs = {{fixed(false, false)}, {fixed(true, false)}, {fixed(false, true)},
                                               {text(false)},         {text(true)},         {bools(false)},
                                               {bools(true)}};
  std::vector<LanceField> fields;
  // The entries stand in the same order as inputs, and as targets further down. A column added to
  // one has to be added at the same place in the others.
  const char* types[] = {"uint32", "uint32", "uint32", "string", "string", "bool", "bool"};
  for (std::int32_t i = 0; i < 7; ++i)
    fields.push_back({i, -1, "c" + std::to_string(i), types[i], true, i >= 3 && i <= 4 ? 2 : 1, "", {}, false});
  auto bytes = encode_lance_file(fields, {}, inputs, rows);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const DecodeTarget targets[] = {{PhysicalKind::fixed, 4},     {PhysicalKind::fixed, 4},    {PhysicalKind::fixed, 4},
                                  {PhysicalKind::variable, 0},  {PhysicalKind::variable, 0}, {PhysicalKind::boolean, 0},
                                  {PhysicalKind::boolean, 0}};
  // Compares row by row and only what a row means: values of null rows are skipped, and text is
  // compared by length and content, so the two sides may number their offsets differently. A
  // failing ASSERT leaves just this lambda, and the test goes on with the next window.
  auto expect_same = [](const ColumnData& got, const ColumnData& want, const std::string& where) {
    ASSERT_EQ(got.kind, want.kind) << where;
    ASSERT_EQ(got.length, want.length) << where;
    for (std::uint64_t r = 0; r < want.length; ++r) {
      ASSERT_EQ(got.is_valid(r), want.is_valid(r)) << where << " row " << r;
      if (!want.is_valid(r)) continue;
      switch (want.kind) {
        case PhysicalKind::fixed:
          ASSERT_EQ(got.values.substr(r * 4, 4), want.values.substr(r * 4, 4)) << where << " row " << r;
          break;
        case PhysicalKind::boolean:
          // The values are held in a string, while bitmap_get is given a vector of bytes, hence
          // the conversion.
          ASSERT_EQ(bitmap_get(std::vector<std::uint8_t>(got.values.begin(), got.values.end()), r),
                    bitmap_get(std::vector<std::uint8_t>(want.values.begin(), want.values.end()), r))
              << where << " row " << r;
          break;
        case PhysicalKind::variable:
          ASSERT_EQ(got.offsets[r + 1] - got.offsets[r], want.offsets[r + 1] - want.offsets[r]) << where << " row " << r;
          ASSERT_EQ(got.values.substr(got.offsets[r], got.offsets[r + 1] - got.offsets[r]),
                    want.values.substr(want.offsets[r], want.offsets[r + 1] - want.offsets[r]))
              << where << " row " << r;
          break;
      }
    }
  };
  auto whole_reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(whole_reader);
  // Kept for the whole test, so its later reads meet whatever the earlier ones left in the reader.
  // The fresh reader made for each window starts with nothing.
  auto pieces_reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(pieces_reader);
  for (std::size_t c = 0; c < inputs.size(); ++c) {
    auto whole = (*whole_reader)->read_column(c, targets[c], 0, rows);
    ASSERT_TRUE(whole) << whole.error().to_string();
    // The windows below are meant to fall inside a single page, so the test stops if the writer
    // begins to split these columns.
    ASSERT_EQ((*whole_reader)->metadata().columns[c].pages.size(), 1u);
    // 7, 8 and 9 surround a byte boundary of the bitmaps, and 63 and 64 a 64-bit word boundary.
    // 4375 with 625 rows ends exactly at row 5000, and 4999 is the last row.
    for (std::uint64_t first : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1000u, 4375u, 4999u}) {
      for (std::uint64_t count : {1u, 2u, 8u, 13u, 100u, 625u}) {
        // Combinations that run past the last row are left out here, for example 4999 with 2; that
        // is an error with its own check after the loops.
        if (first + count > rows) continue;
        const std::string where = "column " + std::to_string(c) + " rows " + std::to_string(first) + "+" + std::to_string(count);
        auto fresh = LanceFileReader::open_bytes(*bytes);
        ASSERT_TRUE(fresh);
        auto window = (*fresh)->read_column(c, targets[c], first, count);
        ASSERT_TRUE(window) << where << ": " << window.error().to_string();
        expect_same(*window, whole->slice(first, count), where);
        auto piece = (*pieces_reader)->read_column(c, targets[c], first, count);
        ASSERT_TRUE(piece) << where << ": " << piece.error().to_string();
        expect_same(*piece, whole->slice(first, count), where + " (one reader)");
        // There are three outcomes: an error, a window, or success without a window, meaning that
        // this page was not read by byte ranges. The last is accepted for the other columns but
        // not for plain values and text.
        auto ranged = (*pieces_reader)->read_column_window(c, targets[c], first, count);
        ASSERT_TRUE(ranged) << where << ": " << ranged.error().to_string();
        if (c == 0 || c == 3 || c == 4) {
          ASSERT_TRUE(ranged->has_value()) << where << ": plain values and text are read through byte ranges";
        }
        if (*ranged) expect_same(**ranged, whole->slice(first, count), where + " (byte ranges)");
      }
    }
    // Starts on the last row and asks for two, so the run is one row too long. It must give an
    // error, not a shorter window or an empty optional.
    auto past = (*pieces_reader)->read_column_window(c, targets[c], rows - 1, 2);
    ASSERT_FALSE(past) << "column " << c;
    EXPECT_EQ(past.error().detail(), Detail::invalid_data);
    // Rows picked from a run are the run's rows, then picked.
    using Picks = std::tuple<std::uint64_t, std::uint64_t, std::vector<std::uint64_t>>;
    // Picks count from the start of the run, not of the column, and may be unsorted or repeated:
    // {624, 0, 311, 311} from row 1000 gives rows 1624, 1000, 1311 and 1311, in that order.
    for (const auto& [first, count, picks] : std::vector<Picks>{
             {0, 1, {0}}, {9, 100, {0, 3, 99}}, {1000, 625, {624, 0, 311, 311}}, {4375, 625, {5, 6, 7}}}) {
      const std::string where = "column " + std::to_string(c) + " picks from " + std::to_string(first) + "+" +
                                std::to_string(count);
      auto fresh = LanceFileReader::open_bytes(*bytes);
      ASSERT_TRUE(fresh);
      for (auto* reader : {&*fresh, &*pieces_reader}) {
        auto picked = (*reader)->read_column_rows(c, targets[c], first, count, picks);
        ASSERT_TRUE(picked) << where << ": " << picked.error().to_string();
        expect_same(*picked, whole->slice(first, count).take(picks), where);
      }
    }
    // A run of four rows has picks 0 to 3, so 4 is the first one out of range, even though the
    // column has a row there.
    auto bad_pick = (*pieces_reader)->read_column_rows(c, targets[c], 0, 4, {4});
    ASSERT_FALSE(bad_pick) << "column " << c;
    EXPECT_EQ(bad_pick.error().detail(), Detail::invalid_data);
    // The pick itself is within the column, but the run reaches one row past the end. The run is
    // checked on its own, whichever rows are picked.
    auto picks_past = (*pieces_reader)->read_column_rows(c, targets[c], rows - 1, 2, {0});
    ASSERT_FALSE(picks_past) << "column " << c;
    EXPECT_EQ(picks_past.error().detail(), Detail::invalid_data);
  }
  // Byte ranges across page boundaries give the rows of the whole column.
  auto paged = encode_lance_file({fields[0], fields[1]}, {}, {inputs[0], inputs[1]}, rows,
                                 FileWriteOptions{.max_page_bytes = 4096});
  ASSERT_TRUE(paged) << paged.error().to_string();
  auto paged_reader = LanceFileReader::open_bytes(*paged);
  ASSERT_TRUE(paged_reader);
  // With 4-byte values a 4096-byte page holds at most 1024 rows, so 5000 rows need at least five
  // pages; the check makes sure that there are boundaries to cross.
  ASSERT_GT((*paged_reader)->metadata().columns[0].pages.size(), 3u);
  for (std::size_t c = 0; c < 2; ++c) {
    auto whole = (*paged_reader)->read_column(c, targets[c], 0, rows);
    ASSERT_TRUE(whole) << whole.error().to_string();
    // Covers the whole column, a run over several pages, the last row alone and an empty run. {7,
    // 0} has to give a window of length zero rather than an error or no window.
    for (auto [first, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, rows}, {1000, 2500}, {4999, 1}, {7, 0}}) {
      const std::string where = "paged column " + std::to_string(c) + " rows " + std::to_string(first) + "+" + std::to_string(count);
      auto ranged = (*paged_reader)->read_column_window(c, targets[c], first, count);
      ASSERT_TRUE(ranged) << where << ": " << ranged.error().to_string();
      ASSERT_TRUE(ranged->has_value()) << where;
      ASSERT_EQ((*ranged)->length, count) << where;
      expect_same(**ranged, whole->slice(first, count), where);
    }
    // Picks from a run across pages.
    const std::vector<std::uint64_t> picks = {0, 1, 2499, 1200};
    auto picked = (*paged_reader)->read_column_rows(c, targets[c], 1000, 2500, picks);
    ASSERT_TRUE(picked) << picked.error().to_string();
    expect_same(*picked, whole->slice(1000, 2500).take(picks), "paged column " + std::to_string(c) + " picks");
  }
}

}  // namespace
}  // namespace corvane::lance

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/table/json_columns.h"

namespace corvane::lance {
namespace {

// Follows a text column to its binary JSON cells and back. Nulls must stay null in both
// directions, and the text returns in normalised form: the first row comes back with a before b.
TEST(JsonColumns, TextAndLanceJsonArraysRoundTrip) {
  arrow::StringBuilder b;
  b.append("{\"b\":1,\"a\":[true,null]}");
  b.append_null();
  // A bare string is a complete JSON document, so a cell does not have to hold an object or an
  // array.
  b.append("\"x\"");
  auto text = *b.finish();
  auto cells = lance_json_from_text_array(text);
  ASSERT_TRUE(cells) << cells.error().to_string();
  EXPECT_EQ(cells->type(), arrow::large_binary());
  EXPECT_TRUE(cells->is_null(1));
  auto back = text_array_from_lance_json(*cells);
  ASSERT_TRUE(back) << back.error().to_string();
  auto s = *back->as<arrow::StringArray>();
  EXPECT_EQ(s.view(0), "{\"a\":[true,null],\"b\":1}");
  EXPECT_TRUE(s.is_null(1));
  EXPECT_EQ(s.view(2), "\"x\"");
  arrow::StringBuilder bad;
  bad.append("{oops");
  auto failed = lance_json_from_text_array(*bad.finish());
  ASSERT_FALSE(failed);
  // Text that does not parse is reported as the caller's mistake, so the error kind matters here
  // as well as the failure.
  EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_request);
}

}  // namespace
}  // namespace corvane::lance
