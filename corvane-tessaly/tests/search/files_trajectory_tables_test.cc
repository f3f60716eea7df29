// Trajectory files queried in place through the SQL engine: every exchange
// format, `_file_` pruning, the parsed-file cache and the refusals.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/search/files/file_trajectory_source.h"
#include "corvane-tessaly/src/search/files/local_query_manifest.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace files_trajectory_tables_test {

namespace fs = std::filesystem;
using formats_test::TestDirectory;

std::string sample_path(const std::string& name) { return std::string(CORVANE_SOURCE_DIR) + "/samples/" + name; }

// `name` may contain directories, as in `a/one.json`; they are created first. An existing target
// is replaced.
void copy_into(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::create_directories((dir / name).parent_path());
  fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
}

// Binary mode writes the newlines as given. The stream closes when the function returns, so a
// manifest resolved afterwards sees the final size.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs the whole chain: detect the format and list the files, build the data source, open a
// session, register the tables. The files must be written before the call, because later changes
// count against the manifest. A manifest or source failure is recorded and gives a null session,
// which callers check. `keep` hands out the source for tests that read its counters.
std::shared_ptr<sql::Session> session_over(const fs::path& input, FileTrajectoryDataSourceOptions options = {},
                                           std::shared_ptr<const FileTrajectoryDataSource>* keep = nullptr) {
  auto manifest = resolve_detected_query_input(input, LocalQueryManifestOptions{});
  EXPECT_TRUE(manifest.has_value()) << manifest.error().to_string();
  if (!manifest) return nullptr;
  auto source = new_file_trajectory_data_source(*manifest, options);
  EXPECT_TRUE(source.has_value()) << source.error().to_string();
  if (!source) return nullptr;
  auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
  EXPECT_TRUE(session.has_value());
  EXPECT_TRUE(register_file_query_tables(**source, **session).has_value());
  if (keep) *keep = *source;
  return *session;
}

// Gives rows or an "ERROR: " text in one string, so a test can look for a refusal the same way it
// compares results.
std::string jsonl(sql::Session& session, std::string_view sql) {
  auto out = session.to_jsonl(sql);
  return out ? *out : "ERROR: " + out.error().to_string();
}

// A Storyline JSON file made from the ATIF sample.
std::string storyline_json_text() {
  auto bytes = formats_test::read_file_bytes(sample_path("fix-flaky-test.atif.json"));
  auto docs = decode_document(SourceFormat::atif, bytes);
  EXPECT_TRUE(docs.has_value());
  std::string out;
  EXPECT_TRUE(encode_document(SourceFormat::storyline, *docs, out).has_value());
  return out;
}

TEST(FilesTrajectoryTables, EveryFormatAnswersSqlInPlace) {
  struct Case {
    std::string format;
    std::string source;  // a sample or fixture path; empty: Storyline JSON made here
    std::string name;
  };
  const std::vector<Case> cases = {
      {"atif", sample_path("fix-flaky-test.atif.json"), "run.atif.json"},
      {"openai-msg", sample_path("session_steps.json"), "session_steps.json"},
      {"codex", sample_path("codex-rollout-2026-03-02-shop-api.jsonl"), "rollout.jsonl"},
      {"claude-code", sample_path("claude-code-session-calendar.jsonl"), "claude.jsonl"},
      {"actf", formats_test::fixture_path("exchange2/swe-task-17.actf.json"), "swe-task-17.actf.json"},
      {"storyline", "", "run.storyline.json"},
  };
  // Each case gets its own directory, so the manifest has one format to detect and a failure is
  // traced to the format by name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TestDirectory dir;
    if (c.source.empty()) {
      write_text(dir.path() / c.name, storyline_json_text());
    } else {
      copy_into(c.source, dir.path(), c.name);
    }
    auto manifest = resolve_detected_query_input(dir.path(), LocalQueryManifestOptions{});
    ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
    // The format was not passed in; it has to be detected from the file and come out under the
    // expected identifier.
    EXPECT_EQ(source_format_identifier(manifest->format), c.format);
    auto session = session_over(dir.path());
    ASSERT_TRUE(session);
    // The directory holds one file, so the grouping gives exactly one row, and its `_file_` is the
    // path relative to the directory.
    const std::string runs = jsonl(*session, "SELECT _file_, count(*) > 0 AS any FROM runs GROUP BY _file_");
    EXPECT_EQ(runs, fmt::format("{{\"_file_\":\"{}\",\"any\":true}}\n", c.name));
    const std::string steps = jsonl(*session, "SELECT count(*) > 0 AS any FROM steps WHERE _file_ = '" + c.name + "'");
    EXPECT_EQ(steps, "{\"any\":true}\n");
    // The joined count equals the number of steps only if steps without a run and steps matched by
    // several runs do not shift it.
    const std::string joined =
        jsonl(*session, "SELECT count(*) = (SELECT count(*) FROM steps) AS same FROM runs r JOIN steps s "
                        "ON r._file_ = s._file_ AND r.document_id = s.document_id");
    EXPECT_EQ(joined, "{\"same\":true}\n");
  }
}

