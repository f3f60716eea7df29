#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-objstore/tests/test_support.h"

namespace corvane::objstore::testing {
namespace {

std::int64_t fault_server_connections(http::HttpClient& client) {
  http::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/__stats";
  auto response = client.send(request);
  EXPECT_TRUE(response);
  return *json::parse(response->body)->find("connections")->get_i64();
}

TEST(HttpClient, ConnectionsAreKeptAliveAndReused) {
  ASSERT_TRUE(fault_s3_peer().ok()) << fault_s3_peer().error;
  auto client = http::make_http_client();
  const auto before = fault_server_connections(*client);
  for (int i = 0; i < 20; ++i) fault_server_connections(*client);
  // One pooled handle served all sequential calls over one connection.
  EXPECT_EQ(fault_server_connections(*client), before);
}

TEST(HttpClient, StreamingSinkGetsOnlySuccessfulBodies) {
  ASSERT_TRUE(fault_s3_peer().ok()) << fault_s3_peer().error;
  auto client = http::make_http_client();
  std::string streamed;
  http::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(fault_s3_peer().port) + "/bucket/unsigned";
  request.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto response = client->send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);  // no signature
  EXPECT_TRUE(streamed.empty());
  EXPECT_NE(response->body.find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_EQ(response->header("content-type"), "application/xml");
}

// A TLS server with a certificate made for the test: verified against the
// test CA file it succeeds; with the system roots it is refused.
TEST(HttpClient, TlsPeersAreVerified) {
  const std::string dir = fresh_temp_dir("tls");
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                          "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(dir + "/server.js")
      << "const https=require('https'),fs=require('fs');"
         "const s=https.createServer({key:fs.readFileSync(process.argv[2]),cert:fs.readFileSync(process.argv[3])},"
         "(q,r)=>{r.writeHead(200);r.end('secure');});"
         "s.listen(0,'127.0.0.1',()=>process.stdout.write('LISTENING '+s.address().port+'\\n'));"
         "process.on('SIGTERM',()=>process.exit(0));";
  auto peer = start_peer({"node", dir + "/server.js", dir + "/key.pem", dir + "/cert.pem"}, 0);
  ASSERT_TRUE(peer->ok()) << peer->error;
  http::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(peer->port) + "/";

  http::HttpClientOptions trusted;
  trusted.ca_file = dir + "/cert.pem";
  auto ok = http::make_http_client(trusted)->send(request);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->body, "secure");

  auto refused = http::make_http_client()->send(request);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().kind() == ErrorKind::unavailable);  // not retried as a network blip
}

TEST(HttpClient, UrlHelpers) {
  EXPECT_EQ(http::redact_url("https://h/p/a?sv=1&sig=abc#frag"), "https://h/p/a");
  EXPECT_EQ(http::uri_encode("a b/ü~._-*", true), "a%20b/%C3%BC~._-%2A");
  EXPECT_EQ(http::uri_encode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace corvane::objstore::testing
