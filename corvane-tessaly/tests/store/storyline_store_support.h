// Shared pieces of the Storyline store tests: a manual writer clock, roots
// on every kind of store (local, memory, azurite, the fault-injecting S3
// server), generated documents, and reading a committed snapshot back into
// documents.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/content_read.h"
#include "corvane-tessaly/src/store/storyline/document_rows.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"
#include "corvane-tessaly/tests/support/peer_stores.h"

namespace corvane::tessaly::storyline_testing {

// A clock whose sleeps advance its own time; records warnings and sleeps.
struct ManualClock {
  // Milliseconds, starting from a fixed value so runs are repeatable. It is atomic because now_ms
  // reads it without taking the mutex while a sleep on another thread may be adding to it.
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  // Guards `warnings` and `sleeps`, which the clock's callbacks append to. `now` does not need it.
  std::mutex mutex;
  std::vector<std::string> warnings;
  std::vector<std::chrono::milliseconds> sleeps;

  // Builds a clock whose callbacks capture `this`. The shared_ptr keeps the returned clock alive
  // but not this ManualClock, so the ManualClock has to outlive every store and thread that uses
  // the clock.
  std::shared_ptr<StorylineWriterClock> writer_clock() {
    auto clock = std::make_shared<StorylineWriterClock>();
    clock->now_ms = [this] { return now.load(); };
    // Returns at once instead of blocking: the duration is recorded and added to `now`. After a
    // sleep of 250 ms on a fresh clock, now_ms gives 1'700'000'000'250.
    clock->sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard guard(mutex);
      sleeps.push_back(d);
      now += static_cast<std::uint64_t>(d.count());
    };
    // Waiting for a stop is the one wait taken from the system clock, so it neither moves `now`
    // nor shows up in `sleeps`.
    clock->wait_until_stopped = system_storyline_writer_clock()->wait_until_stopped;
    clock->on_warning = [this](std::string_view message) {
      std::lock_guard guard(mutex);
      warnings.emplace_back(message);
    };
    clock->renewal_interval = std::chrono::milliseconds(20);
    clock->renewal_retry_delay = std::chrono::milliseconds(5);
    return clock;
  }
  // Counts warnings equal to the whole of `message`; one that merely contains it is not counted.
  // The lock allows calling this while another thread may still be warning.
  std::size_t warnings_with(std::string_view message) {
    std::lock_guard guard(mutex);
    std::size_t n = 0;
    for (const std::string& w : warnings) n += w == message ? 1 : 0;
    return n;
  }
};

// "name:Type:nullable" as LanceDB's Arrow library prints a field.
inline std::string oracle_fields(const arrow::Schema& schema) {
  // A required int64 `seq` followed by a nullable utf8 `kind` gives
  // ["seq:Int64:false","kind:Utf8:true"]. The comma goes in front of each entry but the first,
  // decided by whether `out` is still empty.
  std::string out;
  for (const arrow::Field& f : schema.fields) {
    std::string type;
    switch (f.type.id) {
      case arrow::TypeId::utf8: type = "Utf8"; break;
      case arrow::TypeId::int64: type = "Int64"; break;
      case arrow::TypeId::boolean: type = "Bool"; break;
      case arrow::TypeId::large_binary: type = "LargeBinary"; break;
      case arrow::TypeId::timestamp: type = "Timestamp<NANOSECOND, UTC>"; break;
      // Marks the test failed without stopping it, so the field is still printed, with an empty
      // type, and the rest of the schema follows.
      default: ADD_FAILURE() << "unexpected type of " << f.name;
    }
    out += fmt::format("{}\"{}:{}:{}\"", out.empty() ? "" : ",", f.name, type, f.nullable);
  }
  return "[" + out + "]";
}

// Numbers the shared-memory, azurite and S3 roots from one sequence, so no two calls in a process
// get the same root. Being `inline`, it is one counter for the whole test binary even when several
// sources include this header.
inline std::atomic<int> root_counter{0};

