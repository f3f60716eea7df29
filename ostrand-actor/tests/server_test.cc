/*
 * Tests a node's HTTP/2 surface from outside: curl runs as a separate process against a live actor
 * system, and status, headers and body are read back from its output. The fixture starts a new
 * system for each test and shuts it down afterwards. ServerEcho is the actor behind the delivery
 * tests and picks its kind of reply by message type or by the presence of a stream. The last two
 * groups cover the body size limit, with a system of its own, and the response constructors, which
 * need no server.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "corvane-base/src/json/parse.h"
#include "ostrand-actor/src/actor/frames.h"
#include "ostrand-actor/src/system/actor_system.h"

namespace ostrand {
namespace {

struct CurlResult {
  int status = 0;
  std::string headers;
  std::string body;
};

// Runs Debian's curl with HTTP/2 prior knowledge against the node.
CurlResult curl(const SocketAddr& addr, const std::string& method, const std::string& path,
                const std::vector<std::string>& headers = {}, const std::string& body_file = "") {
  // Headers and body go to files, which leaves the status code alone on standard output. The
  // process id in the names keeps test processes that run side by side apart. Within one process
  // each call reuses the same two files.
  std::string cmd = "curl -s --http2-prior-knowledge -X " + method + " -D /tmp/ostrand_hdr_" + std::to_string(::getpid()) +
                    " -o /tmp/ostrand_body_" + std::to_string(::getpid()) + " -w '%{http_code}'";
  // The command goes through a shell, so headers and paths are put in single quotes and must not
  // contain one.
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  // The binary form sends the file unchanged; curl's plain data option would strip line breaks,
  // which may well occur inside frames.
  if (!body_file.empty()) cmd += " --data-binary @" + body_file;
  cmd += " 'http://" + addr.to_string() + path + "'";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  // Status 0 then tells the caller that no response was had.
  if (!p) return r;
  char buf[64] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  r.status = std::atoi(std::string(buf, n).c_str());
  auto slurp = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // pclose has waited for curl to exit, so both files are complete by now.
  r.headers = slurp("/tmp/ostrand_hdr_" + std::to_string(::getpid()));
  r.body = slurp("/tmp/ostrand_body_" + std::to_string(::getpid()));
  return r;
}

std::string write_body(const std::string& name, const std::string& bytes) {
  std::string path = "/tmp/ostrand_req_" + std::to_string(::getpid()) + "_" + name;
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // curl is given the path.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class ServerEcho : public Actor {
 public:
  Task<Result<ActorMessage>> receive(ActorMessage m, ActorContext&) override {
    // Tested before the stream check, so a message of type "fail" is refused whether or not it
    // carries a stream.
    if (m.type == "fail") co_return fail(ActorCodeError{ActorCodeError::Unsupported{"fail"}});
    // Reads the request stream to its end before replying, then adds an error item, so the reply
    // shows that a failure after good items keeps its place.
    if (m.is_stream()) {
      std::vector<Result<ActorMessage>> items;
      while (auto item = co_await m.stream->next()) items.push_back(std::move(*item));
      items.push_back(fail(other_error("tail error")));
      co_return ActorMessage::make_stream("out", stream_of(std::move(items)));
    }
    if (m.type == "stream") {
      co_return ActorMessage::make_stream(
          "out", stream_of({ActorMessage::single("", Bytes{'a'}), ActorMessage::single("t2", Bytes{'b'})}));
    }
    co_return ActorMessage::single("echo", m.payload);
  }
};

struct ServerTest : ::testing::Test {
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body but still call TearDown,
    // which is why that checks sys for null.
    if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_FAIL() << "Debian curl is needed for this test";
    sys = *ActorSystem::create(SystemConfig{});
    addr = sys->local_addr();
  }
  void TearDown() override {
    if (sys) (void)sys->shutdown_blocking();
  }
  std::shared_ptr<ActorSystem> sys;
  SocketAddr addr;
};

TEST_F(ServerTest, StatusDocuments) {
  auto health = curl(addr, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.headers.find("content-type: application/json"), std::string::npos);
  auto doc = corvane::json::parse(health.body);
  ASSERT_TRUE(doc) << health.body;
  EXPECT_EQ(doc->find("node_id")->as_string(), sys->node_id().to_string());
  EXPECT_TRUE(doc->find("cluster")->is_null());
  // No user actor has been spawned, so the one counted here is the system actor. The metrics
  // further down leave it out and report 0.
  EXPECT_EQ(*doc->find("actors_count")->get_u64(), 1u);
  // Keys sorted: actors, actors_count, cluster, named_actors, node_id.
  EXPECT_EQ(health.body.substr(0, 11), R"({"actors":[)");
  EXPECT_NE(health.body.find(R"("named_actors":[{"actor_name":"system/core","path":"system/core"}])"), std::string::npos);

  auto members = curl(addr, "GET", "/cluster/members");
  EXPECT_EQ(members.status, 200);
  // The node id is a quoted string in this document, not a JSON number.
  EXPECT_EQ(members.body, R"([{"node_id":")" + sys->node_id().to_string() + R"(","status":"Alive"}])");

  EXPECT_EQ(curl(addr, "GET", "/actors").body, "[]");
  EXPECT_EQ(curl(addr, "GET", "/actors/?all=true").body, "[]");
  EXPECT_EQ(curl(addr, "GET", "/client/members").body, R"({"gateways":[]})");

  std::string resolve_body = write_body("resolve", R"({"path":"system/core"})");
  auto resolved = curl(addr, "POST", "/client/resolve", {"content-type: application/json"}, resolve_body);
  EXPECT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body, R"({"found":true,"gateway":"","instance_count":1,"path":"system/core"})");
  std::string missing = write_body("missing", R"({"path":"a/b"})");
  // An unknown path is not an HTTP error for this route: the answer repeats the path with found
  // set to false and a count of 0.
  EXPECT_EQ(curl(addr, "POST", "/client/resolve", {}, missing).body,
            R"({"found":false,"gateway":"","instance_count":0,"path":"a/b"})");

  auto metrics = curl(addr, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("content-type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_NE(metrics.body.find("ostrand_actors_total{node_id=\"" + sys->node_id().decimal() + "\"} 0\n"), std::string::npos);

  EXPECT_EQ(curl(addr, "GET", "/cluster/head/members").status, 501);
  // No actor lives at x/y, yet the answer is 405 and not a missing actor, so the method is judged
  // first.
  auto wrong = curl(addr, "GET", "/named/x/y");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method not allowed");
}

TEST_F(ServerTest, ActorDelivery) {
  auto echo = sys->spawn_named("svc/echo", std::make_unique<ServerEcho>());
  auto anon = sys->spawn(std::make_unique<ServerEcho>());
  std::string hello = write_body("hello", "hello");
  auto ask = curl(addr, "POST", "/named/svc/echo", {"x-message-type: t", "content-type: application/octet-stream"}, hello);
  EXPECT_EQ(ask.status, 200);
  EXPECT_EQ(ask.body, "hello");
  EXPECT_NE(ask.headers.find("x-response-type: single"), std::string::npos);
  EXPECT_NE(ask.headers.find("content-type: application/octet-stream"), std::string::npos);

  // An unnamed actor is reached by the 32-digit hex text of its id. The upper-case ASK here and
  // the mixed-case Tell below show that the mode is matched without regard to case.
  auto by_id = curl(addr, "POST", "/actors/" + anon->id().to_string(), {"x-message-mode: ASK"}, hello);
  EXPECT_EQ(by_id.status, 200);
  EXPECT_EQ(by_id.body, "hello");

  // The /actors/ route also accepts the full path of a named actor. A tell is answered with 202,
  // where an ask gets 200 and the reply.
  auto tell = curl(addr, "POST", "/actors/svc/echo", {"x-message-mode: Tell"}, hello);
  EXPECT_EQ(tell.status, 202);

  auto failed = curl(addr, "POST", "/actors/svc/echo", {"x-message-type: fail"}, hello);
  // An actor's own failure becomes status 500 with the error text as the body.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Actor error: Unsupported operation: fail");

  // Each of these three fails at a different step: a well-formed name that is not registered, a
  // path outside the known routes, and a single name under /actors/ that matches nothing.
  EXPECT_EQ(curl(addr, "POST", "/named/other/node", {}, hello).body, "Runtime error: Named actor not found: other/node");
  EXPECT_EQ(curl(addr, "POST", "/elsewhere", {}, hello).body, "Runtime error: Invalid actor path: /elsewhere");
  EXPECT_EQ(curl(addr, "POST", "/actors/nobody", {}, hello).body, "Runtime error: Actor not found: nobody");

  // The system actor over HTTP/2.
  std::string ping = write_body("ping", R"({"type":"HealthCheck"})");
  auto health = curl(addr, "POST", "/named/system/core", {}, ping);
  EXPECT_EQ(health.status, 200);
  // The two actors spawned above are counted and the system actor is not. The comparison stops
  // after 55 characters, before the value of the next key.
  EXPECT_EQ(health.body.substr(0, 55), R"({"type":"Health","status":"healthy","actors_count":2,"u)");

  // A streamed reply: one frame per item, then the end frame.
  auto streamed = curl(addr, "POST", "/actors/svc/echo", {"x-message-type: stream"}, hello);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.headers.find("x-response-type: stream"), std::string::npos);
  Bytes body(streamed.body.begin(), streamed.body.end());
  auto frames = decode_frames(body);
  ASSERT_EQ(frames.size(), 3u);
  // The item was sent with an empty type, so its frame carries the name of the stream.
  EXPECT_EQ(frames[0]->msg_type, "out");
  EXPECT_EQ(frames[1]->msg_type, "t2");
  EXPECT_TRUE(frames[2]->end);

  // A streamed request: frames in, frames out, error item kept in place.
  Bytes req = encode_frame(data_frame("in", Bytes{'x'}));
  Bytes end = encode_frame(end_frame());
  // The request body is one data frame followed by an end frame, joined as they would arrive on
  // the wire.
  req.insert(req.end(), end.begin(), end.end());
  std::string frames_in = write_body("frames", std::string(req.begin(), req.end()));
  auto echoed = curl(addr, "POST", "/named/svc/echo", {"x-request-type: STREAM"}, frames_in);
  Bytes out(echoed.body.begin(), echoed.body.end());
  auto back = decode_frames(out);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0]->msg_type, "in");
  // The error item travels as a frame of its own behind the echoed one, and it does not stand in
  // for the end: a clean end frame still follows.
  EXPECT_EQ(back[1]->error, std::optional<std::string>("Runtime error: tail error"));
  EXPECT_TRUE(back[2]->end && !back[2]->error);
  (void)echo;
}

TEST(ServerLimitTest, OversizedBodyIsRefused) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_FAIL() << "Debian curl is needed for this test";
  SystemConfig cfg;
  // A small limit lets a 5000-byte body exceed it while the 900-byte one below still passes, which
  // shows that the refusal depends on size and does not stop the node.
  cfg.transport.max_body_bytes = 1000;
  auto sys = *ActorSystem::create(cfg);
  (void)sys->spawn_named("svc/echo", std::make_unique<ServerEcho>());
  std::string big = write_body("big", std::string(5000, 'x'));
  auto r = curl(sys->local_addr(), "POST", "/named/svc/echo", {}, big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to read body: request body exceeds the limit of 1000 bytes");
  std::string ok = write_body("small", std::string(900, 'x'));
  EXPECT_EQ(curl(sys->local_addr(), "POST", "/named/svc/echo", {}, ok).status, 200);
  (void)sys->shutdown_blocking();
}

}  // namespace
}  // namespace ostrand

#include "ostrand-actor/src/transport/responses.h"

namespace ostrand {
namespace {

TEST(ResponsesTest, Constructors) {
  auto j = json_response(200, "{}");
  EXPECT_EQ(j.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  auto w = response_with_headers(200, Bytes{1}, {{"x-a", "1"}, {"x-b", "2"}});
  // The default content type comes first, and the two given headers follow in their order.
  ASSERT_EQ(w.headers.size(), 3u);
  EXPECT_EQ(w.headers[0].first, "content-type");
  EXPECT_EQ(w.headers[2].first, "x-b");
  // A line break is not allowed in a header value, so the whole response is replaced, body
  // included, and not just the one header.
  auto bad = response_with_headers(200, Bytes{1}, {{"x-a", "line\nbreak"}});
  EXPECT_EQ(bad.status, 500);  // a failure never reads as a success
  EXPECT_EQ(std::string(bad.body.begin(), bad.body.end()), "Internal Server Error");
  auto e = empty_response(202);
  // With no body there is no content type to state, so the header list stays empty too.
  EXPECT_TRUE(e.headers.empty());
  EXPECT_TRUE(e.body.empty());
  EXPECT_EQ(internal_error_response().status, 500);
}

}  // namespace
}  // namespace ostrand
