// The write and read roads of Storyline content end to end: rows encoded in
// batches of at most 8192, large cells moved to objects.lance, the tables
// written and indexed, and a reader getting the very same cells back; region
// replacement of committed tables; removal of unreferenced objects; and
// LanceDB opening the content store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-lance/tests/test_tables.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"
#include "corvane-tessaly/src/store/content/content_prune.h"
#include "corvane-tessaly/src/store/content/region_replacement.h"
#include "corvane-tessaly/src/store/content/table_write.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"
#include "corvane-tessaly/tests/store/content_test_support.h"
#include "corvane-tessaly/tests/store/storyline_test_fixtures.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace content_pipeline_test {

using content_testing::run;

const StorylineContentSettings kSettings;

struct TableBatches {
  std::vector<arrow::RecordBatch> runs, steps, tool_calls;
};

// Encodes the three row lists and collects their chunks. A failure is recorded without stopping,
// since a fatal assertion can't be used in a function that returns a value, and the result is then
// three empty lists.
TableBatches encode_chunk(const StorylineImportChunk& chunk) {
  TableBatches out;
  auto runs = storyline_runs_batch_chunks(chunk.runs);
  auto steps = storyline_steps_batch_chunks(chunk.steps);
  auto calls = storyline_tool_calls_batch_chunks(chunk.tool_calls);
  auto r = collect_storyline_batches(runs);
  auto s = collect_storyline_batches(steps);
  auto c = collect_storyline_batches(calls);
  EXPECT_TRUE(r && s && c);
  if (r && s && c) out = {*r, *s, *c};
  return out;
}

// The fixture chunk with cells that must leave their rows: a long reasoning
// text, a JSON member above the threshold, large tool arguments, and a short
// text that merely looks like a descriptor.
StorylineImportChunk chunk_with_large_content(std::vector<StorylineDocument>& docs) {
  StorylineImportChunk chunk = storyline_fixture_chunk(docs);
  EXPECT_GE(chunk.steps.size(), 3u);
  EXPECT_GE(chunk.tool_calls.size(), 1u);
  // The long text fills a whole cell, while the JSON values below sit inside an object.
  // Externalizing has to move out just the large member "blob" and leave its neighbour "n" in the
  // row.
  chunk.steps[0].reasoning_content = std::string(70000, 'r');
  json::Object extra;
  extra.set("blob", json::Value(std::string(80000, 'b')));
  extra.set("n", json::Value(1));
  chunk.steps[1].extra = json::Value(std::move(extra));
  // Left inline, this text would be taken for a descriptor on reading and refused for its unknown
  // logical type. It therefore has to become an object despite its small size.
  chunk.steps[2].reasoning_content = std::string(kContentDescriptorMarker) + "not a descriptor";
  json::Object args;
  args.set("code", json::Value(std::string(65536, 'c')));
  chunk.tool_calls[0].arguments = json::Value(std::move(args));
  return chunk;
}

// Joins one column of all batches into a single list, so the comparison doesn't depend on where
// the batches were split. The optional keeps a null apart from an empty text.
std::vector<std::optional<std::string>> column_texts(const std::vector<arrow::RecordBatch>& batches,
                                                     std::string_view column) {
  std::vector<std::optional<std::string>> out;
  for (const auto& b : batches) {
    auto index = b.schema()->field_index(column);
    EXPECT_TRUE(index) << column;
    // A missing column is recorded as a failure, and the texts gathered so far are returned.
    if (!index) return out;
    auto texts = decode_storyline_json_column(b.column(*index), column);
    EXPECT_TRUE(texts) << texts.error().to_string();
    if (texts) out.insert(out.end(), texts->begin(), texts->end());
  }
  return out;
}

// The three tables share one objects table. The local disk test fills this struct by position, so
// the order of the fields matters.
struct StoreLocations {
  StorylineTableLocation objects, runs, steps, tool_calls;
};

