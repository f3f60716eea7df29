// Conversions between canonical events and Storyline documents.
//
// Both directions are pure functions over borrowed values; they open no file,
// keep no state and are thread-safe on distinct arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"
#include "corvane-tessaly/src/formats/timestamp.h"

namespace corvane::tessaly {

// The events made from one Storyline document.
struct StorylineEvents {
  std::string kind = "events";
  std::vector<EventRecord> events;
  std::string session;   // the document's `session`
  std::string agent_id;  // the document's `agent.id`
};

// Renders a document as synthetic canonical events (source "tessaly", no
// identity fields, chat-style payloads). The document is validated first and
// a validation failure is returned as the error (kind invalid_request, or
// unsupported for another schema version).
Result<StorylineEvents> storyline_document_to_canonical_events(const StorylineDocument& doc);

// A string gives itself; an object its string `text`, else its string
// `content`; anything else nothing.
std::optional<std::string> content_value_text(const json::Value& value);
// A string gives itself; an array the concatenated string `text` members of
// its elements (nothing when none has one); anything else nothing.
std::optional<std::string> message_content_text(const json::Value& value);

// The event's time from `timestamp` text and `timestamp_unix_ms`: absent when
// neither is present. Errors: the text's parse error, "event timestamp_unix_ms
// exceeds i64", "event timestamp conflict: timestamp_unix_ms={}, RFC3339
// timestamp={}", "event timestamp is outside the RFC3339 range".
Result<std::optional<Timestamp>> resolve_event_timestamp(const EventRecord& event);

// Builds the Storyline document of one Storyline's events, in the given
// order: one or two turns per call group (events sharing a non-empty
// `call_id`), then an internal turn per session or note event without call
// id. Stops at the first failure and returns no partial document.
Result<StorylineDocument> canonical_events_to_storyline_document(const std::vector<EventRecord>& events);

}  // namespace corvane::tessaly
