// What runs after the commit batches of a Storyline import: one maintenance
// publish that indexes the committed tables and leaves no writer lease, and
// the progress display that shows it and the object-store I/O gate's work.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/value.h"
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/tests/test_tables.h"
#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"

namespace corvane::tessaly_cli {
namespace import_maintenance_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::Scratch;
namespace fs = std::filesystem;

std::string maintenance_session_steps(int count, const std::string& prefix = "m") {
  std::string text = "{\"session_steps\": [";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "{\"session_id\":\"" + prefix + "-" + std::to_string(i) +
            "\",\"step_id\":1,\"agent_id\":\"a\",\"agent_model\":\"m\",\"created_at\":\"2026-04-18T14:02:11Z\","
            "\"messages\":[{\"role\":\"user\",\"content\":\"question " +
            std::to_string(i) + "\"},{\"role\":\"assistant\",\"content\":\"answer\"}]}";
  }
  return text + "]}";
}

std::size_t maintenance_index_count(const std::string& location, std::uint64_t version) {
  auto table = lance::Dataset::open(location, version);
  EXPECT_TRUE(table) << table.error().to_string();
  if (!table) return 0;
  auto indices = table->list_indices();
  EXPECT_TRUE(indices) << indices.error().to_string();
  return indices ? indices->size() : 0;
}

TEST(ImportMaintenance, BatchedImportEndsIndexedWithoutALease) {
  Scratch dir;
  // 200 documents from standard input: three commit batches, then the
  // maintenance publish.
  auto run = run_in(dir.path(), {"--log-level", "info", "import", "--from", "-", "--input-format", "openai-messages",
                                 "--to", "out", "--output-format", "storyline"},
                    maintenance_session_steps(200));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Log mode: the commit row is kept at each phase of the maintenance.
  const auto final_at = run.err.find("[committing] optimize indices (final)");
  const auto done_at = run.err.find("[committing] optimize indices done");
  ASSERT_NE(final_at, std::string::npos) << run.err;
  ASSERT_NE(done_at, std::string::npos) << run.err;
  EXPECT_LT(final_at, done_at);

  auto store = tessaly::open_storyline_store((dir / "out").string());
  ASSERT_TRUE(store) << store.error().to_string();
  auto current = json::parse(read_file_text(dir / "out/CURRENT"));
  ASSERT_TRUE(current) << read_file_text(dir / "out/CURRENT");
  EXPECT_EQ(current->find("lease"), nullptr) << read_file_text(dir / "out/CURRENT");
  auto snapshot = tessaly::storyline_open_pinned_tables(*store);
  ASSERT_TRUE(snapshot && *snapshot);
  // The three batches' fragments were compacted into one per table.
  for (const std::string* location : {&(*snapshot)->runs_uri, &(*snapshot)->steps_uri}) {
    auto table = lance::Dataset::open(*location);
    ASSERT_TRUE(table) << table.error().to_string();
    EXPECT_EQ(table->manifest().fragments.size(), 1u) << *location;
  }
  EXPECT_GT(maintenance_index_count((*snapshot)->runs_uri, (*snapshot)->runs_version), 0u);
  EXPECT_GT(maintenance_index_count((*snapshot)->steps_uri, (*snapshot)->steps_version), 0u);

  // Everything imported is still there, once.
  auto counted = run_in(dir.path(), {"query", (dir / "out").string(),
                                     "SELECT COUNT(*) AS n, COUNT(DISTINCT document_id) AS d FROM dataset.trajectories",
                                     "--format", "csv"});
  ASSERT_EQ(counted.exit_status, 0) << counted.err;
  EXPECT_NE(counted.out.find("200,200"), std::string::npos) << counted.out;

  // An append runs the maintenance again over the grown tables, and removes
  // the generation directories the committed pointer does not use (here one
  // left by a writer that died).
  exchange_test::write_file_text(dir / "out/generations/gen-1-2-3/runs.lance/stray", "x");
  auto appended = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "out",
                                      "--output-format", "storyline", "--append"},
                         maintenance_session_steps(3, "late"));
  ASSERT_EQ(appended.exit_status, 0) << appended.err;
  EXPECT_NE(appended.err.find("optimize indices done"), std::string::npos) << appended.err;
  EXPECT_EQ(json::parse(read_file_text(dir / "out/CURRENT"))->find("lease"), nullptr);
  auto after = tessaly::storyline_open_pinned_tables(*store);
  ASSERT_TRUE(after && *after) << (after ? "nothing committed" : after.error().to_string());
  std::vector<std::string> generations;
  for (const auto& entry : fs::directory_iterator(dir / "out/generations")) {
    generations.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(generations, std::vector<std::string>{(*after)->table_generation});
  auto recounted = run_in(dir.path(), {"query", (dir / "out").string(), "SELECT COUNT(*) AS n FROM dataset.trajectories",
                                       "--format", "csv"});
  ASSERT_EQ(recounted.exit_status, 0) << recounted.err;
  EXPECT_NE(recounted.out.find("203"), std::string::npos) << recounted.out;
}

