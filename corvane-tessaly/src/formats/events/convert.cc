/*
 * Converts between a storyline document, which is a list of turns, and a flat list of canonical
 * events, in both directions. Going to events, a validated document is walked once and a user turn
 * with its agent reply shares one call id. Going back, events are grouped by that call id, each
 * group is folded into a CallGroupState, and the state yields one or two turns. The extra members
 * call_id, seq and request_messages carry what a turn has no field of its own for, so both
 * directions must agree on these names. Timestamps of incoming events are resolved and
 * cross-checked before any turn is built.
 */
#include "corvane-tessaly/src/formats/events/convert.h"

#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "corvane-base/src/json/pointer.h"
#include "corvane-tessaly/src/formats/llm/llm_model.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {

namespace convert_detail {

// An absent value becomes JSON null, so the payload keys built from it are present in every event.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value int_or_null(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

const json::Value* extra_member(const StorylineTurn& turn, std::string_view key) {
  return turn.extra ? turn.extra->find(key) : nullptr;
}

std::optional<std::string> extra_call_id(const StorylineTurn& turn) {
  const json::Value* v = extra_member(turn, "call_id");
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Accepts any kind with these prefixes, whereas is_request_kind and is_response_kind compare whole
// names.
bool kind_is_llm_or_http(const std::optional<std::string>& kind) {
  return kind && (kind->starts_with("llm.") || kind->starts_with("http."));
}

// Hands out sequence numbers: a turn may name its own in `extra.seq`.
struct SeqCounter {
  std::uint64_t next = 0;
  std::uint64_t take() { return next++; }
  // A turn's own number is returned as it stands, and the counter moves past it if needed. With
  // next at 3, a turn naming 10 gets 10 and next becomes 11; a later turn naming 2 gets 2 and next
  // stays 11. A seq that is not an unsigned integer falls back to the counter.
  std::uint64_t for_turn(const StorylineTurn& turn) {
    const json::Value* v = extra_member(turn, "seq");
    if (v) {
      if (auto s = v->get_u64()) {
        if (*s >= next) next = *s + 1;
        return *s;
      }
    }
    return take();
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t convert_days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives
  // 0.
  return era * 146097 + doe - 719468;
}

struct ConvertCivil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Inverse of convert_days_from_civil. For z = 0, the shifted value 719468 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence day 1, month 1 and, with the January correction, year 1970.
ConvertCivil convert_civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; without this, days late in an era would land
  // in the following year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// floor(a / b) for b > 0.
std::int64_t convert_floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient is one too high: -1 /
  // 1000000 is 0 and becomes -1.
  if ((a % b) != 0 && a < 0) --q;
  return q;
}

bool is_request_kind(std::string_view k) { return k == "llm.request" || k == "http.request"; }
bool is_response_kind(std::string_view k) {
  return k == "llm.response" || k == "llm.response.stream" || k == "http.response" || k == "http.response.stream";
}

const json::Value* payload_member(const EventRecord& e, std::string_view key) { return e.payload.find(key); }

std::optional<std::string> payload_string(const EventRecord& e, std::string_view key) {
  const json::Value* v = payload_member(e, key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<std::int64_t> value_i64(const json::Value* v) { return v ? v->get_i64() : std::nullopt; }

}  // namespace convert_detail

std::optional<std::string> content_value_text(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_object()) {
    if (const auto* t = value.find("text"); t && t->is_string()) return t->as_string();
    if (const auto* c = value.find("content"); c && c->is_string()) return c->as_string();
  }
  return std::nullopt;
}

// A string is returned whole; in an array the "text" strings are joined without a separator, so
// texts "a" and "b" around an image part give "ab". The result is nullopt when no element has a
// text, but an empty string when the texts found are empty.
std::optional<std::string> message_content_text(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  const json::Array* arr = value.if_array();
  if (!arr) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& element : *arr) {
    const json::Value* t = element.find("text");
    if (!t || !t->is_string()) continue;
    if (!out) out.emplace();
    *out += t->as_string();
  }
  return out;
}

// Each step of the walk handles an internal turn, a user turn with or without its reply, or any
// other turn taken as a response. Events come out in turn order. Validation runs first, so a
// document that fails it produces no events.
Result<StorylineEvents> storyline_document_to_canonical_events(const StorylineDocument& doc) {
  using namespace convert_detail;
  if (auto ok = validate_storyline_document(doc); !ok) return fail(input_issue_error(ok.error()));
  StorylineEvents out;
  out.session = doc.session;
  out.agent_id = doc.agent.id;
  SeqCounter seq;

  auto make_event = [&](std::uint64_t n, std::string kind, const StorylineTurn& turn,
                        std::optional<std::string> call_id, json::Value payload) {
    EventRecord e;
    e.seq = n;
    e.source = "tessaly";
    e.kind = std::move(kind);
    if (turn.ts) e.timestamp = timestamp_text(*turn.ts);
    e.session_id = doc.session;
    e.agent_id = doc.agent.id;
    e.call_id = std::move(call_id);
    e.payload = std::move(payload);
    out.events.push_back(std::move(e));
  };
  auto request_payload = [](const StorylineTurn& turn) {
    json::Object message;
    message.set("role", json::Value("user"));
    // The event reader accepts just a string as message content, so part arrays are flattened to
    // their text and a turn without text sends "".
    message.set("content", json::Value(message_content_text(turn.msg).value_or("")));
    json::Object payload;
    payload.set("model", text_or_null(turn.model));
    payload.set("messages", json::Value(json::Array{json::Value(std::move(message))}));
    return json::Value(std::move(payload));
  };
  // This shape is what assistant_text_of finds again through /choices/0/message/content, and
  // usage, latency_ms and ttft_ms are read back under the same keys. Changing one side means
  // changing the other.
  auto response_payload = [](const StorylineTurn& turn) {
    json::Object message;
    message.set("role", json::Value("assistant"));
    message.set("content", json::Value(message_content_text(turn.msg).value_or("")));
    json::Object choice;
    choice.set("message", json::Value(std::move(message)));
    json::Object payload;
    payload.set("choices", json::Value(json::Array{json::Value(std::move(choice))}));
    payload.set("usage", turn.metrics ? *turn.metrics : json::Value());
    payload.set("latency_ms", int_or_null(turn.latency_ms));
    payload.set("ttft_ms", int_or_null(turn.ttft_ms));
    return json::Value(std::move(payload));
  };
  // A turn keeps its own "llm." or "http." kind, for example "http.request"; any other kind is
  // replaced by the fallback.
  auto kind_of = [](const StorylineTurn& turn, std::string_view fallback) {
    return kind_is_llm_or_http(turn.kind) ? *turn.kind : std::string(fallback);
  };

  const auto& turns = doc.turns;
  std::size_t i = 0;
  while (i < turns.size()) {
    const StorylineTurn& turn = turns[i];
    if (storyline_turn_effective_kind(turn) == "internal") {
      // A note has no call id, which keeps it out of the call groups when events are converted
      // back; there it becomes an internal turn.
      make_event(seq.for_turn(turn), "note", turn, std::nullopt, turn.msg);
      ++i;
      continue;
    }
    if (turn.src == "user") {
      // The reply must be the very next turn. An internal turn in between breaks the pair, and
      // both sides are then emitted on their own.
      const bool paired = i + 1 < turns.size() && turns[i + 1].src == "agent" &&
                          storyline_turn_effective_kind(turns[i + 1]) != "internal";
      // The user turn's id wins, then the reply's, then one made from the turn number, such as
      // "turn-3". Both events get the same id, since that is what joins them again on the way
      // back.
      std::optional<std::string> call_id = extra_call_id(turn);
      if (!call_id && paired) call_id = extra_call_id(turns[i + 1]);
      if (!call_id) call_id = fmt::format("turn-{}", turn.id);
      make_event(seq.for_turn(turn), kind_of(turn, "llm.request"), turn, call_id, request_payload(turn));
      if (paired) {
        const StorylineTurn& reply = turns[i + 1];
        make_event(seq.for_turn(reply), kind_of(reply, "llm.response"), reply, call_id, response_payload(reply));
        i += 2;
      } else {
        i += 1;
      }
      continue;
    }
    std::string call_id = extra_call_id(turn).value_or(fmt::format("turn-{}", turn.id));
    // An agent turn without a user turn before it may still hold the messages of its request. They
    // are emitted as a request event ahead of the response, under the same call id. The request
    // draws its number from the counter because extra.seq belongs to the response.
    if (const json::Value* messages = extra_member(turn, "request_messages")) {
      json::Object payload;
      payload.set("model", text_or_null(turn.model));
      payload.set("messages", *messages);
      make_event(seq.take(), "llm.request", turn, call_id, json::Value(std::move(payload)));
    }
    make_event(seq.for_turn(turn), kind_of(turn, "llm.response"), turn, call_id, response_payload(turn));
    ++i;
  }
  return out;
}

// The text timestamp decides when present, and a stored millisecond value must then agree with it.
// With only the stored value, the text is built from it; with neither, the result is an empty
// optional, not an error.
Result<std::optional<Timestamp>> resolve_event_timestamp(const EventRecord& event) {
  using namespace convert_detail;
  constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto& stored = event.identity.timestamp_unix_ms;
  if (event.timestamp) {
    CORVANE_ASSIGN_OR_RETURN(Timestamp t, parse_timestamp_text(*event.timestamp));
    // Compared in whole milliseconds, so "1970-01-01T00:00:01.500900Z" agrees with a stored 1500.
    // Text before 1970 gives a negative value, which no stored number matches.
    const std::int64_t millis = convert_floor_div(t.unix_nanos, 1'000'000);
    if (!stored) return std::optional<Timestamp>(std::move(t));
    // Must come before the cast below, which would turn a larger value negative and report a
    // misleading conflict.
    if (*stored > kI64Max) return fail("event timestamp_unix_ms exceeds i64");
    if (static_cast<std::int64_t>(*stored) != millis) {
      return fail(fmt::format("event timestamp conflict: timestamp_unix_ms={}, RFC3339 timestamp={}", *stored, millis));
    }
    return std::optional<Timestamp>(std::move(t));
  }
  if (!stored) return std::optional<Timestamp>();
  if (*stored > kI64Max) return fail("event timestamp_unix_ms exceeds i64");
  const std::int64_t u = static_cast<std::int64_t>(*stored);
  // The last millisecond of 262143-12-31, found as the start of the following day minus one.
  static const std::int64_t kLastMillis = (convert_days_from_civil(262143, 12, 31) + 1) * 86'400'000 - 1;
  if (u > kLastMillis) return fail("event timestamp is outside the RFC3339 range");
  // u is not negative here, so plain division and remainder split it correctly. For u = 90123004
  // the day is 1 and second_of_day 3723, which gives 1970-01-02T01:02:03.004Z.
  const ConvertCivil date = convert_civil_from_days(u / 86'400'000);
  const std::int64_t second_of_day = (u / 1000) % 86400;
  const std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                                       second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60, u % 1000);
  CORVANE_ASSIGN_OR_RETURN(Timestamp t, parse_timestamp_text(text));
  return std::optional<Timestamp>(std::move(t));
}

