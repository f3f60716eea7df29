// Table writes fed chunk by chunk while the publish encodes the next chunk:
// the batch stream between the two threads, and the three streamed table
// writes, which must give the same tables as writing the collected batches
// and commit nothing when abandoned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/batch_stream.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/src/store/storyline/streamed_table_writes.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using storyline_testing::make_document;

// The encoded batches of one chunk of `ids`' documents (4 turns each).
StorylineTableBatches chunk_of(const std::vector<std::string>& ids) {
  // Puts the rows of all documents of a chunk into one batch per table. For {"a", "b"} the runs
  // batch has two rows, and the steps batch has those of a followed by those of b.
  std::vector<StorylineRunRow> runs;
  std::vector<StorylineStepRow> steps;
  std::vector<StorylineToolCallRow> calls;
  for (const std::string& id : ids) {
    auto group = storyline_document_to_rows(make_document(id, 4));
    EXPECT_TRUE(group) << group.error().to_string();
    runs.push_back(group->run);
    steps.insert(steps.end(), group->steps.begin(), group->steps.end());
    calls.insert(calls.end(), group->tool_calls.begin(), group->tool_calls.end());
  }
  StorylineTableBatches batches;
  // The slots are runs, steps and tool calls, in this order. The tests below rely on the same
  // numbering when they pass `kind` 0, 1 or 2 to storyline_table_name and
  // storyline_table_location.
  batches[0].push_back(*encode_storyline_batch_guarded(std::span<const StorylineRunRow>(runs)));
  batches[1].push_back(*encode_storyline_batch_guarded(std::span<const StorylineStepRow>(steps)));
  batches[2].push_back(*encode_storyline_batch_guarded(std::span<const StorylineToolCallRow>(calls)));
  return batches;
}

// Reads the file in binary mode, so the bytes come back untranslated. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes of the one data file of the table at `location`.
std::string only_data_file(const std::string& location) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(location) / "data")) {
    files.push_back(entry.path());
  }
  // Comparing one file covers the whole table only if there is just one, so the count is checked
  // first. The check is not fatal, hence the guard against an empty list on the next line.
  EXPECT_EQ(files.size(), 1u) << location;
  return files.empty() ? std::string() : file_bytes(files.front());
}

// Makes run rows for documents d0, d1 and so on. The stream tests tell batches apart by row count
// alone, so the contents do not matter; zero rows gives a batch that has the schema and nothing
// else.
arrow::RecordBatch batch_with_rows(std::int64_t rows) {
  std::vector<StorylineRunRow> runs;
  for (std::int64_t i = 0; i < rows; ++i) {
    auto group = storyline_document_to_rows(make_document(fmt::format("d{}", i), 1));
    runs.push_back(group->run);
  }
  return *encode_storyline_batch_guarded(std::span<const StorylineRunRow>(runs));
}

// Runs each case on one thread: push, end the stream, push once more, ask for rows, then read to
// the end. In the first case batches of 0, 2 and 1 rows go in, wait_for_rows answers true, next()
// gives 0, 2 and 1 back in that order, and a fourth next() reports the end.
TEST(StorylineBatchStream, EndsErrsAndWaitsForRowsAsPushed) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> pushed;  // row counts of the pushed batches
    bool abandon;                      // else closed
    bool has_rows;                     // what wait_for_rows answers (when not abandoned)
    std::size_t read;                  // batches next() gives before its end or error
  };
  const std::vector<Case> cases = {
      {"closed with rows", {0, 2, 1}, false, true, 3},
      {"closed with only an empty batch", {0}, false, false, 1},
      {"closed empty", {}, false, false, 0},
      {"abandoned drops what was not read", {2, 1}, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorylineBatchStream stream(runs_table_schema());
    // Nothing reads yet, so push() has to return with up to three batches queued; a push that
    // waited for a reader would hang here.
    for (std::int64_t rows : c.pushed) stream.push(batch_with_rows(rows));
    if (c.abandon) {
      // Abandoning differs from closing in two ways: batches that are still queued are discarded,
      // and this error is what both wait_for_rows() and next() answer from then on.
      stream.abandon(Error("stopped"));
    } else {
      stream.close();
    }
    stream.push(batch_with_rows(1));  // ignored once ended
    // Asking for rows must not use up a batch. In the first case it has to look past a leading
    // empty batch to answer true, and the loop below still expects that empty batch first.
    auto has_rows = stream.wait_for_rows();
    if (c.abandon) {
      ASSERT_FALSE(has_rows);
      EXPECT_EQ(has_rows.error().message(), "stopped");
    } else {
      ASSERT_TRUE(has_rows);
      EXPECT_EQ(*has_rows, c.has_rows);
    }
    for (std::size_t i = 0; i < c.read; ++i) {
      auto batch = stream.next();
      // Two checks in one: the outer result is an error if the stream was abandoned, and the inner
      // optional is empty once a closed stream has run out.
      ASSERT_TRUE(batch && *batch);
      EXPECT_EQ((*batch)->num_rows(), c.pushed[i]);
    }
    auto last = stream.next();
    if (c.abandon) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message(), "stopped");
    } else {
      ASSERT_TRUE(last);
      // An ended stream gives an empty optional, not an error. If the push after the end had been
      // accepted, this call would return its one-row batch instead.
      EXPECT_FALSE(last->has_value());
    }
  }
}

