// The official provider SDKs (npm, test-only) read our rendered replies and
// translated streams from a loopback HTTP server and must give back the same
// text, tool calls and usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "corvane-gateway/src/conversion/typed_stream/typed_stream.h"
#include "corvane-gateway/src/conversion/upstream_reply.h"
#include "corvane-gateway/src/understanding/response.h"
#include "corvane-gateway/tests/stream_fixtures.h"
#include "corvane-gateway/tests/test_json.h"

namespace corvane::gateway {
namespace {

using namespace testing;
using tessaly::LlmProtocol;

// One canned answer: the Content-Type header and the complete body, computed before the server
// starts.
struct Served {
  std::string content_type;
  std::string body;
};

// A tiny HTTP/1.1 server on 127.0.0.1: the first path segment of a request
// names the scenario whose body it answers with (in small writes, so clients
// see the stream arrive in pieces); the connection closes after each answer.
class LoopbackServer {
 public:
  // The socket is set up in the constructor, so port() is valid as soon as the object exists. The
  // thread starts last, when the descriptor and port are set and all members are built.
  explicit LoopbackServer(std::map<std::string, Served> routes) : routes_(std::move(routes)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number is read back with getsockname after the bind.
    addr.sin_port = 0;
    // On failure the constructor returns before the thread is created. The port stays 0, and the
    // destructor copes because it tests joinable() first.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The order matters: raise the flag, wait for the thread, then close the socket. Closing first
    // could leave run() polling a descriptor that is gone or already reused.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may still be adding paths.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to check the stop flag. A bare accept would block
      // until another client connected, and the destructor would hang in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Connections are answered one after the other on this single thread, so a client that sends
      // an unfinished request holds up the next one.
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    std::string request;
    char buf[4096];
    std::size_t header_end;
    // A request may arrive in several reads, so data is collected until the blank line that ends
    // the headers. The buffer may by then already hold the start of the body.
    while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t content_length = 0;
    // Header names are case-insensitive in HTTP, so the search runs on a lower-case copy. The
    // original text is kept for the path, where case counts.
    std::string lower = ascii_lower_copy(request.substr(0, header_end));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:". std::stoul skips the space after it and stops at
      // the line end. Without the header the length stays 0.
      content_length = std::stoul(lower.substr(at + 15));
    }
    // The 4 stands for the blank line's "\r\n\r\n". The body is read but not used: closing a
    // socket with unread data can reset the connection before the client has the answer.
    while (request.size() < header_end + 4 + content_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t path_start = request.find(' ') + 1;
    // The path is the text between the first two spaces of the request line.
    std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    // For "/chat_stream/x" the second slash is at 12, so 11 characters from position 1 give
    // "chat_stream".
    std::string scenario = path.substr(1, path.find('/', 1) - 1);
    auto it = routes_.find(scenario);
    std::string head;
    // Stays null for an unknown scenario, which then gets just the 404 head. Otherwise it points
    // into routes_, which does not change after construction.
    const std::string* body = nullptr;
    if (it == routes_.end()) {
      head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      body = &it->second.body;
      head = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.content_type +
             "\r\nContent-Length: " + std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
    }
    send_all(fd, head);
    if (body) {
      // A 250-byte body goes out as 97, 97 and 56 bytes. The cuts ignore event and character
      // borders.
      for (std::size_t at = 0; at < body->size(); at += 97) send_all(fd, std::string_view(*body).substr(at, 97));
    }
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return. Without it, SIGPIPE would
      // end the whole test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static std::string ascii_lower_copy(std::string s) {
    // The cast to unsigned char is required, since std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  std::map<std::string, Served> routes_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards paths_, which the server thread writes and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

const std::string kNodeDir = std::string(CORVANE_SOURCE_DIR) + "/tests/node";

// Runs one SDK script against the server; its printed JSON, or a failure.
json::Value run_sdk_script(const std::string& script, int port) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "node is not installed: the provider SDK tests need Node.js (scripts/install-deps)";
    return json::Value();
  }
  // All three packages are checked whichever script runs, so an incomplete install shows up as a
  // clear message and not as a Node import error.
  for (const char* package : {"openai", "@anthropic-ai/sdk", "@google/genai"}) {
    if (!std::filesystem::exists(kNodeDir + "/node_modules/" + package + "/package.json")) {
      ADD_FAILURE() << "npm package " << package << " is missing under " << kNodeDir
                    << "/node_modules: run scripts/install-deps";
      return json::Value();
    }
  }
  // Standard error is merged into the output, so a script's stack trace appears in the failure
  // message.
  std::string command = "node " + kNodeDir + "/llm_sdk/" + script + " " + std::to_string(port) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << script << " failed:\n" << output;
  // Warnings may come before the result, so parsing starts at the last line that begins with a
  // brace. If there is no such line break, the whole output is parsed.
  std::size_t last_line = output.rfind("\n{");
  auto parsed = json::parse(last_line == std::string::npos ? output : output.substr(last_line + 1));
  EXPECT_TRUE(parsed) << script << " printed:\n" << output;
  return parsed ? std::move(*parsed) : json::Value();
}

// Runs a complete upstream stream through one converter and returns what the client would receive.
// The code selects the conversion by number; sdk_routes shows which upstream and client belong to
// each.
std::string relay_all(std::uint8_t code, LlmProtocol client, std::string_view upstream) {
  auto stream = new_typed_stream(code, client, "client-model");
  std::string out;
  // Feed the upstream in odd-sized pieces, as a network would.
  for (std::size_t at = 0; at < upstream.size(); at += 61) out += *process_stream_chunk(*stream, upstream.substr(at, 61));
  // Has to follow the last piece, since the converter learns only here that the upstream has
  // ended.
  out += *finish_typed_stream(*stream);
  return out;
}

// This reply and the Gemini one below carry the same text, call and token counts (11 and 22), so
// the tests can expect the same values from either upstream.
const char* kChatReply =
    R"({"id":"chatcmpl-sdk1","model":"up","choices":[{"message":{"role":"assistant","content":"Hello from upstream","tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":22,"total_tokens":33}})";
const char* kGeminiReply =
    R"({"responseId":"g1","modelVersion":"gemini-2.5-pro","candidates":[{"content":{"role":"model","parts":[{"text":"Hello from upstream"},{"functionCall":{"id":"call_1","name":"lookup","args":{"q":"x"}}}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":22,"totalTokenCount":33}})";

