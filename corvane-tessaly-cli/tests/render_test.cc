// The output renderers on tables of inputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly-cli/src/render/status_report.h"
#include "corvane-tessaly-cli/src/render/table.h"
#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli::render {
namespace render_test {

// Each inner quote is doubled and one is added at both ends, so a text of two quotes becomes 2 * 2
// + 2 = 6 quotes.
TEST(RenderText, QuoteSqlTextLiteral) {
  EXPECT_EQ(quote_sql_text_literal("it's"), "'it''s'");
  EXPECT_EQ(quote_sql_text_literal(""), "''");
  EXPECT_EQ(quote_sql_text_literal("''"), "''''''");
}

// A string cell loses its JSON quotes and escapes, and null becomes an empty cell. Numbers keep
// their written form, so 12.50 does not shrink to 12.5. Arrays and objects stay compact JSON, with
// object members in name order.
TEST(RenderText, JsonCellText) {
  struct CellCase {
    const char* json;
    const char* cell;
  };
  for (const CellCase& c : std::vector<CellCase>{{"\"plain\"", "plain"},
                                                 {"null", ""},
                                                 {"12.50", "12.50"},
                                                 {"true", "true"},
                                                 {"[1,\"a\"]", "[1,\"a\"]"},
                                                 {"{\"b\":1,\"a\":[]}", "{\"a\":[],\"b\":1}"},
                                                 {"\"a\\\"b\"", "a\"b"}}) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(json_cell_text(&*v), c.cell) << c.json;
  }
  // A null pointer gives the same empty cell as a JSON null.
  EXPECT_EQ(json_cell_text(nullptr), "");
}