// The 20 ms delay makes it likely that the reader is already waiting when the first batch arrives.
// That batch is empty, so the reader has to go on waiting until the three-row batch before it can
// answer true.
TEST(StorylineBatchStream, AReaderWaitsForTheProducer) {
  StorylineBatchStream stream(runs_table_schema());
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream.push(batch_with_rows(0));
    stream.push(batch_with_rows(3));
    stream.close();
  });
  auto has_rows = stream.wait_for_rows();
  ASSERT_TRUE(has_rows);
  EXPECT_TRUE(*has_rows);
  std::int64_t rows = 0;
  for (;;) {
    auto batch = stream.next();
    ASSERT_TRUE(batch);
    // An empty optional means the producer has closed the stream and nothing is queued. The sum is
    // then 0 + 3.
    if (!*batch) break;
    rows += (*batch)->num_rows();
  }
  producer.join();
  EXPECT_EQ(rows, 3);
}

// Writes the documents a, b and c twice, once streamed as two chunks and once as collected
// batches, into two generations of one directory, and compares versions and file bytes. It then
// goes on with the streamed tables to check appends.
TEST(StorylineStreamedTableWrites, GiveTheSameTablesAsWritingTheCollectedBatches) {
  TempDir dir;
  const auto streamed_paths = StorylineTablePaths::for_generation(dir.path().string(), "gen-streamed");
  const auto collected_paths = StorylineTablePaths::for_generation(dir.path().string(), "gen-collected");
  const StorylineTableBatches first = chunk_of({"a", "b"});
  const StorylineTableBatches second = chunk_of({"c"});

  auto writes = StorylineStreamedTableWrites::create(streamed_paths, false);
  ASSERT_TRUE(writes->push(first));
  ASSERT_TRUE(writes->push(second));
  auto versions = writes->finish();
  ASSERT_TRUE(versions) << versions.error().to_string();

  StorylineTableBatches collected = first;
  // Adds the second chunk's batch behind the first's for each table, the order in which the stream
  // received them. Taking only front() is enough because chunk_of makes one batch per table.
  for (std::size_t kind = 0; kind < 3; ++kind) collected[kind].push_back(second[kind].front());
  auto expected = create_generation_tables(collected_paths, collected, false, StorylineWriteOrder::concurrent);
  ASSERT_TRUE(expected) << expected.error().to_string();
  EXPECT_EQ(*versions, *expected);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(storyline_table_name(kind));
    // Comparing bytes also catches a different row order or a different split into batches, which
    // equal versions and row counts would not show.
    EXPECT_EQ(only_data_file(storyline_table_location(streamed_paths, kind)),
              only_data_file(storyline_table_location(collected_paths, kind)));
  }

  // Appending a chunk adds one version per table; a group that got no rows
  // adds none, like the append of collected batches.
  auto target = streamed_paths;
  // An append starts from the versions recorded in the paths, so the result of each finished group
  // is written back into `target` before the next one begins.
  set_storyline_table_versions(target, *versions);
  auto append = StorylineStreamedTableWrites::append(target);
  ASSERT_TRUE(append->push(chunk_of({"d"})));
  auto appended = append->finish();
  ASSERT_TRUE(appended) << appended.error().to_string();
  for (int kind = 0; kind < 3; ++kind) EXPECT_EQ((*appended)[static_cast<std::size_t>(kind)], (*versions)[static_cast<std::size_t>(kind)] + 1);
  set_storyline_table_versions(target, *appended);
  // One batch per table with the right schema and no rows, so the group does receive a push but
  // has nothing to store.
  StorylineTableBatches empty;
  for (int kind = 0; kind < 3; ++kind) {
    empty[static_cast<std::size_t>(kind)].push_back(*arrow::RecordBatch::make_empty(
        kind == 0 ? runs_table_schema() : kind == 1 ? steps_table_schema() : tool_calls_table_schema()));
  }
  auto nothing = StorylineStreamedTableWrites::append(target);
  ASSERT_TRUE(nothing->push(empty));
  auto unchanged = nothing->finish();
  ASSERT_TRUE(unchanged) << unchanged.error().to_string();
  EXPECT_EQ(*unchanged, *appended);
  auto runs = lance::Dataset::open(target.runs_uri);
  ASSERT_TRUE(runs);
  // The table is opened without naming a version. Finding the version of the append of d shows
  // that the empty group after it added none.
  EXPECT_EQ(runs->version(), (*appended)[0]);
  // The documents a, b, c and d, one run row each.
  EXPECT_EQ(*runs->count_rows(), 4u);
}