TEST(FilesTrajectoryTables, SchemasShowJsonAsTextAndFileLast) {
  const auto& steps = *file_trajectory_table_schema(StorylineTableKind::steps);
  EXPECT_EQ(steps.fields.back().name, "_file_");
  EXPECT_FALSE(steps.fields.back().nullable);
  // JSON values appear as one text column ending in `_json`. The kind columns that the
  // `logs.steps` table of a mounted Dataset offers are absent from this schema.
  EXPECT_TRUE(steps.field_index("message_json").has_value());
  EXPECT_TRUE(steps.field_index("reasoning_effort_json").has_value());
  EXPECT_FALSE(steps.field_index("message_kind").has_value());
  EXPECT_FALSE(steps.field_index("reasoning_effort_kind").has_value());
  for (StorylineTableKind kind : {StorylineTableKind::steps, StorylineTableKind::tool_calls}) {
    for (const arrow::Field& f : file_trajectory_table_schema(kind)->fields) {
      // JSON held as binary would use this type, so its absence shows that steps and tool calls
      // expose JSON as text.
      EXPECT_NE(f.type.id, arrow::TypeId::large_binary) << f.name;
    }
  }
  const auto& runs = *file_trajectory_table_schema(StorylineTableKind::runs);
  // The one additional field is `_file_`.
  EXPECT_EQ(runs.fields.size(), runs_table_schema()->fields.size() + 1);
}

TEST(FilesTrajectoryTables, FileFiltersPruneFilesAndJoinParsesOnce) {
  TestDirectory dir;
  // Both files have the same content, so `_file_` is the only thing that tells their rows apart.
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "a/one.json");
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "b/two.json");
  std::shared_ptr<const FileTrajectoryDataSource> source;
  auto session = session_over(dir.path(), {}, &source);
  ASSERT_TRUE(session);
  // The counters belong to the source and add up over all queries of the session, so each check
  // below includes the work of the queries before it.
  auto& m = *source->metrics.inner;
  EXPECT_EQ(jsonl(*session, "SELECT DISTINCT _file_ FROM runs WHERE _file_ = 'b/two.json'"), "{\"_file_\":\"b/two.json\"}\n");
  // The filter names one file, and the other is not opened at all.
  EXPECT_EQ(m.files_parsed.load(), 1u);
  EXPECT_EQ(jsonl(*session, "SELECT count(DISTINCT _file_) AS n FROM runs WHERE _file_ LIKE 'a/%'"), "{\"n\":1}\n");
  // LIKE prunes as well: only `a/one.json` is parsed, which brings the total from 1 to 2.
  EXPECT_EQ(m.files_parsed.load(), 2u);
  // Both files are cached now: the join is served without parsing.
  EXPECT_EQ(jsonl(*session, "SELECT count(DISTINCT r._file_) AS n FROM runs r JOIN steps s ON r._file_ = s._file_ "
                            "WHERE s.turn_ordinal >= 0"),
            "{\"n\":2}\n");
  // The filter on `turn_ordinal` keeps the steps on the general path, which uses the cache. On the
  // projected path they would be parsed again and this count would grow.
  EXPECT_EQ(m.files_parsed.load(), 2u);
  // One miss for the first load of each file; the join adds none.
  EXPECT_EQ(m.cache_misses.load(), 2u);
  EXPECT_GE(m.cache_hits.load(), 2u);

  auto plan = session->to_jsonl("EXPLAIN SELECT * FROM steps WHERE _file_ = 'a/one.json'");
  ASSERT_TRUE(plan.has_value());
  EXPECT_NE(plan->find("_file_ = ?"), std::string::npos) << *plan;
}

