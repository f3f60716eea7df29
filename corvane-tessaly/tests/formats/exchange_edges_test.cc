// Exchange formats at the edges of real session files: line members that the
// turns do not hold, tool results and turns through OpenAI Messages, files
// still being written, byte-order marks, ATIF errors and versions, and
// sessions exported with their subagents.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {
namespace {

// Reads in binary mode so the decoders get the fixture's bytes unchanged, line endings included. A
// missing file raises no error here: the result is then an empty string, which decode_fixture
// reports under the fixture's name.
std::string session_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/sessions/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which does not
// compile in a function that returns a vector. After a failed decode the test goes on with an
// empty vector, so callers that need a document check the size themselves.
std::vector<StorylineDocument> decode_fixture(SourceFormat format, const std::string& name) {
  std::string bytes = session_fixture(name);
  EXPECT_FALSE(bytes.empty()) << name;
  DocumentDecodeOptions options;
  options.source_path = name;
  auto docs = decode_document(format, bytes, options);
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful decode.
  EXPECT_TRUE(docs) << name << ": " << docs.error().message();
  return docs ? std::move(*docs) : std::vector<StorylineDocument>{};
}

// The main Claude Code session followed by its subagent.
std::vector<StorylineDocument> claude_session_with_subagent() {
  auto docs = decode_fixture(SourceFormat::claude_code, "claude-main.jsonl");
  auto agent = decode_fixture(SourceFormat::claude_code, "claude-agent.jsonl");
  // The subagent goes after the main session. SubagentLinksFoldIntoOneAtifTree relies on this
  // order when it reads docs[1] as the child.
  docs.insert(docs.end(), agent.begin(), agent.end());
  return docs;
}

// The turns as Storyline JSON, for readable comparisons.
std::string turns_json(const StorylineDocument& doc) {
  // Starts from an empty document with fixed ids, so two documents that differ only outside their
  // turns give the same text. Since the turns are copied, setting their kind below leaves the
  // caller's document as it was.
  StorylineDocument only_turns;
  only_turns.session = "s";
  only_turns.agent.id = "a";
  only_turns.turns = doc.turns;
  // ATIF writes the kind a turn has anyway; compare the kind in effect.
  for (auto& t : only_turns.turns) t.kind = storyline_turn_effective_kind(t);
  return write_storyline_json({only_turns}, true);
}

// Looks the pointer up as a whole key and does not walk into stored values. A member below a
// stored one is reached by calling find on the result, as the tests do for cache_read_input_tokens
// under /events/2/message/usage. Null means that either the claude-code source or the key is
// absent. The returned pointer refers into doc, so doc must outlive it.
const json::Value* claude_field(const StorylineDocument& doc, const std::string& pointer) {
  auto source = doc.unknown_fields.sources.find("claude-code");
  if (source == doc.unknown_fields.sources.end()) return nullptr;
  auto it = source->second.fields.find(pointer);
  return it == source->second.fields.end() ? nullptr : &it->second;
}

// The expected values are those in claude-main.jsonl, and the event numbers depend on the order of
// its lines. Adding, removing or moving a line there means adjusting the pointers and counts here.
TEST(ExchangeEdges, ClaudeCodeLineMembersBecomeUnknownFields) {
  auto docs = decode_fixture(SourceFormat::claude_code, "claude-main.jsonl");
  ASSERT_EQ(docs.size(), 1u);
  const auto& doc = docs.front();
  const json::Value* usage = claude_field(doc, "/events/2/message/usage");
  // Stops the test before the next line dereferences a null pointer.
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(*usage->find("cache_read_input_tokens"), json::Value(80));
  ASSERT_NE(claude_field(doc, "/events/2/requestId"), nullptr);
  EXPECT_EQ(*claude_field(doc, "/events/2/requestId"), json::Value("req_1"));
  EXPECT_EQ(*claude_field(doc, "/events/2/parentUuid"), json::Value("u-1"));
  EXPECT_EQ(*claude_field(doc, "/events/1/uuid"), json::Value("u-1"));
  EXPECT_EQ(*claude_field(doc, "/events/1/gitBranch"), json::Value("main"));
  EXPECT_EQ(*claude_field(doc, "/events/1/cwd"), json::Value("/w/app"));
  EXPECT_EQ(*claude_field(doc, "/events/3/toolUseResult")->find("totalTokens"), json::Value(900));
  EXPECT_EQ(*claude_field(doc, "/events/4/message/usage")->find("output_tokens"), json::Value(12));
  // The content the turns hold is not kept twice.
  EXPECT_EQ(claude_field(doc, "/events/1/message/content"), nullptr);
  EXPECT_EQ(claude_field(doc, "/events/2/message/content"), nullptr);
  // Key patterns make them countable per member.
  const auto& counts = doc.unknown_key_counts.at("claude-code");
  // The pattern replaces the event number with a star, so /events/2/message/usage and
  // /events/4/message/usage, both read above, count as two uses of one key.
  EXPECT_EQ(counts.at("/events/*/message/usage"), 2u);
  EXPECT_EQ(counts.at("/events/*/uuid"), 4u);
}

// Import, export in each writable format, import again: the documents read
// from the export keep the turns and every claude-code / codex unknown field.
TEST(ExchangeEdges, SessionsSurviveExportAndReimport) {
  struct Case {
    const char* name;
    std::vector<StorylineDocument> docs;
    SourceFormat out;
  };
  std::vector<Case> cases = {
      {"claude+subagent via atif", claude_session_with_subagent(), SourceFormat::atif},
      {"claude+subagent via storyline", claude_session_with_subagent(), SourceFormat::storyline},
      {"codex via atif", decode_fixture(SourceFormat::codex, "rollout-edge.jsonl"), SourceFormat::atif},
      {"codex via storyline", decode_fixture(SourceFormat::codex, "rollout-edge.jsonl"), SourceFormat::storyline},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    auto written = encode_document(c.out, c.docs, bytes);
    ASSERT_TRUE(written) << written.error().message();
    auto back = decode_document(c.out, bytes);
    ASSERT_TRUE(back) << back.error().message();
    // The loop below indexes both vectors with the same i, so the sizes must agree before it
    // starts. This also pins that the subagent comes back as a document of its own.
    ASSERT_EQ(back->size(), c.docs.size());
    for (std::size_t i = 0; i < c.docs.size(); ++i) {
      const auto& a = c.docs[i];
      const auto& b = (*back)[i];
      EXPECT_EQ(b.session, a.session);
      // Compared as text with the effective kind filled in, because a kind left unset in the
      // original may come back from ATIF written out.
      EXPECT_EQ(turns_json(b), turns_json(a));
      for (const char* source : {"claude-code", "codex"}) {
        auto ia = a.unknown_fields.sources.find(source);
        // A source the original document lacks has nothing to survive, so it is passed over. A
        // source it does have must be present in the copy, which the ASSERT below checks before ib
        // is dereferenced.
        if (ia == a.unknown_fields.sources.end()) continue;
        auto ib = b.unknown_fields.sources.find(source);
        ASSERT_NE(ib, b.unknown_fields.sources.end()) << source;
        EXPECT_EQ(ib->second, ia->second) << source;
      }
      // Storyline is held to full equality of the documents. For ATIF the test asks for the
      // session, the turns and the unknown fields of the two sources, and says nothing about the
      // rest.
      if (c.out == SourceFormat::storyline) {
        EXPECT_EQ(b, a);
      }
    }
  }
}

// Follows the parent link in both directions. Two flat documents become one ATIF object with the
// child nested under subagent_trajectories, and decoding that object gives two flat documents
// again, the child second and its parent's psid naming the main session.
TEST(ExchangeEdges, SubagentLinksFoldIntoOneAtifTree) {
  auto docs = claude_session_with_subagent();
  ASSERT_EQ(docs.size(), 2u);
  ASSERT_TRUE(docs[1].parent);
  std::string bytes;
  ASSERT_TRUE(write_atif_document(docs, bytes));
  auto value = json::parse(bytes);
  ASSERT_TRUE(value && value->is_object());
  const json::Value* subs = value->find("subagent_trajectories");
  ASSERT_TRUE(subs && subs->is_array());
  EXPECT_EQ(*subs->as_array().front().find("trajectory_id"), json::Value("agent-7"));
  auto back = decode_document(SourceFormat::atif, bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].parent->psid, "s-main");
}

