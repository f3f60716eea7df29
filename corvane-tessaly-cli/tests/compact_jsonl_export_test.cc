// `tessaly export --output-format compact-jsonl` through the built program:
// import -> export -> import gives back the imported files byte for byte,
// offloaded records included; the refusals with their messages; rows whose
// filename or offload reference would leave their directory; --overwrite
// replacing an existing output only with a complete new one.
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly-cli/src/exchange/export/compact_jsonl_export.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/files/compact_jsonl_write.h"

namespace corvane::tessaly_cli {
namespace compact_jsonl_export_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::Scratch;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> cjx_files_below(const fs::path& root) {
  // The map sorts by path, so two trees compare equal whatever order the file system lists them
  // in. Empty directories leave no trace in it.
  std::map<std::string, std::string> out;
  // This overload throws when root is missing or is not a directory, so an absent output fails the
  // test instead of comparing as an empty tree. Links met below root are not descended into, but a
  // link passed as root is followed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().lexically_relative(root).generic_string()] = read_file_text(entry.path());
  }
  return out;
}

// One row as the table stores it. A valid row sets exactly one of raw and offload_json; both are
// optional so that tests can build rows with neither or both. Members are filled by position in
// the braced lists below, so their order matters.
struct CjxRow {
  std::string filename;
  std::optional<std::string> raw;
  std::optional<std::string> offload_json;
};

// A compact JSONL table written directly, for rows the importer never makes.
void cjx_write_table(const fs::path& root, const std::vector<CjxRow>& rows) {
  // The ASSERT macros return from this helper only, which is why it returns void; the calling test
  // goes on after a failure here.
  auto schema = tessaly::compact_jsonl_schema({});
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  arrow::StringBuilder ids, timestamps, filenames;
  arrow::LargeBinaryBuilder data, offloads, raws;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ids.append("r" + std::to_string(i));
    timestamps.append("t");
    filenames.append(rows[i].filename);
    // Every row gets an empty object as its data, since these tests depend only on the filename
    // and on the raw or offload value.
    data.append(lance::jsonb_from_value(json::Value(json::Object())));
    if (rows[i].offload_json) {
      // The parse result is dereferenced unchecked, so offload_json must be valid JSON text. Its
      // path and key may still be ones the exporter refuses.
      offloads.append(lance::jsonb_from_value(*json::parse(*rows[i].offload_json)));
    } else {
      offloads.append_null();
    }
    if (rows[i].raw) {
      raws.append(*rows[i].raw);
    } else {
      raws.append_null();
    }
  }
  std::vector<arrow::Array> arrays;
  // The arrays carry no names, so this order has to match the schema's columns. Pointers to the
  // base class let string and binary builders be finished in one loop.
  for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{&ids, &timestamps, &filenames, &data, &offloads, &raws}) {
    auto a = b->finish();
    ASSERT_TRUE(a.has_value());
    arrays.push_back(std::move(*a));
  }
  auto batch = arrow::RecordBatch::make(*schema, std::move(arrays));
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  arrow::VectorBatchReader reader(*schema, {std::move(*batch)});
  auto written = lance::Dataset::write(root.string(), reader, lance::WriteMode::create);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
}