// A root under the azurite emulator, reached by URI (the store layer reads
// the emulator settings from the environment).
inline Result<std::string> azurite_root() {
  CORVANE_TRY(testing::open_azurite_test_store());  // starts the peer, creates the container
  // The endpoint set below is built from this port. The three settings go into the process
  // environment, replace what was there and stay in place for tests that run later in the same
  // process.
  const int port = objstore::testing::azurite_peer().port;
  ::setenv("AZURE_STORAGE_USE_EMULATOR", "true", 1);
  ::setenv("AZURE_STORAGE_ACCOUNT_KEY",
           "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==", 1);
  ::setenv("AZURE_STORAGE_ENDPOINT", fmt::format("http://127.0.0.1:{}/devstoreaccount1", port).c_str(), 1);
  return fmt::format("az://tessaly/storyline-{}-{}", ::getpid(), root_counter++);
}

// The roots the publish tests run on: a local directory under `dir`, a
// shared-memory root named after `name`, or a container under azurite.
enum class PublishRoot { local, shared_memory, azurite };

// Gives the word for a kind, for instance for a parameterized test's name. Whatever is not one of
// the first two comes out as "azurite", so a new enumerator needs its own branch here.
inline std::string publish_root_name(PublishRoot kind) {
  return kind == PublishRoot::local ? "local" : kind == PublishRoot::shared_memory ? "shared_memory" : "azurite";
}

// `dir` matters only to a local root and `name` only to a shared-memory one; azurite uses neither.
inline Result<std::string> make_publish_root(PublishRoot kind, const std::filesystem::path& dir, std::string_view name) {
  switch (kind) {
    case PublishRoot::local:
      // No counter here: two calls with the same `dir` name the same dataset, so a test that wants
      // a fresh local root passes a fresh directory.
      return (dir / "dataset").string();
    case PublishRoot::shared_memory:
      return fmt::format("shared-memory://{}/{}", name, root_counter++);
    case PublishRoot::azurite:
      return azurite_root();
  }
  // Reached only with a value outside the three enumerators, since each case above returns.
  return fail("unknown publish root kind");
}

// Gives a new root on the fault-injecting server and points the process-wide S3 settings at that
// server. Like the azurite settings, they remain set after the call, so the store has to be opened
// while they still describe this server.
inline Result<std::string> fault_s3_root() {
  CORVANE_TRY(testing::open_fault_s3_test_store());
  const int port = objstore::testing::fault_s3_peer().port;
  ::setenv("AWS_ENDPOINT_URL", fmt::format("http://127.0.0.1:{}", port).c_str(), 1);
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDFAULT", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "fault-secret", 1);
  return fmt::format("s3://faultbucket/storyline-{}-{}", ::getpid(), root_counter++);
}

// POST (or, with an empty body, DELETE) the fault server's rules.
inline void script_fault_s3(const std::string& json) {
  http::HttpRequest request;
  request.method = json.empty() ? "DELETE" : "POST";
  request.url = fmt::format("http://127.0.0.1:{}/__faults", objstore::testing::fault_s3_peer().port);
  request.body = json;
  auto response = objstore::shared_store_http_client()->send(request);
  // A fatal assertion leaves only this helper, not the test that called it. That is also why the
  // helper returns void: the ASSERT macros need a function without a return value.
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
}

// A fresh root on the fault server with no rules scripted, opened with `clock`.
inline Result<StorylineStore> open_fault_s3_storyline_store(ManualClock& clock) {
  CORVANE_ASSIGN_OR_RETURN(std::string root, fault_s3_root());
  // Comes after fault_s3_root(), which opens the server whose port this request needs, and before
  // the store is opened, so that rules left by an earlier test cannot hit the requests of the
  // opening itself.
  script_fault_s3("");
  return open_storyline_store(root, clock.writer_clock());
}

// Publishes `docs` as one generation. The documents are moved into the request's source, while the
// store is copied from a const reference, so the same store can be published to again. Request
// fields not set here keep their defaults.
inline Result<std::optional<StorylinePublishOutcome>> publish(const StorylineStore& store,
                                                             std::vector<StorylineDocument> docs,
                                                             StorylinePublishMode mode, bool maintain = false) {
  StorylinePublishRequest request;
  request.store = store;
  request.documents = source_of(std::move(docs));
  request.mode = mode;
  request.maintain = maintain;
  return storyline_publish_generation(std::move(request));
}

// Both maps are keyed by document id, so iterating them gives id order. The position a document
// was stored under is kept apart in `ordinals` for tests that check it.
struct ReadBack {
  std::map<std::string, StorylineDocument> documents;
  std::map<std::string, std::int64_t> ordinals;
};