void expect_parsed(const json::Value& got, std::string_view text, std::string_view call_id, std::string_view call_name,
                   std::string_view arguments, std::uint64_t input, std::uint64_t output, const std::string& where) {
  // An ASSERT leaves just this helper, and the calling test goes on. The label in "where" tells
  // which scenario failed.
  ASSERT_TRUE(got.is_object()) << where;
  EXPECT_EQ(got.find("text")->as_string(), text) << where;
  const json::Array& calls = got.find("tool_calls")->as_array();
  ASSERT_EQ(calls.size(), 1u) << where;
  // An empty call_id means that the id is not compared, as the Gemini client test does.
  if (!call_id.empty()) {
    EXPECT_EQ(calls[0].find("id")->as_string(), call_id) << where;
  }
  EXPECT_EQ(calls[0].find("name")->as_string(), call_name) << where;
  EXPECT_EQ(J(calls[0].find("arguments")->as_string()), J(arguments)) << where;
  EXPECT_EQ(got.find("usage")->find("input")->get_u64(), input) << where;
  EXPECT_EQ(got.find("usage")->find("output")->get_u64(), output) << where;
}

std::map<std::string, Served> sdk_routes() {
  const std::string json_type = "application/json";
  const std::string sse_type = "text/event-stream";
  std::string chat = read_fixture("chat.sse");
  std::string gemini = read_fixture("gemini.sse");
  // Everything before the closing marker, so this upstream ends without saying that it is done.
  std::string chat_cut = chat.substr(0, chat.find("data: [DONE]"));
  auto reply = [](UpstreamConversion code, const char* body, LlmProtocol client) {
    return translate_upstream_response(code, body, client, "client-model")->body;
  };
  // The Gemini reply is rendered straight from the understood chat reply, while the other complete
  // replies go through translate_upstream_response.
  auto canonical = understand_llm_response(LlmProtocol::chat_completions, J(kChatReply))->response;
  // The keys serve twice: as the first path segment the server looks up, and as the names under
  // which the scripts report their results.
  return {
      {"chat_complete", {json_type, reply(UpstreamConversion::chat_to_gemini, kGeminiReply, LlmProtocol::chat_completions)}},
      {"responses_complete", {json_type, reply(UpstreamConversion::responses_to_chat, kChatReply, LlmProtocol::responses)}},
      {"messages_complete", {json_type, reply(UpstreamConversion::messages_to_chat, kChatReply, LlmProtocol::messages)}},
      {"gemini_complete", {json_type, *render_llm_response(canonical, LlmProtocol::gemini, "gemini-2.5-pro")}},
      {"chat_stream", {sse_type, relay_all(3, LlmProtocol::chat_completions, gemini)}},
      {"responses_stream_from_chat", {sse_type, relay_all(2, LlmProtocol::responses, chat)}},
      {"responses_stream_from_gemini", {sse_type, relay_all(5, LlmProtocol::responses, gemini)}},
      {"messages_stream_from_chat", {sse_type, relay_all(1, LlmProtocol::messages, chat)}},
      {"messages_stream_from_gemini", {sse_type, relay_all(4, LlmProtocol::messages, gemini)}},
      {"messages_stream_cut", {sse_type, relay_all(1, LlmProtocol::messages, chat_cut)}},
      {"gemini_stream_passthrough", {sse_type, relay_all(0, LlmProtocol::gemini, gemini)}},
  };
}