// Writes the chunk the way a publish does and reads every table back
// hydrated; every content column must equal the inline encoding.
void expect_publish_and_read_back(const StoreLocations& at) {
  std::vector<StorylineDocument> docs;
  const StorylineImportChunk chunk = chunk_with_large_content(docs);
  // These batches keep the full cells and serve as the expected side at the end. Externalizing
  // returns new batches and leaves these alone.
  const TableBatches inline_batches = encode_chunk(chunk);
  // All three tables add to the same map, so a single write stores the objects of the whole chunk.
  PendingContentObjects pending;
  auto runs = externalize_storyline_content_batches(inline_batches.runs, StorylineTableKind::runs, kSettings, pending);
  auto steps = externalize_storyline_content_batches(inline_batches.steps, StorylineTableKind::steps, kSettings, pending);
  auto calls =
      externalize_storyline_content_batches(inline_batches.tool_calls, StorylineTableKind::tool_calls, kSettings, pending);
  ASSERT_TRUE(runs && steps && calls);
  // Reasoning text, the extra member, the arguments and the escaped text.
  EXPECT_EQ(pending.size(), 4u);
  const auto written_reasoning = column_texts(*steps, "reasoning_content");
  ASSERT_TRUE(written_reasoning[0]);
  EXPECT_TRUE(starts_with_content_marker(*written_reasoning[0]));
  // A descriptor has a bounded size. A 256-byte preview takes 342 characters of unpadded base64,
  // which together with the 64-digit id and the short fields stays below 500, in place of 70000.
  EXPECT_LT(written_reasoning[0]->size(), 500u);

  // The objects are stored before the tables that refer to them, so no written descriptor points
  // at an object that isn't there yet. The map is moved away here, which is why its size is
  // checked earlier.
  auto objects_version = run(persist_storyline_content_objects(std::nullopt, at.objects, std::move(pending), true, true));
  ASSERT_TRUE(objects_version) << objects_version.error().to_string();
  const std::vector<StorylineIndexSpec> specs = {{"document_id", 1}, {"session_id", 1}};
  auto rv = run(storyline_write_table_and_index(at.runs, specs, runs_table_schema(), *runs, true));
  auto sv = run(storyline_write_table_and_index(at.steps, specs, steps_table_schema(), *steps, true));
  auto cv = run(storyline_write_table_and_index(at.tool_calls, specs, tool_calls_table_schema(), *calls, false));
  ASSERT_TRUE(rv && sv && cv) << (!rv ? rv.error().to_string() : !sv ? sv.error().to_string() : cv.error().to_string());

  // Opening the exact version returned by the write ties the read to that commit and not to
  // whatever is latest.
  auto objects = open_storyline_content_store_at_version(at.objects, *objects_version);
  ASSERT_TRUE(objects) << objects.error().to_string();
  // The members are references into the locations and the inline batches, both of which outlive
  // the loop.
  struct Read {
    const StorylineTableLocation& location;
    StorylineTableKind kind;
    const std::vector<arrow::RecordBatch>& original;
  };
  for (const Read& table : {Read{at.runs, StorylineTableKind::runs, inline_batches.runs},
                            Read{at.steps, StorylineTableKind::steps, inline_batches.steps},
                            Read{at.tool_calls, StorylineTableKind::tool_calls, inline_batches.tool_calls}}) {
    SCOPED_TRACE(table.location.uri);
    auto opened = open_lance_dataset_gated(table.location);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto stored = opened->scan_all();
    ASSERT_TRUE(stored) << stored.error().to_string();
    // The ids come from the descriptors in the stored rows, the way a reader without the pending
    // map has to find them.
    auto ids = collect_batch_content_references(*stored, table.kind);
    ASSERT_TRUE(ids) << ids.error().to_string();
    auto fetched = fetch_storyline_content_objects(*objects, *ids);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    std::vector<arrow::RecordBatch> hydrated;
    for (const auto& b : *stored) {
      // Hydration takes two passes. Text columns are filled first, and the JSON pass works on that
      // result. Giving the JSON pass the stored batch instead would leave descriptors in the text
      // columns.
      auto text = hydrate_storyline_content_batch(b, storyline_content_text_column_names(table.kind), *fetched);
      ASSERT_TRUE(text) << text.error().to_string();
      auto full = hydrate_native_json_content_batch(*text, table.kind, *fetched);
      ASSERT_TRUE(full) << full.error().to_string();
      hydrated.push_back(std::move(*full));
    }
    // Only string and binary columns are compared, as the others can't hold a descriptor. Rows
    // must also come back in their original order, since the lists are compared position by
    // position.
    for (const auto& field : table.original.front().schema()->fields) {
      if (field.type.id != arrow::TypeId::utf8 && field.type.id != arrow::TypeId::large_binary) continue;
      EXPECT_EQ(column_texts(hydrated, field.name), column_texts(table.original, field.name)) << field.name;
    }
  }
}

