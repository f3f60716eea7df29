// The ingest Gateway through the built program: `tessaly serve --gateway
// auto` on loopback, real HTTP clients, the event store on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly-cli/tests/gateway_process.h"
#include "corvane-tessaly/src/store/events/pinned_reads.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly_cli {
namespace {

using test_support::GatewayProcess;
using test_support::HttpConnection;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// Builds a request body with one record whose event id is made from the session and the number:
// session "s1" and number 3 give "s1-3". Tests later count stored records by this id. `extra`
// lands directly behind the value of `n`, so it has to begin with a comma. Doubled braces are
// fmt's escape for literal ones.
std::string one_record(const std::string& session, std::uint64_t seq, const std::string& extra = "") {
  return fmt::format(
      R"({{"agent_id":"agent","session_id":"{}","records":[{{"seq":{},"source":"test","kind":"message","event_id":"{}-{}","payload":{{"n":{}{}}}}}]}})",
      session, seq, session, seq, seq, extra);
}

// Pins the segments first and then reads rows 0 up to the pinned manifest's row count, so the
// range and the data belong to the same state. A failure is recorded and gives an empty list,
// which the callers' count checks then see.
std::vector<tessaly::EventRecord> read_events(const std::string& root) {
  tessaly::EventStore store;
  auto pin = tessaly::open_pinned_event_segments(store, root);
  EXPECT_TRUE(pin) << pin.error().to_string();
  if (!pin) return {};
  auto events = tessaly::read_pinned_event_range(*pin, {0, pin->manifest.fact_rows});
  EXPECT_TRUE(events) << events.error().to_string();
  return events ? *events : std::vector<tessaly::EventRecord>{};
}

TEST(GatewayEndToEnd, SinglePostsCompactIntoOneSegment) {
  tessaly::TempDir dir;
  std::string dataset = (dir.path() / "gw").string();
  GatewayProcess server(dataset);
  ASSERT_TRUE(server.ok()) << server.readiness();
  HttpConnection client(server.endpoint());
  // Each post waits for its answer before the next is sent, so the records arrive one by one and
  // in the order of their numbers.
  for (std::uint64_t i = 0; i < 64; ++i) {
    auto answer = client.request("POST", "/v1/events", one_record("s1", i), kJson);
    ASSERT_EQ(answer.status, 200) << answer.body;
    if (i == 0) {
      EXPECT_EQ(answer.body, fmt::format(R"({{"storage":"{}","agent_id":"agent","session_id":"s1","accepted_records":1,)"
                                         R"("dataset":"{}","status":"ok","note":"canonical events are durably visible"}})",
                                         dataset, dataset));
    }
  }
  // The stop comes before the store is opened: the checks below describe what is on disk after a
  // clean exit, with the small appends already merged.
  EXPECT_EQ(server.stop(), 0);
  // The path below the dataset is the agent id, then the session id, both taken from the request
  // body.
  std::string root = dataset + "/agent/s1/events.lance";
  tessaly::EventStore store;
  auto manifest = store.read_manifest(root);
  // Two conditions: the read itself succeeded, and a manifest was there.
  ASSERT_TRUE(manifest && *manifest);
  // 64 separate posts must end up as one sealed, compacted segment that still holds 64 rows in
  // their original order.
  ASSERT_EQ((*manifest)->segments.size(), 1u);
  const auto& segment = (*manifest)->segments[0];
  EXPECT_TRUE(segment.id.starts_with("compact-"));
  EXPECT_TRUE(segment.sealed);
  EXPECT_EQ(segment.level, 1);
  EXPECT_EQ(segment.rows, 64u);
  EXPECT_EQ((*manifest)->fact_rows, 64u);
  auto events = read_events(root);
  ASSERT_EQ(events.size(), 64u);
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(events[i].seq, i);
}

TEST(GatewayEndToEnd, IngestErrors) {
  tessaly::TempDir dir;
  // The split is given with spaces around it, and the health and status answers below show it
  // without them.
  GatewayProcess server((dir.path() / "gw").string(), {"--gateway-split", " {user}/{date} "});
  ASSERT_TRUE(server.ok()) << server.readiness();
  // One record above the limit of 256. The sources are empty, which by itself would be an invalid
  // event with status 400; the expected 413 shows that the count is checked before the records
  // are.
  std::string records_257 = R"({"agent_id":"a","session_id":"s","records":[)";
  for (int i = 0; i < 257; ++i) records_257 += std::string(i ? "," : "") + R"({"seq":1,"source":"","kind":"k","payload":{}})";
  records_257 += "]}";
  std::string before_epoch =
      R"({"agent_id":"a","session_id":"s","records":[{"seq":1,"source":"x","kind":"k","timestamp":"1969-12-31T23:59:59Z","payload":{}}]})";
  // 9 << 20 is 9,437,184 bytes of blanks. The expected 413 is about the size of the body, as a
  // blank body read as JSON would be a 400 instead.
  std::string huge(9u << 20, ' ');
  struct Case {
    std::string name, method, path, content_type, body;
    int status;
    std::string expected;  // exact body, or a prefix when it ends with '*'
  };
  // The cases fix which status goes with which problem: unreadable JSON 400, readable JSON with an
  // unknown key 422, another content type 415. 9223372036854775807 is the largest signed 64-bit
  // number and is accepted, one more is refused. The protobuf case gives its length explicitly
  // because a string built from the bare literal would end at the zero byte.
  std::vector<Case> cases = {
      {"health", "GET", "/healthz", "", "", 200, R"({"status":"ok","mode":"ingest","dataset":")" + (dir.path() / "gw").string() + R"(","split":"{user}/{date}"})"},
      {"status", "GET", "/admin/status", "", "", 200, R"({"status":"ok","mode":"ingest","dataset":")" + (dir.path() / "gw").string() + R"(","split":"{user}/{date}"})"},
      {"blank agent", "POST", "/v1/events", "application/json", R"({"agent_id":"  ","session_id":"s","records":[]})", 400,
       R"({"error":"invalid_identity","message":"agent_id must be one non-empty path-safe segment"})"},
      {"dot session", "POST", "/v1/events", "application/json", R"({"agent_id":"a","session_id":"..","records":[]})", 400,
       R"({"error":"invalid_identity","message":"session_id must be one non-empty path-safe segment"})"},
      {"slash root", "POST", "/v1/events", "application/json",
       R"({"agent_id":"a","session_id":"s","root_session_id":"x/y","records":[]})", 400,
       R"({"error":"invalid_identity","message":"root_session_id must be one non-empty path-safe segment"})"},
      {"257 records", "POST", "/v1/events", "application/json", records_257, 413,
       R"({"error":"too_many_records","message":"one ingest request may contain at most 256 records"})"},
      {"blank source", "POST", "/v1/events", "application/json",
       R"({"agent_id":"a","session_id":"s","records":[{"seq":1,"source":"ok","kind":"k","payload":{}},{"seq":2,"source":" ","kind":"k","payload":{}}]})",
       400, R"({"error":"invalid_event","message":"event source is required"})"},
      {"before epoch", "POST", "/v1/events", "application/json", before_epoch, 400, R"({"error":"invalid_event","message":*)"},
      {"seq above i64", "POST", "/v1/events", "application/json",
       R"({"agent_id":"a","session_id":"s","records":[{"seq":9223372036854775808,"source":"x","kind":"k","payload":{}}]})",
       400, R"({"error":"invalid_event","message":"EventRecord seq exceeds i64"})"},
      {"timestamp above i64", "POST", "/v1/events", "application/json",
       R"({"agent_id":"a","session_id":"s","records":[{"seq":1,"source":"x","kind":"k","timestamp_unix_ms":18446744073709551615,"payload":{}}]})",
       400, R"({"error":"invalid_event","message":"canonical event timestamp exceeds i64 milliseconds"})"},
      {"seq at i64 max", "POST", "/v1/events", "application/json",
       R"({"agent_id":"a","session_id":"s","records":[{"seq":9223372036854775807,"source":"x","kind":"k","payload":{}}]})",
       200, R"({"storage":*)"},
      {"empty records", "POST", "/v1/events", "application/json", R"({"agent_id":"a","session_id":"s","root_session_id":null,"records":[]})",
       200, R"({"storage":*)"},
      {"text/plain", "POST", "/v1/events", "text/plain", R"({"agent_id":"a","session_id":"s","records":[]})", 415, "*"},
      {"vendor json", "POST", "/v1/events", "application/vnd.x+json", R"({"agent_id":"a","session_id":"s","records":[]})", 200, "*"},
      {"bad json", "POST", "/v1/events", "application/json", "{", 400, "*"},
      {"extra key", "POST", "/v1/events", "application/json", R"({"agent_id":"a","session_id":"s","records":[],"x":1})", 422, "*"},
      {"too large", "POST", "/v1/events", "application/json", huge, 413, "*"},
      {"unknown path", "GET", "/nope", "", "", 404, "*"},
      {"wrong method", "GET", "/v1/events", "", "", 405, "*"},
      {"otlp text", "POST", "/api/public/otel/v1/traces", "text/plain", "{}", 415,
       R"({"error":"unsupported_content_type","message":"Langfuse OTLP Gateway accepts application/json or application/x-protobuf"})"},
      {"otlp bad json", "POST", "/api/public/otel/v1/traces/", "application/json", "{", 400, R"({"error":"invalid_otlp_json",*)"},
      {"otlp bad protobuf", "POST", "/api/public/otel/v1/traces", "application/x-protobuf", std::string("\x00", 1), 400,
       R"({"error":"invalid_otlp_protobuf","message":"protobuf field number is zero"})"},
      {"otlp empty", "POST", "/api/public/otel/v1/traces", "", "{}", 200, "{}"},
  };
  for (const auto& c : cases) {
    // A new connection per case, so a server that closes the connection after refusing a request
    // can't affect the next case.
    HttpConnection client(server.endpoint());
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty content type means that no header is sent at all, which the "otlp empty" case
    // needs.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto answer = client.request(c.method, c.path, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // A lone "*" leaves an empty prefix, which any body matches, so those cases check just the
    // status.
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(answer.body.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.expected) << c.name;
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

// Records whose numbers do not fit the event rows, posted while other
// clients post good records to the same session: each bad request is
// refused alone and every good record is stored once.
TEST(GatewayEndToEnd, OutOfRangeRecordsFailOnlyTheirRequest) {
  tessaly::TempDir dir;
  std::string dataset = (dir.path() / "gw").string();
  GatewayProcess server(dataset);
  ASSERT_TRUE(server.ok()) << server.readiness();
  constexpr int kClients = 8;
  constexpr std::uint64_t kPosts = 24;
  std::vector<std::thread> clients;
  // Sized before the threads start. Each client appends to its own inner vector, so no lock is
  // needed, and the vectors are read after the joins.
  std::vector<std::vector<int>> good_status(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection client(server.endpoint());
      for (std::uint64_t i = 0; i < kPosts; ++i) {
        // Client `c` uses the numbers from c * 1000 up to c * 1000 + 23, so the clients share a
        // session but no event id. That holds while `kPosts` stays at 1,000 or less.
        auto answer = client.request("POST", "/v1/events", one_record("shared", c * 1000 + i), kJson);
        good_status[c].push_back(answer.status);
      }
    });
  }
  // The first number is 2^63, one above the signed 64-bit range. The second record has a valid
  // `seq`, so its refusal must come from the timestamp.
  const std::vector<std::pair<std::string, std::string>> bad_records = {
      {R"("seq":9223372036854775808)", "EventRecord seq exceeds i64"},
      {R"("seq":1,"timestamp_unix_ms":9223372036854775808)", "canonical event timestamp exceeds i64 milliseconds"},
  };
  HttpConnection bad_client(server.endpoint());
  // Runs on the main thread while the clients post to the same session, so bad and good records
  // can meet in the server at the same time.
  for (std::uint64_t i = 0; i < kPosts; ++i) {
    const auto& [numbers, message] = bad_records[i % bad_records.size()];
    auto answer = bad_client.request(
        "POST", "/v1/events",
        fmt::format(R"({{"agent_id":"agent","session_id":"shared","records":[{{{},"source":"test","kind":"message","payload":{{}}}}]}})",
                    numbers),
        kJson);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.body, fmt::format(R"({{"error":"invalid_event","message":"{}"}})", message));
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    for (int status : good_status[c]) EXPECT_EQ(status, 200) << "client " << c;
  }
  EXPECT_EQ(server.stop(), 0);
  std::map<std::string, int> seen;
  // The bad records carry no event id. If one were stored it would be counted under the empty key
  // and raise the number of keys above 8 * 24 = 192.
  for (const auto& e : read_events(dataset + "/agent/shared/events.lance")) seen[e.identity.event_id.value_or("")] += 1;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients) * kPosts);
  for (int c = 0; c < kClients; ++c) {
    // `operator[]` adds a missing id with count 0, so a lost record shows as 0 and a doubled one
    // as 2. The size has to be checked before this loop for the same reason.
    for (std::uint64_t i = 0; i < kPosts; ++i) EXPECT_EQ(seen[fmt::format("shared-{}", c * 1000 + i)], 1);
  }
}