// The limit counts Unicode scalar values, not bytes, and the ellipsis takes one of them. With a
// limit of 64, a text of 65 keeps 63 characters plus the ellipsis, while a text of exactly 64 is
// left alone. With a limit of 1 just the ellipsis remains.
TEST(RenderText, TruncateByUnicodeScalarValues) {
  struct TruncateCase {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  std::string path65(65, 'p');
  for (const TruncateCase& c : std::vector<TruncateCase>{
           {path65, 64, std::string(63, 'p') + "…"},
           {std::string(64, 'p'), 64, std::string(64, 'p')},
           {"héllo wörld", 5, "héll…"},
           {"日本語のテキスト", 4, "日本語…"},
           {"日本語", 3, "日本語"},
           {"😀😀😀", 2, "😀…"},
           {"abc", 1, "…"},
           {"", 3, ""},
       }) {
    std::string got = truncate_text(c.text, c.max);
    EXPECT_EQ(got, c.expected) << c.text;
    // A text that was cut must fill the limit exactly. Shorter texts are skipped here, as they
    // keep their own length.
    if (char_count(c.text) > c.max) {
      EXPECT_EQ(char_count(got), c.max);
    }
  }
}

// Below 1024 the byte count is printed whole, and from there on with one decimal: 1536 / 1024
// gives 1.5 KiB. TiB is the largest unit, so 2^50 bytes is shown as 1024.0 TiB instead of moving
// to a further unit.
TEST(RenderText, FormatSize) {
  struct SizeCase {
    std::uint64_t bytes;
    const char* text;
  };
  for (const SizeCase& c : std::vector<SizeCase>{{0, "0 B"},
                                                 {512, "512 B"},
                                                 {1023, "1023 B"},
                                                 {1024, "1.0 KiB"},
                                                 {1536, "1.5 KiB"},
                                                 {1048576, "1.0 MiB"},
                                                 {3ull << 30, "3.0 GiB"},
                                                 {1ull << 40, "1.0 TiB"},
                                                 {1ull << 50, "1024.0 TiB"}}) {
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
  }
}

// A column is as wide as its longest cell in characters, followed by a gap of two spaces. "long
// value" has 10 characters, so B starts after 12. A Japanese character counts as one, whatever
// width a terminal gives it. Padding at the end of a line is dropped, in the header too, and a
// table without rows writes nothing.
TEST(RenderTable, AlignsByCharactersAndTrimsTrailingSpace) {
  struct TableCase {
    TableRows rows;
    std::string expected;
  };
  for (const TableCase& c : std::vector<TableCase>{
           {{}, ""},
           {{{"A", "B"}, {"long value", "x"}}, "A           B\nlong value  x\n"},
           {{{"NAME", "NOTE"}, {"日本", ""}, {"ab", ""}}, "NAME  NOTE\n日本\nab\n"},
           {{{"NAME", ""}, {"日本語", ""}}, "NAME\n日本語\n"},
           {{{"K", "V", "Z"}, {"ü", "wide text 日本語", "1"}}, "K  V              Z\nü  wide text 日本語  1\n"},
       }) {
    StringWriter out;
    ASSERT_TRUE(render_table(c.rows, out, "ctx"));
    EXPECT_EQ(out.text(), c.expected);
  }
}

// Refuses each write but lets flush succeed, so an error seen by a test must have come from a
// write.
class FailingWriter final : public Writer {
 public:
  Status write(std::string_view) override { return fail(Error(Detail::io, "Broken pipe (os error 32)")); }
  Status flush() override { return {}; }
};

TEST(RenderTable, WriteErrorsCarryTheContext) {
  FailingWriter out;
  // A single entry with just a path is enough, since the first write already fails.
  Status st = render_sources_table(out, {SourceEntry{.path = "a"}}, false);
  ASSERT_FALSE(st);
  // The renderer puts its own context in front of the writer's message, joined by a colon.
  EXPECT_EQ(st.error().to_string(), "write Tessaly ls table: Broken pipe (os error 32)");
  StatusReport report;
  // Even a default report has lines to write, so the failure must reach the caller.
  EXPECT_FALSE(render_status_report(out, report));
}

TEST(RenderTable, SourcesTable) {
  // 70 characters plus the 10 of "/file.json" make 80, which is over the limit of 64 for the
  // source column.
  std::string long_path = std::string(70, 'd') + "/file.json";
  // The first entry fills every column but the error. The second leaves the format out and carries
  // an error of 90 characters, so it covers both the dash for a missing value and the cutting of
  // long text.
  std::vector<SourceEntry> entries = {
      {.path = "runs/a.json", .format = "atif", .kind = SourceKind::file, .status = SourceStatus::ready,
       .size_bytes = 1536, .last_modified = "2026-01-02T03:04:05Z", .snapshot = "v3"},
      {.path = long_path, .kind = SourceKind::unknown, .status = SourceStatus::error, .error = std::string(90, 'e')},
  };
  StringWriter short_out;
  ASSERT_TRUE(render_sources_table(short_out, entries, false));
  // 63 characters and the ellipsis make 64, the width of the source column.
  std::string p64 = std::string(63, 'd') + "…";
  // The error text has a limit of its own: 79 characters and the ellipsis make 80.
  std::string e80 = std::string(79, 'e') + "…";
  // "runs/a.json" has 11 characters and is padded to the 64 of the cut path. The gap of two spaces
  // comes on top, which is why the header has 60 spaces after the 6 letters of SOURCE.
  std::string pad(64 - 11, ' ');
  EXPECT_EQ(short_out.text(),
            "SOURCE" + std::string(60, ' ') + "FORMAT  KIND     STATUS  ERROR\n" +  //
                "runs/a.json" + pad + "  atif    file     ready   -\n" +           //
                p64 + "  -       unknown  error   " + e80 + "\n");
  // The long form puts size, modification time and snapshot between status and error. Only this
  // part of the header and of the first row is checked, not the width of the columns before it.
  StringWriter long_out;
  ASSERT_TRUE(render_sources_table(long_out, entries, true));
  std::istringstream lines(long_out.text());
  std::string header;
  std::getline(lines, header);
  EXPECT_NE(header.find("STATUS  SIZE     LAST MODIFIED         SNAPSHOT  ERROR"), std::string::npos) << header;
  std::string first;
  std::getline(lines, first);
  EXPECT_NE(first.find("ready   1.5 KiB  2026-01-02T03:04:05Z  v3        -"), std::string::npos) << first;
}

// Both the format and the record count are optional, and a missing one is shown as a dash.
TEST(RenderTable, PathTable) {
  StringWriter out;
  ASSERT_TRUE(render_path_table(out, {{"runs", PathKind::directory, std::nullopt, std::nullopt},
                                      {"events.lance", PathKind::dataset, "canonical-event", 42}}));
  EXPECT_EQ(out.text(),
            "NAME          KIND       FORMAT           RECORDS\n"
            "runs          directory  -                -\n"
            "events.lance  dataset    canonical-event  42\n");
}

// With counts_exact false, the five counts from runs to events are marked partial, while the three
// source counts stay exact. The status line has no accuracy at all.
TEST(RenderStatusReport, FixedLines) {
  StatusReport r;
  r.status = "degraded";
  r.sources = 3;
  r.ready_sources = 2;
  r.error_sources = 1;
  r.runs = 10;
  r.trajectories = 11;
  r.steps = 120;
  r.tool_calls = 7;
  r.events = 0;
  r.counts_exact = false;
  // The second projection has no version, row count or generation, to show how missing values are
  // laid out.
  r.projections = {{"events", "storyline", "fresh", 12, 340, "g-7"}, {"a", "b", "missing", {}, {}, {}}};
  r.source_errors = {{"broken/file.json", "decode failed"}};
  StringWriter out;
  ASSERT_TRUE(render_status_report(out, r));
  // Missing projection values are left blank, not shown as a dash, and the line keeps its padding,
  // unlike the lines of render_table. After the status come 1 + 12 + 1 + 9 + 1 = 24 spaces: two
  // empty columns and the gaps around them.
  EXPECT_EQ(out.text(),
            "FIELD         VALUE       ACCURACY\n"
            "status        degraded\n"
            "sources       3          exact\n"
            "ready_sources 2          exact\n"
            "error_sources 1          exact\n"
            "runs          10          partial\n"
            "trajectories  11          partial\n"
            "steps         120          partial\n"
            "tool_calls    7          partial\n"
            "events        0          partial\n"
            "\n"
            "PROJECTION                         STATUS   FACT_VERSION FACT_ROWS GENERATION\n"
            "events -> storyline                fresh    12           340       g-7\n" +
            std::string("a -> b                             missing ") + std::string(1 + 12 + 1 + 9 + 1, ' ') + "\n" +
            "source_error  broken/file.json: decode failed\n");
  // A default report counts as exact. Having no projections, it leaves out the projection heading
  // as well as its rows.
  StatusReport exact;
  exact.status = "ok";
  StringWriter plain;
  ASSERT_TRUE(render_status_report(plain, exact));
  EXPECT_NE(plain.text().find("runs          0          exact\n"), std::string::npos);
  EXPECT_EQ(plain.text().find("PROJECTION"), std::string::npos);
}

// Columns are ordered by first appearance in the text, not by name: the first row gives z and a,
// the second adds b. Lines that are empty or hold only spaces are skipped and do not count as
// rows.
TEST(RenderQuery, DecodeRowsKeepsFirstSeenColumnOrder) {
  auto rows = decode_query_rows("{\"z\":1,\"a\":\"x\"}\n\n  \n{\"b\":true,\"z\":2}\n");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"z", "a", "b"}));
  ASSERT_EQ(rows->rows.size(), 2u);
  // A column missing from a row becomes a blank cell. The second row has no a, so 2 + 1 + 2 = 5
  // spaces separate its two values, while the first row simply ends after x.
  auto table = render_query_table(*rows);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table,
            "z  a  b\n"
            "1  x\n"
            "2     true\n");
  // Input without a row is not an error. The table says so in words, and the CSV is empty, without
  // even a header line.
  auto blank = decode_query_rows(" \n\n");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*render_query_table(*blank), "(0 rows)\n");
  EXPECT_EQ(render_query_csv(*blank), "");
}

