// Datasets for the find tests: Storyline stores published from generated
// documents with chosen step texts, and catalog snapshots over them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"

namespace corvane::tessaly::find_testing {

struct StepText {
  StepText(std::string src, std::string text, std::optional<json::Value> metrics = std::nullopt)
      : src(std::move(src)), text(std::move(text)), metrics(std::move(metrics)) {}
  std::string src;  // "user", "agent", "system"
  std::string text;
  std::optional<json::Value> metrics;
};

// A document whose turns carry `steps` in order (turn ids 0, 1, ...).
inline StorylineDocument document_with_steps(const std::string& id, const std::vector<StepText>& steps) {
  StorylineDocument doc;
  doc.session = id;
  doc.trajectory = id;
  doc.agent.id = "agent";
  doc.agent.name = "Coder";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    StorylineTurn turn;
    turn.id = static_cast<std::int64_t>(i);
    turn.src = steps[i].src;
    turn.msg = json::Value(steps[i].text);
    turn.metrics = steps[i].metrics;
    doc.turns.push_back(std::move(turn));
  }
  return doc;
}

// Publishes `docs` as a new Storyline store at `root` (indexes built).
inline void publish_store(const std::filesystem::path& root, std::vector<StorylineDocument> docs) {
  auto store = open_storyline_store(root.string());
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  StorylinePublishRequest request;
  request.store = *store;
  request.documents = storyline_testing::source_of(std::move(docs));
  request.mode = StorylinePublishMode::Append;
  request.maintain = true;
  auto published = storyline_publish_generation(std::move(request));
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
}

// The snapshot of the Dataset at `root` mounted as "dataset".
inline std::shared_ptr<const CatalogSnapshot> snapshot_of(const std::filesystem::path& root) {
  auto mount = dataset_mount_new("dataset", root.string());
  EXPECT_TRUE(mount.has_value());
  CatalogSnapshotOptions options;
  options.error_policy = CatalogErrorPolicy::report;
  auto snapshot = build_catalog_snapshot({*mount}, std::string("dataset"), options);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  return snapshot ? *snapshot : nullptr;
}

}  // namespace corvane::tessaly::find_testing