// A Claude Code session and a Codex session have no link between them, so they cannot share one
// ATIF root. The error has to list the session ids so that a user can tell which documents were
// mixed.
TEST(ExchangeEdges, DocumentsWithoutOneTreeAreRefusedByName) {
  auto main = decode_fixture(SourceFormat::claude_code, "claude-main.jsonl");
  auto codex = decode_fixture(SourceFormat::codex, "rollout-edge.jsonl");
  std::vector<StorylineDocument> docs = {main.front(), codex.front()};
  // Filled beforehand so that the last check can show that a refused write leaves the caller's
  // buffer untouched. With an empty string, a writer that cleared the buffer would pass unnoticed.
  std::string bytes = "kept";
  auto written = write_atif_document(docs, bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::invalid_request);
  EXPECT_NE(written.error().message().find("do not form one trajectory tree"), std::string::npos)
      << written.error().message();
  EXPECT_NE(written.error().message().find("'s-main', 'cx-1'"), std::string::npos) << written.error().message();
  EXPECT_EQ(bytes, "kept");
}

// Returns a reference into the corpus, which must therefore stay alive while the rows are in use.
// The corpus must hold session_steps as an array.
const json::Array& corpus_rows(const json::Value& corpus) { return corpus.find("session_steps")->as_array(); }

