/*
 * Checks that a session's Markdown file takes its client identity from the session-meta.yaml
 * beside it, and that two projection helpers recognise token-count requests and format durations.
 * The fixture gives a test its own temporary session directory and a storyline document; the test
 * writes metadata, adjusts doc_, then writes the file one turn per call. Results are read back by
 * parsing the Markdown into a storyline again, so both directions of the conversion take part.
 * Metadata has to be on disk before the call it should influence.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "corvane-gateway/src/projection/session_markdown.h"
#include "corvane-gateway/tests/test_json.h"
#include "corvane-tessaly/src/agenticmd/convert.h"

namespace corvane::gateway {
namespace {

using testing::J;

class SessionMarkdown : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart; clearing the directory first removes
  // leftovers of an earlier process that had the same id.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("gateway-session-md-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    session_dir_ = root_ / "sessions" / "2026" / "s1";
    std::filesystem::create_directories(session_dir_);
    doc_.schema_version = "storyline/v1";
    doc_.session = "capture-1";
    doc_.agent.id = "agent-1";
    doc_.agent.name = "claude";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static tessaly::StorylineTurn turn(std::int64_t id, std::string text) {
    tessaly::StorylineTurn t;
    t.id = id;
    t.src = "user";
    t.msg = json::Value(std::move(text));
    return t;
  }
  void write_meta(std::string_view yaml) { std::ofstream(session_dir_ / "session-meta.yaml") << yaml; }
  // A document without an extra and one that fails to parse both come back as null, but the parse
  // failure is also reported as a test failure.
  json::Value agent_extra(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = tessaly::agenticmd_to_storyline(ss.str());
    EXPECT_TRUE(doc) << doc.error().to_string();
    return doc && doc->agent.extra ? *doc->agent.extra : json::Value();
  }

  std::filesystem::path root_;
  std::filesystem::path session_dir_;
  tessaly::StorylineDocument doc_;
};

TEST_F(SessionMarkdown, FirstWriteStampsClientIdentityOnce) {
  write_meta("client:\n  peer: 127.0.0.1\n  peer_port: 51000\n  pid: 4242\n  command: claude --resume\n");
  auto file = session_dir_ / "session.md";
  ASSERT_TRUE(write_session_markdown(file, doc_, turn(1, "hi"), "call-1"));
  json::Value extra = agent_extra(file);
  EXPECT_EQ(extra, J(R"({"client":{"peer":"127.0.0.1","peer_port":51000,"pid":4242,"command":"claude --resume"}})"));
  // Masking with perms::all leaves the nine rwx bits, so this demands exactly 0600: no access for
  // group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A later write leaves the agent as the caller gives it.
  write_meta("client:\n  peer: 10.0.0.9\n  peer_port: 1\n  pid: 1\n  command: other\n");
  doc_.agent.extra = J(R"({"kept":true})");
  ASSERT_TRUE(write_session_markdown(file, doc_, turn(2, "more"), "call-2"));
  // The file still carries the first stamp: neither the rewritten metadata nor the caller's "kept"
  // key shows up after the second turn.
  EXPECT_EQ(agent_extra(file), extra);
}

TEST_F(SessionMarkdown, ExtraMustBeAnObject) {
  write_meta("client:\n  peer: p\n  peer_port: 1\n  pid: 0\n  command: ''\n  machine_fp: fp1\n");
  // A null extra counts as absent and is replaced by an object holding the client; a string cannot
  // take a key, so it is refused before a file is created.
  doc_.agent.extra = json::Value(nullptr);
  ASSERT_TRUE(write_session_markdown(session_dir_ / "a.md", doc_, turn(1, "x"), "c"));
  EXPECT_EQ(agent_extra(session_dir_ / "a.md").find("client")->find("machine_fp")->as_string(), "fp1");
  doc_.agent.extra = json::Value("text");
  auto bad = write_session_markdown(session_dir_ / "b.md", doc_, turn(1, "x"), "c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Storyline agent.extra must be an object");
  EXPECT_FALSE(std::filesystem::exists(session_dir_ / "b.md"));
}

TEST_F(SessionMarkdown, WithoutClientMetadataTheDocumentIsWrittenAsIs) {
  doc_.agent.extra = json::Value("text");  // no metadata: the extra is not inspected
  ASSERT_TRUE(write_session_markdown(session_dir_ / "c.md", doc_, turn(1, "x"), "c"));
  // The unclosed bracket makes this invalid YAML, which must not stop the write.
  write_meta("not: [valid");
  doc_.agent.extra.reset();
  ASSERT_TRUE(write_session_markdown(session_dir_ / "d.md", doc_, turn(1, "x"), "c"));  // reader failure ignored
  EXPECT_TRUE(agent_extra(session_dir_ / "d.md").is_null());
}

TEST(SessionProjection, CountTokensRequests) {
  auto record = [](std::string kind, std::string payload) {
    tessaly::EventRecord r;
    r.kind = std::move(kind);
    r.payload = J(payload);
    return r;
  };
  // A request counts by its protocol field or by its path, with a query string or the colon form
  // accepted; the record kind must still be llm.request.
  EXPECT_TRUE(is_count_tokens_request(record("llm.request", R"({"protocol":"count_tokens"})")));
  EXPECT_TRUE(is_count_tokens_request(record("llm.request", R"({"path":"/v1/messages/count_tokens?beta=true"})")));
  EXPECT_TRUE(is_count_tokens_request(record("llm.request", R"({"path":"/v1beta/models/gemini-2.5-pro:countTokens"})")));
  EXPECT_FALSE(is_count_tokens_request(record("llm.request", R"({"path":"/v1/messages"})")));
  EXPECT_FALSE(is_count_tokens_request(record("llm.response", R"({"protocol":"count_tokens"})")));
}

TEST(SessionProjection, DurationText) {
  // Seconds are dropped from one hour on, and zero minutes too, so 3659 gives "1h". Hours do not
  // roll into days: 90061 is 25 * 3600 + 61, hence "25h1m".
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},     {59, "59s"},   {60, "1m0s"}, {3599, "59m59s"},
                                                         {3600, "1h"}, {3659, "1h"}, {3660, "1h1m"}, {90061, "25h1m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace corvane::gateway