// Rewrites every manifest of the table at `location` as if each version had
// been committed `age` earlier.
void age_table_history(const fs::path& location, std::chrono::seconds age) {
  for (const auto& entry : fs::directory_iterator(location / "_versions")) {
    if (entry.path().extension() != ".manifest") continue;
    auto manifest = lance::decode_manifest_file(read_file_text(entry.path()));
    ASSERT_TRUE(manifest) << entry.path();
    manifest->timestamp_seconds -= age.count();
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << lance::encode_manifest_file(*manifest);
  }
}

// The data and deletion files on disk must be exactly those the remaining
// versions name: nothing a kept version reads is gone, nothing is leaked.
void expect_files_match_versions(const fs::path& location) {
  auto table = lance::Dataset::open(location.string());
  ASSERT_TRUE(table) << table.error().to_string();
  auto versions = table->versions();
  ASSERT_TRUE(versions);
  std::set<std::string> named;
  for (const lance::VersionInfo& info : *versions) {
    auto version = table->checkout(info.version);
    ASSERT_TRUE(version) << location << " version " << info.version << ": " << version.error().to_string();
    for (const lance::Fragment& fragment : version->manifest().fragments) {
      for (const lance::DataFile& file : fragment.files) named.insert("data/" + file.path);
      if (fragment.deletion_file) named.insert(fragment.deletion_file->relative_path(fragment.id));
    }
  }
  std::set<std::string> on_disk;
  for (const char* dir : {"data", "_deletions"}) {
    if (!fs::exists(location / dir)) continue;
    for (const auto& entry : fs::directory_iterator(location / dir)) {
      on_disk.insert(std::string(dir) + "/" + entry.path().filename().string());
    }
  }
  EXPECT_EQ(on_disk, named) << location;
}