TEST(ExchangeEdges, OpenAiExportCarriesResultsOfSessionToolCalls) {
  struct Case {
    const char* name;
    std::vector<StorylineDocument> docs;
    std::string call_id;
    json::Value result;
  };
  std::vector<Case> cases = {
      {"claude", decode_fixture(SourceFormat::claude_code, "claude-main.jsonl"), "toolu_1", json::Value("42 lines")},
      {"codex", decode_fixture(SourceFormat::codex, "rollout-edge.jsonl"), "call_1", json::Value()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.docs.empty());
    // The expected content is taken from the decoded call with the matching id, so the export is
    // held to what the import produced.
    std::optional<json::Value> expected;
    for (const auto& t : c.docs.front().turns) {
      for (const auto& call : t.tool_calls.value_or(std::vector<StorylineToolCall>{})) {
        if (call.tcid == c.call_id) expected = call.result;
      }
    }
    ASSERT_TRUE(expected) << "fixture call carries its result";
    std::string bytes;
    ASSERT_TRUE(write_openai_document(c.docs, bytes));
    auto corpus = json::parse(bytes);
    ASSERT_TRUE(corpus);
    bool found = false;
    for (const auto& row : corpus_rows(*corpus)) {
      for (const auto& m : row.find("messages")->as_array()) {
        // The role is tested first because the next operand dereferences tool_call_id, which the
        // test expects on tool messages and not on others.
        if (m.find("role") && *m.find("role") == json::Value("tool") &&
            *m.find("tool_call_id") == json::Value(c.call_id)) {
          EXPECT_EQ(*m.find("content"), *expected);
          found = true;
        }
      }
    }
    // Without this check an export that dropped the tool message would pass, since the comparison
    // inside the loop would not run.
    EXPECT_TRUE(found);
  }
}

// The turns as a reader sees them: source, text, reasoning, calls (without
// where their results ended up).
std::vector<std::string> turn_outline(const StorylineDocument& doc) {
  std::vector<std::string> out;
  for (const auto& t : doc.turns) {
    // Joins the parts with bars, so a user turn saying hi, with no reasoning and no calls, reads
    // user|"hi"|. A missing reason and an empty one look the same here, as do a missing call list
    // and an empty one.
    std::string line = t.src + "|" + json::to_string(t.msg) + "|" + t.reason.value_or("");
    for (const auto& call : t.tool_calls.value_or(std::vector<StorylineToolCall>{}))
      line += "|" + call.tcid + ":" + call.fn + ":" + json::to_string(call.args);
    out.push_back(line);
  }
  return out;
}

