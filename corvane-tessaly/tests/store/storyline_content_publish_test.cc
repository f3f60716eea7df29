// Large cells through the real Storyline publish: they land in objects.lance,
// the tables keep descriptors, CURRENT pins the content version, read-back
// is byte-exact, and the maintenance publish collects what no row needs.
#include <gtest/gtest.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/content/content_objects.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace {

using namespace storyline_testing;

// A document with a 100 KiB tool output, an 80 KiB message and a 70 KiB
// unknown-field value; `tag` keeps the contents of documents apart.
StorylineDocument large_document(const std::string& id, char tag) {
  StorylineDocument doc = make_document(id, 3, 100 * 1024);
  doc.turns[0].msg = json::Value(std::string(80 * 1024, tag));
  EXPECT_TRUE(unknown_fields_insert(doc.unknown_fields, "atif", id, "/blob",
                                    json::Value(std::string(70 * 1024, static_cast<char>(tag + 1)))));
  EXPECT_TRUE(refresh_unknown_key_counts(doc));
  return doc;
}

StorylineTablePaths committed_paths(const StorylineStore& store) {
  const auto control = read_storyline_current(store)->control;
  return storyline_paths_for_pointer(store.root_uri, *control.committed);
}

// Content ids each table refers to at the committed versions; also checks
// no stored cell still holds a large content inline.
std::set<std::string> stored_references(const StorylineTablePaths& paths) {
  std::set<std::string> ids;
  const std::array<std::tuple<const std::string*, std::uint64_t, StorylineTableKind>, 3> tables = {
      {{&paths.runs_uri, paths.runs_version, StorylineTableKind::runs},
       {&paths.steps_uri, paths.steps_version, StorylineTableKind::steps},
       {&paths.tool_calls_uri, paths.tool_calls_version, StorylineTableKind::tool_calls}}};
  for (const auto& [uri, version, kind] : tables) {
    auto batches = read_storyline_table_at_version(*uri, version, {}, std::nullopt);
    EXPECT_TRUE(batches) << batches.error().to_string();
    if (!batches) return ids;
    auto referenced = collect_batch_content_references(*batches, kind);
    EXPECT_TRUE(referenced) << referenced.error().to_string();
    ids.merge(*referenced);
    for (const arrow::RecordBatch& batch : *batches) {
      for (const auto& field : batch.schema()->fields) {
        auto texts = decode_storyline_json_column(batch.column(*batch.schema()->field_index(field.name)), field.name);
        if (!texts) continue;  // not a text column
        for (const auto& text : *texts) EXPECT_LT(text ? text->size() : 0, 65536u) << field.name;
      }
    }
  }
  return ids;
}

std::uint64_t object_count(const StorylineTablePaths& paths) {
  auto objects = open_storyline_content_store_at_version(paths.objects_uri, paths.objects_version);
  EXPECT_TRUE(objects) << objects.error().to_string();
  if (!objects) return 0;
  return *objects->count_rows();
}

class StorylineContentPublish : public ::testing::TestWithParam<PublishRoot> {
 protected:
  void SetUp() override {
    auto root = make_publish_root(GetParam(), dir_.path(), "content-publish");
    ASSERT_TRUE(root) << root.error().to_string();
    root_ = *root;
    auto store = open_storyline_store(root_, clock_.writer_clock());
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = *store;
  }

  void expect_read_back(const std::vector<StorylineDocument>& docs) { expect_committed_exactly(store_, docs); }
  void expect_maintenance_deletes_only_unreferenced(const StorylineMaintenanceOptions& options);

  TempDir dir_;
  std::string root_;
  ManualClock clock_;
  StorylineStore store_;
};

TEST_P(StorylineContentPublish, LargeCellsMoveOutAndReadBackByteExact) {
  const std::vector<StorylineDocument> first = {large_document("a", 'm'), make_document("b", 2)};
  auto created = publish(store_, first, StorylinePublishMode::CreateIfAbsent, true);
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->has_value());
  const StorylineTablePaths paths = committed_paths(store_);
  ASSERT_GT(paths.objects_version, 0u);
  const std::set<std::string> referenced = stored_references(paths);
  // Tool output, message and unknown field: each stored once.
  EXPECT_GE(referenced.size(), 3u);
  EXPECT_EQ(object_count(paths), referenced.size());
  expect_read_back(first);

  // Nothing new to store: the content version stays.
  auto appended = publish(store_, {make_document("c", 2)}, StorylinePublishMode::Append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(committed_paths(store_).objects_version, paths.objects_version);
  expect_read_back({first[0], first[1], make_document("c", 2)});

  // A second chunk of content onto the committed root adds objects.
  const StorylineDocument d = large_document("d", 'q');
  auto more = publish(store_, {d}, StorylinePublishMode::Append);
  ASSERT_TRUE(more) << more.error().to_string();
  const StorylineTablePaths after = committed_paths(store_);
  EXPECT_GT(after.objects_version, paths.objects_version);
  EXPECT_GT(object_count(after), referenced.size());
  expect_read_back({first[0], first[1], make_document("c", 2), d});
}

// Maintenance, with or without compacting the tables first (which reads the
// references while the indexes are built), deletes exactly the objects no
// maintained row refers to.
TEST_P(StorylineContentPublish, MaintenanceDeletesOnlyUnreferencedObjects) {
  expect_maintenance_deletes_only_unreferenced({});
}