// An array, text after a complete object and an object cut short all fail with the same outer
// message.
TEST(RenderQuery, DecodeRowsRejectsNonObjects) {
  for (const char* bad : {"[1,2]\n", "{\"a\":1} x\n", "{\"a\":\n"}) {
    auto rows = decode_query_rows(bad);
    ASSERT_FALSE(rows) << bad;
    EXPECT_EQ(rows.error().message(), "decode Tessaly query row") << bad;
  }
}

// A field is quoted when it holds a comma, a quote, a line feed or a carriage return, and inner
// quotes are doubled. The same holds for column names. A nested object is first turned into
// compact JSON in name order, so j comes before k, and then quoted like other text. A null and a
// missing column both give an empty field.
TEST(RenderQuery, CsvQuoting) {
  struct CsvCase {
    const char* jsonl;
    const char* csv;
  };
  for (const CsvCase& c : std::vector<CsvCase>{
           {"{\"a\":\"plain\",\"b\":2}", "a,b\nplain,2\n"},
           {"{\"a\":\"x,y\"}", "a\n\"x,y\"\n"},
           {"{\"a\":\"say \\\"hi\\\"\"}", "a\n\"say \"\"hi\"\"\"\n"},
           {"{\"a\":\"l1\\nl2\"}", "a\n\"l1\nl2\"\n"},
           {"{\"a\":\"cr\\r\"}", "a\n\"cr\r\"\n"},
           {"{\"a\":{\"k\":1,\"j\":2}}", "a\n\"{\"\"j\"\":2,\"\"k\"\":1}\"\n"},
           {"{\"a\":null}\n{\"b\":\"日本,語\"}", "a,b\n,\n,\"日本,語\"\n"},
           {"{\"col,1\":1}", "\"col,1\"\n1\n"},
       }) {
    auto rows = decode_query_rows(c.jsonl);
    ASSERT_TRUE(rows) << c.jsonl;
    EXPECT_EQ(render_query_csv(*rows), c.csv) << c.jsonl;
  }
}