// Call results are left out of the outline because they change place on this route. The imported
// session holds them on the calls, while the document read back holds them in the turn's
// observation, so they are counted separately at the end.
TEST(ExchangeEdges, OpenAiExportReadsBackTheSameTurns) {
  std::vector<std::vector<StorylineDocument>> inputs = {
      claude_session_with_subagent(),
      decode_fixture(SourceFormat::codex, "rollout-edge.jsonl"),
  };
  for (const auto& docs : inputs) {
    std::string bytes;
    auto written = write_openai_document(docs, bytes);
    ASSERT_TRUE(written) << written.error().message();
    auto back = decode_document(SourceFormat::openai_msg, bytes);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ((*back)[i].session, docs[i].session);
      EXPECT_EQ(turn_outline((*back)[i]), turn_outline(docs[i]));
      for (const char* source : {"claude-code", "codex"}) {
        auto kept = docs[i].unknown_fields.sources.find(source);
        if (kept == docs[i].unknown_fields.sources.end()) continue;
        // at() throws when the source was lost on the way, and gtest reports that as a failure of
        // this test.
        EXPECT_EQ((*back)[i].unknown_fields.sources.at(source), kept->second) << source;
      }
      // Every tool result comes back, on the turn that made the call.
      std::size_t results = 0;
      for (const auto& t : (*back)[i].turns) {
        if (t.observation) results += t.observation->find("results")->as_array().size();
      }
      std::size_t calls_with_results = 0;
      for (const auto& t : docs[i].turns) {
        for (const auto& call : t.tool_calls.value_or(std::vector<StorylineToolCall>{}))
          calls_with_results += call.result ? 1 : 0;
      }
      // Compares totals over the whole document: entries in the observations' results arrays on
      // one side, calls that carry a result on the other.
      EXPECT_EQ(results, calls_with_results);
    }
  }
}

// The clash is about the session id alone. The second document gets a different trajectory, and
// the export must still refuse the pair and leave the output empty.
TEST(ExchangeEdges, OpenAiExportRefusesTwoDocumentsOfOneSession) {
  auto docs = decode_fixture(SourceFormat::claude_code, "claude-main.jsonl");
  StorylineDocument second = docs.front();
  second.trajectory = "another-run";
  docs.push_back(second);
  std::string bytes;
  auto written = write_openai_document(docs, bytes);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("both have session id 's-main'"), std::string::npos)
      << written.error().message();
  EXPECT_TRUE(bytes.empty());
}

TEST(ExchangeEdges, UnfinishedLastLineIsSkippedWithAWarning) {
  struct Case {
    SourceFormat format;
    std::string fixture;
    std::size_t lines;
  };
  for (const Case& c : {Case{SourceFormat::claude_code, "claude-main.jsonl", 5},
                        Case{SourceFormat::codex, "rollout-edge.jsonl", 8}}) {
    SCOPED_TRACE(c.fixture);
    std::string whole = session_fixture(c.fixture);
    auto complete = decode_fixture(c.format, c.fixture);
    // The agent is writing line N+1; it stops inside a string and inside a
    // multi-byte character.
    for (std::string partial : {std::string(R"({"type":"assistant","message":{"content":[{"type":"te)"),
                                std::string("{\"type\":\"user\",\"x\":\"caf\xC3")}) {
      std::vector<InputIssue> warnings;
      DocumentDecodeOptions options;
      // Differs from the fixture's own name, so the warning text below shows that the path comes
      // from the options.
      options.source_path = "live/" + c.fixture;
      options.warnings = [&](const InputIssue& issue) { warnings.push_back(issue); };
      auto docs = decode_document(c.format, whole + partial, options);
      ASSERT_TRUE(docs) << docs.error().message();
      ASSERT_EQ(docs->size(), 1u);
      // The unfinished line must add nothing: the turns equal those of the fixture decoded without
      // it.
      EXPECT_EQ(docs->front().turns, complete.front().turns);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, "skipped unfinished last line of live/" + c.fixture);
      EXPECT_EQ(warnings[0].location, fmt::format("line {}", c.lines + 1));
    }
    // A bad line that is terminated, or followed by more, still fails.
    for (std::string input : {whole + "{\"type\":\n", "{\"type\":\n" + whole}) {
      // The missing newline is what marks a line as still being written. Here the broken line has
      // one, at the end in the first input and at the start in the second, so decoding must fail
      // and name a line rather than warn.
      auto docs = decode_document(c.format, input);
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().kind(), ErrorKind::invalid_request);
      EXPECT_NE(docs.error().message().find("(line "), std::string::npos) << docs.error().message();
    }
  }
}

