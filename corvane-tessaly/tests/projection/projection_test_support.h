// Shared pieces of the projection tests: an events root with its Storyline
// destination beside it, targets pinned at the root's current facts, a full
// projection of every event into a fresh destination for comparison, and
// destinations committed with a chosen lineage.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "corvane-tessaly/src/projection/automatic.h"
#include "corvane-tessaly/src/store/events/pinned_event_source.h"
#include "corvane-tessaly/tests/store/projection_event_fixtures.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly::projection_testing {

using projection_fixtures::conversation_event;
using projection_fixtures::EventRootWriter;
using projection_fixtures::IdentityField;

struct ProjectionFixture {
  TempDir dir;
  std::shared_ptr<EventStore> events = std::make_shared<EventStore>();
  std::string root = (dir.path() / "agent" / "s" / "events.lance").string();
  std::string output = (dir.path() / "agent" / "s" / "storyline").string();
  EventRootWriter writer{*events, root};
  int comparisons = 0;

  void append(const std::vector<EventRecord>& batch) {
    auto done = writer.append(batch);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // A target pinned at the root's current facts.
  AutomaticProjectionTarget target() {
    auto source = open_canonical_event_source(*events, root);
    EXPECT_TRUE(source) << (source ? "" : source.error().to_string());
    AutomaticProjectionTarget t;
    t.source_file = "agent/s/events.lance";
    t.events_uri = root;
    t.output_uri = output;
    if (source) t.facts = source->snapshot;
    t.events = events;
    return t;
  }

  // Every document of the destination.
  std::map<std::string, StorylineDocument> documents(const std::string& destination) {
    auto store = open_storyline_store(destination);
    EXPECT_TRUE(store);
    if (!store) return {};
    auto read = storyline_testing::read_committed(*store);
    EXPECT_TRUE(read) << (read ? "" : read.error().to_string());
    return read ? read->documents : std::map<std::string, StorylineDocument>{};
  }

  // The documents a projection of every event into an empty destination gives.
  std::map<std::string, StorylineDocument> full_projection() {
    AutomaticProjectionTarget t = target();
    t.output_uri = (dir.path() / fmt::format("full-{}", comparisons++) / "storyline").string();
    auto created = create_automatic_projection(t);
    EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
    return documents(t.output_uri);
  }

  std::optional<StorylineProjectionLineage> committed_lineage(const std::string& destination) {
    auto opened = storyline_open_committed_tables(destination);
    EXPECT_TRUE(opened);
    if (!opened || !opened->second) return std::nullopt;
    return opened->second->projection;
  }
};

// Commits one unrelated document at `destination` with `lineage`.
inline void commit_with_lineage(const std::string& destination, std::optional<StorylineProjectionLineage> lineage) {
  auto store = open_storyline_store(destination);
  ASSERT_TRUE(store) << store.error().to_string();
  StorylinePublishRequest request;
  request.store = *store;
  request.documents = storyline_testing::source_of({storyline_testing::make_document("unrelated", 2)});
  request.projection = std::move(lineage);
  request.mode = StorylinePublishMode::CreateIfAbsent;
  auto published = storyline_publish_generation(std::move(request));
  ASSERT_TRUE(published && *published) << (published ? "not published" : published.error().to_string());
}

}  // namespace corvane::tessaly::projection_testing
