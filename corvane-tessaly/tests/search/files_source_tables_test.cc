// The tables of a Dataset's file-backed Sources through the SQL engine:
// trajectory files of several formats side by side, local and on an object
// store, document tables with JSON filter push-down, compact JSONL records,
// and files that changed after the snapshot.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/search/files/file_source_tables.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"
#include "corvane-tessaly/tests/support/peer_stores.h"

namespace corvane::tessaly {
namespace files_source_tables_test {

namespace fs = std::filesystem;
using formats_test::TestDirectory;

std::string sample(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/samples/" + name; }

// Pins a local file as a Source. `file` is both the path below root and the value that queries
// later see in `_file_`. The file must already exist, because fs::file_size throws when it does
// not.
std::shared_ptr<const MountedSource> local_source(const fs::path& root, const std::string& file) {
  auto s = std::make_shared<MountedSource>();
  s->file = file;
  // The size is read here, at the moment of the call. A test that wants a stale Source has to call
  // this before it alters the file, and one that wants a valid Source has to finish writing first.
  s->pinned = MountedLocalFile{(root / file).string(), fs::file_size(root / file), std::nullopt, std::nullopt, std::nullopt};
  return s;
}

// Keeps the session alive for a test and turns each answer into one string. A failed query comes
// back as text starting with "ERROR: ", so the same call serves exact comparisons of rows and
// searches for a refusal message.
struct Mounted {
  std::shared_ptr<sql::Session> session;
  std::string jsonl(std::string_view sql) const {
    auto out = session->to_jsonl(sql);
    return out ? *out : "ERROR: " + out.error().to_string();
  }
};

// Creates a fresh session with a `logs` schema and registers the Sources in it. Registration is
// expected to succeed even for a Source whose file has changed since it was pinned; the tests for
// changed files depend on the refusal arriving with the first query instead.
Mounted mount(const std::vector<std::shared_ptr<const MountedSource>>& sources) {
  auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
  EXPECT_TRUE(session.has_value());
  EXPECT_TRUE((*session)->create_schema("logs", false).has_value());
  auto registered = register_file_source_tables(**session, "logs", sources, default_catalog_snapshot_options());
  EXPECT_TRUE(registered.has_value()) << registered.error().to_string();
  return Mounted{*session};
}

// A Dataset directory with one file of each local sample format.
std::vector<std::shared_ptr<const MountedSource>> sample_dataset(const fs::path& root) {
  // Sample name on the left, path inside the Dataset on the right. The right side becomes the
  // `_file_` value, so the expected rows of the tests repeat these paths. No format is handed over
  // with a Source; the tables have to work it out from the file.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"fix-flaky-test.atif.json", "atif/run.json"},
      {"codex-rollout-2026-03-02-shop-api.jsonl", "codex/rollout.jsonl"},
      {"claude-code-session-calendar.jsonl", "claude/session.jsonl"},
      {"session_steps.json", "openai/session_steps.json"},
  };
  std::vector<std::shared_ptr<const MountedSource>> out;
  for (const auto& [from, to] : files) {
    // Each target lies in a subdirectory, which copy_file does not create by itself. The copy has
    // to precede local_source, which measures the target.
    fs::create_directories((root / to).parent_path());
    fs::copy_file(sample(from), root / to);
    out.push_back(local_source(root, to));
  }
  return out;
}

// The same plus an ACTF file and a Storyline JSON file.
std::vector<std::shared_ptr<const MountedSource>> all_formats_dataset(const fs::path& root) {
  auto out = sample_dataset(root);
  fs::create_directories(root / "actf");
  fs::copy_file(formats_test::fixture_path("exchange2/swe-task-17.actf.json"), root / "actf/task.actf.json");
  out.push_back(local_source(root, "actf/task.actf.json"));
  // The Storyline file is the ATIF sample decoded and encoded again, so `atif/run.json` and
  // `story/run.storyline.json` describe the same run. Queries that relate rows across tables
  // therefore need `_file_` as well as the document id.
  auto docs = decode_document(SourceFormat::atif, formats_test::read_file_bytes(sample("fix-flaky-test.atif.json")));
  EXPECT_TRUE(docs.has_value());
  std::string text;
  EXPECT_TRUE(encode_document(SourceFormat::storyline, *docs, text).has_value());
  fs::create_directories(root / "story");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before local_source takes its size two lines below.
  std::ofstream(root / "story/run.storyline.json") << text;
  out.push_back(local_source(root, "story/run.storyline.json"));
  return out;
}

TEST(FilesSourceTables, SeveralFormatsSideBySide) {
  TestDirectory dir;
  Mounted m = mount(all_formats_dataset(dir.path()));
  // Six files were mounted, and each of them must give at least one run. DISTINCT folds files with
  // several runs into one row, and ORDER BY makes the order independent of the order of mounting.
  EXPECT_EQ(m.jsonl("SELECT DISTINCT _file_ FROM logs.runs ORDER BY _file_"),
            "{\"_file_\":\"actf/task.actf.json\"}\n{\"_file_\":\"atif/run.json\"}\n"
            "{\"_file_\":\"claude/session.jsonl\"}\n{\"_file_\":\"codex/rollout.jsonl\"}\n"
            "{\"_file_\":\"openai/session_steps.json\"}\n{\"_file_\":\"story/run.storyline.json\"}\n");
  EXPECT_EQ(m.jsonl("SELECT count(*) > 0 AS any FROM logs.steps WHERE _file_ = 'codex/rollout.jsonl'"), "{\"any\":true}\n");
  // The left join keeps a step that has no run and leaves `r.document_id` null for it, so a count
  // of zero means that each step finds a run in its own file.
  EXPECT_EQ(m.jsonl("SELECT count(*) = 0 AS none FROM logs.steps s LEFT JOIN logs.runs r "
                    "ON r._file_ = s._file_ AND r.document_id = s.document_id WHERE r.document_id IS NULL"),
            "{\"none\":true}\n");
  // Document tables: each file shows up in its own format's table only.
  for (const auto& [table, expected] : std::vector<std::pair<std::string, bool>>{
           {"atif", true}, {"codex", true}, {"claude", true}, {"openai_msg", true}, {"storyline", true},
           {"actf", true}, {"markdown", false}}) {
    // Comparing the full text also proves that the table exists: `markdown` has no file here and
    // must answer false, whereas an unknown table would give an "ERROR: " string. The doubled
    // braces are fmt escapes for single ones.
    EXPECT_EQ(m.jsonl("SELECT count(*) > 0 AS any FROM logs." + table), fmt::format("{{\"any\":{}}}\n", expected))
        << table;
  }
  // The Storyline columns, and a per-run view over steps as the catalog builds one.
  EXPECT_EQ(m.jsonl("SELECT count(*) = 0 AS none FROM logs.steps WHERE message_value IS NULL OR message_kind IS NULL"),
            "{\"none\":true}\n");
  // Both subqueries match on `_file_` and `document_id` together. With the document id alone, the
  // ATIF file and the Storyline file made from it could count each other's steps.
  ASSERT_TRUE(m.session
                  ->execute_ddl("CREATE VIEW logs.per_run AS SELECT r.*, (SELECT COUNT(*) FROM logs.steps s WHERE "
                                "s._file_ = r._file_ AND s.document_id = r.document_id) AS step_count, (SELECT "
                                "array_agg(s.message_value ORDER BY s.step_id) FROM logs.steps s WHERE s._file_ = "
                                "r._file_ AND s.document_id = r.document_id) AS messages_value FROM logs.runs r")
                  .has_value());
  // The sum over runs equals the plain count when each step is counted under exactly one run. A
  // step without a run would lower the sum, and two runs with the same file and document id would
  // raise it.
  EXPECT_EQ(m.jsonl("SELECT sum(step_count) = (SELECT count(*) FROM logs.steps) AS same FROM logs.per_run"),
            "{\"same\":true}\n");
  // Codex rows are the file's lines, named path#line.
  EXPECT_EQ(m.jsonl("SELECT id FROM logs.codex LIMIT 1"), "{\"id\":\"rollout.jsonl#1\"}\n");
  // The plan prints the pushed filter with `?` in place of the literal, so the test looks for the
  // column and operator and not for the file name.
  EXPECT_NE(m.jsonl("EXPLAIN SELECT * FROM logs.runs WHERE _file_ = 'atif/run.json'").find("_file_ = ?"),
            std::string::npos);
}

TEST(FilesSourceTables, MountedDirectoryThroughTheCatalogSnapshot) {
  TestDirectory dir;
  // The returned Sources are dropped on purpose: only the files on disk matter here, and
  // build_catalog_snapshot has to find and pin them itself.
  all_formats_dataset(dir.path() / "logs");
  auto mount_record = dataset_mount_new("logs", (dir.path() / "logs").string());
  ASSERT_TRUE(mount_record.has_value());
  auto snapshot = build_catalog_snapshot({*mount_record}, std::string("logs"), default_catalog_snapshot_options());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  ASSERT_EQ((*snapshot)->dataset_sources.size(), 1u);
  // A reference into the snapshot, which therefore has to outlive it.
  const auto& sources = (*snapshot)->dataset_sources[0].sources;
  EXPECT_EQ(sources.size(), 6u);
  Mounted m = mount(sources);
  // Only the Source a `_file_` filter names is read.
  EXPECT_EQ(m.jsonl("SELECT count(*) > 0 AS any FROM logs.steps WHERE _file_ = 'codex/rollout.jsonl'"), "{\"any\":true}\n");
  // Changed after the snapshot was taken (touched only): refused on first read.
  fs::last_write_time(dir.path() / "logs/atif/run.json",
                      fs::last_write_time(dir.path() / "logs/atif/run.json") + std::chrono::seconds(7));
  // Without a `_file_` filter the count needs the runs of all six files, so the scan reaches the
  // touched one, and that single refusal fails the whole query. The earlier query named only the
  // Codex file and did not read this one. The size is unchanged, so the modification time alone
  // gives it away.
  EXPECT_NE(m.jsonl("SELECT count(DISTINCT _file_) AS n FROM logs.runs")
                .find("trajectory query file changed after manifest creation: "),
            std::string::npos);
}

TEST(FilesSourceTables, JoinsAcrossFilesMustMatchTheFile) {
  TestDirectory dir;
  Mounted m = mount(sample_dataset(dir.path()));
  sql::ExecuteOptions options;
  // The check is switched on per call through these options, not in the session. The 4 is the
  // number of files that sample_dataset creates.
  options.join_check = sql::MultiFileJoinRegistry{{{"logs", 4}}, std::string("logs")};
  // The join compares only `run_id`, which could pair rows of different files, so it is refused
  // with an error before any count is returned.
  auto refused = m.session->collect("SELECT count(*) FROM logs.steps s JOIN logs.tool_calls t ON s.run_id = t.run_id", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "multi-file trajectory joins must include left._file_ = right._file_");
  // Adding the equality on `_file_` satisfies the check; the document and step ids then pick the
  // matching rows inside one file.
  auto joined = m.session->collect(
      "SELECT count(*) FROM logs.steps s JOIN logs.tool_calls t ON s._file_ = t._file_ AND s.document_id = t.document_id "
      "AND s.step_id = t.step_id",
      options);
  EXPECT_TRUE(joined.has_value()) << joined.error().to_string();
  auto analyzed = m.session->to_jsonl("EXPLAIN ANALYZE SELECT count(*) FROM logs.runs");
  ASSERT_TRUE(analyzed.has_value()) << analyzed.error().to_string();
  // An ungrouped count gives exactly one row, whatever the number of runs, and the analyzed plan
  // reports that row.
  EXPECT_NE(analyzed->find("output_rows=1"), std::string::npos);
}

TEST(FilesSourceTables, JsonFiltersNarrowDocumentsThroughNormalizedTables) {
  TestDirectory dir;
  fs::create_directories(dir.path() / "a");
  fs::copy_file(sample("fix-flaky-test.atif.json"), dir.path() / "a/run.json");
  Mounted m = mount({local_source(dir.path(), "a/run.json")});
  const std::string session = m.jsonl("SELECT session_id FROM logs.runs LIMIT 1");
  ASSERT_NE(session.find("session_id"), std::string::npos) << session;
  // Cuts the value out of a row with a single string column. For `{"session_id":"abc"}` the `:"`
  // is at 13 and the last quote at 18, so the text starts at 15 and is 18 - 13 - 2 = 3 characters
  // long. A second column after it would end up inside the result.
  const std::string id = session.substr(session.find(":\"") + 2, session.rfind('"') - session.find(":\"") - 2);
  // The id is pasted between single quotes, so it must not contain one itself.
  const std::string filter = fmt::format("json_get_string(data, '$.session_id') = '{}'", id);
  EXPECT_EQ(m.jsonl("SELECT count(*) > 0 AS any FROM logs.atif WHERE " + filter), "{\"any\":true}\n");
  EXPECT_EQ(m.jsonl("SELECT count(*) AS n FROM logs.atif WHERE json_get_string(data, '$.session_id') = 'nobody'"),
            "{\"n\":0}\n");
  const std::string plan = m.jsonl("EXPLAIN SELECT id FROM logs.atif WHERE " + filter);
  // The JSON path `$.session_id` has been turned into a filter on the `session_id` column of the
  // normalized runs table. That lets the scan choose documents without evaluating the JSON
  // function on each of them.
  EXPECT_NE(plan.find("VirtualDocumentPushdown: table=runs, filter=session_id = '" + id + "'"), std::string::npos)
      << plan;
  // A view over the same table shares its scan: nothing is pushed then.
  ASSERT_TRUE(m.session->execute_ddl("CREATE VIEW logs.all_atif AS SELECT * FROM logs.atif").has_value());
  // The first branch matches nothing and the second returns the whole table, so the sum must equal
  // the plain count. If the filter of the first branch were pushed into the scan they share, the
  // view would lose its documents too and the count would fall short.
  EXPECT_EQ(m.jsonl("SELECT count(*) AS n FROM (SELECT id FROM logs.atif "
                    "WHERE json_get_string(data, '$.session_id') = 'nobody' UNION ALL SELECT id FROM logs.all_atif)"),
            m.jsonl("SELECT count(*) AS n FROM logs.atif"));
  // A disjunction is not pushed; the engine still filters.
  const std::string either = m.jsonl("EXPLAIN SELECT id FROM logs.atif WHERE " + filter + " OR id = 'x'");
  // A document may qualify through `id = 'x'` although its session differs. Narrowing by session
  // would drop it before the engine could test the other half.
  EXPECT_EQ(either.find("VirtualDocumentPushdown"), std::string::npos) << either;
}

TEST(FilesSourceTables, FilesChangedAfterTheSnapshotAreRefused) {
  TestDirectory dir;
  fs::copy_file(sample("fix-flaky-test.atif.json"), dir.path() / "run.json");
  // Pinned before the append below, so the Source holds the size without the extra newline.
  auto source = local_source(dir.path(), "run.json");
  {
    // Grown between the snapshot and the first query.
    std::ofstream(dir.path() / "run.json", std::ios::app) << "\n";
    Mounted m = mount({source});
    // White space after a JSON value is still valid JSON, so this refusal comes from the size that
    // no longer fits and not from the parser.
    EXPECT_NE(m.jsonl("SELECT * FROM logs.runs").find("trajectory query file changed after manifest creation: "),
              std::string::npos);
  }
  // The file exists and is one byte too long, so the copy must be allowed to overwrite it.
  fs::copy_file(sample("fix-flaky-test.atif.json"), dir.path() / "run.json", fs::copy_options::overwrite_existing);
  Mounted m = mount({local_source(dir.path(), "run.json")});
  // This query has to succeed first: it reads the file in its untouched state, which the next step
  // then changes.
  EXPECT_NE(m.jsonl("SELECT count(*) AS n FROM logs.runs").find("\"n\""), std::string::npos);
  // Touched after it was first read: every table refuses it now.
  fs::last_write_time(dir.path() / "run.json", fs::last_write_time(dir.path() / "run.json") + std::chrono::seconds(3));
  for (const std::string table : {"logs.atif"}) {
    // The earlier read went through `logs.runs`, this one goes through the document table, so the
    // refusal is not bound to the table that read the file first. A touch leaves the size as
    // pinned, so the time has to be compared as well.
    EXPECT_NE(m.jsonl("SELECT * FROM " + table).find("trajectory query file changed after manifest creation: "),
              std::string::npos)
        << table;
  }
}

TEST(FilesSourceTables, ObjectStoreFilesAreCopiedOnceAndCleanedUp) {
  // Catalog copies go to the temporary directory, which other test processes
  // share: this test counts the ones it makes in a directory of its own.
  const fs::path own_tmp = fs::temp_directory_path() / ("files-source-tables-" + std::to_string(::getpid()));
  // A process id can be reused, so an earlier run may have left a directory of this name. It is
  // emptied before the test counts anything in it.
  fs::remove_all(own_tmp);
  fs::create_directories(own_tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The
  // optional keeps an unset variable apart from one set to an empty value.
  const std::optional<std::string> saved_tmpdir = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", own_tmp.c_str(), 1);
  // Puts the environment back on each way out of the test, including the early return of a failed
  // ASSERT. It holds references, so both referents are declared before it. Sessions and the store
  // are declared after it and are destroyed first, which lets them remove their copies while the
  // directory still exists.
  struct RestoreTmpdir {
    const std::optional<std::string>& saved;
    const fs::path& dir;
    ~RestoreTmpdir() {
      if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
      std::error_code ec;
      // The error_code overload reports failure without throwing; an exception leaving a
      // destructor would end the process.
      fs::remove_all(dir, ec);
    }
  } restore{saved_tmpdir, own_tmp};
  auto store = testing::open_azurite_test_store();
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  const std::string bytes = formats_test::read_file_bytes(sample("fix-flaky-test.atif.json"));
  ASSERT_TRUE((*store)->put("logs/run.json", bytes).has_value());
  // The same bytes under a name without an extension, so the name gives no hint of the format.
  ASSERT_TRUE((*store)->put("logs/noext", bytes).has_value());
  // Stats the object at the time of the call and pins that metadata, which makes the call order
  // matter just as with local_source. The result of stat is unwrapped twice: once for the error
  // and once for an object that does not exist.
  auto object_source = [&](const std::string& path) {
    auto meta = (*store)->stat(path);
    EXPECT_TRUE(meta.has_value() && meta->has_value());
    auto s = std::make_shared<MountedSource>();
    // Drops the five characters of `logs/`, so `logs/run.json` shows up as `run.json`. The paths
    // passed in must start with that prefix.
    s->file = path.substr(5);
    s->pinned = MountedObjectFile{"az://test/" + path, **meta, *store, std::nullopt};
    return std::shared_ptr<const MountedSource>(std::move(s));
  };
  // temp_directory_path follows TMPDIR, so this lists the test's own directory. It is taken after
  // the store is opened, so entries made up to that point are not counted as copies.
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) before.insert(e.path());
  {
    Mounted m = mount({object_source("logs/run.json"), object_source("logs/noext")});
    EXPECT_EQ(m.jsonl("SELECT DISTINCT _file_ FROM logs.runs ORDER BY _file_"),
              "{\"_file_\":\"noext\"}\n{\"_file_\":\"run.json\"}\n");
    EXPECT_EQ(m.jsonl("SELECT count(*) > 0 AS any FROM logs.atif"), "{\"any\":true}\n");
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (!before.count(e.path()) && e.path().filename().string().starts_with("tessaly-catalog-")) {
        for (const auto& f : fs::directory_iterator(e.path())) copies.push_back(f.path());
      }
    }
    // Two objects were read by two queries through different tables, yet there are two copies and
    // not four: the second query used the files of the first. The count has to be made inside this
    // block, while the session is alive.
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_TRUE(std::any_of(copies.begin(), copies.end(), [](const fs::path& p) { return p.extension() == ".json"; }));
  }
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (!before.count(e.path())) {
      // The block has ended and the session with it, so no copy directory may remain.
      EXPECT_FALSE(e.path().filename().string().starts_with("tessaly-catalog-")) << e.path();
    }
  }
  // An object that vanished or changed size since the snapshot.
  auto gone = object_source("logs/run.json");
  // One more byte is stored after `gone` was pinned, so the Source carries a size that the object
  // no longer has.
  ASSERT_TRUE((*store)->put("logs/run.json", bytes + "\n").has_value());
  Mounted m = mount({gone});
  EXPECT_NE(m.jsonl("SELECT * FROM logs.runs").find("size changed while freezing Dataset snapshot"), std::string::npos);
}