TEST(FilesTrajectoryTables, ProjectedStepsStreamWithoutTheCache) {
  TestDirectory dir;
  // The steps of `s1` are written in the order 3, 1, 2 on purpose, so the results show whether
  // rows come back by step id or in file order.
  write_text(dir.path() / "runs.jsonl",
             R"({"schema_version":"ATIF-v1.4","session_id":"s1","agent":{"name":"a","version":"1"},"steps":[)"
             R"({"step_id":3,"source":"agent","message":"c","metrics":{"latency_ms":12.9}},)"
             R"({"step_id":1,"source":"user","message":"a"},{"step_id":2,"source":"agent","message":"b","tool_calls":[{"tool_call_id":"t","function_name":"f","arguments":{}}]}]})"
             "\n"
             R"({"schema_version":"ATIF-v1.4","session_id":"s2","agent":{"name":"a","version":"1"},"steps":[)"
             R"({"step_id":1,"source":"user","message":"x"},{"step_id":2,"source":"agent","message":"y"}]})"
             "\n");
  FileTrajectoryDataSourceOptions options;
  // One row per batch, so a result of several rows crosses batch borders.
  options.batch_size = 1;
  std::shared_ptr<const FileTrajectoryDataSource> source;
  auto session = session_over(dir.path(), options, &source);
  ASSERT_TRUE(session);
  auto& m = *source->metrics.inner;
  // Steps 2 and 3 come back in ascending order although the file lists 3 first, and without an
  // ORDER BY.
  EXPECT_EQ(jsonl(*session, "SELECT document_id, step_id FROM steps WHERE session_id = 's1' AND step_id BETWEEN 2 AND 3"),
            "{\"document_id\":\"s1\",\"step_id\":2}\n{\"document_id\":\"s1\",\"step_id\":3}\n");
  // The query needs only columns that the projected path can compute, so the parsed-file cache is
  // not even asked.
  EXPECT_EQ(m.cache_misses.load(), 0u);
  EXPECT_EQ(m.projected_files.load(), 1u);
  EXPECT_EQ(m.files_parsed.load(), 1u);
  // `s2` fails the session filter as a whole document.
  EXPECT_EQ(m.documents_pruned.load(), 1u);
  EXPECT_EQ(m.rows_pruned.load(), 3u);  // s2's two steps and s1's step 1
  // Nulls are left out of the row. Step 2 has a tool call and gets the kind `autonomous`; the
  // others have no kind, and their effective kind falls back to `dialogue`. The latency of 12.9 ms
  // is cut to 12, not rounded to 13.
  EXPECT_EQ(jsonl(*session, "SELECT step_id, kind, effective_kind, latency FROM steps WHERE session_id = 's1'"),
            "{\"step_id\":1,\"effective_kind\":\"dialogue\"}\n"
            "{\"step_id\":2,\"kind\":\"autonomous\",\"effective_kind\":\"autonomous\"}\n"
            "{\"step_id\":3,\"effective_kind\":\"dialogue\",\"latency\":12}\n");
  // Columns the projected path does not compute take the general path, with the cache.
  EXPECT_EQ(jsonl(*session, "SELECT count(*) AS n FROM steps WHERE turn_ordinal >= 0"), "{\"n\":5}\n");
  // The first miss of this session, because only the query on `turn_ordinal` went through the
  // cache.
  EXPECT_EQ(m.cache_misses.load(), 1u);
  EXPECT_NE(jsonl(*session, "EXPLAIN SELECT step_id FROM steps WHERE session_id = 's1'").find("session_id = ?"),
            std::string::npos);
}