// The limit is inclusive: 4 + 6 bytes fill it exactly, and one byte more is refused. What was
// stored before stays readable, and exceeded() records that the limit was hit.
TEST(RenderQuery, BoundedResultBuffer) {
  BoundedResultBuffer buffer(10);
  EXPECT_TRUE(buffer.write("abcd"));
  EXPECT_TRUE(buffer.write("efghij"));
  Status st = buffer.write("k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SQL result exceeds max_output_bytes limit of 10");
  EXPECT_TRUE(buffer.exceeded());
  EXPECT_EQ(buffer.bytes(), "abcdefghij");
}

// Automatic choice gives a table only when the output is a terminal and no file is written. In the
// other cases it gives one JSON object per line. A format asked for by name wins over both
// conditions.
TEST(RenderOutputForm, AutoFollowsTheTerminal) {
  struct FormCase {
    QueryOutputFormat format;
    bool terminal;
    bool to_file;
    OutputForm form;
  };
  for (const FormCase& c : std::vector<FormCase>{
           {QueryOutputFormat::auto_detect, true, false, OutputForm::table},
           {QueryOutputFormat::auto_detect, false, false, OutputForm::jsonl},
           {QueryOutputFormat::auto_detect, true, true, OutputForm::jsonl},
           {QueryOutputFormat::table, false, true, OutputForm::table},
           {QueryOutputFormat::csv, true, false, OutputForm::csv},
           {QueryOutputFormat::jsonl, true, false, OutputForm::jsonl},
       }) {
    EXPECT_EQ(resolve_query_format(c.format, c.terminal, c.to_file), c.form);
  }
  // The display formats fall back to a JSON document instead of JSON lines when there is no
  // terminal.
  EXPECT_EQ(resolve_display_format(DisplayFormat::auto_detect, true), OutputForm::table);
  EXPECT_EQ(resolve_display_format(DisplayFormat::auto_detect, false), OutputForm::json);
  EXPECT_EQ(resolve_display_format(DisplayFormat::table, false), OutputForm::table);
  EXPECT_EQ(resolve_display_format(DisplayFormat::json, true), OutputForm::json);
}