TEST(FilesSourceTables, CodexObjectOnS3KeepsItsName) {
  auto store = testing::open_fault_s3_test_store();
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  const std::string bytes = formats_test::read_file_bytes(sample("codex-rollout-2026-03-02-shop-api.jsonl"));
  ASSERT_TRUE((*store)->put("day/rollout.jsonl", bytes).has_value());
  auto meta = (*store)->stat("day/rollout.jsonl");
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  auto s = std::make_shared<MountedSource>();
  s->file = "day/rollout.jsonl";
  s->pinned = MountedObjectFile{"s3://bucket/day/rollout.jsonl", **meta, *store, std::nullopt};
  Mounted m = mount({s});
  // The id uses the base name of the object, `rollout.jsonl`, and not the name of any temporary
  // copy, while `_file_` below keeps the full `day/rollout.jsonl`.
  EXPECT_EQ(m.jsonl("SELECT id FROM logs.codex LIMIT 1"), "{\"id\":\"rollout.jsonl#1\"}\n");
  EXPECT_EQ(m.jsonl("SELECT DISTINCT _file_ FROM logs.steps"), "{\"_file_\":\"day/rollout.jsonl\"}\n");
}

// A compact JSONL Dataset of three records, the last one offloaded.
void write_compact_dataset(const fs::path& root, std::string_view offloaded) {
  using namespace arrow;
  const Metadata json{{"ARROW:extension:name", "lance.json"}};
  // `id`, `timestamp`, `filename` and `data` may not be null; the other three may. The
  // `tessaly.columns` entry ties the extra `model` column to `$.model` in the record. `_raw_` has
  // no JSON mark because it holds the line as plain bytes.
  auto schema = make_schema({field("id", utf8(), false), field("timestamp", utf8(), false), field("filename", utf8(), false),
                             field("data", large_binary(), false, json), field("model", large_binary(), true, json),
                             field("_offload_", large_binary(), true, json), field("_raw_", large_binary(), true)},
                            {{"tessaly.format", "compact-jsonl/v1"},
                             {"tessaly.columns", "[{\"name\":\"model\",\"path\":\"$.model\"}]"}});
  StringBuilder id, ts, file;
  LargeBinaryBuilder data, model, offload, raw;
  // Each line keeps its final newline, since `_raw_` stores the line byte for byte.
  const std::vector<std::string> lines = {"{\"id\":\"a\",\"model\":\"m1\"}\n", "{\"id\":\"b\"}\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    id.append(i == 0 ? "a" : "b");
    ts.append("");
    file.append("in.jsonl");
    data.append(*lance::jsonb_from_text(lines[i]));
    if (i == 0) {
      model.append(*lance::jsonb_from_text("\"m1\""));
    } else {
      model.append_null();
    }
    offload.append_null();
    raw.append(lines[i]);
  }
  // The file name of an offloaded record is the BLAKE3 hash of its content, so a reader can verify
  // the bytes against the name alone.
  const std::string key = hash::blake3_hex(offloaded);
  fs::create_directories(root / "_offload");
  std::ofstream(root / "_offload" / key, std::ios::binary) << offloaded;
  id.append("c");
  ts.append("");
  file.append("in.jsonl");
  // `data` is not nullable, so the offloaded record carries a JSON null there. A null in `_raw_`
  // together with a filled `_offload_` says that the bytes are in the side file.
  data.append(*lance::jsonb_from_text("null"));
  model.append_null();
  offload.append(*lance::jsonb_from_text(fmt::format("{{\"path\":\"_offload\",\"key\":\"{}\"}}", key)));
  raw.append_null();
  std::vector<Array> cols;
  // The order must be that of the schema fields above, because columns are matched by position.
  for (ArrayBuilder* b : std::initializer_list<ArrayBuilder*>{&id, &ts, &file, &data, &model, &offload, &raw}) {
    cols.push_back(*b->finish());
  }
  auto batch = RecordBatch::make(schema, std::move(cols));
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  VectorBatchReader reader(schema, {*batch});
  auto written = lance::Dataset::write(root.string(), reader, lance::WriteMode::create);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
}