TEST(CompactJsonlExport, ImportExportImportGivesBackTheFiles) {
  Scratch dir;
  // The CRLF ending and the missing final newline are deliberate: an exporter that rebuilt lines
  // from parsed JSON would lose both.
  write_file_text(dir / "in/rows.jsonl", "{\"id\":\"r1\",\"timestamp\":\"t1\",\"payload\":{\"model\":\"m\"}}\r\n{\"k\":2}");
  write_file_text(dir / "in/deep/er/one.jsonl", "{\"a\":1,\"unknown\":{\"x\":[1,2]}}\n{\"b\":\"中文\"}\n");
  // The record is 4194304 + 11 = 4194315 bytes long, the x run plus the JSON around it, which is
  // just over 4 MiB.
  write_file_text(dir / "in/big.json", "{\"blob\":\"" + std::string(4194304, 'x') + "\"}");
  const auto originals = cjx_files_below(dir / "in");
  auto imported = run_in(dir.path(), {"import", "--from", (dir / "in").string(), "--to", "cj", "--output-format",
                                      "compact-jsonl", "--column", "model=$.payload.model"});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  ASSERT_TRUE(fs::exists(dir / "cj/_offload"));  // the big record is offloaded

  auto exported = run_in(dir.path(), {"export", "-f", "cj", "-t", "out", "-o", "compact-jsonl"});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_TRUE(exported.out.empty());
  // The summary goes to stderr and stdout stays empty. The rows are 2 from rows.jsonl, 2 from
  // one.jsonl and 1 from big.json, 5 in all.
  EXPECT_NE(exported.err.find("format=compact-jsonl rows=5 output=out\n"), std::string::npos) << exported.err;
  EXPECT_EQ(cjx_files_below(dir / "out"), originals);

  // The second import leaves out the extra column, and the files must still come back unchanged:
  // their bytes do not depend on which columns were extracted.
  auto again = run_in(dir.path(), {"import", "--from", "out", "--to", "cj2", "--output-format", "compact-jsonl"});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)->find("rows")->get_u64(), 5u);
  auto second = run_in(dir.path(), {"export", "-f", "cj2", "-t", "out2", "-o", "compact-jsonl"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(cjx_files_below(dir / "out2"), originals);

  // --overwrite replaces what was there.
  write_file_text(dir / "out/stale.txt", "old");
  auto replaced = run_in(dir.path(), {"export", "-f", "cj", "-t", "out", "-o", "compact-jsonl", "--overwrite"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  // Comparing the whole tree also proves that stale.txt is gone, because a leftover file would be
  // an extra map entry.
  EXPECT_EQ(cjx_files_below(dir / "out"), originals);

  // A tampered offload file is refused.
  for (const auto& entry : fs::directory_iterator(dir / "cj/_offload")) {
    // The replacement is still valid JSON, so only the digest check can reject it. The file name
    // is the key that the message has to report.
    write_file_text(entry.path(), "{\"blob\":\"tampered\"}");
    auto refused = run_in(dir.path(), {"export", "-f", "cj", "-t", "out3", "-o", "compact-jsonl"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("compact JSONL offload digest mismatch for key " + entry.path().filename().string()),
              std::string::npos)
        << refused.err;
  }
}

TEST(CompactJsonlExport, Refusals) {
  Scratch dir;
  write_file_text(dir / "in/a.jsonl", "{\"id\":\"1\",\"timestamp\":\"t\"}\n");
  ASSERT_EQ(run_in(dir.path(), {"import", "--from", "in", "--to", "cj", "--output-format", "compact-jsonl"}).exit_status, 0);
  fs::create_directories(dir / "taken");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // cj/not/yet does not exist, so the containment check has to work on a missing path and run
  // before any parent directory is created. Exporting onto cj itself is refused even with
  // --overwrite, since that would replace the table being read.
  const std::vector<Case> cases = {
      {{"-f", "cj", "-t", "o", "--source", "a.jsonl"}, "compact JSONL export does not support filters"},
      {{"-f", "cj", "-t", "o", "--where", "1=1"}, "compact JSONL export does not support filters"},
      {{"-f", "cj", "-t", "-"}, "compact JSONL export requires a directory output"},
      {{"-f", "cj", "-t", "taken"}, "export output already exists; pass --overwrite"},
      {{"-f", "cj", "-t", "cj/not/yet"}, "compact JSONL export output must be outside the input dataset"},
      {{"-f", "cj", "-t", "cj", "--overwrite"}, "compact JSONL export output must be outside the input dataset"},
      {{"-f", "cj", "-t", "s3://bucket-name/x"}, "compact JSONL export requires a local output directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"export", "-o", "compact-jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_in(dir.path(), args);
    EXPECT_NE(r.exit_status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "o"));
  EXPECT_FALSE(fs::exists(dir / "cj/not"));  // nothing was written into the input
}

TEST(CompactJsonlExport, RowsThatWouldLeaveTheirDirectoryAreRefused) {
  Scratch dir;
  // The key has the full length of 64 characters, so the offload cases below are refused for their
  // path or for the extra raw value, not for a short key.
  const std::string digest(64, 'a');
  struct Case {
    std::vector<CjxRow> rows;
    std::string message;
  };
  // No offload file exists in these tables. Getting the path message, and not a read error, shows
  // that the path is checked before anything is opened.
  const std::vector<Case> cases = {
      {{{"../escape.jsonl", "{}\n", std::nullopt}}, "compact JSONL filename escapes output"},
      {{{"/abs.jsonl", "{}\n", std::nullopt}}, "compact JSONL filename escapes output"},
      {{{"a.jsonl", std::nullopt, std::nullopt}}, "compact JSONL row must contain exactly one of _raw_ or _offload_"},
      {{{"a.jsonl", "{}\n", "{\"path\":\"_offload\",\"key\":\"" + digest + "\"}"}},
       "compact JSONL row must contain exactly one of _raw_ or _offload_"},
      {{{"a.jsonl", std::nullopt, "{\"path\":\"../outside\",\"key\":\"" + digest + "\"}"}},
       "compact JSONL offload path escapes dataset"},
      {{{"a.jsonl", std::nullopt, "{\"path\":\"/etc/passwd\",\"key\":\"" + digest + "\"}"}},
       "compact JSONL offload path escapes dataset"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own table and output, t0 and t0-out and so on, so no earlier result can
    // influence it.
    const std::string name = "t" + std::to_string(n++);
    cjx_write_table(dir / name, c.rows);
    auto r = run_in(dir.path(), {"export", "-f", name, "-t", name + "-out", "-o", "compact-jsonl"});
    EXPECT_EQ(r.exit_status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
  }
  // From t0-out, ../escape.jsonl would resolve to this place in the scratch directory.
  EXPECT_FALSE(fs::exists(dir / "escape.jsonl"));

  // Two rows of one file are concatenated in table order; "." components
  // are followed.
  cjx_write_table(dir / "ok", {{"x/./a.jsonl", "1\n", std::nullopt}, {"b.jsonl", "2", std::nullopt},
                               {"x/a.jsonl", "3\n", std::nullopt}});
  auto r = run_in(dir.path(), {"export", "-f", "ok", "-t", "ok-out", "-o", "compact-jsonl"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // x/./a.jsonl and x/a.jsonl name one file, and the row for b.jsonl stands between them. The
  // writer must therefore append 3 to a file it has already left, not start it again.
  EXPECT_EQ(cjx_files_below(dir / "ok-out"), (std::map<std::string, std::string>{{"b.jsonl", "2"}, {"x/a.jsonl", "1\n3\n"}}));
}

// Names left beside the output by a replacement: staging directories and
// moved-aside old outputs.
std::vector<std::string> cjx_replacement_leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Only direct children of dir are examined, so callers pass the directory that contains the
    // output.
    if (name.starts_with(".tessaly-export-")) names.push_back(name);
  }
  return names;
}

TEST(CompactJsonlExport, OverwriteKeepsTheOldOutputWhenTheExportFails) {
  Scratch dir;
  // old.jsonl is also the name in each table's first row, so writing straight into the existing
  // output would change its bytes and be noticed.
  const std::map<std::string, std::string> old_files = {{"old.jsonl", "old\n"}, {"keep/x.json", "{}"}};
  // Each table fails on its second row, after the first row's file was written.
  cjx_write_table(dir / "bad-row", {{"old.jsonl", "new\n", std::nullopt}, {"../escape.jsonl", "x", std::nullopt}});
  // The path is acceptable, but no file is stored under this key, so the failure comes from
  // reading the offload and not from checking the row.
  cjx_write_table(dir / "bad-offload", {{"old.jsonl", "new\n", std::nullopt},
                                        {"c.jsonl", std::nullopt,
                                         "{\"path\":\"_offload\",\"key\":\"" + std::string(64, 'a') + "\"}"}});
  struct Case {
    std::string input;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"bad-row", "compact JSONL filename escapes output"},
                                         {"bad-offload", "read compact JSONL offload"}}) {
    SCOPED_TRACE(c.input);
    // The old output is rebuilt for each case, so damage done by one failure cannot carry over
    // into the next.
    fs::remove_all(dir / "out");
    for (const auto& [name, bytes] : old_files) write_file_text(dir / "out" / name, bytes);
    auto r = run_in(dir.path(), {"export", "-f", c.input, "-t", "out", "-o", "compact-jsonl", "--overwrite"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The old tree must survive unchanged, with no new file added, and the next check makes sure
    // the failed staging directory was removed too.
    EXPECT_EQ(cjx_files_below(dir / "out"), old_files);
    EXPECT_EQ(cjx_replacement_leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "escape.jsonl"));
  }
}

TEST(CompactJsonlExport, OverwriteLeavesOnlyTheNewOutput) {
  Scratch dir;
  cjx_write_table(dir / "cj", {{"a.jsonl", "1\n", std::nullopt}, {"sub/b.jsonl", "2\n", std::nullopt}});
  const std::map<std::string, std::string> new_files = {{"a.jsonl", "1\n"}, {"sub/b.jsonl", "2\n"}};
  write_file_text(dir / "elsewhere/kept.json", "{}");
  struct Case {
    std::string name;
    // Run after out has been cleared, because each case needs a different kind of old output in
    // the same place.
    std::function<void()> make_old;
    std::string to;
  };
  // For a path written as out/ the standard filename() is empty, so code that derives a sibling or
  // final name from it must handle the slash. The link case points at a directory with a file in
  // it, so that following the link would be visible.
  const std::vector<Case> cases = {
      {"directory", [&] { write_file_text(dir / "out/stale/old.jsonl", "old\n"); }, "out"},
      {"directory named with a trailing slash", [&] { write_file_text(dir / "out/old.jsonl", "old\n"); }, "out/"},
      {"regular file", [&] { write_file_text(dir / "out", "old"); }, "out"},
      {"symbolic link", [&] { fs::create_directory_symlink(dir / "elsewhere", dir / "out"); }, "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a symbolic link remove_all deletes the link and leaves its target alone.
    fs::remove_all(dir / "out");
    c.make_old();
    auto r = run_in(dir.path(), {"export", "-f", "cj", "-t", c.to, "-o", "compact-jsonl", "--overwrite"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The text is matched only up to output= because the cases spell the path differently.
    EXPECT_NE(r.err.find("format=compact-jsonl rows=2 output="), std::string::npos) << r.err;
    // Listing out would follow a link, so the tree comparison alone could not tell a real
    // directory from a link to one.
    EXPECT_FALSE(fs::is_symlink(dir / "out"));
    EXPECT_EQ(cjx_files_below(dir / "out"), new_files);
    EXPECT_EQ(cjx_replacement_leftovers(dir.path()), std::vector<std::string>{});
  }
  // A replaced link loses the link only.
  EXPECT_EQ(cjx_files_below(dir / "elsewhere"), (std::map<std::string, std::string>{{"kept.json", "{}"}}));
}

// Renames onto the output: the first (the swap of the two names) fails as on
// a file system without it; with `fail_placing` the move of the new output
// into place fails too. Everything else goes through.
std::atomic<int> cjx_renames_onto_output{0};
std::atomic<bool> cjx_fail_placing{false};
// Called for the steps of a durable write; a non-zero return is the errno the step is to fail
// with, and 0 lets it proceed. It is a plain function without captures, so its counter and switch
// live at namespace scope.
int cjx_rename_faults(DurableWriteStep step, const fs::path& path) {
  // Moving the old output aside targets another name, so that rename is neither counted nor
  // failed.
  if (step != DurableWriteStep::rename || path.filename() != "out") return 0;
  const int n = ++cjx_renames_onto_output;
  if (n == 1) return EINVAL;
  // With the flag set, the renames onto out run as follows: 1 is the swap and gets EINVAL, 2
  // places the new output and gets EIO, and 3 puts the old output back and must succeed.
  if (n == 2 && cjx_fail_placing) return EIO;
  return 0;
}

TEST(CompactJsonlExport, OverwriteWithoutANameSwapMovesTheOldOutputAsideAndBack) {
  Scratch dir;
  cjx_write_table(dir / "cj", {{"a.jsonl", "1\n", std::nullopt}});
  const std::map<std::string, std::string> old_files = {{"old.jsonl", "old\n"}};
  struct Case {
    bool fail_placing;
    std::map<std::string, std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{false, {{"a.jsonl", "1\n"}}}, {true, old_files}}) {
    SCOPED_TRACE(c.fail_placing);
    fs::remove_all(dir / "out");
    for (const auto& [name, bytes] : old_files) write_file_text(dir / "out" / name, bytes);
    // The hook picks its fault by count, so the count has to start from zero for each case.
    cjx_renames_onto_output = 0;
    cjx_fail_placing = c.fail_placing;
    // The exporter is called directly here and not through run_in, because the hook is set in this
    // process and would not reach a separately started program.
    const DurableWriteFaultHook previous = set_durable_write_fault_hook(cjx_rename_faults);
    auto rows = export_compact_jsonl({dir / "cj", dir / "out", true});
    // Restored before any assertion, since a failing ASSERT returns at once and would leave the
    // faults active for later tests.
    set_durable_write_fault_hook(previous);
    EXPECT_EQ(rows.has_value(), !c.fail_placing);
    if (c.fail_placing) {
      // error() may be read only when there is no value, so an unexpected success has to stop the
      // test here.
      ASSERT_FALSE(rows);
      EXPECT_NE(rows.error().to_string().find("replace compact JSONL export"), std::string::npos)
          << rows.error().to_string();
    }
    // With the placing failure, expected is the old tree, which shows that the old output was
    // moved back. Otherwise only the new file may be there.
    EXPECT_EQ(cjx_files_below(dir / "out"), c.expected);
    EXPECT_EQ(cjx_replacement_leftovers(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace compact_jsonl_export_tests
}  // namespace corvane::tessaly_cli
