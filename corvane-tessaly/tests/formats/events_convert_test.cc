/*
 * Checks the conversion between storyline documents, made of turns, and canonical events, in both
 * directions. Going to events, user and agent turns become request and response events that share
 * a call id, and other turns become notes. Going back, events are gathered by call id into turns,
 * and session events become internal turns. Tables of JSON input and exact output cover each
 * direction, and the last test chains the two to show what survives and what does not.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {
namespace {

// Reports bad test JSON at once but still returns a value, because a helper with a return value
// cannot use ASSERT.
json::Value ec_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Wraps a turns array in a fixed envelope with session "s" and agent "ag", the two values
// ec_events expects on every event.
StorylineDocument ec_doc(std::string_view turns_json) {
  auto d = read_storyline_document(
      std::string(R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"ag"},"turns":)") +
      std::string(turns_json) + "}");
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return d ? *d : StorylineDocument{};
}

// "seq kind call_id payload" per event, one line each.
std::string ec_events(const StorylineDocument& doc) {
  auto r = storyline_document_to_canonical_events(doc);
  // An error is returned as text too, so a table row can expect either events or a failure.
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& e : r->events) {
    // These fields are the same for every converted event, so they are checked here and kept out
    // of the table. The identity block stays empty: the call id and the time text have fields of
    // their own on the event.
    EXPECT_EQ(e.source, "tessaly");
    EXPECT_EQ(e.identity, EventIdentity{});
    EXPECT_EQ(e.session_id, "s");
    EXPECT_EQ(e.agent_id, "ag");
    out += std::to_string(e.seq) + " " + e.kind + " " + e.call_id.value_or("-") + " " + json::to_string(e.payload) + "\n";
  }
  return out;
}

// The number before each event is its seq, counted from 0 unless the turn's extra gives one.
TEST(EventsFromStoryline, EdgeCases) {
  struct Case {
    const char* turns;
    const char* events;
  };
  // A user turn and the agent turn after it share a call id: the user turn's extra.call_id, else
  // the agent's, else "turn-" plus the user turn's id. After explicit seqs 7 and 3 the next free
  // number is 8, one above the highest so far, not 4. Text parts are joined and the image is
  // dropped. An agent turn without a user turn gets a request made for it when its extra has
  // request_messages, even a null one. A non-text agent message becomes an empty string.
  const Case cases[] = {
      {R"([{"id":1,"src":"user","msg":"hi"},{"id":2,"src":"agent","msg":"hello","latency_ms":900}])",
       "0 llm.request turn-1 {\"messages\":[{\"content\":\"hi\",\"role\":\"user\"}],\"model\":null}\n"
       "1 llm.response turn-1 {\"choices\":[{\"message\":{\"content\":\"hello\",\"role\":\"assistant\"}}],"
       "\"latency_ms\":900,\"ttft_ms\":null,\"usage\":null}\n"},
      {R"([{"id":1,"src":"user","msg":"hi","extra":{"seq":7,"call_id":"c1"}},{"id":2,"src":"agent","msg":"x","extra":{"seq":3}},)"
       R"({"id":3,"src":"user","msg":"again"}])",
       "7 llm.request c1 {\"messages\":[{\"content\":\"hi\",\"role\":\"user\"}],\"model\":null}\n"
       "3 llm.response c1 {\"choices\":[{\"message\":{\"content\":\"x\",\"role\":\"assistant\"}}],\"latency_ms\":null,\"ttft_ms\":null,\"usage\":null}\n"
       "8 llm.request turn-3 {\"messages\":[{\"content\":\"again\",\"role\":\"user\"}],\"model\":null}\n"},
      {R"([{"id":1,"src":"user","msg":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image","url":"u"}],"model":"m"}])",
       "0 llm.request turn-1 {\"messages\":[{\"content\":\"ab\",\"role\":\"user\"}],\"model\":\"m\"}\n"},
      {R"([{"id":1,"src":"system","msg":{"k":[1]}}])", "0 note - {\"k\":[1]}\n"},
      {R"([{"id":4,"src":"agent","msg":"r","extra":{"request_messages":null,"seq":9}}])",
       "0 llm.request turn-4 {\"messages\":null,\"model\":null}\n"
       "9 llm.response turn-4 {\"choices\":[{\"message\":{\"content\":\"r\",\"role\":\"assistant\"}}],\"latency_ms\":null,\"ttft_ms\":null,\"usage\":null}\n"},
      {R"([{"id":1,"src":"user","msg":"q"},{"id":2,"src":"agent","kind":"http.response","msg":"a","metrics":{"t":1},"ttft_ms":5}])",
       "0 llm.request turn-1 {\"messages\":[{\"content\":\"q\",\"role\":\"user\"}],\"model\":null}\n"
       "1 http.response turn-1 {\"choices\":[{\"message\":{\"content\":\"a\",\"role\":\"assistant\"}}],\"latency_ms\":null,\"ttft_ms\":5,\"usage\":{\"t\":1}}\n"},
      {R"([{"id":1,"src":"user","kind":"dialogue","msg":"q"},{"id":2,"src":"agent","kind":"dialogue","msg":5}])",
       "0 llm.request turn-1 {\"messages\":[{\"content\":\"q\",\"role\":\"user\"}],\"model\":null}\n"
       "1 llm.response turn-1 {\"choices\":[{\"message\":{\"content\":\"\",\"role\":\"assistant\"}}],\"latency_ms\":null,\"ttft_ms\":null,\"usage\":null}\n"},
      // A user turn followed by an internal agent turn is not paired; the paired response lends its call id.
      {R"([{"id":1,"src":"user","msg":"q"},{"id":2,"src":"agent","kind":"internal","msg":"n"},)"
       R"({"id":3,"src":"user","msg":"q2"},{"id":4,"src":"agent","msg":"a","extra":{"call_id":"cx"}}])",
       "0 llm.request turn-1 {\"messages\":[{\"content\":\"q\",\"role\":\"user\"}],\"model\":null}\n"
       "1 note - \"n\"\n"
       "2 llm.request cx {\"messages\":[{\"content\":\"q2\",\"role\":\"user\"}],\"model\":null}\n"
       "3 llm.response cx {\"choices\":[{\"message\":{\"content\":\"a\",\"role\":\"assistant\"}}],\"latency_ms\":null,\"ttft_ms\":null,\"usage\":null}\n"},
      {R"([{"id":1,"src":"","msg":"q"}])", "error: turn id=1 src is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(ec_events(ec_doc(c.turns)), c.events) << c.turns;

  // This time text has a space instead of the T and no zone. It is carried over as written,
  // without being normalized.
  auto r = storyline_document_to_canonical_events(ec_doc(R"([{"id":1,"src":"user","ts":"2024-05-01 12:00:00","msg":"q"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "events");
  EXPECT_EQ(r->session, "s");
  EXPECT_EQ(r->agent_id, "ag");
  EXPECT_EQ(r->events[0].timestamp, "2024-05-01 12:00:00");
  StorylineDocument v2 = ec_doc("[]");
  // The version is changed after reading, so it is the converter's own check that answers, with an
  // error of kind unsupported.
  v2.schema_version = "storyline/v2";
  auto unsupported = storyline_document_to_canonical_events(v2);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), ErrorKind::unsupported);
}

// Two helpers that differ in the shapes they accept. Both take a plain string; content_value_text
// also looks into an object, message_content_text into an array of parts.
TEST(EventsFromStoryline, ContentText) {
  struct Case {
    const char* value;
    std::optional<std::string> content;
    std::optional<std::string> message;
  };
  // In an object, "text" is tried before "content", but only if it is a string:
  // {"text":5,"content":"x"} gives "x". In an array, a part with an empty text yields "", while no
  // usable part yields nothing, so callers can tell empty text from no text.
  const Case cases[] = {
      {R"("s")", "s", "s"},
      {R"({"content":"x"})", "x", std::nullopt},
      {R"({"text":5,"content":"x"})", "x", std::nullopt},
      {R"({"text":"t","content":"x"})", "t", std::nullopt},
      {R"([{"text":"a"}])", std::nullopt, "a"},
      {R"([{"text":""}])", std::nullopt, ""},
      {R"([])", std::nullopt, std::nullopt},
      {R"([{"text":1},"x"])", std::nullopt, std::nullopt},
      {R"(null)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_value_text(ec_parse(c.value)), c.content) << c.value;
    EXPECT_EQ(message_content_text(ec_parse(c.value)), c.message) << c.value;
  }
}

// Reading does not apply the required-field check, so events with a blank source or kind can be
// built here to test the converter.
EventRecord ec_event(std::string_view json_text) {
  auto e = read_event_record(json_text);
  EXPECT_TRUE(e) << json_text << (e ? "" : e.error().message());
  return e ? *e : EventRecord{};
}

// Gives the written document or "error: " and the message, so success and failure fit in one table
// column.
std::string ec_document(const std::vector<EventRecord>& events) {
  auto d = canonical_events_to_storyline_document(events);
  return d ? write_storyline_document_text(*d) : "error: " + d.error().message();
}

// The rows go from key and required-field errors through note and call turns to the limits of the
// time range.
TEST(StorylineFromEvents, DocumentShape) {
  struct Case {
    std::vector<const char*> events;
    const char* document;
  };
  // A non-empty session_id, storyline_id or run_id is required. In the row with "s1" and "r9" the
  // later event's key names the session, and its kind "other" without a call id makes no turn. A
  // latency_ms of 120 in the payload wins over the 1250 ms between the two times, which is used
  // only when none is given. From several messages the last user text becomes the turn's text, and
  // the whole list is kept in request_messages.
  const Case cases[] = {
      {{}, "error: canonical event requires session_id, storyline_id, or run_id"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"","run_id":"","payload":{}})"},
       "error: canonical event requires session_id, storyline_id, or run_id"},
      {{R"({"seq":1,"source":" ","kind":"note","session_id":"x","payload":{}})"}, "error: event source is required"},
      {{R"({"seq":1,"source":"s","kind":"","session_id":"x","payload":{}})"}, "error: event kind is required"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s1","payload":1})",
        R"({"seq":2,"source":"s","kind":"other","run_id":"r9","payload":2})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"r9","agent":{"id":"unknown","name":"unknown"},)"
       R"("turns":[{"id":1,"kind":"internal","src":"system","msg":{"kind":"note","payload":1},"extra":{"event_seq":1,"seq":1}}]})"},
      {{R"({"seq":1,"source":"s","kind":"session.start","session_id":"s1","agent_id":"","payload":null})",
        R"({"seq":2,"source":"s","kind":"note","session_id":"s1","run_id":"r1","payload":null})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"run":"r1","session":"s1","agent":{"id":"","name":""},)"
       R"("parent":{"psid":"r1"},"turns":[{"id":1,"kind":"internal","src":"system","msg":{"kind":"session.start","payload":null},)"
       R"("extra":{"event_seq":1,"seq":1}},{"id":2,"kind":"internal","src":"system","msg":{"kind":"note","payload":null},"extra":{"event_seq":2,"seq":2}}]})"},
      // A session event listed first still comes after every call group's turns.
      {{R"({"seq":0,"source":"s","kind":"session.start","session_id":"s","payload":{}})",
        R"({"seq":1,"source":"s","kind":"llm.request","session_id":"s","agent_id":"a","call_id":"c","timestamp":"2024-05-01T10:00:00.000Z","payload":{"user_content":"hi","model":"m1"}})",
        R"({"seq":2,"source":"s","kind":"llm.response","session_id":"s","agent_id":"a","call_id":"c","timestamp":"2024-05-01T10:00:01.250Z","payload":{"assistant_content":"hello","latency_ms":120,"usage":{"ttft_ms":30}}})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"s","agent":{"id":"a","name":"a","model":"m1"},"turns":[)"
       R"({"id":1,"kind":"llm.request","ts":"2024-05-01T10:00:00.000Z","src":"user","msg":"hi","extra":{"call_id":"c","seq":1}},)"
       R"({"id":2,"kind":"llm.response","ts":"2024-05-01T10:00:01.250Z","src":"agent","msg":"hello","metrics":{"ttft_ms":30},"model":"m1","nllm":1,)"
       R"("latency_ms":120,"ttft_ms":30,"extra":{"call_id":"c","request_messages":null,"seq":2}},)"
       R"({"id":3,"kind":"internal","src":"system","msg":{"kind":"session.start","payload":{}},"extra":{"event_seq":0,"seq":0}}]})"},
      // Without latency_ms the times give it.
      {{R"({"seq":1,"source":"s","kind":"llm.request","session_id":"s","call_id":"c","timestamp":"2024-05-01T10:00:00.000Z","payload":{"messages":[{"role":"user","content":"one"},{"role":"user","content":"two"},{"role":"assistant","content":"x"}]}})",
        R"({"seq":2,"source":"s","kind":"llm.response.stream","session_id":"s","call_id":"c","timestamp":"2024-05-01T10:00:01.250Z","payload":{"choices":[{"message":{"content":"hello"}}],"ttft_ms":7}})",
        R"({"seq":3,"source":"s","kind":"ignored","session_id":"s","payload":{}})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"s","agent":{"id":"unknown","name":"unknown"},"turns":[)"
       R"({"id":1,"kind":"llm.request","ts":"2024-05-01T10:00:00.000Z","src":"user","msg":"two","extra":{"call_id":"c","seq":1}},)"
       R"({"id":2,"kind":"llm.response","ts":"2024-05-01T10:00:01.250Z","src":"agent","msg":"hello","nllm":1,"latency_ms":1250,"ttft_ms":7,)"
       R"("extra":{"call_id":"c","request_messages":[{"content":"one","role":"user"},{"content":"two","role":"user"},{"content":"x","role":"assistant"}],"seq":2}}]})"},
      // A lone request: a user turn without nllm, latency or ttft.
      {{R"({"seq":4,"source":"s","kind":"http.request","session_id":"s","call_id":"c","payload":{"user_content":"q","model":5}})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"s","agent":{"id":"unknown","name":"unknown"},"turns":[)"
       R"({"id":1,"kind":"llm.request","src":"user","msg":"q","extra":{"call_id":"c","request_messages":null,"seq":4}}]})"},
      // Another kind alone: an empty agent turn without seq.
      {{R"({"seq":4,"source":"s","kind":"tool.exec","session_id":"s","call_id":"c","timestamp_unix_ms":1500,"payload":{}})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"s","agent":{"id":"unknown","name":"unknown"},"turns":[)"
       R"({"id":1,"kind":"llm.response","ts":"1970-01-01T00:00:01.500Z","src":"agent","msg":"","nllm":1,"extra":{"call_id":"c","request_messages":null}}]})"},
      // Request and response at the ends of the nanosecond range.
      {{R"({"seq":1,"source":"s","kind":"llm.request","session_id":"s","call_id":"c","timestamp":"2262-04-11T23:47:16Z","payload":{}})",
        R"({"seq":2,"source":"s","kind":"llm.response","session_id":"s","call_id":"c","timestamp":"1677-09-21T00:12:44Z","payload":{"content":"a"}})"},
       R"({"schema_version":"storyline/v1","origin":{"format":"canonical-event"},"session":"s","agent":{"id":"unknown","name":"unknown"},"turns":[)"
       R"({"id":1,"kind":"llm.response","ts":"1677-09-21T00:12:44Z","src":"agent","msg":"a","nllm":1,"latency_ms":-18446744072000,)"
       R"("extra":{"call_id":"c","request_messages":null,"seq":2}}]})"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","timestamp":"1970-01-01T00:00:02Z","timestamp_unix_ms":1500,"payload":{}})"},
       "error: event timestamp conflict: timestamp_unix_ms=1500, RFC3339 timestamp=2000"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","timestamp":"later","payload":{}})"},
       "error: timestamp string must be RFC3339 or a recognized date/time / Unix form"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","timestamp_unix_ms":9223372036854775808,"payload":{}})"},
       "error: event timestamp_unix_ms exceeds i64"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","timestamp_unix_ms":9223372036854775807,"payload":{}})"},
       "error: event timestamp is outside the RFC3339 range"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","timestamp_unix_ms":9300000000000,"payload":{}})"},
       "error: timestamp is outside nanosecond range"},
      {{R"({"seq":1,"source":"s","kind":"note","session_id":"s","payload":{"llm_request":"x"}})"},
       "error: invalid type: string \"x\", expected struct LlmRequestEventPayload"},
      {{R"({"seq":1,"source":"s","kind":"llm.response","session_id":"s","call_id":"c","payload":{"llm_response":{"output_format":"messages"}}})"},
       "error: missing field `response`"},
  };
  // The time rows lie just beyond successive limits. 9223372036854775808 is 2^63, too big for i64.
  // One less fits, but is a date RFC3339 cannot write. 9300000000000 ms is a writable date in
  // 2264, yet as 9.3e18 ns it exceeds the i64 limit of about 9.22e18. The two ends of the
  // nanosecond range lie 18446744072 s apart; that span in nanoseconds does not fit in i64, so the
  // latency of -18446744072000 ms would be wrong if the subtraction were done in 64-bit
  // nanoseconds.
  for (const auto& c : cases) {
    std::vector<EventRecord> events;
    // The order of the list is kept. It matters, as the later of two events can decide the
    // session.
    for (const char* e : c.events) events.push_back(ec_event(e));
    // An empty list has no front element, hence the guard in the failure message.
    EXPECT_EQ(ec_document(events), c.document) << (c.events.empty() ? "" : c.events.front());
  }
}

// Tool calls are collected from the responses of one call group, and their results from a request
// in a later group, because a result is only sent back with the next request.
TEST(StorylineFromEvents, ToolCallsAndResults) {
  // Call "t1" appears in both g1 responses, so the second one has to replace the first. The call
  // with an empty id has to be skipped. The result for "t1" stands in the messages of g2, while
  // the one for "t2" stands in the system part.
  const char* events[] = {
      R"({"seq":1,"source":"s","kind":"llm.request","session_id":"s","call_id":"g1","payload":{"user_content":"q"}})",
      R"({"seq":2,"source":"s","kind":"llm.response","session_id":"s","call_id":"g1","payload":{"assistant_content":"a",)"
      R"("llm_response":{"output_format":"messages","response":{"model":"mr","candidates":[{"message":{"role":"assistant","parts":[)"
      R"({"type":"tool_call","id":"t1","name":"first","arguments":{"v":1}},{"type":"tool_call","id":"t2","name":"x","arguments":null,"signature":"sig"},)"
      R"({"type":"tool_call","id":"","name":"skipped","arguments":1}]}}]}}}})",
      R"({"seq":3,"source":"s","kind":"llm.response","session_id":"s","call_id":"g1","payload":{"assistant_content":"b",)"
      R"("llm_response":{"output_format":"messages","response":{"candidates":[{"message":{"role":"assistant","parts":[)"
      R"({"type":"tool_call","id":"t1","name":"second","arguments":{"v":2}}]}}]}}}})",
      R"({"seq":4,"source":"s","kind":"llm.request","session_id":"s","call_id":"g2","payload":{"llm_request":{"input_format":"messages",)"
      R"("request":{"messages":[{"role":"tool","parts":[{"type":"tool_result","call_id":"t1","content":"done"}]}],)"
      R"("system":[{"role":"system","parts":[{"type":"tool_result","call_id":"t2","content":"ignored"}]}]}}}})",
  };
  std::vector<EventRecord> list;
  for (const char* e : events) list.push_back(ec_event(e));
  auto doc = canonical_events_to_storyline_document(list);
  ASSERT_TRUE(doc) << doc.error().message();
  // The user and agent turns of g1, plus one agent turn for g2. The two responses of g1 are merged
  // into a single turn.
  ASSERT_EQ(doc->turns.size(), 3u);
  const auto& main = doc->turns[1];
  // The text comes from the later response. The model comes from the first one, since the second
  // names none and must not clear it.
  EXPECT_EQ(main.msg, json::Value("b"));
  EXPECT_EQ(main.model, "mr");
  ASSERT_TRUE(main.tool_calls);
  ASSERT_EQ(main.tool_calls->size(), 2u);
  // The later call overwrote name and arguments but kept the first position in the list, and the
  // result from g2 was attached by id.
  EXPECT_EQ(json::encode_text((*main.tool_calls)[0]), R"({"tcid":"t1","fn":"second","args":{"v":2},"result":"done"})");
  // No result key: tool results in the system part are not used. Null arguments are kept as null,
  // and the signature moves into extra.
  EXPECT_EQ(json::encode_text((*main.tool_calls)[1]), R"({"tcid":"t2","fn":"x","args":null,"extra":{"signature":"sig"}})");
  // The second group's request carries no text: an empty agent turn.
  EXPECT_EQ(doc->turns[2].src, "agent");
  EXPECT_EQ(doc->turns[2].msg, json::Value(""));
}

// Goes from a document to events, back to a document and to events again. The second set of events
// shows that the loss on the way back is confined to known places.
TEST(StorylineFromEvents, RoundTripThroughEvents) {
  // Two user and agent pairs, one with times and metrics and one nearly bare, followed by a system
  // turn that takes the note path.
  StorylineDocument original = ec_doc(
      R"([{"id":1,"src":"user","ts":"2024-05-01T12:00:00Z","msg":"hi","model":"m"},)"
      R"({"id":2,"src":"agent","ts":"2024-05-01T12:00:02Z","msg":"hello","model":"m","latency_ms":900,"ttft_ms":40,"metrics":{"in":3}},)"
      R"({"id":3,"src":"user","msg":"more"},{"id":4,"src":"agent","msg":"done","metrics":{"in":4}},)"
      R"({"id":5,"src":"system","msg":"note"}])");
  auto events = storyline_document_to_canonical_events(original);
  ASSERT_TRUE(events) << events.error().message();
  auto back = canonical_events_to_storyline_document(events->events);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->session, original.session);
  EXPECT_EQ(back->agent.id, original.agent.id);
  // Equal counts show that each pair came back as two turns and the system turn as one.
  ASSERT_EQ(back->turns.size(), original.turns.size());
  // Only the four call turns are compared field by field; the fifth changes shape and is checked
  // separately below.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = original.turns[i];
    const auto& b = back->turns[i];
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.src, a.src);
    EXPECT_EQ(b.msg, a.msg);
    // Turns 3 and 4 have no time, and none may be invented for them. Where there is one, the
    // instant is compared, not its spelling.
    EXPECT_EQ(b.ts.has_value(), a.ts.has_value());
    if (a.ts) {
      EXPECT_EQ(b.ts->unix_nanos, a.ts->unix_nanos);
    }
    // Metrics, ttft and model are compared for agent turns only. A user turn loses its model on
    // the way back, as turn 1 with model "m" does.
    if (a.src == "agent") {
      EXPECT_EQ(b.metrics, a.metrics);
      EXPECT_EQ(b.ttft_ms, a.ttft_ms);
      EXPECT_EQ(b.model, a.model);
    }
  }
  // The times are 2 s apart, so a derived latency would be 2000. Getting 900 shows that the
  // explicit value travelled through the events.
  EXPECT_EQ(back->turns[1].latency_ms, 900);
  EXPECT_EQ(back->turns[4].kind, "internal");
  // The plain message "note" returns wrapped with its event kind. Converting again therefore gives
  // a different payload for this turn, which is why the loop at the end stops after four events.
  EXPECT_EQ(back->turns[4].msg, ec_parse(R"({"kind":"note","payload":"note"})"));
  // The rebuilt document is itself valid and converts again to the same events.
  auto again = storyline_document_to_canonical_events(*back);
  ASSERT_TRUE(again) << again.error().message();
  // The rebuilt agent turns carry request_messages in extra, which for a lone agent turn would
  // produce a request of its own. Here each follows its user turn, so no extra requests appear.
  ASSERT_EQ(again->events.size(), events->events.size());
  for (std::size_t i = 0; i < 4; ++i) {
    // Both values survive because the rebuilt turns store them in extra, where the converter looks
    // first.
    EXPECT_EQ(again->events[i].seq, events->events[i].seq);
    EXPECT_EQ(again->events[i].call_id, events->events[i].call_id);
    // The rebuilt user turn carries no model; everything else of the payload comes back.
    json::Value expected = events->events[i].payload;
    // Events 0 and 2 are the requests. Their model is set to null in the expectation; for event 2
    // it already was, as turn 3 has no model.
    if (i % 2 == 0) expected.as_object().set("model", json::Value());
    EXPECT_EQ(json::to_string(again->events[i].payload), json::to_string(expected));
  }
}

}  // namespace
}  // namespace corvane::tessaly
