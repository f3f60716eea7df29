// Storyline documents shared by the Storyline table tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

// A realistic trajectory: origin, parent and children, a task whose result
// keeps a key of its own, reasoning text and efforts of every kind, two tool
// calls with an observation that answers both (plus a stray result), an empty
// tool-call list, unknown fields, and timestamps in their canonical text.
inline constexpr const char* kStorylineFixtureJson = R"({
  "schema_version": "storyline/v1",
  "origin": {"format": "atif", "schema_version": "ATIF-v1.4", "document_id": "src-1"},
  "run": "run-7", "trajectory": "traj-42", "attempt_id": "att-1", "session": "sess-1",
  "agent": {"id": "agent-a", "name": "Coder", "ver": "1.2.0", "model": "gpt-x",
            "tools": [{"name": "bash", "parameters": {"type": "object"}}],
            "extra": {"temperature": 0.5, "seed": 7}},
  "parent": {"psid": "sess-0", "ptid": 3, "rel": "fork"},
  "children": ["sess-2"],
  "notes": "fixture run",
  "task": {"env": {"name": "repo", "state": {"branch": "main"}}, "llm": {"k": 1},
           "result": {"correct": true, "score": 1, "custom_flag": "kept"}},
  "prompt": {"system": "You are careful.", "user": "Fix the bug."},
  "started_at": "2026-03-01T10:00:00Z", "finished_at": "2026-03-01T10:05:00.250Z",
  "final_metrics": {"total_tokens": 1234, "cost_usd": 0.25},
  "continued_trajectory_ref": "traj-41",
  "extra": {"harness": "bench"}, "meta": {"labels": ["a", "b"]},
  "unknown_fields": {"sources": {"atif": {"source_document_id": "abc",
                              "fields": {"/x_custom": {"k": 1}, "/steps/0/x_note": "hi"}}}},
  "turns": [
    {"id": 1, "ts": "2026-03-01T10:00:00Z", "src": "user", "msg": "Fix the bug in parser.py"},
    {"id": 2, "ts": "2026-03-01T10:00:01.250Z", "src": "agent", "msg": [{"type": "text", "text": "Looking"}],
     "reason": "Need to read the file", "effort": "high",
     "tool_calls": [
       {"tcid": "call-1", "fn": "bash", "args": {"cmd": "cat parser.py"}, "duration_ms": 120, "kind": "shell",
        "response": {"status": "ok", "exit_code": 0}},
       {"tcid": "call-2", "fn": "read", "args": {"path": "x"}, "result": "contents", "extra": {"cached": true}}],
     "observation": {"results": [{"source_call_id": "call-1", "content": "def parse(): ..."},
                                 {"tool_call_id": "call-2", "content": "x"},
                                 {"tool_call_id": "call-9", "content": "stray"}]},
     "metrics": {"prompt_tokens": 100, "completion_tokens": 20}, "model": "gpt-x", "nllm": 1,
     "latency_ms": 900, "ttft_ms": 150, "extra": {"cache": "hit"}, "finished_at": "2026-03-01T10:00:02Z"},
    {"id": 3, "src": "agent", "msg": {"role": "assistant", "content": "Done"}, "effort": 3, "tool_calls": [],
     "copied": false, "env": {"name": "sandbox", "event_type": "exit", "request_id": "r-1"},
     "prompt": {"system": "", "user": ""}},
    {"id": 5, "kind": "note", "src": "system", "msg": null, "effort": null}
  ]
})";

// The fixture, with its unknown_key_counts computed from its unknown fields.
inline StorylineDocument storyline_fixture_document() {
  auto doc = read_storyline_document(kStorylineFixtureJson);
  EXPECT_TRUE(doc.has_value()) << doc.error().to_string();
  if (!doc) return {};
  EXPECT_TRUE(refresh_unknown_key_counts(*doc).has_value());
  return std::move(*doc);
}

// A small valid document: session identity unless `trajectory` is given, and
// `turns` user turns.
inline StorylineDocument storyline_small_document(std::string session, int turns = 0) {
  StorylineDocument doc;
  doc.session = std::move(session);
  doc.agent.id = "agent";
  for (int i = 0; i < turns; ++i) {
    StorylineTurn turn;
    turn.id = i;
    turn.src = "user";
    turn.msg = json::Value("hello");
    doc.turns.push_back(std::move(turn));
  }
  return doc;
}

// The fixture, a session-identified document and a second trajectory, cut
// into one import chunk (ordinals 0, 1, 2 in that order).
inline StorylineImportChunk storyline_fixture_chunk(std::vector<StorylineDocument>& docs) {
  docs = {storyline_fixture_document(), storyline_small_document("plain-session", 2), storyline_fixture_document()};
  docs[2].trajectory = "traj-01";
  std::size_t next = 0;
  StorylineDocumentSource source = [&]() -> Result<std::optional<StorylineDocument>> {
    if (next == docs.size()) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>(docs[next++]);
  };
  StorylineImportState state;
  auto chunk = next_storyline_import_chunk(source, state, {});
  EXPECT_TRUE(chunk.has_value() && chunk->has_value()) << (chunk ? "" : chunk.error().to_string());
  return chunk && *chunk ? std::move(**chunk) : StorylineImportChunk{};
}

// Encodes the chunk's rows (under the guard) and writes them with
// corvane-lance as "<dir>/runs.lance", "steps.lance" and "tool_calls.lance".
inline void write_storyline_chunk_tables(const std::filesystem::path& dir, const StorylineImportChunk& chunk) {
  struct Table {
    const char* name;
    Result<arrow::RecordBatch> batch;
    const arrow::SchemaPtr& schema;
  };
  std::vector<Table> tables;
  tables.push_back({"runs", encode_storyline_batch_guarded(std::span<const StorylineRunRow>(chunk.runs)),
                    runs_table_schema()});
  tables.push_back({"steps", encode_storyline_batch_guarded(std::span<const StorylineStepRow>(chunk.steps)),
                    steps_table_schema()});
  tables.push_back({"tool_calls",
                    encode_storyline_batch_guarded(std::span<const StorylineToolCallRow>(chunk.tool_calls)),
                    tool_calls_table_schema()});
  for (Table& t : tables) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.batch.has_value()) << t.batch.error().to_string();
    arrow::VectorBatchReader reader(t.schema, {*t.batch});
    auto written = lance::Dataset::write((dir / (std::string(t.name) + ".lance")).string(), reader,
                                         lance::WriteMode::create);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
}

}  // namespace corvane::tessaly
