#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/parallel/build_threads.h"

namespace corvane::lance {
namespace {

// Columns of every physical shape: 8-byte integers with some nulls, text of
// mixed sizes (nulls, empty values, values larger than a page), booleans
// with nulls, the same text as a blob column, and 2-byte integers without
// nulls.
struct WriterFixture {
  std::uint64_t rows = 0;
  std::vector<ColumnData> columns;
  std::vector<LanceField> fields = {{0, -1, "i", "int64", true, 1, "", {}, false},
                                    {1, -1, "t", "string", true, 2, "", {}, false},
                                    {2, -1, "b", "bool", true, 1, "", {}, false},
                                    {3, -1, "blob", "large_binary", true, 2, "", {}, false},
                                    {4, -1, "s", "int16", false, 1, "", {}, false}};
  std::vector<bool> blob = {false, false, false, true, false};

  explicit WriterFixture(std::uint64_t n) : rows(n) {
    ColumnData ints{.kind = PhysicalKind::fixed, .byte_width = 8, .length = n};
    ints.validity.assign((n + 7) / 8, 0);
    ColumnData texts{.kind = PhysicalKind::variable, .length = n};
    texts.offsets.push_back(0);
    texts.validity.assign((n + 7) / 8, 0);
    ColumnData bools{.kind = PhysicalKind::boolean, .length = n};
    bools.values.assign((n + 7) / 8, '\0');
    bools.validity.assign((n + 7) / 8, 0);
    ColumnData shorts{.kind = PhysicalKind::fixed, .byte_width = 2, .length = n};
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::int64_t>(i * 7919);
      ints.values.append(reinterpret_cast<const char*>(&v), 8);
      if (i % 11 != 3) bitmap_set(ints.validity, i, true);
      if (i % 4 != 0) {
        bitmap_set(texts.validity, i, true);
        const std::size_t size = i % 97 == 5 ? 3000 : i % 9 == 0 ? 0 : 20 + i % 61;
        texts.values += std::string(size, static_cast<char>('a' + i % 26));
      }
      texts.offsets.push_back(texts.values.size());
      if (i % 3 == 0) bools.values[i / 8] = static_cast<char>(bools.values[i / 8] | (1 << (i % 8)));
      if (i % 13 != 1) bitmap_set(bools.validity, i, true);
      const auto s = static_cast<std::int16_t>(i);
      shorts.values.append(reinterpret_cast<const char*>(&s), 2);
    }
    columns = {ints, texts, bools, texts, shorts};
  }