TEST(FilesTrajectoryTables, ProjectedActfStepsNameAttempts) {
  TestDirectory dir;
  // Builds one attempt with step 2 ahead of step 1 and a null content in step 1. Doubled braces
  // become single ones here. The result is then passed to the outer format as an argument, so its
  // braces are not interpreted a second time.
  auto attempt = [](std::string_view first) {
    return fmt::format(
        R"({{"trajectory":{{"schema_version":"ACTF_v1.0","started_at":"2026-03-02T10:15:00Z","steps":[)"
        R"({{"step_id":2,"assistant_content":{{"content":"{}"}},"metric":{{"llm_infer_ms":910.5}},"started_at":"2026-03-02T10:15:01Z","finished_at":"2026-03-02T10:15:02Z"}},)"
        R"({{"step_id":1,"assistant_content":{{"content":null}},"started_at":"2026-03-02T10:15:00Z","finished_at":"2026-03-02T10:15:01Z"}}]}}}})",
        first);
  };
  write_text(dir.path() / "task.actf.json",
             fmt::format(R"({{"task_id":"t","attempts":{{"x":{},"y":{}}}}})", attempt("hi"), attempt("yo")));
  std::shared_ptr<const FileTrajectoryDataSource> source;
  // The format is given and not detected, so session_over cannot be used here.
  auto manifest = resolve_query_input_with_format(dir.path(), SourceFormat::actf, {});
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  auto made = new_file_trajectory_data_source(*manifest, FileTrajectoryDataSourceOptions{});
  ASSERT_TRUE(made.has_value());
  auto session = *sql::build_query_runtime(sql::QueryRuntimeOptions{});
  ASSERT_TRUE(register_file_query_tables(**made, *session).has_value());
  // Each attempt becomes a document of its own: task `t` with attempt key `x` gives `t#attempt-x`,
  // while `run_id` stays the bare task id. `message_json` holds JSON text, so the quotes around
  // `hi` belong to the value and are escaped again in the output. 910.5 ms is cut to 910.
  EXPECT_EQ(jsonl(*session, "SELECT document_id, run_id, step_id, message_json, latency FROM steps WHERE step_id = 2"),
            "{\"document_id\":\"t#attempt-x\",\"run_id\":\"t\",\"step_id\":2,\"message_json\":\"\\\"hi\\\"\",\"latency\":910}\n"
            "{\"document_id\":\"t#attempt-y\",\"run_id\":\"t\",\"step_id\":2,\"message_json\":\"\\\"yo\\\"\",\"latency\":910}\n");
  EXPECT_EQ((*made)->metrics.inner->projected_files.load(), 1u);
  // A null content reads as an empty JSON string and not as a null column. The filter also shows
  // that `session_id` carries the attempt's document id.
  EXPECT_EQ(jsonl(*session, "SELECT message_json FROM steps WHERE session_id = 't#attempt-x' AND step_id = 1"),
            "{\"message_json\":\"\\\"\\\"\"}\n");
}

