// A Dataset holding several kinds of Source at once (a Storyline store, a
// canonical event store, trajectory files) through the SQL session: which
// table shows which Source, the document tables over a Storyline store, the
// join rule, and trajectory files changed after the snapshot was taken.
#include <gtest/gtest.h>

#include <fstream>

#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly {
namespace catalog_mixed_tests {

namespace fs = std::filesystem;
using namespace search_testing;

void mixed_copy_sample(const std::string& name, const fs::path& into) {
  fs::create_directories(into);
  fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / name, into / name, fs::copy_options::overwrite_existing);
}

void mixed_append_byte(const fs::path& file) {
  std::ofstream out(file, std::ios::app);
  out << ' ';
}

// A Storyline JSON document file.
void mixed_write_storyline_file(const fs::path& file) {
  std::ofstream(file) << write_storyline_document_text(storyline_testing::make_document("file-doc", 2), true);
}

class CatalogMixedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "mixed";
    publish_storyline((root_ / "store").string(), {storyline_testing::make_document("doc-a", 4),
                                                   storyline_testing::make_document("doc-big", 3, 70'000)});
    write_event_store((root_ / "ingest" / "events.lance").string(), session_events("s-1", 4));
    mixed_copy_sample("fix-flaky-test.atif.json", root_);
    mixed_copy_sample("session_steps.json", root_);
    mixed_write_storyline_file(root_ / "kept.storyline.json");
  }
  Mounted mount_mixed() { return mount({{"logs", root_.string()}}, "logs"); }
  TempDir dir_;
  fs::path root_;
};

TEST_F(CatalogMixedTest, EveryTableTakesItsRowsFromTheSourcesThatHaveThem) {
  Mounted m = mount_mixed();
  ASSERT_TRUE(m.engine.session);
  struct Case {
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SELECT _file_, kind, status FROM logs.sources ORDER BY _file_",
       "{\"_file_\":\"fix-flaky-test.atif.json\",\"kind\":\"file\",\"status\":\"ready\"}\n"
       "{\"_file_\":\"ingest/events.lance\",\"kind\":\"store\",\"status\":\"ready\"}\n"
       "{\"_file_\":\"kept.storyline.json\",\"kind\":\"file\",\"status\":\"ready\"}\n"
       "{\"_file_\":\"session_steps.json\",\"kind\":\"file\",\"status\":\"ready\"}\n"
       "{\"_file_\":\"store\",\"kind\":\"store\",\"status\":\"ready\"}\n"},
      {"SELECT _file_, COUNT(*) AS n FROM logs.runs GROUP BY _file_ ORDER BY _file_",
       "{\"_file_\":\"fix-flaky-test.atif.json\",\"n\":2}\n{\"_file_\":\"ingest/events.lance\",\"n\":1}\n"
       "{\"_file_\":\"kept.storyline.json\",\"n\":1}\n{\"_file_\":\"session_steps.json\",\"n\":2}\n"
       "{\"_file_\":\"store\",\"n\":2}\n"},
      {"SELECT COUNT(*) AS n FROM steps WHERE _file_ = 'store'", "{\"n\":7}\n"},
      {"SELECT _file_, COUNT(*) AS n FROM logs.events GROUP BY _file_", "{\"_file_\":\"ingest/events.lance\",\"n\":4}\n"},
      {"SELECT id FROM logs.atif ORDER BY id", "{\"id\":\"fix-flaky-test\"}\n{\"id\":\"fix-flaky-test.atif.json#2\"}\n"},
      // Sources in catalog order: the file, then the store's documents in storage order.
      {"SELECT id FROM logs.storyline", "{\"id\":\"file-doc\"}\n{\"id\":\"doc-a\"}\n{\"id\":\"doc-big\"}\n"},
      {"SELECT COUNT(*) AS n FROM openai_msg", "{\"n\":2}\n"},
      {"SELECT (SELECT COUNT(*) FROM actf) + (SELECT COUNT(*) FROM codex) + "
       "(SELECT COUNT(*) FROM claude) + (SELECT COUNT(*) FROM markdown) AS n",
       "{\"n\":0}\n"},
      {"SELECT COUNT(*) AS n FROM trajectories", "{\"n\":8}\n"},
      {"SELECT COUNT(*) AS n FROM logs.runs r JOIN logs.steps s ON s._file_ = r._file_ AND s.document_id = "
       "r.document_id WHERE r._file_ = 'store'",
       "{\"n\":7}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(jsonl(m, c.sql), c.expected);
  }
}

// Filters the catalog tables answer for exactly reach every kind of Source;
// where a Source cannot apply one exactly (trajectory files, the event
// fallback) the table applies it to that Source's rows. Each predicate gives
// the rows of the same predicate written so that no Source sees it.
TEST_F(CatalogMixedTest, PushedFiltersKeepTheRowsOfEverySource) {
  Mounted m = mount_mixed();
  ASSERT_TRUE(m.engine.session);
  struct Case {
    std::string pushed;
    std::string opaque;
  };
  const std::vector<Case> cases = {
      {"document_id = 'doc-a'", "document_id || '' = 'doc-a'"},
      {"document_id <> 'doc-a'", "document_id || '' <> 'doc-a'"},
      {"step_id >= 1", "step_id + 0 >= 1"},
      {"step_id IN (0, 2)", "step_id + 0 IN (0, 2)"},
      {"source LIKE 'us%'", "(source || '') LIKE 'us%'"},
      {"model_name IS NULL", "(model_name || '') IS NULL"},
      {"step_id < 2 AND _file_ <> 'store'", "step_id + 0 < 2 AND _file_ || '' <> 'store'"},
  };
  const std::string columns = "SELECT _file_, document_id, step_id, source FROM logs.steps WHERE ";
  const std::string order = " ORDER BY _file_, document_id, step_id";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushed);
    const std::string pushed = jsonl(m, columns + c.pushed + order);
    EXPECT_NE(pushed, "");
    EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
    EXPECT_EQ(pushed, jsonl(m, columns + c.opaque + order));
  }
  // A limit counts the rows left after the filters, whichever Source holds them.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM (SELECT step_id FROM logs.steps WHERE step_id >= 1 LIMIT 4)"),
            "{\"n\":4}\n");
  // A text literal against a number column compares as the engine does.
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM logs.steps WHERE step_id = '1'"),
            jsonl(m, "SELECT COUNT(*) AS n FROM logs.steps WHERE step_id = 1"));
}

