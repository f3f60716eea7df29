// The per-item steps of serve mounts, import commit batches, content
// hydration of read batches and the projection supervisor's pass selection.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-tessaly/src/store/catalog/steps/per_item_steps.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"

namespace corvane::tessaly {
namespace per_item_steps_tests {

using namespace std::chrono_literals;

// The last path segment, as serve derives names; fails for a trailing "..".
Result<std::string> last_segment(std::string_view location) {
  auto slash = location.rfind('/');
  std::string_view name = slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (name.empty() || name == "..") return fail(fmt::format("cannot derive Dataset name from '{}'", location));
  return std::string(name);
}

TEST(PerItemSteps, ServeMountsInArgumentOrderUntilTheFirstFailure) {
  // The given name is lowered, "Logs" to "logs"; the second argument has none, so its name is
  // derived from the location.
  auto mounts = serve_mounts_from_arguments({{"Logs", "/data/a"}, {std::nullopt, "s3://b/team"}}, last_segment);
  ASSERT_TRUE(mounts) << mounts.error().to_string();
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[0].name, "logs");
  EXPECT_EQ((*mounts)[1].name, "team");
  EXPECT_EQ((*mounts)[1].uri, "s3://b/team");

  int derived = 0;
  // Counts the calls to show how far the argument list was followed before the failure.
  const DatasetNameDeriver counting = [&](std::string_view location) {
    ++derived;
    return last_segment(location);
  };
  struct Case {
    const char* name;
    std::vector<ServeMountArgument> arguments;
    std::string error;
    int derivations;
  };
  // In the first case only the second argument needs a derived name and it fails, so the count is
  // 1 although the third would need one too. In the second case a name is given, so the location
  // "/data/.." is never put to the deriver and the alias check fails with a count of 0.
  const std::vector<Case> cases = {
      {"second name cannot be derived", {{"ok", "/data/a"}, {std::nullopt, "/data/.."}, {std::nullopt, "/data/c"}},
       "cannot derive Dataset name from '/data/..'", 1},
      {"given name is no SQL alias", {{"bad-name", "/data/.."}},
       "Dataset SQL alias 'bad-name' must match [A-Za-z_][A-Za-z0-9_]*", 0},
  };
  for (const Case& c : cases) {
    // The lambda holds a reference to this one counter, so it is reset for each case.
    derived = 0;
    auto result = serve_mounts_from_arguments(c.arguments, counting);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    EXPECT_EQ(derived, c.derivations) << c.name;  // no argument after the failing one is looked at
  }
}

TEST(PerItemSteps, CommitBatchKeepsItemOrder) {
  std::vector<PreparedImportItem> items;
  // The ids are deliberately out of alphabetical order, so that sorting anywhere in the step would
  // show.
  for (const char* id : {"c", "a", "b"}) items.push_back({storyline_testing::make_document(id, 1), std::string(id) + ".json"});
  CommitBatchDocuments batch = commit_batch_documents(std::move(items));
  // Texts and documents are parallel lists: position 0 holds "c.json" and the document "c", and a
  // reordering of one alone would pair them wrongly.
  EXPECT_EQ(batch.texts, (std::vector<std::string>{"c.json", "a.json", "b.json"}));
  ASSERT_EQ(batch.documents.size(), 3u);
  EXPECT_EQ(batch.documents[0].session, "c");
  EXPECT_EQ(batch.documents[2].session, "b");
}

// A tool_calls batch of one document whose stored `extra` is the JSON text
// `extra` (a descriptor there stands for an externalised JSON value).
arrow::RecordBatch tool_calls_batch(const std::string& id, const std::string& extra) {
  auto rows = storyline_document_to_rows(storyline_testing::make_document(id, 2));
  EXPECT_TRUE(rows) << rows.error().to_string();
  auto batch = build_tool_calls_lance_batch(rows->tool_calls);
  EXPECT_TRUE(batch) << batch.error().to_string();
  // The column is found by name and replaced at the same position with the same field, so the
  // schema stays as the builder made it.
  const std::size_t index = *batch->schema()->field_index("extra");
  const arrow::Field& field = batch->schema()->fields[index];
  // The column may be stored as plain text or in the encoded JSON form, and the replacement has to
  // match the type in the schema.
  auto column = field.type.id == arrow::TypeId::utf8 ? Result<arrow::Array>(arrow::make_string_array({extra}))
                                                     : encode_storyline_json_column({extra});
  EXPECT_TRUE(column) << column.error().to_string();
  auto replaced = batch->set_column(index, field, *column);
  EXPECT_TRUE(replaced) << replaced.error().to_string();
  return *replaced;
}

TEST(PerItemSteps, HydrationStopsAtTheFirstFailingBatch) {
  const std::string content = R"({"cmd":"cat big.log"})";
  StorylineContentDescriptor descriptor;
  // The content's hash is the link between the parts: it is written in the descriptor and used as
  // the key of the object below. An object filed under another key would not be found.
  descriptor.content_id = hash::blake3_hex(std::string_view(content));
  descriptor.raw_length = content.size();
  descriptor.logical_type = StorylineContentLogicalType::Json;
  const std::string cell = format_content_descriptor(descriptor);

  StorylineContentObjects objects;
  StorylineContentObject object;
  object.bytes = content;
  object.raw_length = content.size();
  objects.emplace(descriptor.content_id, object);

  // The first batch holds its value inline and needs no object. The second holds the descriptor as
  // a JSON string, hence the json::Value wrapping, which adds the quotes.
  const std::vector<arrow::RecordBatch> batches = {tool_calls_batch("a", R"({"k":"v"})"),
                                                   tool_calls_batch("b", json::to_string(json::Value(cell)))};
  auto hydrated = hydrate_result_batches(batches, StorylineTableKind::tool_calls, objects);
  ASSERT_TRUE(hydrated) << hydrated.error().to_string();
  ASSERT_EQ(hydrated->size(), 2u);
  // Hydration changes cell values only; row count and schema stay those of the input batch.
  EXPECT_EQ(hydrated->at(1).num_rows(), batches[1].num_rows());
  EXPECT_EQ(hydrated->at(1).schema(), batches[1].schema());
  auto texts = decode_storyline_json_column(*hydrated->at(1).column_by_name("extra"), "extra");
  ASSERT_TRUE(texts);
  // The descriptor has been replaced by the exact text it stood for.
  EXPECT_EQ(texts->at(0), content);

  // With no objects the first batch would still pass, but the failure of the second fails the
  // whole call and no partial list comes back. The error names the missing content id.
  auto missing = hydrate_result_batches(batches, StorylineTableKind::tool_calls, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find(descriptor.content_id), std::string::npos) << missing.error().to_string();
}

TEST(PerItemSteps, ProjectionPassSelection) {
  // Time is passed in by hand, so no step waits on a real clock.
  const SupervisorTime t0{std::chrono::seconds(1000)};
  ProjectionSupervisorState state;
  state.settle_interval = 10s;
  const auto keys = [](const std::vector<ProjectionCandidate>& selected) {
    std::vector<std::string> out;
    for (const auto& c : selected) out.push_back(c.key);
    return out;
  };
  // First sighting: selected, flag set, no change time.
  EXPECT_EQ(keys(select_projection_candidates({{"a", {1, 1, 1}}}, state, t0)), std::vector<std::string>{"a"});
  EXPECT_TRUE(state.new_source_seen);
  EXPECT_FALSE(state.change_time.contains("a"));

  struct Step {
    SupervisorTime now;
    std::uint64_t version;
    bool selected;
  };
  // Changed at t0+1; changes again at t0+5 (the first change time counts);
  // selected from t0+11 on.
  const std::vector<Step> steps = {{t0 + 1s, 2, false}, {t0 + 5s, 3, false}, {t0 + 10s, 3, false},
                                   {t0 + 11s, 3, true}};
  // The state carries over from step to step, so their order matters. At t0+10 only 9 s have
  // passed since the change at t0+1, short of the 10 s interval; at t0+11 exactly 10 s have
  // passed, which is enough. Had the second change restarted the wait, t0+11 would be only 6 s in
  // and nothing would be selected.
  for (const Step& step : steps) {
    auto selected = select_projection_candidates({{"a", {step.version, 1, 1}}}, state, step.now);
    EXPECT_EQ(!selected.empty(), step.selected) << (step.now - t0).count();
  }
  // Being selected does not clear the change time; the selection step leaves it in the state.
  EXPECT_EQ(state.change_time.at("a"), t0 + 1s);

  // A change time in the future counts as no time passed.
  state.change_time["a"] = t0 + 100s;
  EXPECT_TRUE(select_projection_candidates({{"a", {3, 1, 1}}}, state, t0 + 20s).empty());

  // Zero settle interval: a changed Source goes in the pass that notices it,
  // unless its retry time lies ahead; a retry time equal to now passes.
  ProjectionSupervisorState quick;
  // The first pass only records the versions; without it the next pass would see new Sources and
  // not changed ones.
  select_projection_candidates({{"x", {1, 1, 1}}, {"y", {1, 1, 1}}}, quick, t0);
  quick.retry_time["y"] = t0 + 5s;
  // Both Sources changed, but y may not be retried before t0+5, so only x is selected at t0+1.
  EXPECT_EQ(keys(select_projection_candidates({{"x", {2, 1, 1}}, {"y", {2, 1, 1}}}, quick, t0 + 1s)),
            std::vector<std::string>{"x"});
  // The versions are the same as in the pass before, yet both are selected: a noticed change stays
  // pending until its change time is cleared, and y's retry time has now been reached.
  EXPECT_EQ(keys(select_projection_candidates({{"x", {2, 1, 1}}, {"y", {2, 1, 1}}}, quick, t0 + 5s)),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(quick.last_seen.at("y"), (std::array<std::uint64_t, 3>{2, 1, 1}));  // skipped candidates are recorded too
}

}  // namespace per_item_steps_tests
}  // namespace corvane::tessaly