TEST(FilesTrajectoryTables, ProjectedStepsRefusals) {
  struct Case {
    std::string content;
    std::string message;
  };
  // Opens a document up to its steps array; each case that uses it adds the steps and the closing
  // `]}`.
  const std::string head = R"({"schema_version":"ATIF-v1.4","session_id":"s","agent":{"name":"a","version":"1"},"steps":[)";
  const std::vector<Case> cases = {
      {head + R"({"step_id":0,"source":"user","message":"a"}]})", "ATIF step_id must start from 1"},
      {head + R"({"step_id":4,"source":"user","message":"a"},{"step_id":4,"source":"user","message":"b"}]})",
       "duplicate ATIF step_id 4 in document s"},
      {head + R"({"step_id":1,"source":"user","message":"a"}]})" + "\n" + head +
           R"({"step_id":1,"source":"user","message":"a"}]})",
       "duplicate ATIF document_id 's' in "},
      {R"({"schema_version":"ATIF-v1.4","agent":{"name":"a","version":"1"},"steps":[]})",
       "ATIF trajectory requires session_id or trajectory_id"},
      {"[]", "ATIF input contains no trajectories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestDirectory dir;
    // The bare array is one JSON document and is stored as `.json`; the other cases hold one
    // document per line.
    write_text(dir.path() / (c.content == "[]" ? "run.json" : "run.jsonl"), c.content + "\n");
    auto manifest = resolve_query_input_with_format(dir.path(), SourceFormat::atif, {});
    // Resolving does not judge the content: each of these inputs yields a manifest, and the
    // refusal appears when the table is read.
    ASSERT_TRUE(manifest.has_value());
    auto source = new_file_trajectory_data_source(*manifest, FileTrajectoryDataSourceOptions{});
    auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
    ASSERT_TRUE(register_file_query_tables(**source, **session).has_value());
    // `step_id` alone keeps the query on the projected path, which has checks and messages of its
    // own. An empty array, for example, is reported here as containing no trajectories, while a
    // full read of `runs` says that the document cannot be empty.
    const std::string out = jsonl(**session, "SELECT step_id FROM steps");
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST(FilesTrajectoryTables, CacheLimitsAndBatchSize) {
  TestDirectory dir;
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "a.json");
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "b.json");
  FileTrajectoryDataSourceOptions options;
  // Room for a single parsed file, so reading the second one must push out the first.
  options.cache_files = 1;
  options.batch_size = 2;
  std::shared_ptr<const FileTrajectoryDataSource> source;
  auto session = session_over(dir.path(), options, &source);
  ASSERT_TRUE(session);
  auto& m = *source->metrics.inner;
  ASSERT_TRUE(session->collect("SELECT * FROM runs WHERE _file_ = 'a.json'").has_value());
  ASSERT_TRUE(session->collect("SELECT * FROM runs WHERE _file_ = 'b.json'").has_value());
  // `b.json` displaced `a.json`.
  EXPECT_EQ(m.cache_evictions.load(), 1u);
  ASSERT_TRUE(session->collect("SELECT * FROM runs WHERE _file_ = 'a.json'").has_value());
  // The misses are a, b and a again, because the first entry was gone by the third query.
  EXPECT_EQ(m.cache_misses.load(), 3u);
  // Batches of at most two rows reach the engine.
  auto batches = source->steps->load_file(*std::make_shared<FileState>((*source->manifest.files)[0]));
  // Loads the first file of the manifest directly from the steps table, without the engine, so the
  // batch sizes are those of the loader itself.
  ASSERT_TRUE(batches.has_value());
  for (const auto& b : *batches) EXPECT_LE(b.num_rows(), 2);
  // Guards the check above: with only one batch, the limit of two rows would hardly be put to use.
  EXPECT_GT(batches->size(), 1u);
}

TEST(FilesTrajectoryTables, ManyFilesLoadAheadInOrder) {
  TestDirectory dir;
  // Two digits with a leading zero make the sorted order of the names the numeric order,
  // `f00.json` to `f23.json`.
  for (int i = 0; i < 24; ++i) copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), fmt::format("f{:02}.json", i));
  FileTrajectoryDataSourceOptions options;
  // Four files may load at once while the cache keeps two, so files loaded ahead cannot depend on
  // staying in the cache until their turn.
  options.max_concurrent_files = 4;
  options.cache_files = 2;
  auto session = session_over(dir.path(), options);
  ASSERT_TRUE(session);
  auto batches = session->collect("SELECT _file_ FROM runs");
  ASSERT_TRUE(batches.has_value());
  std::vector<std::string> files;
  for (const auto& b : *batches) {
    const arrow::StringArray names(b.column(0).data_ptr());
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      // Records a name only when it differs from the previous one. If the rows of two files were
      // interleaved, a name would come up again and the list would grow beyond 24.
      if (files.empty() || files.back() != names.view(r)) files.emplace_back(names.view(r));
    }
  }
  ASSERT_EQ(files.size(), 24u);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  // A refused file in the middle fails the scan with its own message.
  fs::last_write_time(dir.path() / "f11.json", fs::last_write_time(dir.path() / "f11.json") + std::chrono::seconds(4));
  const std::string out = jsonl(*session, "SELECT count(*) FROM steps WHERE turn_ordinal >= 0");
  // Only this file was touched, and the filter on `turn_ordinal` makes the scan use the general
  // path. The message must name the file at fault even though its neighbours may be loading at the
  // same time.
  EXPECT_NE(out.find("f11.json"), std::string::npos) << out;
}