TEST_F(CatalogMixedTest, StorylineStoreDocumentsInStorageOrderWithContentWhole) {
  Mounted m = mount({{"logs", (root_ / "store").string()}}, "logs");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT id FROM storyline"), "{\"id\":\"doc-a\"}\n{\"id\":\"doc-big\"}\n");
  // The 70,000-byte output is externalised in the store; the document
  // carries it whole.
  const std::string big = jsonl(m, "SELECT length(CAST(data AS TEXT)) > 70000 AS whole FROM storyline WHERE id = 'doc-big'");
  EXPECT_EQ(big, "{\"whole\":true}\n");
  // The document is the one the store's rows make.
  EXPECT_EQ(jsonl(m, "SELECT json_get_string(data, 'session') AS s FROM storyline WHERE id = 'doc-a'"),
            "{\"s\":\"doc-a\"}\n");
  for (std::string table : {"atif", "actf", "openai_msg", "codex", "claude", "markdown"}) {
    EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM " + table), "{\"n\":0}\n") << table;
  }
}

// Many documents are read with whole-table scans, a few by their ids; both
// give the same documents in storage order.
TEST_F(CatalogMixedTest, ManyStorylineDocuments) {
  std::vector<StorylineDocument> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(storyline_testing::make_document(fmt::format("many-{:03}", i), 1 + i % 3));
  const std::string store = (dir_.path() / "many").string();
  publish_storyline(store, std::move(docs));
  Mounted m = mount({{"logs", store}}, "logs");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n, MIN(id) AS first, MAX(id) AS last FROM storyline"),
            "{\"n\":300,\"first\":\"many-000\",\"last\":\"many-299\"}\n");
  const std::string all = jsonl(m, "SELECT data FROM storyline WHERE id = 'many-123'");
  const std::string one = jsonl(m, "SELECT data FROM storyline WHERE json_get_string(data, 'session') = 'many-123'");
  EXPECT_EQ(all, one);
  EXPECT_NE(one.find("many-123"), std::string::npos) << one;
}

TEST_F(CatalogMixedTest, QuotedDocumentIds) {
  const std::string store = (dir_.path() / "quoted").string();
  publish_storyline(store, {storyline_testing::make_document("o'brien", 2), storyline_testing::make_document("plain", 1)});
  Mounted m = mount({{"logs", store}}, "logs");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT id FROM storyline ORDER BY id"), "{\"id\":\"o'brien\"}\n{\"id\":\"plain\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT id FROM storyline WHERE json_get_string(data, 'session') = 'o''brien'"),
            "{\"id\":\"o'brien\"}\n");
}

TEST_F(CatalogMixedTest, DocumentFiltersNarrowThroughTheNormalizedTables) {
  Mounted m = mount({{"logs", (root_ / "store").string()}}, "logs");
  ASSERT_TRUE(m.engine.session);
  EXPECT_EQ(jsonl(m, "SELECT id FROM storyline WHERE json_get_string(data, 'session') = 'doc-big'"),
            "{\"id\":\"doc-big\"}\n");
  EXPECT_EQ(jsonl(m, "SELECT id FROM storyline WHERE json_get_string(data, 'session') = 'nothing'"), "");
  const std::string plan = jsonl(m, "EXPLAIN SELECT id FROM storyline WHERE json_get_string(data, 'session') = 'doc-a'");
  EXPECT_NE(plan.find("VirtualDocumentPushdown: table=runs"), std::string::npos) << plan;
}