TEST(ContentPipeline, LargeCellsComeBackByteExactOnLocalDisk) {
  // The directory has to stay alive until the read is finished, because the locations are just
  // paths inside it.
  TempDir dir;
  const std::string root = dir.path().string();
  expect_publish_and_read_back({root + "/objects.lance", root + "/generations/gen-1-1-1/runs.lance",
                                root + "/generations/gen-1-1-1/steps.lance",
                                root + "/generations/gen-1-1-1/tool_calls.lance"});
}

TEST(ContentPipeline, LargeCellsComeBackByteExactInMemory) {
  StoreLocations at;
  // The first element names std::pair, which fixes the type for the brace lists that follow. Each
  // pair points into the locations struct, so assigning through it fills the right member.
  for (auto [slot, name] : {std::pair{&at.objects, "objects"}, {&at.runs, "runs"}, {&at.steps, "steps"},
                            {&at.tool_calls, "tool_calls"}}) {
    auto location = content_testing::memory_table(fmt::format("pipeline/{}.lance", name));
    ASSERT_TRUE(location) << location.error().to_string();
    *slot = *location;
  }
  expect_publish_and_read_back(at);
}

TEST(ContentPipeline, LargeCellsComeBackByteExactOnAzurite) {
  StoreLocations at;
  for (auto* slot : {&at.objects, &at.runs, &at.steps, &at.tool_calls}) {
    auto location = content_testing::azurite_table();
    // A location that can't be obtained fails the test instead of skipping it.
    ASSERT_TRUE(location) << location.error().to_string();
    *slot = *location;
  }
  expect_publish_and_read_back(at);
}

TEST(ContentExternalize, CellWritersFollowTheThresholdAndTheMarker) {
  PendingContentObjects pending;
  // The threshold is inclusive: 65535 bytes stay in the cell, and 65536 bytes move out.
  auto kept = serialize_storyline_content_text_cell(std::string(65535, 'a'), kSettings, pending);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 65535u);
  auto moved = serialize_storyline_content_text_cell(std::string(65536, 'a'), kSettings, pending);
  ASSERT_TRUE(moved);
  auto d = parse_content_descriptor(*moved);
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ((*d)->logical_type, StorylineContentLogicalType::Text);
  // A valid descriptor stays a reference; a marker-like text is escaped.
  EXPECT_EQ(*serialize_storyline_content_text_cell(*moved, kSettings, pending), *moved);
  auto escaped = serialize_storyline_content_text_cell(std::string(kContentDescriptorMarker) + "x", kSettings, pending);
  ASSERT_TRUE(escaped);
  EXPECT_TRUE(parse_content_descriptor(*escaped)->has_value());
  // A JSON string value: the cell form moves the whole value out.
  auto json_cell = serialize_storyline_content_json_cell(json::Value(std::string(70000, 's')), kSettings, pending);
  ASSERT_TRUE(json_cell);
  auto jd = parse_content_descriptor(*json_cell);
  ASSERT_TRUE(jd && jd->has_value());
  EXPECT_EQ((*jd)->logical_type, StorylineContentLogicalType::Json);
  // A small JSON value is written as its JSON text and adds no object.
  EXPECT_EQ(*serialize_storyline_content_json_cell(json::Value(3), kSettings, pending), "3");
  // The three objects are the 65536-byte text, the escaped marker text and the JSON string. The
  // kept text, the repeated descriptor and the number 3 add nothing.
  EXPECT_EQ(pending.size(), 3u);
}