TEST(ExchangeEdges, ByteOrderMarkIsSkippedInEveryFormat) {
  auto claude = decode_fixture(SourceFormat::claude_code, "claude-main.jsonl");
  // The other three formats have no session fixture here, so their input is made by exporting the
  // Claude Code session.
  std::string storyline, atif, openai;
  ASSERT_TRUE(encode_document(SourceFormat::storyline, claude, storyline));
  ASSERT_TRUE(encode_document(SourceFormat::atif, claude, atif));
  ASSERT_TRUE(encode_document(SourceFormat::openai_msg, claude, openai));
  struct Case {
    SourceFormat format;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {SourceFormat::claude_code, session_fixture("claude-main.jsonl")},
      {SourceFormat::codex, session_fixture("rollout-edge.jsonl")},
      {SourceFormat::atif, atif},
      {SourceFormat::storyline, storyline},
      {SourceFormat::openai_msg, openai},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(source_format_identifier(c.format));
    std::string with_bom = "\xEF\xBB\xBF" + c.bytes;
    // Passes no file name, so the format has to be found from the bytes alone, with the mark in
    // front of them.
    auto detected = detect_document_format(std::nullopt, with_bom);
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, c.format);
    DocumentDecodeOptions options;
    options.source_path = "bom-input";
    auto docs = decode_document(c.format, with_bom, options);
    ASSERT_TRUE(docs) << docs.error().message();
    // Decoded with the same options, source path included, so the mark is the one difference
    // between the two inputs.
    auto plain = decode_document(c.format, c.bytes, options);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*docs, *plain);
  }
}