  std::vector<FileColumnInput> inputs() const {
    std::vector<FileColumnInput> out;
    for (std::size_t c = 0; c < columns.size(); ++c) out.push_back(FileColumnInput{columns[c], blob[c]});
    return out;
  }
};

// Writing the rows batch by batch gives the bytes of encoding them at once,
// whatever the batch sizes and page budget, and the file reads back.
TEST(LanceFileWriter, BatchesGiveTheBytesOfTheWholeFileEncoding) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t max_page_bytes;
    bool zstd;
    std::vector<std::uint64_t> batches;  // repeated until every row is in
  };
  const std::vector<Case> cases = {
      {3000, 1024, false, {1}},
      {3000, 1024, true, {7, 333}},
      {3000, 4096, false, {3000}},
      {3000, 8u << 20, false, {100, 1, 999}},
      {500, 1024, false, {64}},
      {1, 1024, false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, pages of " << c.max_page_bytes << " bytes, first batch "
                                    << c.batches.front());
    WriterFixture fixture(c.rows);
    FileWriteOptions options{.max_page_bytes = c.max_page_bytes, .zstd_bytes = c.zstd};
    auto whole = encode_lance_file(fixture.fields, {{"k", "v"}}, fixture.inputs(), c.rows, options);
    ASSERT_TRUE(whole) << whole.error().to_string();
    LanceFileWriter writer(fixture.fields, {{"k", "v"}}, fixture.blob, options);
    // One file per way of handing rows over, in turn: a finished writer takes
    // the next file's rows.
    enum class Form { copied, moved, shared };
    std::vector<LanceFilePieces> kept;
    for (const Form form : {Form::copied, Form::moved, Form::shared, Form::copied}) {
      SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(form));
      std::uint64_t row = 0;
      for (std::size_t b = 0; row < c.rows; ++b) {
        const std::uint64_t n = std::min(c.batches[b % c.batches.size()], c.rows - row);
        for (std::size_t col = 0; col < fixture.columns.size(); ++col) {
          ColumnData part = fixture.columns[col].slice(row, n);
          Status status;
          if (form == Form::copied) {
            status = writer.append(col, part);
          } else if (form == Form::moved) {
            status = writer.append(col, std::move(part));
          } else {
            // Values inside a larger buffer, as a column over an Arrow
            // slice sees them: variable offsets do not start at 0.
            auto owner = std::make_shared<std::string>("lead-in" + part.values + "tail");
            if (part.kind == PhysicalKind::variable)
              for (auto& o : part.offsets) o += 7;
            std::string_view bytes(*owner);
            if (part.kind != PhysicalKind::variable) bytes = bytes.substr(7, part.values.size());
            part.values.clear();
            status = writer.append(col, std::move(part), SharedBytes{owner, bytes});
          }
          ASSERT_TRUE(status) << status.error().to_string();
        }
        row += n;
        EXPECT_EQ(writer.rows(), row);
      }
      // Moved and shared rows are finished as pieces: the record keeps what
      // they view (the shared owners above are gone by now), also when it is
      // moved and the writer takes the next file's rows.
      if (form == Form::moved || form == Form::shared) {
        auto finished = writer.finish_pieces();
        ASSERT_TRUE(finished) << finished.error().to_string();
        EXPECT_EQ(writer.rows(), 0u);
        kept.push_back(std::move(*finished));
        continue;
      }
      auto streamed = writer.finish();
      ASSERT_TRUE(streamed) << streamed.error().to_string();
      EXPECT_EQ(writer.rows(), 0u);
      ASSERT_EQ(streamed->size(), whole->size());
      EXPECT_TRUE(*streamed == *whole);
    }
    ASSERT_EQ(kept.size(), 2u);
    for (const LanceFilePieces& pieces : kept) {
      std::uint64_t sum = 0;
      for (std::string_view piece : pieces.pieces) sum += piece.size();
      EXPECT_EQ(sum, pieces.size);
      const std::string joined = pieces.join();
      ASSERT_EQ(joined.size(), whole->size());
      EXPECT_TRUE(joined == *whole);
    }
    auto reader = LanceFileReader::open_bytes(*whole);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const DecodeTarget targets[] = {{PhysicalKind::fixed, 8}, {PhysicalKind::variable, 0}, {PhysicalKind::boolean, 0},
                                    {PhysicalKind::variable, 0}, {PhysicalKind::fixed, 2}};
    for (std::size_t col = 0; col < fixture.columns.size(); ++col) {
      auto back = (*reader)->read_column(col, targets[col], 0, c.rows);
      ASSERT_TRUE(back) << back.error().to_string();
      const ColumnData& want = fixture.columns[col];
      EXPECT_TRUE(back->values == want.values || want.kind == PhysicalKind::boolean) << col;
      if (want.kind == PhysicalKind::variable) {
        EXPECT_EQ(back->offsets, want.offsets) << col;
      }
      for (std::uint64_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(back->is_valid(r), want.is_valid(r)) << col << " row " << r;
        if (want.kind == PhysicalKind::boolean && want.is_valid(r)) {
          ASSERT_EQ(bitmap_get(std::vector<std::uint8_t>(back->values.begin(), back->values.end()), r),
                    bitmap_get(std::vector<std::uint8_t>(want.values.begin(), want.values.end()), r))
              << "row " << r;
        }
      }
    }
  }
}

// A file of no rows is the empty file encode_lance_file writes.
TEST(LanceFileWriter, NoRowsGiveAnEmptyFile) {
  WriterFixture fixture(0);
  auto whole = encode_lance_file(fixture.fields, {}, fixture.inputs(), 0);
  LanceFileWriter writer(fixture.fields, {}, fixture.blob);
  auto streamed = writer.finish();
  ASSERT_TRUE(whole && streamed);
  EXPECT_TRUE(*streamed == *whole);
}

TEST(LanceFileWriter, RefusesUnevenColumnsAndChangedShapes) {
  WriterFixture fixture(100);
  const auto fresh = [&] { return LanceFileWriter(fixture.fields, {}, fixture.blob); };
  {
    auto writer = fresh();
    for (std::size_t col = 0; col < fixture.columns.size(); ++col)
      ASSERT_TRUE(writer.append(col, fixture.columns[col].slice(0, col == 2 ? 40 : 50)));
    auto file = writer.finish();
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().to_string().find("column 2 has 40 rows, expected 50"), std::string::npos)
        << file.error().to_string();
  }
  {
    auto writer = fresh();
    ASSERT_TRUE(writer.append(0, fixture.columns[0].slice(0, 10)));
    EXPECT_FALSE(writer.append(0, fixture.columns[4].slice(0, 10)));  // 2-byte values after 8-byte ones
    EXPECT_FALSE(writer.append(3, fixture.columns[0].slice(0, 10)));  // a blob column takes bytes only
    EXPECT_FALSE(writer.append(5, fixture.columns[0].slice(0, 10)));  // no such column
  }
}

}  // namespace
}  // namespace corvane::lance