TEST(GatewayEndToEnd, OtlpSpansBecomeEvents) {
  tessaly::TempDir dir;
  std::string dataset = (dir.path() / "gw").string();
  GatewayProcess server(dataset);
  ASSERT_TRUE(server.ok());
  HttpConnection client(server.endpoint());
  // Two spans of one trace. The second has no model attribute and starts on a whole second, which
  // the timestamps below use. The line breaks in the literal fall between JSON tokens, where they
  // are legal.
  std::string body = R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}]},
    "scopeSpans":[{"spans":[{"traceId":"t1","spanId":"a","startTimeUnixNano":"1700000000123000000",
    "attributes":[{"key":"langfuse.session.id","value":{"stringValue":"sess"}},{"key":"gen_ai.request.model","value":{"stringValue":"m1"}}]},
    {"traceId":"t1","spanId":"b","startTimeUnixNano":"1700000001000000000","attributes":[{"key":"langfuse.session.id","value":{"stringValue":"sess"}}]}]}]}]})";
  auto answer = client.request("POST", "/api/public/otel/v1/traces", body, kJson);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
  EXPECT_EQ(server.stop(), 0);
  // For spans the service name takes the place of the agent id, and the `langfuse.session.id`
  // attribute gives the session.
  auto events = read_events(dataset + "/svc/sess/events.lance");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].identity.event_id, "otel:t1:a");
  EXPECT_EQ(events[0].timestamp, "2023-11-14T22:13:20.123+00:00");
  // The start time is in nanoseconds and is divided by 1,000,000: 1700000000123000000 becomes
  // 1700000000123 ms. The text form shows the fraction .123 here and none for the second span,
  // whose time is a whole second.
  EXPECT_EQ(events[0].identity.timestamp_unix_ms, 1700000000123u);
  EXPECT_EQ(events[0].kind, "otel.span");
  EXPECT_EQ(events[1].timestamp, "2023-11-14T22:13:21+00:00");
}

