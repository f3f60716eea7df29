// Coding-agent sessions through the built program: a Claude Code session with
// its subagent and a Codex rollout (tool calls and their results, reasoning,
// token usage) imported into a Storyline Dataset, exported in each exchange
// format that holds a session, and imported again. Both Datasets, exported as
// Storyline JSON, hold the same documents, up to the members the exchange
// format has no place for; a format that cannot hold a session refuses it.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly_cli {
namespace exchange_round_trip_tests {

namespace fs = std::filesystem;
using exchange_test::run_in;
using exchange_test::Scratch;
using tessaly::StorylineDocument;

fs::path session_fixture(const std::string& name) {
  return fs::path(CORVANE_SOURCE_DIR) / "corvane-tessaly" / "tests" / "formats" / "fixtures" / "sessions" / name;
}

// The Dataset's documents as `export -o storyline` gives them, by session.
std::map<std::string, StorylineDocument> dataset_documents(const fs::path& cwd, const std::string& dataset) {
  auto exported = run_in(cwd, {"export", "-f", dataset, "-t", "-", "-o", "storyline"});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  auto docs = tessaly::decode_document(tessaly::SourceFormat::storyline, exported.out);
  EXPECT_TRUE(docs.has_value()) << (docs ? "" : docs.error().to_string());
  std::map<std::string, StorylineDocument> out;
  if (!docs) return out;
  for (auto& doc : *docs) {
    const std::string session = doc.session;
    out.emplace(session, std::move(doc));
  }
  return out;
}

// OpenAI Messages keeps tool results as tool messages, which read back as the
// turn's observation: they go back onto the calls that name them.
void results_onto_calls(tessaly::StorylineTurn& turn) {
  if (!turn.observation || !turn.tool_calls) return;
  const json::Value* results = turn.observation->find("results");
  if (!results || !results->is_array()) return;
  for (const auto& r : results->as_array()) {
    const json::Value* id = r.find("source_call_id");
    const json::Value* content = r.find("content");
    for (auto& call : *turn.tool_calls) {
      if (id && content && *id == json::Value(call.tcid) && !call.result) call.result = *content;
    }
  }
  turn.observation.reset();
}

// Clears, on both sides of a comparison, what `format` has no place for: the
// origin, and what each format leaves out of its records or derives anew.
void keep_what_format_holds(StorylineDocument& doc, const std::string& format) {
  if (format == "storyline") return;
  doc.origin.reset();
  doc.started_at.reset();
  doc.finished_at.reset();
  doc.task.reset();
  doc.trajectory.reset();
  doc.children.reset();
  for (auto& turn : doc.turns) turn.kind = tessaly::storyline_turn_effective_kind(turn);
  if (format == "atif") {
    // An embedded ATIF trajectory names its parent, not the spawning call.
    if (doc.parent) doc.parent->scid.reset();
    return;
  }
  if (format == "actf") {
    // An ACTF attempt has a fixed agent, an attempt id, its task and verdict,
    // and steps that are all the agent's, each one model call with the
    // prompt, content, reasoning, calls, results and metric of that step.
    doc.agent = {};
    doc.run.reset();
    doc.attempt_id.reset();
    doc.final_metrics.reset();
    for (auto& turn : doc.turns) {
      turn.src = "agent";
      turn.nllm.reset();
      turn.model.reset();
      turn.finished_at.reset();
      if (turn.metrics && turn.metrics->is_object()) {
        json::Object metrics = turn.metrics->as_object();
        for (const char* key : {"prompt_tokens_len", "completion_tokens_len", "llm_infer_ms", "env_action_ms",
                                "stop_reason"}) {
          metrics.take(key);
        }
        turn.metrics.reset();
        if (!metrics.empty()) turn.metrics = json::Value(std::move(metrics));
      }
      if (turn.tool_calls)
        for (auto& call : *turn.tool_calls) call.kind.reset();
    }
    return;
  }
  // OpenAI Messages rows: one timestamp per row, step ids instead of turn
  // ids, a fixed set of metric keys, no parent link, agent version or line
  // extras.
  doc.agent.ver.reset();
  doc.parent.reset();
  for (auto& turn : doc.turns) {
    turn.kind.reset();
    turn.id = 0;
    turn.extra.reset();
    turn.metrics.reset();
    if (turn.src == "user") turn.ts.reset();
    results_onto_calls(turn);
  }
}

// What the fixtures must carry for the comparison to mean something.
struct Carried {
  bool result = false;
  bool reasoning = false;
  bool subagent = false;
  bool token_usage = false;
};

Carried carried_by(const std::map<std::string, StorylineDocument>& docs) {
  Carried c;
  for (const auto& [session, doc] : docs) {
    c.subagent = c.subagent || doc.parent.has_value();
    for (const auto& [source, fields] : doc.unknown_fields.sources) {
      for (const auto& [pointer, value] : fields.fields) c.token_usage = c.token_usage || pointer.ends_with("/usage");
    }
    for (const auto& turn : doc.turns) {
      c.reasoning = c.reasoning || turn.reason.has_value();
      if (turn.metrics && turn.metrics->find("info")) c.token_usage = true;
      for (const auto& call : turn.tool_calls.value_or(std::vector<tessaly::StorylineToolCall>{})) {
        c.result = c.result || call.result.has_value();
      }
    }
  }
  return c;
}

TEST(ExchangeRoundTrip, SessionsKeepTheirDocumentsThroughExportAndImport) {
  struct Fixture {
    std::string name;
    std::vector<std::string> files;
    bool subagent;
    // Format -> what the refusal to export says; nothing is written then.
    std::map<std::string, std::string> refused;
  };
  const std::vector<Fixture> fixtures = {
      // One ACTF document holds the attempts of one task, keyed by attempt id:
      // a session and its subagent are not attempts.
      {"claude",
       {"claude-main.jsonl", "claude-agent.jsonl"},
       true,
       {{"actf", "error[invalid_request]: ACTF multi-attempt Storyline requires attempt_id: one ACTF document holds "
                 "the attempts of one task, keyed by attempt id, and 2 of the 2 documents have none: 'agent-7', "
                 "'s-main'\n"}}},
      {"codex", {"rollout-edge.jsonl"}, false, {}},
  };
  const std::vector<std::string> formats = {"atif", "actf", "openai-messages", "storyline"};
  Scratch scratch;
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const fs::path input = scratch / (fixture.name + "-input");
    fs::create_directories(input);
    for (const auto& file : fixture.files) fs::copy_file(session_fixture(file), input / file);
    const std::string first = fixture.name + "-first";
    auto imported =
        run_in(scratch.path(), {"import", "--from", input.string(), "--to", first, "--output-format", "storyline"});
    ASSERT_EQ(imported.exit_status, 0) << imported.err;
    const auto originals = dataset_documents(scratch.path(), first);
    ASSERT_EQ(originals.size(), fixture.files.size());
    const Carried carried = carried_by(originals);
    EXPECT_TRUE(carried.result && carried.reasoning && carried.token_usage);
    EXPECT_EQ(carried.subagent, fixture.subagent);

    for (const std::string& format : formats) {
      SCOPED_TRACE(format);
      const fs::path exported = scratch / (fixture.name + "-exchange") / ("session." + format + ".json");
      fs::create_directories(exported.parent_path());
      auto out = run_in(scratch.path(), {"export", "-f", first, "-t", exported.string(), "-o", format});
      if (auto refusal = fixture.refused.find(format); refusal != fixture.refused.end()) {
        EXPECT_EQ(out.exit_status, 2);
        EXPECT_EQ(out.err, refusal->second);
        EXPECT_FALSE(fs::exists(exported));
        continue;
      }
      ASSERT_EQ(out.exit_status, 0) << out.err;
      EXPECT_NE(out.err.find(fmt::format("format={} trajectories={} ", format, originals.size())), std::string::npos)
          << out.err;
      const std::string second = fixture.name + "-from-" + format;
      auto again = run_in(scratch.path(),
                          {"import", "--from", exported.string(), "--to", second, "--output-format", "storyline"});
      ASSERT_EQ(again.exit_status, 0) << again.err;
      auto back = dataset_documents(scratch.path(), second);
      ASSERT_EQ(back.size(), originals.size());
      for (const auto& [session, original] : originals) {
        SCOPED_TRACE(session);
        auto found = back.find(session);
        ASSERT_NE(found, back.end());
        StorylineDocument expected = original;
        StorylineDocument actual = found->second;
        keep_what_format_holds(expected, format);
        keep_what_format_holds(actual, format);
        EXPECT_EQ(actual, expected) << "expected:\n"
                                    << tessaly::write_storyline_json({expected}, true) << "\nactual:\n"
                                    << tessaly::write_storyline_json({actual}, true);
      }
    }
  }
}

}  // namespace exchange_round_trip_tests
}  // namespace corvane::tessaly_cli