TEST(FilesSourceTables, CompactJsonlRecordsReadBackWithOffloads) {
  TestDirectory dir;
  const std::string big = "{\"id\":\"c\",\"blob\":\"" + std::string(1000, 'x') + "\"}\n";
  write_compact_dataset(dir.path() / "mirror", big);
  auto s = std::make_shared<MountedSource>();
  s->file = "mirror";
  s->pinned = MountedCompactJsonl{(dir.path() / "mirror").string()};
  Mounted m = mount({s});
  // A null column is left out of the JSON row, so `b`, which has no model, and `c`, whose content
  // is offloaded, show only their id.
  EXPECT_EQ(m.jsonl("SELECT id, json_get_string(model, '$') AS model FROM logs.records ORDER BY id"),
            "{\"id\":\"a\",\"model\":\"m1\"}\n{\"id\":\"b\"}\n{\"id\":\"c\"}\n");
  // The length is that of the side file: 18 characters before the x's, 1000 x's and 3 after them
  // make 1021.
  EXPECT_EQ(m.jsonl("SELECT length(_raw_) AS n FROM logs.records WHERE id = 'c'"),
            fmt::format("{{\"n\":{}}}\n", big.size()));
  // A compact Source adds no rows to the normalized tables, but querying them must still work.
  EXPECT_EQ(m.jsonl("SELECT count(*) AS n FROM logs.runs"), "{\"n\":0}\n");
  // A tampered offload file is refused.
  for (const auto& e : fs::directory_iterator(dir.path() / "mirror/_offload")) std::ofstream(e.path()) << "{}";
  // The content is now `{}` under the old name, so its hash differs from the key as soon as
  // `_raw_` is fetched.
  EXPECT_NE(m.jsonl("SELECT _raw_ FROM logs.records").find("does not match its key"), std::string::npos);
}

}  // namespace files_source_tables_test
}  // namespace corvane::tessaly