TEST(ContentExternalize, NestedMembersMoveOutAndMalformedMarkersFail) {
  PendingContentObjects pending;
  json::Object object;
  object.set("big", json::Value(std::string(70000, 'x')));
  object.set("n", json::Value(5));
  json::Value value(std::move(object));
  // The tree is changed in place: a large member is replaced by a string holding its descriptor,
  // while small members keep their kind.
  ASSERT_TRUE(externalize_nested_json_values(value, kSettings, pending));
  EXPECT_EQ(value.as_object().find("n")->kind(), json::Value(5).kind());
  const std::string& descriptor = value.as_object().find("big")->as_string();
  auto parsed = parse_content_descriptor(descriptor);
  ASSERT_TRUE(parsed && parsed->has_value());
  const auto& object_bytes = pending.at((*parsed)->content_id);
  EXPECT_EQ(object_bytes.raw_length, 70002u);  // the JSON text, quotes included
  // The root itself is never replaced.
  json::Value root(std::string(70000, 'y'));
  // The call succeeds and leaves the 70000-byte root as it was. Moving out a whole value is the
  // job of the JSON cell writer.
  ASSERT_TRUE(externalize_nested_json_values(root, kSettings, pending));
  EXPECT_EQ(root.as_string().size(), 70000u);
  // The marker followed by just "u" is a broken descriptor. The text cell writer would escape such
  // a string, but the nested walk passes the parser's error on.
  json::Value bad(json::Array{json::Value(std::string(kContentDescriptorMarker) + "u")});
  auto failed = externalize_nested_json_values(bad, kSettings, pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "missing codec");
  // Reading back puts the value in place again.
  std::set<std::string> ids;
  ASSERT_TRUE(collect_json_content_ids(value, ids));
  StorylineContentObjects objects;
  for (const auto& id : ids) {
    const auto& p = pending.at(id);
    // The zero bytes are a filler that is overwritten just below. Length and codec come from the
    // pending object so that they match the descriptor.
    objects[id] = {std::string(70002, '\0'), p.raw_length, p.compressed ? StorylineContentCodec::Zstd
                                                                       : StorylineContentCodec::Identity};
    // The same bytes are given to each id, which works because "big" is the one member that was
    // moved out. The quotes belong to the stored JSON text and bring it to the 70002 bytes
    // recorded above.
    objects[id].bytes = "\"" + std::string(70000, 'x') + "\"";
  }
  // Hydration parses the stored JSON text, so the member returns as a plain string without the
  // quotes.
  ASSERT_TRUE(hydrate_json_value_tree(value, objects));
  EXPECT_EQ(value.as_object().find("big")->as_string(), std::string(70000, 'x'));
}

TEST(ContentExternalize, UnknownFieldValuesMoveOutWhenLargeOrMarkerLike) {
  PendingContentObjects pending;
  StorylineUnknownFields fields;
  json::Array numbers;
  // As compact JSON this array takes 88890 digits, 19999 commas and 2 brackets, 108891 bytes in
  // all, which is well above the threshold.
  for (int i = 0; i < 20000; ++i) numbers.push_back(json::Value(i));
  fields.sources["atif"].fields["/big"] = json::Value(std::move(numbers));
  // Here a value that merely starts with the marker is moved out, whereas the nested walk fails on
  // one.
  fields.sources["atif"].fields["/marker"] = json::Value(std::string(kContentDescriptorMarker) + "z");
  fields.sources["atif"].fields["/small"] = json::Value("ok");
  ASSERT_TRUE(externalize_unknown_field_values(fields, kSettings, pending));
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_EQ(fields.sources["atif"].fields["/small"], json::Value("ok"));
  // The value was an array and is now a string, so code that reads unknown fields must hydrate
  // them before relying on their kind.
  EXPECT_TRUE(starts_with_content_marker(fields.sources["atif"].fields["/big"].as_string()));
}

TEST(ContentTableWrite, ChunksHoldAtMost8192Rows) {
  std::vector<StorylineDocument> docs;
  const StorylineImportChunk chunk = storyline_fixture_chunk(docs);
  std::vector<StorylineStepRow> rows;
  for (int i = 0; i < 8193; ++i) {
    StorylineStepRow row = chunk.steps[0];
    // The copies differ only in their step id, which is enough to build 8193 rows from one fixture
    // step.
    row.step_id = i;
    rows.push_back(std::move(row));
  }
  auto many = storyline_steps_batch_chunks(rows);
  auto batches = collect_storyline_batches(many);
  ASSERT_TRUE(batches) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ((*batches)[0].num_rows(), 8192);
  EXPECT_EQ((*batches)[1].num_rows(), 1);
  // An exact multiple of the limit must not produce an empty batch at the end.
  auto exact = storyline_steps_batch_chunks(std::span<const StorylineStepRow>(rows).first(8192));
  EXPECT_EQ(collect_storyline_batches(exact)->size(), 1u);
  // No rows still give one batch with zero rows, so a table with the right schema can be written.
  // After that batch the sequence ends.
  auto none = storyline_steps_batch_chunks({});
  auto first = none.next();
  // There are two layers to check: the outer one tells whether there is another chunk, the inner
  // one whether encoding it succeeded.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->num_rows(), 0);
  EXPECT_FALSE(none.next());
  // An exception inside the encoder is an ordinary error.
  StorylineBatchChunks<StorylineStepRow> throwing(
      rows, [](std::span<const StorylineStepRow>) -> Result<arrow::RecordBatch> { throw std::runtime_error("boom"); });
  auto item = throwing.next();
  // A failed chunk is still an item. Treating it as the end of the sequence would silently lose
  // rows.
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().to_string(),
            "Storyline Arrow encode panicked (boom); reduce commit batch size or skip oversized sources");
}