TEST(FilesTrajectoryTables, JoinByDocumentReadsEachFileOnce) {
  TestDirectory dir;
  std::string lines;
  // Forty documents in a single file, each with steps 1 and 2. The filter `step_id > 1` leaves one
  // step per run, hence 40 joined rows out of 80 steps.
  for (int i = 0; i < 40; ++i) {
    lines += fmt::format(R"({{"schema_version":"ATIF-v1.4","session_id":"s{}","agent":{{"name":"a","version":"1"}},)"
                         R"("steps":[{{"step_id":1,"source":"user","message":"a"}},{{"step_id":2,"source":"agent","message":"b"}}]}})",
                         i);
    lines += "\n";
  }
  write_text(dir.path() / "runs.jsonl", lines);
  std::shared_ptr<const FileTrajectoryDataSource> source;
  auto session = session_over(dir.path(), {}, &source);
  ASSERT_TRUE(session);
  EXPECT_EQ(jsonl(*session, "SELECT count(*) AS n FROM runs r JOIN steps s ON r._file_ = s._file_ "
                            "AND r.document_id = s.document_id WHERE s.step_id > 1"),
            "{\"n\":40}\n");
  // The inner side repeats once per run; the file is read once on each path.
  EXPECT_EQ(source->metrics.inner->files_parsed.load(), 2u);
  // One of the two reads is the projected scan of the steps, the other serves the runs. Reading
  // the file anew for each run would push the counts towards 40.
  EXPECT_EQ(source->metrics.inner->projected_files.load(), 1u);
}

TEST(FilesTrajectoryTables, ChangedFileIsRefused) {
  TestDirectory dir;
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "run.json");
  // The manifest is resolved here, so the session remembers the file as it was before the touch.
  auto session = session_over(dir.path());
  ASSERT_TRUE(session);
  // A newer modification time alone counts as a change.
  fs::last_write_time(dir.path() / "run.json", fs::last_write_time(dir.path() / "run.json") + std::chrono::seconds(5));
  const std::string out = jsonl(*session, "SELECT count(*) FROM runs");
  EXPECT_NE(out.find("trajectory query file changed after manifest creation: "), std::string::npos) << out;
  fs::remove(dir.path() / "run.json");
  // A directory now stands under the same name: the path exists but cannot be read as a file. The
  // refusal names this condition and not a changed file.
  fs::create_directory(dir.path() / "run.json");
  const std::string gone = jsonl(*session, "SELECT count(*) FROM runs");
  EXPECT_NE(gone.find("trajectory query input is no longer a regular file: "), std::string::npos) << gone;
}

