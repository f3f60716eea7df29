// Reading descriptors back: text cells, previews, nested JSON and the
// failures that must never be papered over with a preview.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/store/content/content_hydration.h"
#include "corvane-tessaly/src/store/content/content_objects.h"

namespace corvane::tessaly {
namespace content_hydration_test {

// The text is 305 bytes long, more than the 256 bytes a preview holds, so a preview and the full
// text can't be mistaken for each other.
const std::string kText = std::string(300, 'h') + " tail";

// A one-column batch "notes" holding a descriptor, inline text and a null.
struct Fixture {
  // Row 0 of the batch refers to this object by its content id, which is also its key in the
  // objects map. A test changes one of the three to make them disagree.
  PendingContentObject object;
  arrow::RecordBatch batch;
  StorylineContentObjects objects;
};

Fixture make_fixture() {
  Fixture f;
  // Externalizing directly makes an object even for 305 bytes. The size threshold belongs to the
  // cell writers.
  f.object = *externalize_storyline_content(kText, StorylineContentLogicalType::Text, {});
  arrow::StringBuilder notes;
  notes.append(format_content_descriptor(f.object.descriptor()));
  notes.append("inline");
  notes.append_null();
  f.batch = *arrow::RecordBatch::make(arrow::make_schema({arrow::field("notes", arrow::utf8())}), {*notes.finish()});
  // The map holds the raw text even when the object was compressed. Length and codec are copied
  // from the object so that the entry agrees with the descriptor.
  f.objects[f.object.content_id] = {kText, kText.size(),
                                    f.object.compressed ? StorylineContentCodec::Zstd : StorylineContentCodec::Identity};
  return f;
}

std::string cell(const arrow::RecordBatch& batch, std::int64_t row) {
  return std::string(batch.column(0).as<arrow::StringArray>()->view(row));
}

TEST(ContentHydration, TextCellsPreviewsAndInlineValues) {
  Fixture f = make_fixture();
  // The batch has no column "absent", and the call still succeeds, so names that the schema lacks
  // are skipped.
  auto full = hydrate_storyline_content_batch(f.batch, {"notes", "absent"}, f.objects);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(cell(*full, 0), kText);
  EXPECT_EQ(cell(*full, 1), "inline");
  EXPECT_TRUE(full->column(0).is_null(2));
  // No objects are passed because the preview travels inside the descriptor itself.
  auto preview = preview_storyline_content_batch(f.batch, {"notes"});
  ASSERT_TRUE(preview);
  EXPECT_EQ(cell(*preview, 0), kText.substr(0, 256));
}

TEST(ContentHydration, RefusesWhatDoesNotMatch) {
  Fixture f = make_fixture();
  const std::string id = f.object.content_id;
  struct Case {
    const char* name;
    StorylineContentObjects objects;
    std::string error;
  };
  StorylineContentObjects wrong_length = f.objects;
  // The entry now claims 306 bytes while the descriptor says 305.
  wrong_length[id].raw_length += 1;
  StorylineContentObjects bad_utf8 = f.objects;
  // 304 letters and one 0xFF byte keep the length at 305, so the length still agrees and the
  // invalid byte is what causes the refusal.
  bad_utf8[id].bytes = std::string(kText.size() - 1, 'a') + "\xff";
  const Case cases[] = {
      {"missing", {}, fmt::format("Storyline content object '{}' is missing from the committed snapshot", id)},
      {"length", wrong_length, fmt::format("Storyline content descriptor metadata mismatch for '{}'", id)},
      {"utf8", bad_utf8, "Storyline UTF-8 content object contains invalid bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hydrated = hydrate_storyline_content_batch(f.batch, {"notes"}, c.objects);
    // One bad cell refuses the whole batch, although the inline and null rows need no object.
    ASSERT_FALSE(hydrated);
    EXPECT_TRUE(hydrated.error().to_string().starts_with(c.error)) << hydrated.error().to_string();
  }
  arrow::Int64Builder ints;
  ints.append(1);
  auto typed = *arrow::RecordBatch::make(arrow::make_schema({arrow::field("notes", arrow::int64())}), {*ints.finish()});
  // The objects are complete here, so the column's type alone causes the refusal.
  auto refused = hydrate_storyline_content_batch(typed, {"notes"}, f.objects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Storyline content column 'notes' is not Utf8");
}

TEST(ContentHydration, NestedJsonNeedsJsonDescriptors) {
  Fixture f = make_fixture();
  // The object is available, but its descriptor is marked as Text. Inside a JSON tree a descriptor
  // must stand for JSON, so its type is refused.
  json::Value text_ref(format_content_descriptor(f.object.descriptor()));
  auto refused = hydrate_json_value_tree(text_ref, f.objects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "native JSON content descriptor is not JSON");
  std::map<std::string, StorylineContentDescriptor> seen;
  // The copy keeps the content id and changes the preview. The walk records descriptors by id in
  // the map, so the second array element contradicts the first.
  StorylineContentDescriptor other = f.object.descriptor();
  other.preview = "different";
  json::Value both(json::Array{json::Value(format_content_descriptor(f.object.descriptor())),
                               json::Value(format_content_descriptor(other))});
  auto conflict = collect_json_content_descriptors(both, seen);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            fmt::format("conflicting Storyline content descriptors for '{}'", f.object.content_id));
}

}  // namespace content_hydration_test
}  // namespace corvane::tessaly