// An import's maintenance removes the table versions that later commits
// replaced longer ago than the retention (an hour): here a batched import,
// made to look two hours old, then an append. The versions the replaced
// snapshot pins stay, so a reader that pinned it still reads it; the rest
// of the old history and its files go; the tables read the same here and in
// LanceDB.
TEST(ImportMaintenance, LaterImportRemovesVersionsReplacedBeforeTheRetention) {
  Scratch dir;
  std::string documents = maintenance_session_steps(200);
  // One answer large enough for the content store.
  documents.replace(documents.find("\"answer\""), 8, "\"" + std::string(300'000, 'z') + "\"");
  auto first = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "out",
                                   "--output-format", "storyline"},
                      documents);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  auto store = tessaly::open_storyline_store((dir / "out").string());
  ASSERT_TRUE(store) << store.error().to_string();
  auto replaced = tessaly::storyline_open_pinned_tables(*store);
  ASSERT_TRUE(replaced && *replaced);
  ASSERT_NE((*replaced)->objects_version, 0u);
  const std::vector<std::pair<fs::path, std::uint64_t>> tables = {
      {(*replaced)->runs_uri, (*replaced)->runs_version},
      {(*replaced)->steps_uri, (*replaced)->steps_version},
      {(*replaced)->tool_calls_uri, (*replaced)->tool_calls_version},
      {(*replaced)->objects_uri, (*replaced)->objects_version}};
  std::vector<std::uint64_t> replaced_rows;
  for (const auto& [location, pinned] : tables) {
    auto table = lance::Dataset::open(location.string(), pinned);
    ASSERT_TRUE(table);
    replaced_rows.push_back(*table->count_rows());
    // Three batches, the maintenance and the index builds left many versions
    // of runs and steps (these documents have no tool calls).
    if (location.stem() == "runs" || location.stem() == "steps") {
      ASSERT_GT(pinned, 3u) << location;
    }
    // The import's own maintenance, within the retention, removed none.
    auto oldest = lance::Dataset::open(location.string(), 1);
    ASSERT_TRUE(oldest) << location;
    age_table_history(location, std::chrono::hours(2));
  }

  auto appended = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", "out",
                                      "--output-format", "storyline", "--append"},
                         maintenance_session_steps(3, "late"));
  ASSERT_EQ(appended.exit_status, 0) << appended.err;
  auto now = tessaly::storyline_open_pinned_tables(*store);
  ASSERT_TRUE(now && *now);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& [location, pinned] = tables[i];
    auto table = lance::Dataset::open(location.string());
    ASSERT_TRUE(table);
    auto versions = table->versions();
    ASSERT_TRUE(versions);
    // Nothing older than the replaced snapshot's version is left.
    EXPECT_EQ(versions->front().version, pinned) << location;
    auto kept = lance::Dataset::open(location.string(), pinned);
    ASSERT_TRUE(kept) << location << ": " << kept.error().to_string();
    EXPECT_EQ(*kept->count_rows(), replaced_rows[i]) << location;
    expect_files_match_versions(location);
  }
  auto counted = run_in(dir.path(), {"query", (dir / "out").string(),
                                     "SELECT COUNT(*) AS n, COUNT(DISTINCT document_id) AS d FROM dataset.trajectories",
                                     "--format", "csv"});
  ASSERT_EQ(counted.exit_status, 0) << counted.err;
  EXPECT_NE(counted.out.find("203,203"), std::string::npos) << counted.out;

  // LanceDB reads the three tables at their newest version, and at the
  // replaced snapshot's kept version, with our row counts.
  const std::string node_modules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
  ASSERT_TRUE(fs::exists(node_modules + "/@lancedb/lancedb/package.json")) << "LanceDB test peer missing";
  std::string spec;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [location, pinned] = tables[i];
    auto table = lance::Dataset::open(location.string());
    ASSERT_TRUE(table);
    spec += fmt::format(R"J({}{{"name":"{}","count":{},"version":{},"fields":{},"versions":[{{"version":{},"count":{}}}]}})J",
                        spec.empty() ? "" : ",", location.stem().string(), *table->count_rows(), table->version(),
                        tessaly::storyline_testing::oracle_fields(*table->schema()), pinned, replaced_rows[i]);
  }
  const fs::path spec_path = dir / "spec.json";
  exchange_test::write_file_text(spec_path, "{\"tables\":[" + spec + "]}");
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";
  auto [status, out] = lance::testing::run_command("node '" + script + "' check '" + node_modules + "' '" +
                                                   tables[0].first.parent_path().string() + "' '" +
                                                   spec_path.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

// On a terminal the commit row shows the maintenance phases and, while the
// indexes are built, the store's notices as its writing note.
TEST(ImportMaintenance, TerminalShowsTheMaintenancePhasesAndNotices) {
  Scratch dir;
  exchange_test::write_file_text(dir / "in/steps.json", maintenance_session_steps(20));
  auto live = exchange_test::run_on_pty(dir.path(), {"import", "--from", (dir / "in/steps.json").string(), "--to",
                                                     "out", "--output-format", "storyline"},
                                        "");
  ASSERT_EQ(live.exit_status, 0) << live.out;
  EXPECT_NE(live.out.find("[committing] optimize indices (final)"), std::string::npos) << live.out;
  const auto noted = live.out.find("[writing] index ");
  const auto done = live.out.find("[committing] optimize indices done");
  ASSERT_NE(noted, std::string::npos) << live.out;
  ASSERT_NE(done, std::string::npos) << live.out;
  EXPECT_LT(noted, done);
}

TEST(ImportMaintenance, ProgressRowsShowGateActivityAndStorageNotices) {
  StringWriter err;
  CliProgress progress(err, /*live=*/false);
  const auto event = [](tessaly::IoGateEventKind kind, tessaly::IoOpKind op, std::uint64_t value,
                        std::optional<std::string> name) {
    tessaly::IoGateEvent e;
    e.event = kind;
    e.op = op;
    e.value = value;
    e.name = std::move(name);
    return e;
  };
  {
    CliProgress::GateObserverScope scope(progress);
    // Events reach the display through the process-wide gate.
    tessaly::io_gate_state().notify(tessaly::IoOpKind::read, "admit", 0);
  }
  EXPECT_NE(progress.render_row(ProgressStage::reading).find("[reading remote-read admit]"), std::string::npos)
      << progress.render_row(ProgressStage::reading);
  EXPECT_EQ(progress.render_row(ProgressStage::commit).find("remote-"), std::string::npos);
  progress.on_gate_event(event(tessaly::IoGateEventKind::state, tessaly::IoOpKind::write, 600, "throttle"));
  EXPECT_NE(progress.render_row(ProgressStage::commit).find("[committing remote-write throttle 600]"), std::string::npos)
      << progress.render_row(ProgressStage::commit);
  // A success report clears the write cell; the read cell keeps its text
  // until its operation ends.
  progress.on_gate_event(event(tessaly::IoGateEventKind::state, tessaly::IoOpKind::write, 0, "recover"));
  EXPECT_EQ(progress.render_row(ProgressStage::commit).find("remote-"), std::string::npos);
  EXPECT_NE(progress.render_row(ProgressStage::reading).find("remote-read admit"), std::string::npos);
  progress.on_gate_event(event(tessaly::IoGateEventKind::end, tessaly::IoOpKind::read, 0, std::nullopt));
  EXPECT_EQ(progress.render_row(ProgressStage::reading).find("remote-"), std::string::npos);

  // A storage notice becomes the commit row's writing note until the stage
  // finishes.
  progress.storage_notice("retry open runs (1/8)");
  EXPECT_NE(progress.render_row(ProgressStage::commit).find("[writing] retry open runs (1/8)"), std::string::npos)
      << progress.render_row(ProgressStage::commit);
  progress.commit_finished(3, 0);
  EXPECT_NE(progress.render_row(ProgressStage::commit).find("[committing] trajectories=3"), std::string::npos)
      << progress.render_row(ProgressStage::commit);
}

}  // namespace import_maintenance_tests
}  // namespace corvane::tessaly_cli