TEST(ProviderSdkClients, OpenAiReadsChatAndResponses) {
  LoopbackServer server(sdk_routes());
  json::Value r = run_sdk_script("openai_client.mjs", server.port());
  ASSERT_TRUE(r.is_object());
  expect_parsed(*r.find("chat_complete"), "Hello from upstream", "call_1", "lookup", R"({"q":"x"})", 11, 22, "chat_complete");
  EXPECT_EQ(r.find("chat_complete")->find("finish")->as_string(), "tool_calls");
  // The chat format has no field for the Gemini signature, so it travels inside the call id after
  // __thought__. The Responses stream from the same fixture, checked below, has the plain id
  // call_gemini_0_1.
  expect_parsed(*r.find("chat_stream"), "The answer is 42.", "call_gemini_0_1__thought__c2ln", "calc",
                R"({"x":6,"y":7})", 9, 5, "chat_stream");
  EXPECT_EQ(r.find("chat_stream")->find("finish")->as_string(), "tool_calls");
  expect_parsed(*r.find("responses_complete"), "Hello from upstream", "call_1", "lookup", R"({"q":"x"})", 11, 22,
                "responses_complete");
  const json::Value& from_chat = *r.find("responses_stream_from_chat");
  expect_parsed(from_chat, "Héllo, wörld ✓", "call_Ab1", "read_file", R"({"path":"a.txt"})", 12, 7, "responses_stream_from_chat");
  EXPECT_EQ(from_chat.find("final_text")->as_string(), "Héllo, wörld ✓");
  EXPECT_EQ(from_chat.find("reasoning")->as_string(), "Let me think");
  // The first and last event are checked because the stream has to open with response.created and
  // close with response.completed.
  EXPECT_EQ(from_chat.find("first")->as_string(), "response.created");
  EXPECT_EQ(from_chat.find("last")->as_string(), "response.completed");
  EXPECT_TRUE(from_chat.find("id")->as_string().starts_with("resp_"));
  expect_parsed(*r.find("responses_stream_from_gemini"), "The answer is 42.", "call_gemini_0_1", "calc",
                R"({"x":6,"y":7})", 9, 5, "responses_stream_from_gemini");
}

TEST(ProviderSdkClients, AnthropicReadsMessagesAndStreams) {
  LoopbackServer server(sdk_routes());
  json::Value r = run_sdk_script("anthropic_client.mjs", server.port());
  ASSERT_TRUE(r.is_object());
  expect_parsed(*r.find("messages_complete"), "Hello from upstream", "call_1", "lookup", R"({"q":"x"})", 11, 22,
                "messages_complete");
  EXPECT_EQ(r.find("messages_complete")->find("finish")->as_string(), "tool_use");
  const json::Value& from_chat = *r.find("messages_stream_from_chat");
  expect_parsed(from_chat, "Héllo, wörld ✓", "call_Ab1", "read_file", R"({"path":"a.txt"})", 12, 7,
                "messages_stream_from_chat");
  EXPECT_EQ(from_chat.find("streamed_text")->as_string(), "Héllo, wörld ✓");
  EXPECT_EQ(from_chat.find("thinking")->as_string(), "Let me think");
  EXPECT_EQ(from_chat.find("finish")->as_string(), "tool_use");
  // The upstream's id reaches a messages client unchanged, whereas the Responses stream from the
  // same fixture gets an id starting with resp_.
  EXPECT_EQ(from_chat.find("id")->as_string(), "chatcmpl-9x");
  expect_parsed(*r.find("messages_stream_from_gemini"), "The answer is 42.", "call_gemini_0_1", "calc",
                R"({"x":6,"y":7})", 9, 5, "messages_stream_from_gemini");
  // A cut upstream stream is an error for the client, never a finished message.
  EXPECT_EQ(r.find("messages_stream_cut")->find("failed")->if_bool(), true);
}

TEST(ProviderSdkClients, GoogleGenAiReadsGeminiReplies) {
  LoopbackServer server(sdk_routes());
  json::Value r = run_sdk_script("genai_client.mjs", server.port());
  ASSERT_TRUE(r.is_object());
  // The empty string skips the id check; name, arguments and usage are still compared.
  expect_parsed(*r.find("gemini_complete"), "Hello from upstream", "", "lookup", R"({"q":"x"})", 11, 22, "gemini_complete");
  EXPECT_EQ(r.find("gemini_complete")->find("finish")->as_string(), "STOP");
  expect_parsed(*r.find("gemini_stream_passthrough"), "The answer is 42.", "", "calc", R"({"x":6,"y":7})", 9, 5,
                "gemini_stream_passthrough");
  bool streamed_via_sse = false;
  // Matching text alone would not show that the SDK used its streaming call, so the recorded paths
  // are searched for that method. The script has exited by now, so its requests are already
  // recorded.
  for (const auto& path : server.paths()) streamed_via_sse |= path.find("streamGenerateContent") != std::string::npos;
  EXPECT_TRUE(streamed_via_sse);
}

}  // namespace
}  // namespace corvane::gateway