// Every document of the committed snapshot, rebuilt from its rows.
inline Result<ReadBack> read_committed(const StorylineStore& store) {
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineTablePaths> snapshot, storyline_open_pinned_tables(store));
  ReadBack out;
  // A store with no committed snapshot reads back as empty rather than as an error, so expecting
  // no documents also passes on a store that was not published to.
  if (!snapshot) return out;
  std::map<std::string, StorylineRowGroup> groups;
  // Each of the three tables is read at the version the snapshot names, not at its latest, so the
  // rows belong to one commit even if a writer has moved on. The batches are hydrated before they
  // are decoded into rows.
  CORVANE_ASSIGN_OR_RETURN(auto stored_runs, read_storyline_table_at_version(snapshot->runs_uri,
                                                                            snapshot->runs_version, {}, std::nullopt));
  CORVANE_ASSIGN_OR_RETURN(auto runs,
                           hydrate_storyline_snapshot_batches(*snapshot, StorylineTableKind::runs, std::move(stored_runs)));
  for (const auto& batch : runs) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_runs_batch(batch));
    for (auto& row : rows) {
      // Without this check a second run row would silently replace the first in the map. It relies
      // on the runs being read first: the loops for steps and tool calls create groups too, and
      // would make it fire on good data.
      if (groups.contains(row.document_id)) return fail("document stored twice: " + row.document_id);
      out.ordinals[row.document_id] = row.storage_ordinal;
      // std::move is only a cast here; the row is emptied inside the assignment, after its id has
      // been used as the key. The ordinal is saved above because the row is gone afterwards.
      groups[row.document_id].run = std::move(row);
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto stored_steps, read_storyline_table_at_version(snapshot->steps_uri,
                                                                             snapshot->steps_version, {}, std::nullopt));
  CORVANE_ASSIGN_OR_RETURN(
      auto steps, hydrate_storyline_snapshot_batches(*snapshot, StorylineTableKind::steps, std::move(stored_steps)));
  for (const auto& batch : steps) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_steps_batch(batch));
    // A step whose document has no run row creates a group with a default run, so stray rows reach
    // the rebuild below instead of being dropped unnoticed.
    for (auto& row : rows) groups[row.document_id].steps.push_back(std::move(row));
  }
  CORVANE_ASSIGN_OR_RETURN(auto stored_calls, read_storyline_table_at_version(
                                                 snapshot->tool_calls_uri, snapshot->tool_calls_version, {}, std::nullopt));
  CORVANE_ASSIGN_OR_RETURN(auto calls, hydrate_storyline_snapshot_batches(*snapshot, StorylineTableKind::tool_calls,
                                                                          std::move(stored_calls)));
  for (const auto& batch : calls) {
    CORVANE_ASSIGN_OR_RETURN(auto rows, read_storyline_tool_calls_batch(batch));
    for (auto& row : rows) groups[row.document_id].tool_calls.push_back(std::move(row));
  }
  for (auto& [id, group] : groups) {
    auto doc = storyline_document_from_rows(group);
    // One document that cannot be rebuilt fails the whole read, and the context names which one.
    if (!doc) return fail(std::move(doc).error().context("rebuild " + id));
    out.documents[id] = std::move(*doc);
  }
  return out;
}

// Expects `back` to hold exactly `docs`, each equal to the one given.
inline void expect_read_back_exactly(const ReadBack& back, const std::vector<StorylineDocument>& docs) {
  // With the sizes equal and the ids in `docs` distinct, finding each given document below leaves
  // no room for an extra one. A repeated id in `docs` would break that reasoning.
  ASSERT_EQ(back.documents.size(), docs.size());
  for (const StorylineDocument& doc : docs) {
    const std::string id(storyline_document_identity(doc));
    auto found = back.documents.find(id);
    ASSERT_TRUE(found != back.documents.end()) << id;
    // Does not end the loop, so one run reports each document that differs; a missing document
    // does end it.
    EXPECT_EQ(found->second, doc) << id;
  }
}

// Expects the committed snapshot of `store` to hold exactly `docs`.
inline void expect_committed_exactly(const StorylineStore& store, const std::vector<StorylineDocument>& docs) {
  auto back = read_committed(store);
  ASSERT_TRUE(back) << back.error().to_string();
  expect_read_back_exactly(*back, docs);
}

}  // namespace corvane::tessaly::storyline_testing
