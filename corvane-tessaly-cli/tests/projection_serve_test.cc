// The automatic projection while `tessaly serve --gateway auto` runs: events
// posted to the ingest Gateway on loopback become Storyline trajectories
// beside each event store, round after round, and a server killed at random
// moments never loses or duplicates a trajectory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "corvane-tessaly-cli/tests/gateway_process.h"
#include "corvane-tessaly/src/projection/automatic.h"
#include "corvane-tessaly/tests/store/storyline_store_support.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly_cli {
namespace projection_serve_tests {

using test_support::GatewayProcess;
using test_support::HttpConnection;

const std::vector<std::pair<std::string, std::string>> kProjectionJson = {{"Content-Type", "application/json"}};

// One call of a conversation: its request and its response.
std::string call_records(const std::string& session, std::uint64_t call) {
  // Doubled braces print as single ones, and the numbers pick arguments: {0} the session, {1} and
  // {3} the sequence numbers, {2} the call. Call 3 of s1 gives seq 6 and 7, call_id c3 and event
  // ids s1-q3 and s1-a3. Calls numbered 0, 1, 2 in order therefore leave no gap in seq.
  return fmt::format(
      R"({{"agent_id":"agent","session_id":"{0}","records":[)"
      R"({{"seq":{1},"source":"test","kind":"llm.request","call_id":"c{2}","event_id":"{0}-q{2}","payload":{{"user_content":"question {2}"}}}},)"
      R"({{"seq":{3},"source":"test","kind":"llm.response","call_id":"c{2}","event_id":"{0}-a{2}","payload":{{"assistant_content":"answer {2}"}}}}]}})",
      session, call * 2, call, call * 2 + 1);
}

// The "agent" directory is the agent_id that call_records sends, so the two must change together.
std::string events_root(const std::string& dataset, const std::string& session) {
  return dataset + "/agent/" + session + "/events.lance";
}
std::string storyline_root(const std::string& dataset, const std::string& session) {
  return dataset + "/agent/" + session + "/storyline";
}

// Gives zero for a missing destination, a failed open, nothing committed or a commit without a
// projection, so a poller can read zero as not projected yet.
std::uint64_t committed_fact_rows(const std::string& destination) {
  if (!std::filesystem::exists(destination)) return 0;
  auto opened = tessaly::storyline_open_committed_tables(destination);
  if (!opened || !opened->second || !opened->second->projection) return 0;
  // A projection whose source is not a canonical event snapshot gives null here and counts as
  // zero.
  const auto* source = std::get_if<tessaly::CanonicalEventsSourceSnapshot>(&opened->second->projection->source);
  return source ? source->fact_rows : 0;
}

// A read error and an absent manifest both give zero, which makes wait_projected look again.
std::uint64_t manifest_fact_rows(const std::string& root) {
  tessaly::EventStore store;
  auto manifest = store.read_manifest(root);
  return manifest && *manifest ? (*manifest)->fact_rows : 0;
}

// Waits until the projection beside `session`'s events covers every event.
bool wait_projected(const std::string& dataset, const std::string& session, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t rows = manifest_fact_rows(events_root(dataset, session));
    // While no events are stored both counts are zero, and without rows > 0 that would pass as
    // finished. Only counts are compared, so a newly posted call must be in the manifest before
    // the wait begins.
    if (rows > 0 && committed_fact_rows(storyline_root(dataset, session)) == rows) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ASSERT macros need a void function, so failures are recorded with EXPECT and an empty map is
// returned. Callers check the size before they use begin().
std::map<std::string, tessaly::StorylineDocument> documents_at(const std::string& destination) {
  auto store = tessaly::open_storyline_store(destination);
  EXPECT_TRUE(store);
  if (!store) return {};
  auto read = tessaly::storyline_testing::read_committed(*store);
  EXPECT_TRUE(read) << (read ? "" : read.error().to_string());
  return read ? read->documents : std::map<std::string, tessaly::StorylineDocument>{};
}

// The documents of a projection of every event of `session` into an empty
// destination.
std::map<std::string, tessaly::StorylineDocument> full_projection(const tessaly::TempDir& dir, const std::string& dataset,
                                                                  const std::string& session) {
  // Numbers the destinations full-0, full-1 and so on, so that no call projects into a directory
  // an earlier call has filled.
  static int n = 0;
  tessaly::EventStore events;
  auto source = tessaly::open_canonical_event_source(events, events_root(dataset, session));
  EXPECT_TRUE(source) << (source ? "" : source.error().to_string());
  if (!source) return {};
  tessaly::AutomaticProjectionTarget target;
  target.source_file = "agent/" + session + "/events.lance";
  target.events_uri = source->location;
  target.output_uri = (dir.path() / fmt::format("full-{}", n++) / "storyline").string();
  // The projection covers the snapshot opened above, so it matches the server's only if no event
  // arrives between the two reads.
  target.facts = source->snapshot;
  auto created = tessaly::create_automatic_projection(target);
  EXPECT_TRUE(created) << (created ? "" : created.error().to_string());
  return documents_at(target.output_uri);
}

// The server extends its Storylines as rounds arrive; after each round they must equal a
// projection built from nothing over the same events.
TEST(ProjectionServe, PostedEventsAreProjectedRoundAfterRound) {
  tessaly::TempDir dir;
  const std::string dataset = (dir.path() / "gw").string();
  GatewayProcess server(dataset, {"--gateway-split-idle", "1s"});
  ASSERT_TRUE(server.ok()) << server.readiness();
  HttpConnection client(server.endpoint());
  for (std::uint64_t round = 0; round < 3; ++round) {
    for (const std::string session : {"s1", "s2"}) {
      if (session == "s2" && round == 0) continue;  // s2 appears in the second round
      // The round is the call number, so s2 starts at call 1 with seq 2 and 3, not at zero.
      auto answer = client.request("POST", "/v1/events", call_records(session, round), kProjectionJson);
      ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Waiting starts after all posts of the round, so from the second round on the server has two
    // sessions to project.
    for (const std::string session : {"s1", "s2"}) {
      if (session == "s2" && round == 0) continue;
      ASSERT_TRUE(wait_projected(dataset, session, std::chrono::seconds(60))) << session << " round " << round;
      auto projected = documents_at(storyline_root(dataset, session));
      EXPECT_EQ(projected, full_projection(dir, dataset, session)) << session << " round " << round;
      ASSERT_EQ(projected.size(), 1u);
      // Each call adds two turns. After round 2, s1 has made three calls and holds 6 turns, while
      // s2 has made two and holds 4.
      EXPECT_EQ(projected.begin()->second.turns.size(), 2 * (session == "s1" ? round + 1 : round));
    }
  }
  EXPECT_EQ(server.stop(), 0);
}

// The server is killed at random moments while it projects; after a final
// start every session's Storyline holds its trajectory exactly once, equal
// to a projection of all its events.
TEST(ProjectionServe, KilledServersNeverLoseOrDuplicateTrajectories) {
  tessaly::TempDir dir;
  const std::string dataset = (dir.path() / "gw").string();
  // The fixed seed repeats the same choice of sessions and the same sleeps on every run; what the
  // server has done by each kill still varies.
  std::mt19937 random(20261217);
  const std::vector<std::string> sessions = {"k0", "k1", "k2", "k3"};
  std::map<std::string, std::uint64_t> calls;
  int killed_behind = 0;
  for (int round = 0; round < 12; ++round) {
    GatewayProcess server(dataset, {"--gateway-split-idle", "1s"});
    ASSERT_TRUE(server.ok()) << "round " << round << ": " << server.readiness();
    HttpConnection client(server.endpoint());
    for (const std::string& session : sessions) {
      if (random() % 2 == 0) continue;
      // The count of answered calls is also the next call number. It grows only after a 200, so
      // seq continues without a gap across restarts: after two calls the next one sends 4 and 5.
      auto answer = client.request("POST", "/v1/events", call_records(session, calls[session]), kProjectionJson);
      ASSERT_EQ(answer.status, 200) << answer.body;
      calls[session] += 1;
    }
    // Between 300 and 2999 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 2700));
    server.kill();
    for (const std::string& session : sessions) {
      const std::uint64_t rows = manifest_fact_rows(events_root(dataset, session));
      if (rows > 0 && committed_fact_rows(storyline_root(dataset, session)) < rows) ++killed_behind;
    }
  }
  // How often a kill left a projection behind its events (shown, not
  // asserted: it depends on timing).
  RecordProperty("projections_behind_at_kill", static_cast<int>(killed_behind));
  std::printf("projections behind their events at a kill: %d\n", killed_behind);
  GatewayProcess final_server(dataset, {"--gateway-split-idle", "1s"});
  ASSERT_TRUE(final_server.ok()) << final_server.readiness();
  for (const std::string& session : sessions) {
    // A session that was never picked has no events, and waiting for it would run into the time
    // limit.
    if (calls[session] == 0) continue;
    ASSERT_TRUE(wait_projected(dataset, session, std::chrono::seconds(60))) << session;
  }
  EXPECT_EQ(final_server.stop(), 0);
  for (const std::string& session : sessions) {
    if (calls[session] == 0) continue;
    auto projected = documents_at(storyline_root(dataset, session));
    // One document means no duplicate trajectory, and two turns per answered call means none was
    // lost or repeated: 5 calls must give 10 turns. The comparison below then covers the content.
    ASSERT_EQ(projected.size(), 1u) << session;
    EXPECT_EQ(projected.begin()->second.turns.size(), 2 * calls[session]) << session;
    EXPECT_EQ(projected, full_projection(dir, dataset, session)) << session;
  }
}

// A file that does not exist yet reads as an empty string, so this can be polled.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A projection pass that fails while the server runs: its diagnostic line
// goes to standard error, and standard output holds the readiness line and
// nothing else.
TEST(ProjectionServe, DiagnosticsGoToStandardError) {
  tessaly::TempDir dir;
  const std::string dataset = (dir.path() / "gw").string();
  const std::filesystem::path output = dir.path() / "output";
  std::filesystem::create_directories(output);
  // A file where the session's Storyline destination belongs makes its
  // projection fail.
  std::filesystem::create_directories(dir.path() / "gw" / "agent" / "s1");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(dir.path() / "gw" / "agent" / "s1" / "storyline") << "not a Storyline";
  GatewayProcess server(dataset, {"--gateway-split-idle", "1s"}, output.string());
  ASSERT_TRUE(server.ok()) << server.readiness() << file_text(output / "stderr");
  HttpConnection client(server.endpoint());
  auto answer = client.request("POST", "/v1/events", call_records("s1", 0), kProjectionJson);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The text stops at retry_ms= because the delay is not fixed here. The output path is expected
  // in canonical form, with symbolic links resolved, while the Gateway line below shows the
  // dataset as it was passed.
  const std::string diagnostic = fmt::format("projection source=agent/s1/events.lance output={}/agent/s1/storyline status=error retry_ms=",
                                             std::filesystem::canonical(dataset).string());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Running out of time is not a failure here; the check after the stop reports it with the whole
  // of standard error.
  while (file_text(output / "stderr").find(diagnostic) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.stop(), 0);
  const std::string err = file_text(output / "stderr");
  EXPECT_NE(err.find(diagnostic), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("Tessaly Gateway: http://{}/ dataset={}\n", server.endpoint(), dataset)), std::string::npos)
      << err;
  // readiness() comes without its newline. Comparing the whole file makes any further byte on
  // standard output fail.
  EXPECT_EQ(file_text(output / "stdout"), server.readiness() + "\n");
  EXPECT_TRUE(server.readiness().starts_with(R"({"version":2,"gateway_endpoint":")")) << server.readiness();
}

}  // namespace projection_serve_tests
}  // namespace corvane::tessaly_cli