// Records are counted from one and steps from zero. The bad step has step_id 2 but sits at index
// 1, so it is reported as /steps/1, while the second record of a file or array is reported as 2.
// When steps is not an array there is no step to point at, and the location names the record
// alone.
TEST(ExchangeEdges, AtifRecordErrorsNameTheirRecordAndStep) {
  const std::string good_step = R"({"step_id":1,"source":"user","message":"hi"})";
  const std::string bad_step = R"({"step_id":2,"message":"no source"})";
  const std::string record =
      R"({"schema_version":"ATIF-v1.6","session_id":"s","agent":{"name":"a","version":"1"},"steps":[)" + good_step +
      "," + bad_step + "]}";
  const std::string good_record =
      R"({"schema_version":"ATIF-v1.6","session_id":"t","agent":{"name":"a","version":"1"},"steps":[)" + good_step +
      "]}";
  struct Case {
    std::string input;
    std::string location;
  };
  std::vector<Case> cases = {
      {record, "(record 1, step /steps/1)"},
      {good_record + "\n" + record + "\n", "(record at JSONL line 2, step /steps/1)"},
      {"[" + good_record + "," + record + "]", "(record at array element 2, step /steps/1)"},
      {R"({"schema_version":"ATIF-v1.6","session_id":"s","agent":{"name":"a","version":"1"},"steps":7})",
       "(record 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto docs = decode_document(SourceFormat::atif, c.input);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().kind(), ErrorKind::invalid_request);
    const std::string& m = docs.error().message();
    // The location must close the message, so text added after it breaks this test.
    EXPECT_TRUE(m.ends_with(c.location)) << m;
  }
  auto missing = decode_document(SourceFormat::atif, record);
  EXPECT_NE(missing.error().message().find("missing field `source`"), std::string::npos) << missing.error().message();
}

// Covers both layouts, a meta line followed by step lines and a single object. Detection must
// still answer ATIF for a version the decoder rejects, so that the user reads about the version
// and not about an unknown format. The unsupported kind sets this apart from the invalid_request
// given for malformed records.
TEST(ExchangeEdges, NewerAtifVersionsAreDetectedAndRefusedByVersion) {
  std::vector<std::string> inputs = {
      "{\"type\":\"meta\",\"meta\":{\"schema_version\":\"ATIF-v2.0\",\"session_id\":\"s\"}}\n"
      "{\"type\":\"step\",\"step\":{\"step_id\":1,\"source\":\"user\",\"message\":\"hi\"}}\n",
      R"({"schema_version":"ATIF-v2.0","session_id":"s","agent":{"name":"a","version":"1"},"steps":[]})",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto detected = detect_document_format(std::string_view("trace.jsonl"), input);
    ASSERT_TRUE(detected);
    EXPECT_EQ(*detected, SourceFormat::atif);
    auto docs = decode_document(SourceFormat::atif, input);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().kind(), ErrorKind::unsupported);
    const std::string& m = docs.error().message();
    EXPECT_NE(m.find("ATIF schema_version 'ATIF-v2.0' is not supported"), std::string::npos) << m;
    EXPECT_NE(m.find("ATIF-v1.7"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace corvane::tessaly

namespace corvane::tessaly {
namespace {

// Reads from the fixtures directory itself, where the OpenAI corpora lie, and not from its
// sessions subdirectory.
std::string formats_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/corvane-tessaly/tests/formats/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The streamed corpus is the corpus value's text, handed over a row at a time.
TEST(ExchangeEdges, OpenAiExportStreamsTheCorpusRowByRow) {
  std::vector<std::vector<StorylineDocument>> inputs = {claude_session_with_subagent(),
                                                        decode_fixture(SourceFormat::codex, "rollout-edge.jsonl")};
  for (const char* corpus : {"openai_corpus_object.json", "openai_corpus_array.json"}) {
    DocumentDecodeOptions options;
    options.source_path = corpus;
    auto docs = decode_document(SourceFormat::openai_msg, formats_fixture(corpus), options);
    ASSERT_TRUE(docs) << corpus << ": " << docs.error().message();
    inputs.push_back(std::move(*docs));
  }
  for (const auto& docs : inputs) {
    auto value = synthesize_openai_corpus(docs);
    ASSERT_TRUE(value) << value.error().message();
    std::string streamed;
    std::size_t largest_piece = 0;
    // Collects the pieces and remembers the longest, so one run checks both the text and how
    // finely it was cut.
    auto written = write_openai_stream(docs, [&](std::string_view text) -> Status {
      streamed += text;
      largest_piece = std::max(largest_piece, text.size());
      return {};
    });
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(streamed, json::to_string(*value));
    std::size_t largest_row = 0;
    for (const auto& row : corpus_rows(*value)) largest_row = std::max(largest_row, json::to_string(row).size());
    const json::Value* envelope = value->find("_storyline");
    std::size_t envelope_size = envelope ? json::to_string(*envelope).size() : 0;
    // Allows one byte beyond the longest row, enough for a separating comma, or the size of the
    // _storyline envelope if that is larger. With rows of 100, 250 and 180 bytes and an envelope
    // of 60, a piece may have up to 251 bytes, so a writer that built the whole text and passed it
    // on at once would fail.
    EXPECT_LE(largest_piece, std::max(largest_row + 1, envelope_size));
  }
  // A failing sink stops the writer with its error.
  auto refused = write_openai_stream(inputs[0], [](std::string_view) -> Status { return fail("disk full"); });
  // The sink fails on its first call, and the writer must hand back that same error rather than
  // one of its own.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
}

}  // namespace
}  // namespace corvane::tessaly