TEST(ContentTableWrite, EmptyTableAndOccupiedLocation) {
  TempDir dir;
  const std::string path = (dir.path() / "steps.lance").string();
  auto empty = arrow::RecordBatch::make_empty(steps_table_schema());
  ASSERT_TRUE(empty);
  // Both the table and its index are created even though there isn't a single row to index.
  auto version = run(storyline_write_table_and_index(path, {{"document_id", 1}}, steps_table_schema(), {*empty}, true));
  ASSERT_TRUE(version) << version.error().to_string();
  auto table = lance::Dataset::open(path);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->schema(), *steps_table_schema());
  EXPECT_EQ(*table->count_rows(), 0u);
  // The second write uses the same schema and an empty batch, yet it is refused: an occupied path
  // is neither appended to nor replaced.
  auto again = run(storyline_write_table_and_index(path, {}, steps_table_schema(), {*empty}, false));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().to_string().starts_with("stream ATIF into Storyline table " + path));
}

// Steps of the fixture written as a committed table.
struct CommittedSteps {
  // The directory is a member so that the table's files live as long as the struct that names
  // them.
  TempDir dir;
  std::string path;
  std::uint64_t version = 0;
  std::vector<StorylineStepRow> rows;
};

// Fills the struct through a reference because fatal assertions need a function that returns void.
// The version stored at the end is the base from which the mutations start.
void write_committed_steps(CommittedSteps& t) {
  std::vector<StorylineDocument> docs;
  t.rows = storyline_fixture_chunk(docs).steps;
  t.path = (t.dir.path() / "steps.lance").string();
  auto chunks = storyline_steps_batch_chunks(t.rows);
  auto batches = collect_storyline_batches(chunks);
  ASSERT_TRUE(batches);
  auto version = run(storyline_write_table_and_index(t.path, {}, steps_table_schema(), *batches, false));
  ASSERT_TRUE(version) << version.error().to_string();
  t.version = *version;
}

// Opens the latest version on every call, so a count taken after a mutation shows its effect. A
// table that can't be opened counts as 0 rows.
std::uint64_t rows_where(const std::string& path, const std::string& filter) {
  auto table = lance::Dataset::open(path);
  return table ? *table->count_rows(filter) : 0;
}

// Rows are matched on document id and step id together. The base is the version of the first
// write, even when an earlier mutation has already moved the table on.
StorylineMutation steps_mutation(const CommittedSteps& t, std::vector<arrow::RecordBatch> replacement,
                                 std::string region) {
  return {std::move(replacement), t.path, std::move(region), {"document_id", "step_id"}, steps_table_schema(),
          t.version};
}

TEST(ContentRegionReplacement, RegionHoldsExactlyTheReplacementRows) {
  CommittedSteps t;
  write_committed_steps(t);
  const std::uint64_t total = rows_where(t.path, "step_id >= 0");
  const std::uint64_t traj42 = rows_where(t.path, "document_id = 'traj-42'");
  // With a single row in the region, replacing it would delete nothing, and the removal of
  // leftover rows would go unchecked.
  ASSERT_GT(traj42, 1u);
  // Keep only the first step of traj-42, with a new source.
  std::vector<StorylineStepRow> replacement;
  for (const auto& row : t.rows)
    if (row.document_id == "traj-42" && replacement.empty()) replacement.push_back(row);
  // The key stays the same, so this row updates its committed copy, and the new source makes it
  // easy to find.
  replacement[0].source = "replaced";
  auto batch = build_steps_lance_batch(replacement);
  ASSERT_TRUE(batch);
  auto version = run(run_storyline_mutation(
      steps_mutation(t, {*batch}, document_id_region_predicate({"traj-42"}))));
  ASSERT_TRUE(version) << version.error().to_string();
  // One commit covers both the updated row and the deleted remainder of the region, so a reader
  // can't see a state in between.
  EXPECT_EQ(*version, t.version + 1);  // no restore was needed
  EXPECT_EQ(rows_where(t.path, "document_id = 'traj-42'"), 1u);
  EXPECT_EQ(rows_where(t.path, "source = 'replaced'"), 1u);
  EXPECT_EQ(rows_where(t.path, "step_id >= 0"), total - traj42 + 1);

  // From the committed version again: the previous attempt is discarded and
  // an empty replacement deletes the region.
  auto deleted = run(run_storyline_mutation(steps_mutation(t, {}, document_id_region_predicate({"traj-42"}))));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // Going back to the committed rows doesn't turn the version number back; it keeps rising.
  EXPECT_GT(*deleted, *version);
  EXPECT_EQ(rows_where(t.path, "document_id = 'traj-42'"), 0u);
  EXPECT_EQ(rows_where(t.path, "source = 'replaced'"), 0u);
  EXPECT_EQ(rows_where(t.path, "step_id >= 0"), total - traj42);
}

