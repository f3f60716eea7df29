// Datasets for the SQL session tests: Storyline stores published through the
// store's own publish, canonical event stores written by the event writer,
// snapshots over them, and a session opened the way commands open it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-sql/src/engine/value.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"
#include "corvane-tessaly/src/store/events/segments.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly::search_testing {

// Publishes `docs` as one generation of a Storyline store at `root`.
inline void publish_storyline(const std::string& root, std::vector<StorylineDocument> docs) {
  auto store = open_storyline_store(root);
  ASSERT_TRUE(store) << store.error().to_string();
  StorylinePublishRequest request;
  request.store = *store;
  request.documents = storyline_testing::source_of(std::move(docs));
  request.mode = StorylinePublishMode::Append;
  auto published = storyline_publish_generation(std::move(request));
  ASSERT_TRUE(published) << published.error().to_string();
}

// Canonical events of one session: LLM calls, a request and its response
// under one call id each.
inline std::vector<EventRecord> session_events(const std::string& session, int count) {
  std::vector<EventRecord> events;
  for (int i = 0; i < count; ++i) {
    auto event = read_event_record(fmt::format(
        R"({{"seq":{},"source":"test","kind":"{}","call_id":"c{}","payload":{{"text":"event {} of {}"}}}})", i,
        i % 2 == 0 ? "llm.request" : "llm.response", i / 2, i, session));
    EXPECT_TRUE(event) << event.error().to_string();
    event->identity.timestamp_unix_ms = 1'700'000'000'000 + i;
    event->session_id = session;
    events.push_back(*event);
  }
  return events;
}

// Writes `events` into a canonical event store at `root` (events.lance).
inline void write_event_store(const std::string& root, const std::vector<EventRecord>& events) {
  EventStore store;
  auto writer = open_event_writer(store, root, "w");
  ASSERT_TRUE(writer) << writer.error().to_string();
  std::vector<AppendItem> items;
  for (const EventRecord& event : events) items.push_back({"", "agent", event.session_id.value_or(""), event});
  auto rows = encode_target_rows(items);
  ASSERT_TRUE(rows) << rows.error().to_string();
  auto appended = append_event_batch(store, *writer, *rows);
  ASSERT_TRUE(appended) << appended.error().to_string();
}

struct Mounted {
  std::shared_ptr<const CatalogSnapshot> snapshot;
  CatalogQueryEngine engine;
};

// Mounts (name, location) pairs and opens the session.
inline Mounted mount(const std::vector<std::pair<std::string, std::string>>& datasets,
                     std::optional<std::string> default_dataset = std::nullopt,
                     ContentReadMode mode = ContentReadMode::full) {
  std::vector<DatasetMount> mounts;
  for (const auto& [name, location] : datasets) {
    auto m = dataset_mount_new(name, location);
    EXPECT_TRUE(m) << m.error().to_string();
    mounts.push_back(*m);
  }
  CatalogSnapshotOptions options = default_catalog_snapshot_options();
  options.storyline.content_read_mode = mode;
  auto snapshot = build_catalog_snapshot(mounts, default_dataset, options);
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  if (!snapshot) return {};
  auto engine = open_catalog_query_session(*snapshot);
  EXPECT_TRUE(engine) << engine.error().to_string();
  if (!engine) return {*snapshot, {}};
  return {*snapshot, std::move(*engine)};
}

// The result as JSON lines, or "error: <chain>".
inline std::string jsonl(const Mounted& m, std::string_view sql) {
  auto text = m.engine.session->to_jsonl(sql);
  if (!text) return "error: " + text.error().to_string();
  return *text;
}

}  // namespace corvane::tessaly::search_testing