// Covers both ways to give a group up: calling abandon() on a new generation, and letting an
// unfinished append go out of scope. The inner blocks destroy the group before the tables are
// inspected.
TEST(StorylineStreamedTableWrites, AnAbandonedGroupCommitsNothing) {
  TempDir dir;
  const auto paths = StorylineTablePaths::for_generation(dir.path().string(), "gen-fresh");
  {
    auto writes = StorylineStreamedTableWrites::create(paths, false);
    ASSERT_TRUE(writes->push(chunk_of({"a", "b"})));
    writes->abandon();
  }
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(storyline_table_name(kind));
    auto table = lance::Dataset::open(storyline_table_location(paths, kind));
    ASSERT_FALSE(table);
    // The kind matters: only not_found says that no table was committed, while another error could
    // come from a table that exists but fails to open.
    EXPECT_EQ(table.error().kind(), ErrorKind::not_found);
  }

  // Appends at recorded versions: dropping the group unfinished abandons it.
  auto created = create_generation_tables(paths, chunk_of({"a"}), false, StorylineWriteOrder::concurrent);
  ASSERT_TRUE(created) << created.error().to_string();
  auto target = paths;
  set_storyline_table_versions(target, *created);
  {
    auto writes = StorylineStreamedTableWrites::append(target);
    // Neither finish() nor abandon() follows; the destructor at the end of this block has to leave
    // the tables alone.
    ASSERT_TRUE(writes->push(chunk_of({"b"})));
  }
  for (int kind = 0; kind < 3; ++kind) {
    auto table = lance::Dataset::open(storyline_table_location(paths, kind));
    ASSERT_TRUE(table);
    // Opening gives the current version, so it would be higher than the one created if the row for
    // b had been committed.
    EXPECT_EQ(table->version(), (*created)[static_cast<std::size_t>(kind)]);
  }
}