TEST_P(StorylineContentPublish, CompactingMaintenanceDeletesOnlyUnreferencedObjects) {
  StorylineMaintenanceOptions options;
  options.compact_tables = true;
  expect_maintenance_deletes_only_unreferenced(options);
}

void StorylineContentPublish::expect_maintenance_deletes_only_unreferenced(const StorylineMaintenanceOptions& options) {
  ASSERT_TRUE(publish(store_, {large_document("a", 'm')}, StorylinePublishMode::Append));
  const StorylineTablePaths before = committed_paths(store_);
  const std::uint64_t objects_before = object_count(before);
  // The replacement shares the unknown-field value ('n' for both) and drops
  // the message and the tool output of the first document.
  StorylineDocument kept = large_document("k", 'm');
  kept.turns[0].msg = json::Value("short");
  kept.turns[1].tool_calls->front().result = json::Value("short output");
  ASSERT_TRUE(publish(store_, {kept}, StorylinePublishMode::Replace));

  auto report = publish_storyline_maintenance(store_, {}, options);
  ASSERT_TRUE(report) << report.error().to_string();
  const StorylineTablePaths after = committed_paths(store_);
  EXPECT_EQ(report->deleted_objects, objects_before - 1);
  EXPECT_NE(after.objects_version, before.objects_version);
  EXPECT_EQ(object_count(after), 1u);
  EXPECT_EQ(stored_references(after).size(), 1u);
  expect_read_back({kept});
  // Readers still pinned to the older snapshot keep their objects.
  EXPECT_EQ(object_count(before), objects_before);
  auto objects = open_storyline_content_store_at_version(after.objects_uri, after.objects_version);
  ASSERT_TRUE(objects);
  EXPECT_FALSE(objects->indices_named("tessaly_content_id_idx")->empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, StorylineContentPublish,
                         ::testing::Values(PublishRoot::local, PublishRoot::shared_memory, PublishRoot::azurite),
                         [](const auto& info) { return publish_root_name(info.param); });

TEST(StorylineContentPublish, CorruptedObjectFailsReadBackByItsChecksum) {
  TempDir dir;
  ManualClock clock;
  auto store = open_storyline_store((dir.path() / "dataset").string(), clock.writer_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(publish(*store, {large_document("a", 'm')}, StorylinePublishMode::Append));
  const auto committed = *read_storyline_current(*store)->control.committed;
  const StorylineTablePaths paths = storyline_paths_for_pointer(store->root_uri, committed);

  // Swap one object for a same-length payload with one byte changed.
  auto objects = open_storyline_content_store_at_version(paths.objects_uri, paths.objects_version);
  ASSERT_TRUE(objects);
  const std::string id = *stored_references(paths).begin();
  auto fetched = fetch_storyline_content_objects(*objects, {id});
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  PendingContentObject forged;
  forged.content_id = id;
  forged.raw_length = fetched->at(id).raw_length;
  forged.payload = fetched->at(id).bytes;
  forged.payload[10] ^= 0x01;
  ASSERT_TRUE(objects->delete_rows(content_id_in_predicate({id})));
  auto batch = build_storyline_objects_batch(std::vector<PendingContentObject>{forged});
  ASSERT_TRUE(batch) << batch.error().to_string();
  arrow::VectorBatchReader reader(storyline_objects_schema(), {std::move(*batch)});
  ASSERT_TRUE(objects->append(reader));
  StorylineSnapshotPointer pointer = committed;
  pointer.generation = new_storyline_generation_name();
  pointer.parent_generation = committed.generation;
  pointer.objects_version = objects->version();
  ASSERT_TRUE(*commit_without_lease(*store, committed.generation, pointer));

  auto back = read_committed(*store);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().to_string().find(fmt::format("Storyline content checksum mismatch for '{}'", id)),
            std::string::npos)
      << back.error().to_string();
}

// A writer that died after creating the content store but before its CURRENT
// commit leaves objects.lance without a committed version; the next writer
// continues on it instead of failing with "Dataset already exists".
TEST(StorylineContentPublish, ContentStoreLeftByADeadWriterDoesNotBlockTheNext) {
  TempDir dir;
  ManualClock clock;
  auto donor = open_storyline_store((dir.path() / "donor").string(), clock.writer_clock());
  ASSERT_TRUE(donor);
  ASSERT_TRUE(publish(*donor, {large_document("a", 'm')}, StorylinePublishMode::Append));
  const StorylineTablePaths donor_paths =
      storyline_paths_for_pointer(donor->root_uri, *read_storyline_current(*donor)->control.committed);

  auto store = open_storyline_store((dir.path() / "dataset").string(), clock.writer_clock());
  ASSERT_TRUE(store);
  const StorylineTablePaths paths = storyline_paths_for_pointer(store->root_uri, StorylineSnapshotPointer{});
  std::filesystem::create_directories(std::filesystem::path(paths.objects_uri).parent_path());
  std::filesystem::copy(donor_paths.objects_uri, paths.objects_uri, std::filesystem::copy_options::recursive);

  const std::vector<StorylineDocument> docs = {large_document("b", 'q')};
  auto published = publish(*store, docs, StorylinePublishMode::Append);
  ASSERT_TRUE(published) << published.error().to_string();
  auto back = read_committed(*store);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->documents.size(), 1u);
  EXPECT_EQ(back->documents.at("b"), docs[0]);
}

}  // namespace
}  // namespace corvane::tessaly