TEST(ContentRegionReplacement, RowsMatchingOutsideTheRegionAreUpdatedNotDuplicated) {
  CommittedSteps t;
  write_committed_steps(t);
  const std::uint64_t traj01 = rows_where(t.path, "document_id = 'traj-01'");
  ASSERT_GT(traj01, 0u);
  std::vector<StorylineStepRow> replacement;
  for (const auto& row : t.rows)
    if (row.document_id == "traj-01" && replacement.empty()) replacement.push_back(row);
  // The row belongs to traj-01, while the region given below is traj-42. The region decides which
  // unmatched rows are deleted, not which rows may be updated.
  replacement[0].source = "outside";
  auto batch = build_steps_lance_batch(replacement);
  ASSERT_TRUE(batch);
  auto version = run(run_storyline_mutation(steps_mutation(t, {*batch}, document_id_region_predicate({"traj-42"}))));
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(rows_where(t.path, "document_id = 'traj-01'"), traj01);
  EXPECT_EQ(rows_where(t.path, "source = 'outside'"), 1u);
  // None of the replacement rows belongs to traj-42, so the whole region is emptied.
  EXPECT_EQ(rows_where(t.path, "document_id = 'traj-42'"), 0u);
}

TEST(ContentRegionReplacement, RefusedMergesLeaveTheCommittedVersion) {
  CommittedSteps t;
  write_committed_steps(t);
  // Two replacement rows with the same key would both match one committed row. The merge refuses
  // this instead of picking one of them.
  std::vector<StorylineStepRow> twice = {t.rows[0], t.rows[0]};
  auto batch = build_steps_lance_batch(twice);
  ASSERT_TRUE(batch);
  auto ambiguous = run(run_storyline_mutation(
      steps_mutation(t, {*batch}, document_id_region_predicate({t.rows[0].document_id}))));
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().to_string().starts_with("merge replacement rows into " + t.path));
  auto bad_filter = run(run_storyline_mutation(steps_mutation(t, {*batch}, "no_such_column IN ('x')")));
  ASSERT_FALSE(bad_filter);
  EXPECT_TRUE(bad_filter.error().to_string().starts_with("build Storyline replacement filter for " + t.path))
      << bad_filter.error().to_string();
  // Without replacement rows the mutation takes the delete path, so the same bad column is
  // reported with a different message.
  auto bad_delete = run(run_storyline_mutation(steps_mutation(t, {}, "no_such_column IN ('x')")));
  ASSERT_FALSE(bad_delete);
  EXPECT_TRUE(bad_delete.error().to_string().starts_with("delete empty Storyline region from " + t.path));
  // The committed version is opened by number and must still hold all of its rows after the three
  // refusals.
  auto committed = lance::Dataset::open(t.path, t.version);
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed->count_rows(), t.rows.size());
  // The ids come out sorted whatever order they were given in, and a quote inside an id is
  // doubled, so a'x is written as 'a''x'.
  EXPECT_EQ(document_id_region_predicate({"b", "a'x"}), "document_id IN ('a''x', 'b')");
}

