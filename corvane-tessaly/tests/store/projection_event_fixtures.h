// Canonical events for the projection tests and a writer that appends them
// to an events root through the event store's own segment writer and
// manifest commits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/event_rows.h"
#include "corvane-tessaly/src/store/events/segments.h"

namespace corvane::tessaly::projection_fixtures {

// Identity of a fixture event: which of the three identity members it sets.
enum class IdentityField { session, storyline, run };

// One event of a conversation: "llm.request" (even seq) or "llm.response"
// (odd seq) of call "c<seq/2>", or a "note" when `note` is set.
inline EventRecord conversation_event(std::uint64_t seq, const std::string& identity,
                                      IdentityField field = IdentityField::session, bool note = false) {
  EventRecord e;
  e.seq = seq;
  e.source = "fixture";
  e.agent_id = "agent";
  e.identity.timestamp_unix_ms = 1'700'000'000'000ULL + seq * 1000;
  switch (field) {
    case IdentityField::session: e.session_id = identity; break;
    case IdentityField::storyline: e.identity.storyline_id = identity; break;
    case IdentityField::run: e.identity.run_id = identity; break;
  }
  json::Object payload;
  if (note) {
    e.kind = "note";
    payload.set("text", json::Value(fmt::format("note {} of {}", seq, identity)));
  } else {
    e.call_id = fmt::format("c{}", seq / 2);
    const bool request = seq % 2 == 0;
    e.kind = request ? "llm.request" : "llm.response";
    payload.set(request ? "user_content" : "assistant_content",
                json::Value(fmt::format("{} {} of {}", request ? "question" : "answer", seq / 2, identity)));
  }
  e.payload = json::Value(std::move(payload));
  return e;
}

// Appends events to one events root. Each writer owns one segment; a new
// writer (new_segment) claims the fence again and starts the next segment.
class EventRootWriter {
 public:
  EventRootWriter(EventStore& store, std::string root) : store_(store), root_(std::move(root)) {}

  Status append(const std::vector<EventRecord>& events) {
    if (!writer_) {
      CORVANE_ASSIGN_OR_RETURN(EventWriter opened, open_event_writer(store_, root_, fmt::format("fixture-{}", ++writers_)));
      writer_ = std::move(opened);
    }
    std::vector<EventRow> rows;
    for (const EventRecord& event : events) {
      CORVANE_ASSIGN_OR_RETURN(EventRow row, encode_event_row(event));
      rows.push_back(std::move(row));
    }
    CORVANE_TRY(append_event_batch(store_, *writer_, rows));
    return {};
  }
  void new_segment() { writer_.reset(); }
  const std::string& root() const { return root_; }

 private:
  EventStore& store_;
  std::string root_;
  std::optional<EventWriter> writer_;
  int writers_ = 0;
};

}  // namespace corvane::tessaly::projection_fixtures