namespace convert_detail {

// The state gathered while walking one call group.
struct CallGroupState {
  // The two times follow the latest request and response in event order; a later event without a
  // time clears them.
  std::optional<Timestamp> last_request_time;
  std::optional<Timestamp> last_response_time;
  std::optional<std::string> model;
  std::optional<std::string> user_text;
  std::optional<std::string> assistant_text;
  std::optional<json::Value> request_messages;
  std::optional<json::Value> usage;
  std::optional<std::int64_t> ttft_ms;
  std::optional<std::int64_t> latency_ms;
  std::vector<StorylineToolCall> tool_calls;
  // Index into tool_calls by call id, so a repeated call can be found without a search. Entries
  // are never removed from tool_calls while the group is walked, which keeps the indexes valid.
  std::map<std::string, std::size_t> tool_call_position;
  std::optional<std::uint64_t> first_request_seq;
  std::optional<std::uint64_t> first_response_seq;
};

// Prefers user_content, then searches messages from the end, because a request usually repeats the
// earlier conversation and the newest user message is the one that belongs to this call. Messages
// whose content is not a string are passed over.
std::optional<std::string> user_text_of(const EventRecord& e) {
  if (auto s = payload_string(e, "user_content")) return s;
  const json::Value* messages = payload_member(e, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  const json::Array& arr = messages->as_array();
  for (auto it = arr.rbegin(); it != arr.rend(); ++it) {
    const json::Value* role = it->find("role");
    const json::Value* content = it->find("content");
    if (role && role->is_string() && role->as_string() == "user" && content && content->is_string()) {
      return content->as_string();
    }
  }
  return std::nullopt;
}

// Tries assistant_content, then the first choice of a chat completion, then a plain content
// string.
std::optional<std::string> assistant_text_of(const EventRecord& e) {
  if (auto s = payload_string(e, "assistant_content")) return s;
  if (const json::Value* v = json::pointer_get(e.payload, "/choices/0/message/content"); v && v->is_string()) {
    return v->as_string();
  }
  return payload_string(e, "content");
}

// Adds the tool calls of one event to the group, each joined with its result by call id. An event
// without llm_response adds nothing; one that cannot be read fails the whole conversion.
Status collect_tool_calls(const EventRecord& e, const std::map<std::string, json::Value>& results,
                          CallGroupState& state) {
  const json::Value* raw = payload_member(e, "llm_response");
  if (!raw) return {};
  CORVANE_ASSIGN_OR_RETURN(auto payload, read_llm_response_event_payload(*raw));
  for (const auto& candidate : payload.response.candidates) {
    for (const auto& part : candidate.message.parts) {
      const auto* call = std::get_if<LlmToolCallPart>(&part);
      // The id is the key for both the result lookup and the position map, so a call without one
      // is left out.
      if (!call || call->id.empty()) continue;
      StorylineToolCall tc;
      tc.tcid = call->id;
      tc.fn = call->name;
      tc.args = call->arguments;
      if (auto r = results.find(call->id); r != results.end()) tc.result = r->second;
      if (call->signature) {
        json::Object extra;
        extra.set("signature", json::Value(*call->signature));
        tc.extra = json::Value(std::move(extra));
      }
      // The current size is the index the call will get if it is new. If the id is known, the
      // later version replaces the earlier in place: calls a, b, a leave the second a at index 0
      // and b at index 1.
      auto [pos, inserted] = state.tool_call_position.emplace(tc.tcid, state.tool_calls.size());
      if (inserted) {
        state.tool_calls.push_back(std::move(tc));
      } else {
        state.tool_calls[pos->second] = std::move(tc);
      }
    }
  }
  return {};
}

}  // namespace convert_detail

// Works in passes over the events as given, without sorting by seq or time, so the caller's order
// decides which event counts as first or last. Turns for call groups come first, then internal
// turns. An error in any pass ends the conversion without a document.
Result<StorylineDocument> canonical_events_to_storyline_document(const std::vector<EventRecord>& events) {
  using namespace convert_detail;
  for (const auto& e : events) CORVANE_TRY(check_event_required_fields(e));
  // Runs parallel to events: times[i] belongs to events[i].
  std::vector<std::optional<Timestamp>> times;
  times.reserve(events.size());
  for (const auto& e : events) {
    CORVANE_ASSIGN_OR_RETURN(auto t, resolve_event_timestamp(e));
    times.push_back(std::move(t));
  }
  std::optional<std::string> key;
  // Searched from the end, so the latest event that has a usable key names the session; run and
  // agent below are picked the same way.
  for (auto it = events.rbegin(); it != events.rend() && !key; ++it) key = canonical_event_storyline_key(*it);
  if (!key) return fail("canonical event requires session_id, storyline_id, or run_id");
  std::optional<std::string> run;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& r = it->identity.run_id;
    if (r && !r->empty()) {
      run = *r;
      break;
    }
  }
  std::string agent = "unknown";
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->agent_id) {
      agent = *it->agent_id;
      break;
    }
  }

  // Collected from all events before any group is walked, because a tool's result arrives in a
  // request after the response that called it, often under another call id. If a call id has
  // several results, the last one stays.
  std::map<std::string, json::Value> results;
  for (const auto& e : events) {
    const json::Value* raw = payload_member(e, "llm_request");
    if (!raw) continue;
    CORVANE_ASSIGN_OR_RETURN(auto payload, read_llm_request_event_payload(*raw));
    for (const auto& message : payload.request.messages) {
      for (const auto& part : message.parts) {
        const auto* result = std::get_if<LlmToolResultPart>(&part);
        if (result && !result->call_id.empty()) results.insert_or_assign(result->call_id, result->content);
      }
    }
  }

  // The map sorts by call id, so the order of first appearance is kept separately. Events with ids
  // b, a, b give group_order b, a and the groups b = {0, 2} and a = {1}.
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& cid = events[i].call_id;
    if (!cid || cid->empty()) continue;
    auto [it, inserted] = groups.try_emplace(*cid);
    if (inserted) group_order.push_back(*cid);
    it->second.push_back(i);
  }

  StorylineDocument doc;
  // Numbers turns 1, 2, 3 in the order they are appended, so every turn has to be added through
  // here.
  auto append_turn = [&](StorylineTurn turn) {
    turn.id = static_cast<std::int64_t>(doc.turns.size()) + 1;
    doc.turns.push_back(std::move(turn));
  };

  for (const auto& call_id : group_order) {
    const auto& members = groups[call_id];
    CallGroupState s;
    const std::optional<Timestamp>& first_time = times[members.front()];
    for (std::size_t index : members) {
      const EventRecord& e = events[index];
      const std::optional<Timestamp>& time = times[index];
      if (is_request_kind(e.kind)) {
        // Each request overwrites time, model, user text and messages, even with an absent value,
        // so a retried call is described by its last request. Just the sequence number stays that
        // of the first.
        s.last_request_time = time;
        s.model = payload_string(e, "model");
        s.user_text = user_text_of(e);
        const json::Value* messages = payload_member(e, "messages");
        s.request_messages = messages ? std::optional<json::Value>(*messages) : std::nullopt;
        if (!s.first_request_seq) s.first_request_seq = e.seq;
      } else if (is_response_kind(e.kind)) {
        s.last_response_time = time;
        s.assistant_text = assistant_text_of(e);
        // The request's model has priority; the response is decoded for it when no model is known
        // yet.
        if (!s.model) {
          if (const json::Value* raw = payload_member(e, "llm_response")) {
            CORVANE_ASSIGN_OR_RETURN(auto payload, read_llm_response_event_payload(*raw));
            s.model = payload.response.model;
          }
        }
        if (const json::Value* usage = payload_member(e, "usage")) s.usage = *usage;
        s.ttft_ms = value_i64(payload_member(e, "ttft_ms"));
        // Falls back to the value inside usage, which may come from an earlier response of the
        // group if this one has none.
        if (!s.ttft_ms && s.usage) s.ttft_ms = value_i64(s.usage->find("ttft_ms"));
        // Unlike ttft_ms, the first latency found is kept.
        if (!s.latency_ms) s.latency_ms = value_i64(payload_member(e, "latency_ms"));
        if (!s.first_response_seq) s.first_response_seq = e.seq;
      }
      // Runs for each member whatever its kind, as llm_response may sit in an event that is
      // neither a request nor a response by name.
      CORVANE_TRY(collect_tool_calls(e, results, s));
    }
    // A reported latency takes precedence over the difference of the event times. Times
    // 1,500,000,000 ns apart give 1500 ms.
    if (!s.latency_ms && s.last_response_time && s.last_request_time) {
      // The difference of two in-range instants can exceed i64 nanoseconds, never i64 milliseconds.
      const __int128 nanos =
          static_cast<__int128>(s.last_response_time->unix_nanos) - s.last_request_time->unix_nanos;
      s.latency_ms = static_cast<std::int64_t>(nanos / 1'000'000);
    }

    // With both texts known the group becomes two turns, the user's first, so that the opposite
    // conversion sees them as a pair.
    if (s.user_text && s.assistant_text) {
      StorylineTurn user;
      user.kind = "llm.request";
      user.src = "user";
      user.msg = json::Value(*s.user_text);
      user.ts = s.last_request_time ? s.last_request_time : first_time;
      json::Object extra;
      extra.set("call_id", json::Value(call_id));
      if (s.first_request_seq) extra.set("seq", json::Value(*s.first_request_seq));
      user.extra = json::Value(std::move(extra));
      append_turn(std::move(user));
    }
    // Every group gets this turn: the reply if there is one, else the lone user message, else an
    // empty agent turn that still holds the group's tool calls, usage and messages.
    StorylineTurn main;
    std::optional<std::uint64_t> seq;
    if (s.assistant_text) {
      main.src = "agent";
      main.kind = "llm.response";
      main.msg = json::Value(*s.assistant_text);
      seq = s.first_response_seq;
    } else if (s.user_text) {
      main.src = "user";
      main.kind = "llm.request";
      main.msg = json::Value(*s.user_text);
      seq = s.first_request_seq;
    } else {
      main.src = "agent";
      main.kind = "llm.response";
      main.msg = json::Value("");
      // With no text to tell which side the turn stands for, the response's number is preferred
      // and the request's used if there was no response.
      seq = s.first_response_seq ? s.first_response_seq : s.first_request_seq;
    }
    main.ts = s.last_response_time ? s.last_response_time : s.last_request_time ? s.last_request_time : first_time;
    json::Object extra;
    extra.set("call_id", json::Value(call_id));
    extra.set("request_messages", s.request_messages ? *s.request_messages : json::Value());
    if (seq) extra.set("seq", json::Value(*seq));
    main.extra = json::Value(std::move(extra));
    if (!s.tool_calls.empty()) main.tool_calls = std::move(s.tool_calls);
    main.metrics = s.usage;
    main.model = s.model;
    // Timing describes a model reply, so a lone user turn leaves these fields unset.
    if (main.src == "agent") {
      main.nllm = 1;
      main.latency_ms = s.latency_ms;
      main.ttft_ms = s.ttft_ms;
    }
    append_turn(std::move(main));
  }

  // Events without a call id come last, in event order. Kinds starting with "session." and "note"
  // become internal turns; others, such as an "llm.request" without a call id, yield no turn.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventRecord& e = events[i];
    if (e.call_id && !e.call_id->empty()) continue;
    if (!e.kind.starts_with("session.") && e.kind != "note") continue;
    StorylineTurn turn;
    turn.kind = "internal";
    turn.src = "system";
    turn.ts = times[i];
    json::Object msg;
    // The turn's own kind is "internal", so the event's kind is kept inside the message beside its
    // payload.
    msg.set("kind", json::Value(e.kind));
    msg.set("payload", e.payload);
    turn.msg = json::Value(std::move(msg));
    json::Object extra;
    extra.set("event_seq", json::Value(e.seq));
    extra.set("seq", json::Value(e.seq));
    turn.extra = json::Value(std::move(extra));
    append_turn(std::move(turn));
  }

  doc.schema_version = std::string(kStorylineSchemaVersion);
  doc.origin = StorylineOrigin{"canonical-event", std::nullopt, std::nullopt};
  doc.session = *key;
  doc.agent.id = agent;
  doc.agent.name = agent;
  // The agent's model is that of the last turn that names one.
  for (auto it = doc.turns.rbegin(); it != doc.turns.rend(); ++it) {
    if (it->model) {
      doc.agent.model = it->model;
      break;
    }
  }
  // When the session key was itself taken from run_id the two are equal, and linking would make
  // the document its own parent.
  if (run && *run != *key) {
    doc.run = run;
    doc.parent = StoryLink{*run, std::nullopt, std::nullopt, "spawn"};
  }
  return doc;
}

}  // namespace corvane::tessaly