TEST(ContentPrune, UnreferencedObjectsGoInDeletesOf512) {
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  PendingContentObjects pending;
  std::set<std::string> referenced;
  // Each text differs, so there are 1305 distinct ids. Five are kept as referenced, which leaves
  // 1300 to delete.
  for (int i = 0; i < 1305; ++i) {
    auto o = externalize_storyline_content(fmt::format("object {}", i), StorylineContentLogicalType::Text, kSettings);
    ASSERT_TRUE(o);
    // The id is copied before the object is moved into the pending map below.
    if (i < 5) referenced.insert(o->content_id);
    ASSERT_TRUE(record_pending_content_object(pending, std::move(*o)));
  }
  auto committed = run(persist_storyline_content_objects(std::nullopt, path, std::move(pending), false, true));
  ASSERT_TRUE(committed) << committed.error().to_string();
  auto report = run(prune_unreferenced_content_objects(path, *committed, referenced));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->deleted_objects, 1300u);
  EXPECT_EQ(report->objects_version, *committed + 3);  // 512, 512 and 276 ids
  auto store = open_storyline_content_store_at_version(path, report->objects_version);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->count_rows(), 5u);
  // The fetch looks up each of the five referenced ids, so it shows that the right objects
  // survived, which the count alone doesn't.
  EXPECT_TRUE(fetch_storyline_content_objects(*store, referenced));
  // Readers pinned at the committed version still see every object.
  auto older = open_storyline_content_store_at_version(path, *committed);
  EXPECT_EQ(*older->count_rows(), 1305u);
  // Nothing unreferenced: no delete.
  auto quiet = run(prune_unreferenced_content_objects(path, report->objects_version, referenced));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->deleted_objects, 0u);
  // With nothing to delete no commit is made, and the version stays the same.
  EXPECT_EQ(quiet->objects_version, report->objects_version);
}

const std::string kOracleNodeModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
const std::string kOracleScript = std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/store/content_oracle.mjs";

TEST(ContentLanceDbOracle, OpensObjectsWithTheSameRows) {
  // A missing package fails the test instead of skipping it, so the comparison can't drop out
  // unnoticed.
  ASSERT_TRUE(std::filesystem::exists(kOracleNodeModules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << kOracleNodeModules << " (run scripts/install-deps)";
  TempDir dir;
  const std::string path = (dir.path() / "objects.lance").string();
  PendingContentObjects pending;
  std::vector<std::string> texts = {std::string(70000, 'z'), "short text", "{\"k\":[1,2,3]}"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto o = externalize_storyline_content(
        texts[i], i == 2 ? StorylineContentLogicalType::Json : StorylineContentLogicalType::Text, kSettings);
    ASSERT_TRUE(o);
    ASSERT_TRUE(record_pending_content_object(pending, std::move(*o)));
  }
  // The map is passed without a move because the expected rows are built from it afterwards.
  auto version = run(persist_storyline_content_objects(std::nullopt, path, pending, false, true));
  ASSERT_TRUE(version) << version.error().to_string();
  // The expected rows: every column LanceDB returns as values.
  std::string rows;
  std::vector<const PendingContentObject*> sorted;
  for (const auto& [id, o] : pending) sorted.push_back(&o);
  // The order is made explicit by sorting on content id and doesn't depend on how the map
  // iterates. The pointers refer into the map, which must stay unchanged while they are used.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->content_id < b->content_id; });
  for (const auto* o : sorted) {
    // Doubled braces print as single ones, and the first placeholder is the comma between rows.
    // The stored length is the payload's size, which differs from the raw length when the object
    // is compressed.
    rows += fmt::format(R"({}{{"content_id":"{}","logical_type":{},"media_type":"{}","raw_length":{},)"
                        R"("stored_length":{},"codec":{},"preview_length":{},"created_at_ms":{}}})",
                        rows.empty() ? "" : ",", o->content_id, static_cast<int>(o->logical_type), o->media_type,
                        o->raw_length, o->payload.size(), o->compressed ? 1 : 0, o->preview.size(),
                        o->created_at_ms);
  }
  const std::string spec_path = (dir.path() / "spec.json").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(spec_path) << fmt::format(R"({{"version":{},"rows":[{}]}})", *version, rows);
  // The script receives the module directory, the directory that holds the table and the spec
  // file. Its error output is merged into the captured text, so a failure shows the reason.
  auto [status, out] = lance::testing::run_command("node '" + kOracleScript + "' '" + kOracleNodeModules + "' '" +
                                                   dir.path().string() + "' '" + spec_path + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace content_pipeline_test
}  // namespace corvane::tessaly