// The data files under `location`/data once there are any (bounded wait:
// a closed group stores them without waiting for its commits).
std::size_t data_files_once_stored(const std::string& location) {
  // Polls every 10 ms for at most 6000 tries, about a minute of sleeping, and returns as soon as
  // it sees a file. A timeout returns 0, which fails the caller's comparison with 1.
  const std::filesystem::path dir = std::filesystem::path(location) / "data";
  for (int attempt = 0; attempt < 6000; ++attempt) {
    std::size_t files = 0;
    // The writer may not have made the directory yet, and iterating over a missing one throws.
    if (std::filesystem::exists(dir)) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.path().extension() == ".lance";
    }
    if (files > 0) return files;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// close() ends the input and lets the data files be written, while the commits wait for
// release_commits(). The first half releases with an error and the second with success, each in
// its own generation.
TEST(StorylineStreamedTableWrites, AClosedGroupStoresItsFilesAndCommitsOnlyWhenReleased) {
  TempDir dir;
  const auto paths = StorylineTablePaths::for_generation(dir.path().string(), "gen-held");
  {
    // Released with an error: the files are stored, nothing is committed,
    // and the group fails with that error.
    auto writes = StorylineStreamedTableWrites::create(paths, false);
    ASSERT_TRUE(writes->push(chunk_of({"a", "b"})));
    writes->close();
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(storyline_table_name(kind));
      // Waiting for the file first gives the next check its meaning: the data is already on disk,
      // yet the table cannot be opened because its commit is still held back.
      EXPECT_EQ(data_files_once_stored(storyline_table_location(paths, kind)), 1u);
      auto table = lance::Dataset::open(storyline_table_location(paths, kind));
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().kind(), ErrorKind::not_found);
    }
    // The status passed here decides the outcome: an error makes the group give up its commits and
    // becomes the failure that finish() returns.
    writes->release_commits(fail(Error(ErrorKind::unavailable, "content objects not durable")));
    auto finished = writes->finish();
    ASSERT_FALSE(finished);
    // Compares only the end of the text, which leaves room for context added in front of the
    // released error.
    EXPECT_TRUE(finished.error().to_string().ends_with("content objects not durable")) << finished.error().to_string();
  }
  // Looks again after finish(), since a commit made in spite of the failed release would appear
  // only now.
  for (int kind = 0; kind < 3; ++kind) {
    auto table = lance::Dataset::open(storyline_table_location(paths, kind));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().kind(), ErrorKind::not_found);
  }

  // Released: the three tables commit the rows pushed before close().
  const auto fresh = StorylineTablePaths::for_generation(dir.path().string(), "gen-released");
  auto writes = StorylineStreamedTableWrites::create(fresh, false);
  ASSERT_TRUE(writes->push(chunk_of({"a", "b"})));
  writes->close();
  // An empty Status means success, so the three held commits may go ahead.
  writes->release_commits({});
  auto versions = writes->finish();
  ASSERT_TRUE(versions) << versions.error().to_string();
  auto runs = lance::Dataset::open(fresh.runs_uri);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->version(), (*versions)[0]);
  // One run row each for a and b, both pushed before close().
  EXPECT_EQ(*runs->count_rows(), 2u);
}

// Only one of the three table writes is made to fail, and the group as a whole must fail with that
// table's error.
TEST(StorylineStreamedTableWrites, AFailedTableWriteFailsTheGroup) {
  TempDir dir;
  const auto paths = StorylineTablePaths::for_generation(dir.path().string(), "gen-taken");
  // `steps` exists already: creating it fails.
  StorylineTableBatches only_steps = chunk_of({"x"});
  // Slot 1 holds the steps. The runs and tool call locations stay free, so the taken steps table
  // is the only obstacle for the group created next.
  ASSERT_TRUE(storyline_write_table_and_index(paths.steps_uri, 1, only_steps[1], false));
  auto writes = StorylineStreamedTableWrites::create(paths, false);
  // Not asserted, because the outcome depends on timing: the steps write may or may not have
  // failed by the time the chunk is pushed.
  Status pushed = writes->push(chunk_of({"a"}));
  auto finished = writes->finish();
  ASSERT_FALSE(finished);
  // The message has to name the steps table, the cause, and not one of the tables whose write
  // ended because of it.
  EXPECT_TRUE(finished.error().to_string().starts_with("open Storyline Lance table " + paths.steps_uri))
      << finished.error().to_string();
  // If the push did notice the failure, it must have reported the same error as finish(), so a
  // caller may stop at either.
  if (!pushed) {
    EXPECT_EQ(pushed.error(), finished.error());
  }
}

}  // namespace
}  // namespace corvane::tessaly