// Both forms sort members by name, keep non-ASCII text unescaped and end in one line break. The
// document form indents by two spaces but keeps an empty object on one line.
TEST(RenderOutputForm, JsonTexts) {
  auto v = json::parse(R"({"name":"日本","n":[1,2],"e":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_document_text(*v), "{\n  \"e\": {},\n  \"n\": [\n    1,\n    2\n  ],\n  \"name\": \"日本\"\n}\n");
  EXPECT_EQ(jsonl_line_text(*v), "{\"e\":{},\"n\":[1,2],\"name\":\"日本\"}\n");
}

// Gives each test an empty directory of its own and deletes it afterwards with everything in it,
// so the number of entries can be checked exactly.
class QueryOutputFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable. The member takes a
    // copy before the array goes out of scope.
    char tmpl[] = "/tmp/tessaly-render-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A file that cannot be opened reads as empty text.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts direct children only, which is how a leftover staging file would show up.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::string dir_;
};

// A dash as the path sends the text to the given writer. There is no file to replace in that case,
// so asking for overwrite is refused, with an error that carries no kind.
TEST_F(QueryOutputFile, StdoutAndOverwriteRefusal) {
  StringWriter out;
  ASSERT_TRUE(write_query_output("-", "rows\n", false, out));
  EXPECT_EQ(out.text(), "rows\n");
  Status st = write_query_output("-", "rows\n", true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--overwrite cannot be used with stdout");
  EXPECT_FALSE(st.error().kind().has_value());
}

TEST_F(QueryOutputFile, CreateNewRefusesExistingFile) {
  StringWriter out;
  std::string path = dir_ + "/out.csv";
  ASSERT_TRUE(write_query_output(path, "first\n", false, out));
  EXPECT_EQ(read(path), "first\n");
  // Without overwrite an existing file is an error and keeps its old content.
  Status again = write_query_output(path, "second\n", false, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create query output file " + path);
  EXPECT_EQ(read(path), "first\n");
  // Nothing reaches the writer when the path names a file.
  EXPECT_EQ(out.text(), "");
}

TEST_F(QueryOutputFile, OverwriteReplacesAtomicallyWithOwnerOnlyMode) {
  StringWriter out;
  std::string path = dir_ + "/out.jsonl";
  ASSERT_TRUE(write_query_output(path, "old\n", false, out));
  ASSERT_TRUE(write_query_output(path, "new\n", true, out));
  EXPECT_EQ(read(path), "new\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits, which must still be owner read and write after the
  // replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no staging file left behind
  // A path without an existing file works too.
  ASSERT_TRUE(write_query_output(dir_ + "/fresh.jsonl", "x", true, out));
  EXPECT_EQ(read(dir_ + "/fresh.jsonl"), "x");
}

// message() gives the outermost text, and chain().at(1) the cause directly below it, which names
// the directory and not the output file.
TEST_F(QueryOutputFile, OverwriteIntoMissingDirectoryNamesTheDirectory) {
  StringWriter out;
  std::string path = dir_ + "/missing/out.jsonl";
  Status st = write_query_output(path, "x", true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replace query output file " + path);
  EXPECT_EQ(st.error().chain().at(1), "create staging file in " + dir_ + "/missing");
}

TEST_F(QueryOutputFile, FailedRenameRemovesTheStagingFile) {
  StringWriter out;
  std::string target = dir_ + "/is-a-dir";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(target + "/child");  // a non-empty directory cannot be replaced
  Status st = write_query_output(target, "x", true, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replace query output file " + target);
  // The target directory is the one remaining entry. Its child lies a level deeper and is not
  // counted, so a staging file left beside the target would make this 2.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace render_test
}  // namespace corvane::tessaly_cli::render