TEST(FilesTrajectoryTables, BadInputMessages) {
  struct Case {
    std::string name;
    SourceFormat format;
    std::string content;
    std::string message;
  };
  // An empty list, a text cut off in the middle of an object, and valid JSON that is not a message
  // log. The last two messages are matched only by their beginning, since what follows depends on
  // the file and the parser.
  const std::vector<Case> cases = {
      {"empty.json", SourceFormat::atif, "[]", "ATIF document cannot be empty"},
      {"broken.storyline.json", SourceFormat::storyline, "{\"schema_version\": \"storyline/v1\", ", "parse storyline input "},
      {"not-a-run.json", SourceFormat::openai_msg, "{\"a\": 1}", "parse openai-msg input "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir;
    write_text(dir.path() / c.name, c.content);
    auto manifest = resolve_query_input_with_format(dir.path(), c.format, LocalQueryManifestOptions{});
    // Records the failure and goes on, so one bad case does not hide the results of the others.
    if (!manifest) {
      ADD_FAILURE() << manifest.error().to_string();
      continue;
    }
    auto source = new_file_trajectory_data_source(*manifest, FileTrajectoryDataSourceOptions{});
    ASSERT_TRUE(source.has_value());
    auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
    ASSERT_TRUE(register_file_query_tables(**source, **session).has_value());
    const std::string out = jsonl(**session, "SELECT * FROM runs");
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

TEST(FilesTrajectoryTables, DataSourceOptionChecks) {
  TestDirectory dir;
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "run.json");
  auto manifest = resolve_detected_query_input(dir.path(), LocalQueryManifestOptions{});
  ASSERT_TRUE(manifest.has_value());
  struct Case {
    // Edits fresh default options for one case, so each case states only what differs from a valid
    // setup.
    std::function<void(FileTrajectoryDataSourceOptions&)> change;
    // When set, replaces the detected format of the manifest.
    std::optional<SourceFormat> format;
    std::string message;
  };
  // The first case breaks three rules at once: batch size, concurrency and format. The expected
  // message names the batch size, which fixes that check as the first of the three.
  const std::vector<Case> cases = {
      {[](auto& o) { o.batch_size = 0; o.max_concurrent_files = 0; }, SourceFormat::agenticmd,
       "local query batch_size must be greater than zero"},
      {[](auto& o) { o.max_file_bytes = 0; }, {}, "local query max_file_bytes must be greater than zero"},
      {[](auto& o) { o.max_record_bytes = 0; }, {}, "local query max_record_bytes must be greater than zero"},
      {[](auto& o) { o.max_concurrent_files = 0; }, {}, "local query max_concurrent_files must be greater than zero"},
      {[](auto&) {}, SourceFormat::agenticmd, "file trajectory datasource does not support 'agenticmd'"},
      {[](auto&) {}, SourceFormat::canonical_event, "file trajectory datasource does not support 'canonical-event'"},
  };
  for (const Case& c : cases) {
    FileTrajectoryDataSourceOptions options;
    c.change(options);
    // A copy, so a format set by one case does not carry over into the next.
    LocalQueryManifest m = *manifest;
    if (c.format) m.format = *c.format;
    auto source = new_file_trajectory_data_source(m, options);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().to_string(), c.message);
  }
  auto small = *manifest;
  FileTrajectoryDataSourceOptions options;
  // One byte less than the size recorded in the manifest, the smallest step over the limit. The
  // source can still be created; the file is refused when a query reads it.
  options.max_file_bytes = (*manifest->files)[0].fingerprint.size - 1;
  auto source = new_file_trajectory_data_source(small, options);
  ASSERT_TRUE(source.has_value());
  auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
  ASSERT_TRUE(register_file_query_tables(**source, **session).has_value());
  EXPECT_NE(jsonl(**session, "SELECT * FROM runs").find("exceeding max_file_bytes"), std::string::npos);
}

TEST(FilesTrajectoryTables, RegistrationKeepsEarlierTablesOnFailure) {
  TestDirectory dir;
  copy_into(sample_path("fix-flaky-test.atif.json"), dir.path(), "run.json");
  auto manifest = resolve_detected_query_input(dir.path(), LocalQueryManifestOptions{});
  ASSERT_TRUE(manifest.has_value());
  auto source = new_file_trajectory_data_source(*manifest, FileTrajectoryDataSourceOptions{});
  ASSERT_TRUE(source.has_value());
  auto session = sql::build_query_runtime(sql::QueryRuntimeOptions{});
  // Takes the name `steps` in advance, so the registration below meets a conflict partway through.
  ASSERT_TRUE((*session)->register_table("public", "steps", (*source)->steps).has_value());
  auto registered = register_file_query_tables(**source, **session);
  ASSERT_FALSE(registered.has_value());
  EXPECT_NE(registered.error().to_string().find("register file-backed steps query table"), std::string::npos);
  // `runs` was registered before the conflict and stays usable, since nothing is rolled back.
  // `tool_calls` comes after `steps` and was not reached, so the query below does not find it.
  EXPECT_EQ(jsonl(**session, "SELECT count(DISTINCT _file_) AS n FROM runs"), "{\"n\":1}\n");
  EXPECT_NE(jsonl(**session, "SELECT * FROM tool_calls").find("not found"), std::string::npos);
}

TEST(FilesTrajectoryTables, FreshCountersPrintInOrder) {
  auto metrics = new_file_trajectory_query_metrics();
  const std::string text = metrics.inner->debug_string();
  // Both searches must land on the same position, so the first mention of `cache_hits` is the
  // counter itself with a value of zero.
  EXPECT_EQ(text.find("cache_hits: 0"), text.find("cache_hits"));
  EXPECT_LT(text.find("cache_evictions"), text.find("streaming_buffer_peak_bytes: 0"));
  // The number of files read at once follows the processor count but stays between 1 and 8: 32
  // gives 8, 4 gives 4, and a count of 0 still gives 1, which the option check requires.
  EXPECT_EQ(file_trajectory_options_for_processors(32).max_concurrent_files, 8u);
  EXPECT_EQ(file_trajectory_options_for_processors(4).max_concurrent_files, 4u);
  EXPECT_EQ(file_trajectory_options_for_processors(0).max_concurrent_files, 1u);
  FileReadLimiter limiter(3);
  // Nothing has been taken from the limiter yet, so all of its 3 permits are available.
  EXPECT_EQ(limiter.available(), 3u);
  EXPECT_EQ(limiter.maximum(), 3u);
}

}  // namespace files_trajectory_tables_test
}  // namespace corvane::tessaly
