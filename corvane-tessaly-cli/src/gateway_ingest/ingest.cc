/*
 * Answers the gateway's HTTP requests and feeds events into the append queue. JSON event bodies
 * and OTLP trace bodies are read by different code, but both end in ingest_canonical_events, which
 * checks the identity, picks the partition, settles each record and waits for the queue. Bodies
 * that do not fit the request shape, wrong methods and unknown paths are answered in plain text;
 * failures from ingestion or OTLP decoding are answered as JSON with an error code and a message.
 * The service state is shared by the handlers and supplies the target and the append queue.
 */
#include "corvane-tessaly-cli/src/gateway_ingest/ingest.h"

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly-cli/src/gateway_ingest/otlp.h"
#include "corvane-tessaly/src/formats/events/event_partition.h"
#include "corvane-tessaly/src/store/events/event_rows.h"

namespace corvane::tessaly_cli {
namespace ingest_detail {

using Failure = std::unexpected<GatewayFailure>;

Failure refuse(unsigned status, std::string error, std::string message) {
  return Failure(GatewayFailure{status, std::move(error), std::move(message)});
}

// Trims first and returns the trimmed copy, so " a " becomes "a" and callers must go on with the
// result, not with their input. Blank text, "." and "..", and anything containing a slash or
// backslash give nullopt.
std::optional<std::string> path_safe_segment(std::string_view value) {
  std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  if (trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

HttpResponse plain(unsigned status, std::string text) { return HttpResponse{status, "text/plain; charset=utf-8", std::move(text)}; }

// Parameters after ";" are ignored and letter case does not matter, so "Application/JSON;
// charset=utf-8" passes, as does a suffix type such as "application/vnd.api+json". A missing
// header counts as not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view media = trim_ascii_whitespace(content_type->substr(0, content_type->find(';')));
  std::string lower(media);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

// The request body as a GatewayIngestRequest; a response when it does not
// fit (415, 400 or 422, as plain text).
std::expected<GatewayIngestRequest, HttpResponse> extract_ingest_request(const HttpRequest& http) {
  if (!is_json_content_type(http.header("content-type")))
    return std::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::parse(http.body, options);
  if (!value) {
    // A repeated key is well-formed JSON with an unfit meaning, hence 422 and not 400. The choice
    // rests on how the parser's message begins, so a change to that wording would turn these
    // answers into 400.
    if (value.error().message().starts_with("duplicate key"))
      return std::unexpected(plain(422, "Failed to deserialize the JSON body into the target type: " +
                                            value.error().to_string()));
    return std::unexpected(plain(400, "Failed to parse the request body as JSON: " + value.error().to_string()));
  }
  auto unfit = [](std::string why) {
    return std::unexpected(plain(422, "Failed to deserialize the JSON body into the target type: " + why));
  };
  if (!value->is_object()) return unfit("expected an object");
  GatewayIngestRequest request;
  bool have_agent = false, have_session = false, have_records = false;
  // Members are checked in the order they are visited, so the first one that does not fit decides
  // the message. Missing fields are reported only after all present ones have passed.
  for (auto& [key, member] : value->as_object()) {
    if (key == "agent_id" || key == "session_id") {
      if (!member.is_string()) return unfit(fmt::format("{}: expected a string", key));
      (key == "agent_id" ? request.agent_id : request.session_id) = member.as_string();
      (key == "agent_id" ? have_agent : have_session) = true;
    } else if (key == "root_session_id") {
      if (member.is_string()) {
        request.root_session_id = member.as_string();
      } else if (member.kind() != json::Kind::null) {
        // An explicit null is treated like an absent member; any other non-string value is
        // refused.
        return unfit("root_session_id: expected a string or null");
      }
    } else if (key == "records") {
      if (!member.if_array()) return unfit("records: expected an array");
      have_records = true;
      std::size_t index = 0;
      for (const auto& element : *member.if_array()) {
        auto record = tessaly::read_event_record_value(element);
        // The index names the failing element, counted from 0: a bad second record is reported as
        // records[1].
        if (!record) return unfit(fmt::format("records[{}]: {}", index, record.error().to_string()));
        request.records.push_back(std::move(*record));
        ++index;
      }
    } else {
      // Unknown members are refused, so a misspelt optional name such as "root_session" is
      // reported instead of being dropped without notice.
      return unfit(fmt::format("unknown field `{}`, expected one of `agent_id`, `session_id`, `root_session_id`, "
                               "`records`",
                               key));
    }
  }
  if (!have_agent) return unfit("missing field `agent_id`");
  if (!have_session) return unfit("missing field `session_id`");
  if (!have_records) return unfit("missing field `records`");
  return request;
}

// The object is put together by hand in a fixed member order. Each member writes its own trailing
// comma, so the last one, `note`, must pass false; a member added after it has to take over that
// role.
std::string append_response_json(const TrajectoryAppendResponse& r) {
  std::string out = "{";
  auto text = [&](std::string_view key, const std::string& value, bool comma = true) {
    json::append_quoted(out, key);
    out += ':';
    json::append_quoted(out, value);
    if (comma) out += ',';
  };
  text("storage", r.storage);
  text("agent_id", r.agent_id);
  text("session_id", r.session_id);
  out += fmt::format("\"accepted_records\":{},", r.accepted_records);
  text("dataset", r.dataset);
  text("status", r.status);
  text("note", r.note, false);
  out += '}';
  return out;
}

HttpResponse status_response(const GatewayServiceState& state) {
  std::string out = "{\"status\":\"ok\",\"mode\":\"ingest\",\"dataset\":";
  json::append_quoted(out, state.target->dataset());
  // `split` is left out entirely when the target has none, instead of being written as null.
  if (state.target->split()) {
    out += ",\"split\":";
    json::append_quoted(out, state.target->split()->text);
  }
  out += '}';
  return HttpResponse{200, "application/json", std::move(out)};
}

// A value with any byte other than a tab or printable ASCII is treated as if the header were
// absent; the request itself is not refused for it.
std::optional<std::string> user_header(const HttpRequest& http) {
  auto value = http.header("x-corvane-user-id");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  return std::string(*value);
}

// Decodes either body format into one JSON value, so that mapping, grouping and ingestion are
// shared. The format is remembered because the success answer has to use the same one.
HttpResponse otlp_response(GatewayServiceState& state, const HttpRequest& http) {
  auto format = otlp_body_format(http.header("content-type"), http.body);
  if (!format)
    return gateway_error_response({415, "unsupported_content_type",
                                   "Langfuse OTLP Gateway accepts application/json or application/x-protobuf"});
  json::Value request;
  if (*format == OtlpBodyFormat::json) {
    auto parsed = json::parse(http.body);
    if (!parsed) return gateway_error_response({400, "invalid_otlp_json", parsed.error().to_string()});
    request = std::move(*parsed);
  } else {
    auto decoded = decode_otlp_trace_request(http.body);
    if (!decoded) return gateway_error_response({400, "invalid_otlp_protobuf", decoded.error()});
    request = std::move(*decoded);
  }
  auto events = map_otlp_spans_to_events(request);
  // Groups by (agent, session) in byte order; events without a session form
  // groups of their own.
  std::map<std::pair<std::string, std::string>, std::vector<tessaly::EventRecord>> groups;
  std::size_t group_count = 0;
  for (auto& event : events) {
    // Falls back from the event's own session to its trace, and then to a generated name. Two
    // events with neither, arriving first, become "batch-0" and "batch-1", because the count has
    // grown in between.
    std::string agent = event.agent_id.value_or("langfuse");
    std::string session;
    if (event.session_id) {
      session = *event.session_id;
    } else if (event.trace_id) {
      session = *event.trace_id;
    } else {
      session = fmt::format("batch-{}", group_count);
    }
    auto key = std::make_pair(std::move(agent), std::move(session));
    // Has to be tested before the next line, whose lookup inserts the key; afterwards the key
    // would always be found and the count would never grow.
    if (!groups.contains(key)) ++group_count;
    groups[key].push_back(std::move(event));
  }
  for (auto& [key, group] : groups) {
    // Splits a group so that no chunk exceeds the record limit that ingest_canonical_events
    // enforces: one record more than the limit makes two chunks, the second holding a single
    // record.
    for (std::size_t start = 0; start < group.size(); start += kMaxIngestRecords) {
      GatewayIngestRequest chunk{key.first, key.second, std::nullopt, {}};
      std::size_t end = std::min(group.size(), start + kMaxIngestRecords);
      for (std::size_t i = start; i < end; ++i) chunk.records.push_back(std::move(group[i]));
      auto accepted = ingest_canonical_events(state, http, std::move(chunk));
      // The first refused chunk ends the request with its failure, and the remaining chunks and
      // groups are not sent. A body that maps to no events skips the loops and succeeds.
      if (!accepted) return gateway_error_response(accepted.error());
    }
  }
  if (*format == OtlpBodyFormat::json) return HttpResponse{200, "application/json", "{}"};
  // The empty body is itself a valid answer: a protobuf message with no fields set encodes to zero
  // bytes.
  return HttpResponse{200, "application/x-protobuf", ""};
}

}  // namespace ingest_detail

HttpResponse gateway_error_response(const GatewayFailure& failure) {
  std::string out = "{\"error\":";
  json::append_quoted(out, failure.error);
  out += ",\"message\":";
  json::append_quoted(out, failure.message);
  out += '}';
  return HttpResponse{failure.status, "application/json", std::move(out)};
}

// The common entry for both body formats. Identity and record count are checked before a partition
// is resolved, and every record is settled before the first is queued, so one refused record means
// that nothing of this request is appended.
std::expected<TrajectoryAppendResponse, GatewayFailure> ingest_canonical_events(GatewayServiceState& state,
                                                                                const HttpRequest& http,
                                                                                GatewayIngestRequest request) {
  using namespace ingest_detail;
  auto agent = path_safe_segment(request.agent_id);
  if (!agent) return refuse(400, "invalid_identity", "agent_id must be one non-empty path-safe segment");
  auto session = path_safe_segment(request.session_id);
  if (!session) return refuse(400, "invalid_identity", "session_id must be one non-empty path-safe segment");
  std::optional<std::string> root_session;
  if (request.root_session_id) {
    root_session = path_safe_segment(*request.root_session_id);
    if (!root_session) return refuse(400, "invalid_identity", "root_session_id must be one non-empty path-safe segment");
  }
  if (request.records.size() > kMaxIngestRecords)
    return refuse(413, "too_many_records",
                  fmt::format("one ingest request may contain at most {} records", kMaxIngestRecords));
  // Sessions under one root share a key and thus ask for a partition alike: agent "a" with root
  // "r" gives "a|r" for each of its sessions. Without a root, the session's own id takes that
  // place.
  std::string key = fmt::format("{}|{}", *agent, root_session.value_or(*session));
  std::string partition = state.target->resolve_partition(key, user_header(http));
  tessaly::AppendTarget target{partition, *agent, *session, root_session};
  // Every record is settled here, at the door, exactly as the append worker
  // will settle it: a record it would refuse fails this request alone
  // instead of the batch it would share with other producers.
  tessaly::EventPartition settle{partition, *agent, *session, root_session};
  std::vector<std::pair<tessaly::AppendTarget, tessaly::EventRecord>> appends;
  appends.reserve(request.records.size());
  for (auto& record : request.records) {
    auto checked = tessaly::check_event_required_fields(record);
    if (!checked) return refuse(400, "invalid_event", checked.error().to_string());
    // `record` is moved from here, so the required fields have to be checked before this line and
    // the row range on the settled result.
    auto settled = tessaly::normalize_event_for_partition(std::move(record), settle);
    if (!settled) return refuse(400, "invalid_event", settled.error().to_string());
    auto fits = tessaly::check_event_row_range(*settled);
    if (!fits) return refuse(400, "invalid_event", fits.error().to_string());
    appends.emplace_back(target, std::move(*settled));
  }
  // Taken now because the queue call below moves `appends` away.
  std::size_t accepted = appends.size();
  // A request with no records is accepted with a count of 0 and never touches the queue.
  if (!appends.empty()) {
    auto done = state.append_queue->enqueue_and_wait(std::move(appends));
    if (!done) {
      const Error& e = done.error();
      // Only an error whose chain has a single entry maps to the fixed 429 or 503 texts. The same
      // kind with a longer chain falls through to append_failed, which passes the full error text
      // on.
      if (e.kind() == ErrorKind::resource_exhausted && e.chain().size() == 1)
        return refuse(429, "capacity_exhausted", "Tessaly append capacity is exhausted");
      if (e.kind() == ErrorKind::unavailable && e.chain().size() == 1)
        return refuse(503, "unavailable", "Tessaly append service is unavailable");
      return refuse(503, "append_failed", "append canonical event batch: " + e.to_string());
    }
  }
  // Returns the trimmed identities, which may differ from the ids the client sent.
  return TrajectoryAppendResponse{partition, *agent, *session, accepted, partition};
}

// The path is matched before the method, so an unknown path is 404 whatever the method, and a
// known path with the wrong method is 405.
HttpResponse handle_gateway_request(GatewayServiceState& state, const HttpRequest& request) {
  using namespace ingest_detail;
  std::string_view path = request.path();
  bool get = request.method == "GET";
  bool post = request.method == "POST";
  if (path == "/healthz" || path == "/admin/status") {
    if (!get) return plain(405, "Method Not Allowed");
    return status_response(state);
  }
  if (path == "/v1/events") {
    if (!post) return plain(405, "Method Not Allowed");
    auto extracted = extract_ingest_request(request);
    // The extraction error is already a finished HTTP response and is passed on unchanged.
    if (!extracted) return std::move(extracted.error());
    auto accepted = ingest_canonical_events(state, request, std::move(*extracted));
    if (!accepted) return gateway_error_response(accepted.error());
    return HttpResponse{200, "application/json", append_response_json(*accepted)};
  }
  if (path == "/api/public/otel/v1/traces" || path == "/api/public/otel/v1/traces/") {
    if (!post) return plain(405, "Method Not Allowed");
    return otlp_response(state, request);
  }
  return plain(404, "Not Found");
}

// Names are compared without regard to case, and the first match wins when a header is repeated.
// The returned view points into `headers`, so it is valid only while the request is alive and
// unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return std::string_view(value);
  }
  return std::nullopt;
}

// Cuts the query string off, so "/healthz?x=1" routes as "/healthz"; without a "?" the whole
// target is returned. The view borrows from `target`.
std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

}  // namespace corvane::tessaly_cli