TEST_F(CatalogMixedTest, EventStoresAndEmptyDatasetsHaveEmptyDocumentTables) {
  fs::create_directories(dir_.path() / "empty");
  Mounted m = mount({{"ingest", (root_ / "ingest").string()}, {"nothing", (dir_.path() / "empty").string()}});
  ASSERT_TRUE(m.engine.session);
  for (std::string table : {"atif", "storyline", "actf", "openai_msg", "codex", "claude", "markdown"}) {
    EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM ingest." + table), "{\"n\":0}\n") << table;
    EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM nothing." + table), "{\"n\":0}\n") << table;
  }
  EXPECT_EQ(jsonl(m, "SELECT COUNT(*) AS n FROM ingest.runs"), "{\"n\":1}\n");
}

TEST_F(CatalogMixedTest, JoinsAcrossSourcesMustMatchTheirFile) {
  Mounted m = mount_mixed();
  ASSERT_TRUE(m.engine.session);
  ASSERT_TRUE(m.engine.join_check);
  sql::ExecuteOptions options;
  options.join_check = m.engine.join_check;
  struct Case {
    std::string sql;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM runs r JOIN steps s ON s.document_id = r.document_id", true},
      {"SELECT COUNT(*) FROM logs.runs r, logs.tool_calls t WHERE t.document_id = r.document_id", true},
      {"SELECT COUNT(*) FROM runs r JOIN steps s ON s._file_ = r._file_ AND s.document_id = r.document_id", false},
      {"SELECT COUNT(*) FROM runs r JOIN steps s USING (_file_, document_id)", false},
      // Document tables carry no `_file_`; the rule is about the per-Source tables.
      {"SELECT COUNT(*) FROM atif a JOIN storyline s ON s.id = a.id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stream = m.engine.session->execute(c.sql, options);
    if (c.refused) {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().message(), "multi-file trajectory joins must include left._file_ = right._file_");
    } else {
      EXPECT_TRUE(stream) << stream.error().to_string();
    }
  }
  // A Dataset without trajectory files is not held to the rule.
  Mounted stores = mount({{"logs", (root_ / "store").string()}}, "logs");
  EXPECT_FALSE(stores.engine.join_check);
}

// Every table that reads a trajectory file refuses one that changed after
// the snapshot: before the first read, and for document tables (which read
// the file each time) also between reads.
TEST_F(CatalogMixedTest, ChangedFilesAreRefusedByEveryFileBackedTable) {
  struct Case {
    std::string file;
    std::string sql;
    bool files_only;
  };
  const std::vector<Case> cases = {
      {"fix-flaky-test.atif.json", "SELECT COUNT(*) AS n FROM logs.atif", false},
      {"fix-flaky-test.atif.json", "SELECT COUNT(*) AS n FROM logs.atif", true},
      {"kept.storyline.json", "SELECT COUNT(*) AS n FROM logs.storyline", false},
      {"kept.storyline.json", "SELECT COUNT(*) AS n FROM logs.storyline", true},
      {"session_steps.json", "SELECT COUNT(*) AS n FROM logs.openai_msg", false},
      {"fix-flaky-test.atif.json", "SELECT COUNT(*) AS n FROM logs.runs WHERE _file_ = 'fix-flaky-test.atif.json'", false},
      {"session_steps.json", "SELECT COUNT(*) AS n FROM logs.steps WHERE _file_ = 'session_steps.json'", true},
  };
  for (const Case& c : cases) {
    for (bool read_first : {false, true}) {
      SCOPED_TRACE(c.sql + (c.files_only ? " (files only)" : " (mixed)") + (read_first ? " after a read" : ""));
      const fs::path dataset = dir_.path() / (c.files_only ? "files" : "again");
      fs::remove_all(dataset);
      if (c.files_only) {
        mixed_copy_sample("fix-flaky-test.atif.json", dataset);
        mixed_copy_sample("session_steps.json", dataset);
        mixed_write_storyline_file(dataset / "kept.storyline.json");
      } else {
        fs::create_directories(dataset);
        fs::copy(root_, dataset, fs::copy_options::recursive);
      }
      Mounted m = mount({{"logs", dataset.string()}});
      ASSERT_TRUE(m.engine.session);
      std::string first;
      if (read_first) {
        first = jsonl(m, c.sql);
        ASSERT_EQ(first.find("error"), std::string::npos) << first;
      }
      mixed_append_byte(dataset / c.file);
      const std::string answer = jsonl(m, c.sql);
      if (read_first && c.sql.find(".runs") == std::string::npos && c.sql.find(".steps") == std::string::npos) {
        EXPECT_NE(answer.find("trajectory query file changed after manifest creation: "), std::string::npos) << answer;
      } else if (read_first) {
        // The normalized rows parsed from the snapshot's file are served
        // again; the changed file is not read.
        EXPECT_EQ(answer, first);
      } else {
        EXPECT_NE(answer.find("trajectory query file changed after manifest creation: "), std::string::npos) << answer;
      }
    }
  }
}

}  // namespace catalog_mixed_tests
}  // namespace corvane::tessaly