// Clients keep posting while the server is killed at random moments; every
// acknowledged record must survive exactly once.
TEST(GatewayEndToEnd, AcknowledgedRecordsSurviveKills) {
  tessaly::TempDir dir;
  std::string dataset = (dir.path() / "gw").string();
  constexpr int kClients = 16;
  constexpr int kRounds = 12;
  // A fixed seed gives the same sequence of delays on each run, though thread timing still varies
  // where the kill falls.
  std::mt19937 random(20261217);
  std::mutex acknowledged_mutex;
  std::map<std::string, std::set<std::string>> acknowledged;  // session -> event ids
  // Lives outside the rounds, so an id is not used again after a restart and a count of 2 can't
  // come from the test itself.
  std::atomic<std::uint64_t> next_id{0};
  for (int round = 0; round < kRounds; ++round) {
    // The dataset is the same in each round, so a new server has to start from whatever the last
    // kill left behind.
    auto server = std::make_unique<GatewayProcess>(dataset);
    ASSERT_TRUE(server->ok()) << "round " << round << ": " << server->readiness();
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        HttpConnection client(server->endpoint());
        std::string session = fmt::format("c{}", c);
        while (running.load()) {
          std::uint64_t id = next_id++;
          std::string event_id = fmt::format("{}-{}", session, id);
          auto answer = client.request("POST", "/v1/events", one_record(session, id), kJson);
          // Status 0 means that no answer came, as when the server is gone. The record may or may
          // not have been stored, so it is not entered as acknowledged and the final check makes
          // no claim about it.
          if (answer.status == 0) break;
          if (answer.status == 200) {
            std::lock_guard lock(acknowledged_mutex);
            acknowledged[session].insert(event_id);
          }
        }
      });
    }
    // Between 50 and 299 ms. `random` is the local generator, used by the main thread alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    // A slow machine may not acknowledge anything within the random delay;
    // wait for the first acknowledgement so the check below has records.
    for (int waited = 0; waited < 600; ++waited) {
      {
        // The lock is held for the test of the map and released before the sleep, as clients need
        // it to record their answers. The wait lasts up to 600 * 100 ms, one minute, and ends at
        // once in later rounds, because the map keeps its entries.
        std::lock_guard lock(acknowledged_mutex);
        if (!acknowledged.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The kill comes before `running` is cleared, so it hits a server whose clients are still
    // posting.
    server->kill();
    running = false;
    // The threads hold references to `server` and `running`, both local to the round, so they must
    // be joined before the round ends.
    for (auto& t : clients) t.join();
  }
  // One more start and clean stop, so the store is read after a server has reopened it and not
  // straight after a kill.
  GatewayProcess final_server(dataset);
  ASSERT_TRUE(final_server.ok());
  EXPECT_EQ(final_server.stop(), 0);
  std::size_t total = 0;
  for (const auto& [session, ids] : acknowledged) {
    std::string root = dataset + "/agent/" + session + "/events.lance";
    tessaly::EventStore store;
    auto manifest = store.read_manifest(root);
    ASSERT_TRUE(manifest && *manifest) << root;
    EXPECT_TRUE(tessaly::validate_event_manifest(**manifest));
    std::map<std::string, int> seen;
    for (const auto& e : read_events(root)) seen[e.identity.event_id.value_or("")] += 1;
    // Checks the acknowledged ids alone: 0 would be a lost record, 2 a doubled one. Other stored
    // records are allowed, since a kill can fall between the append and its answer.
    for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
    total += ids.size();
  }
  // Without any acknowledged record the loops above would check nothing and the test would pass
  // empty.
  EXPECT_GT(total, 0u);
}

// A stop signal while clients keep posting: the server finishes the appends
// it acknowledged, then exits 0; every acknowledged record is stored exactly
// once. SIGINT and SIGTERM behave alike.
TEST(GatewayEndToEnd, StopSignalWhileClientsPostKeepsAcknowledgedRecords) {
  struct Case {
    const char* name;
    int signal_number;
  };
  // Both signals run the same steps with a new directory, server and id counter, so the second
  // can't profit from what the first stored.
  for (const Case& stop_case : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}}) {
    SCOPED_TRACE(stop_case.name);
    tessaly::TempDir dir;
    std::string dataset = (dir.path() / "gw").string();
    GatewayProcess server(dataset);
    ASSERT_TRUE(server.ok()) << server.readiness();
    constexpr int kClients = 8;
    std::mutex acknowledged_mutex;
    std::map<std::string, std::set<std::string>> acknowledged;
    std::atomic<std::uint64_t> next_id{0};
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        HttpConnection client(server.endpoint());
        std::string session = fmt::format("t{}", c);
        while (running.load()) {
          std::uint64_t id = next_id++;
          auto answer = client.request("POST", "/v1/events", one_record(session, id), kJson);
          if (answer.status == 0) break;
          if (answer.status == 200) {
            std::lock_guard lock(acknowledged_mutex);
            acknowledged[session].insert(fmt::format("{}-{}", session, id));
          }
        }
      });
    }
    // Leaves the clients time to get some records acknowledged; the count at the end fails if
    // there were none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    // `running` is still true here, so requests keep arriving while the server shuts down. A
    // client ends when it gets no answer, or at the latest once the flag is cleared below.
    EXPECT_EQ(server.stop(stop_case.signal_number), 0);
    // Measured on the steady clock, which changes to the system time don't move. A server that
    // waited for its clients to finish would not stop, since they post until it is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));
    running = false;
    for (auto& t : clients) t.join();
    std::size_t total = 0;
    for (const auto& [session, ids] : acknowledged) {
      std::map<std::string, int> seen;
      // Read directly after the exit, without another server run as in
      // AcknowledgedRecordsSurviveKills: a clean stop must itself leave the acknowledged records
      // readable.
      for (const auto& e : read_events(dataset + "/agent/" + session + "/events.lance")) {
        seen[e.identity.event_id.value_or("")] += 1;
      }
      for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
      total += ids.size();
    }
    EXPECT_GT(total, 0u);
  }
}

}  // namespace
}  // namespace corvane::tessaly_cli
