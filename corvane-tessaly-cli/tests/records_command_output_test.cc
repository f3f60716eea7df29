// The printed command documents, byte for byte, and the query rows the
// commands decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/records/command_output.h"

namespace corvane::tessaly_cli {
namespace records_command_output_test {

// Fixes the text of the command documents and the decoding of query rows, with no program run and
// no store. The encoders are given response values, some built from plain facts by
// build_status_response and find_search_response, and their text is compared whole or in part. The
// writer functions must produce the same text and pass on a writer's failure. In the other
// direction, rows of JSON are decoded into counts, matches and export addresses, and failures are
// checked down to line and column. Numeric limits are used throughout to show that integers
// survive exactly.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The two Sources are the extremes: one with little more than a path and a kind, one with every
// field set. Unset fields such as format are still written as null, while the two counts are left
// out entirely. A Source with no status given is "ready".
TEST(CommandOutput, ListResponseByteExact) {
  ListResponse list{.dataset_uri = "/data/lib",
                    .snapshot_id = "snap-1",
                    .created_at = "2026-01-02T03:04:05.123+00:00",
                    .sources = {SourceResponse{.source_path = "logs", .kind = SourceKind::directory},
                                SourceResponse{.source_path = "a/run.atif.json",
                                               .format = "atif",
                                               .kind = SourceKind::file,
                                               .snapshot_ref = "rev-9",
                                               .size_bytes = kU64Max,
                                               .last_modified = "2026-01-01T00:00:00+00:00",
                                               .status = SourceStatus::error,
                                               .error = "bad \"line\"\n2",
                                               .record_count = 0,
                                               .failed_count = 7}}};
  // In the raw string the backslashes are literal, so the error text must come out with its quote
  // and line feed escaped. The size has to be printed as an integer: passed through a double,
  // 18446744073709551615 would end in 616.
  const std::string expected = R"({
  "dataset_uri": "/data/lib",
  "snapshot_id": "snap-1",
  "created_at": "2026-01-02T03:04:05.123+00:00",
  "sources": [
    {
      "source_path": "logs",
      "format": null,
      "kind": "directory",
      "snapshot_ref": null,
      "size_bytes": null,
      "last_modified": null,
      "status": "ready",
      "error": null
    },
    {
      "source_path": "a/run.atif.json",
      "format": "atif",
      "kind": "file",
      "snapshot_ref": "rev-9",
      "size_bytes": 18446744073709551615,
      "last_modified": "2026-01-01T00:00:00+00:00",
      "status": "error",
      "error": "bad \"line\"\n2",
      "record_count": 0,
      "failed_count": 7
    }
  ]
})";
  EXPECT_EQ(encode_list_response(list), expected);
  StringWriter out;
  // The writer form must give the same bytes as the encoder, so a caller may use either.
  ASSERT_TRUE(write_list_response(list, out));
  EXPECT_EQ(out.text(), expected);  // no line feed: the command adds it
}

// Each count is present or absent independently of the other, and an absent one leaves no null
// behind.
TEST(CommandOutput, SourceCountsPresenceAndKinds) {
  struct CountsCase {
    std::optional<std::uint64_t> record_count;
    std::optional<std::uint64_t> failed_count;
    SourceKind kind;
    const char* tail;
  };
  // The three rows cover no count, only the failed count and only the record count, and each uses
  // another kind, so the names of all three kinds are checked on the way. The record-only row also
  // shows that the last comma follows the fields really written.
  const std::vector<CountsCase> cases = {
      {std::nullopt, std::nullopt, SourceKind::store,
       R"("kind":"store","snapshot_ref":null,"size_bytes":null,"last_modified":null,"status":"ready","error":null})"},
      {std::nullopt, 3, SourceKind::file,
       R"("kind":"file","snapshot_ref":null,"size_bytes":null,"last_modified":null,"status":"ready","error":null,"failed_count":3})"},
      {5, std::nullopt, SourceKind::directory,
       R"("kind":"directory","snapshot_ref":null,"size_bytes":null,"last_modified":null,"status":"ready","error":null,"record_count":5})"},
  };
  for (const CountsCase& c : cases) {
    // This goes through the compact encoder, not the indented list form, so the expected text has
    // no spaces or line breaks. The common beginning is added in the comparison and each case
    // holds just the rest.
    SourceResponse s{
        .source_path = "p", .kind = c.kind, .record_count = c.record_count, .failed_count = c.failed_count};
    EXPECT_EQ(json::encode_text(s), std::string(R"({"source_path":"p","format":null,)") + c.tail);
  }
}

TEST(CommandOutput, EmptyListsOnTheMemberLine) {
  // An empty list is written as [] on the line of its name, with no break between the brackets.
  // The key stays, so a reader may rely on `sources` being there.
  ListResponse list{.dataset_uri = "d", .snapshot_id = "s", .created_at = "c"};
  EXPECT_EQ(encode_list_response(list),
            "{\n  \"dataset_uri\": \"d\",\n  \"snapshot_id\": \"s\",\n  \"created_at\": \"c\",\n  \"sources\": []\n}");
}

TEST(CommandOutput, StatusResponseByteExact) {
  // Several members are derived, not copied. One failing Source out of 3 leaves 2 ready, makes the
  // status "degraded" and sets counts_complete to false. The `trajectories` count repeats the runs
  // count, here 4.
  StatusResponse status = build_status_response(
      StatusFacts{.dataset_uri = "s3://bucket/lib",
                  .snapshot_id = "snap-2",
                  .created_at = "2026-01-02T03:04:05+00:00",
                  .total_sources = 3,
                  .counts = QueryCounts{.runs = 4, .steps = 40, .tool_calls = 9, .events = kU64Max},
                  .projections = {ProjectionStatusResponse{.source_path = "a.lance",
                                                           .projection_path = "a.storyline",
                                                           .status = ProjectionState::stale,
                                                           .generation = "g7",
                                                           .fact_version = 3,
                                                           .fact_rows = 0},
                                  ProjectionStatusResponse{.source_path = "b.lance", .projection_path = "b.storyline"}},
                  .source_errors = {{"b.json", "unreadable"}}});
  // A zero and an unset value must stay apart: the stale projection has 0 fact rows and prints 0,
  // while the second one has no facts and prints null. A projection given no status is "missing".
  EXPECT_EQ(encode_status_response(status), R"({
  "dataset_uri": "s3://bucket/lib",
  "snapshot_id": "snap-2",
  "created_at": "2026-01-02T03:04:05+00:00",
  "status": "degraded",
  "counts_complete": false,
  "sources": {
    "total": 3,
    "ready": 2,
    "error": 1
  },
  "counts": {
    "runs": 4,
    "trajectories": 4,
    "steps": 40,
    "tool_calls": 9,
    "events": 18446744073709551615
  },
  "projections": [
    {
      "source_path": "a.lance",
      "projection_path": "a.storyline",
      "status": "stale",
      "generation": "g7",
      "fact_version": 3,
      "fact_rows": 0
    },
    {
      "source_path": "b.lance",
      "projection_path": "b.storyline",
      "status": "missing",
      "generation": null,
      "fact_version": null,
      "fact_rows": null
    }
  ],
  "source_errors": [
    {
      "source_path": "b.json",
      "error": "unreadable"
    }
  ]
})");
}

// Health follows from the number of Sources and the distinct failing paths: no errors is ready,
// errors with some Source left is degraded, and errors with none left is error.
TEST(CommandOutput, StatusHealthFromErrors) {
  struct HealthCase {
    std::uint64_t total;
    std::vector<StatusSourceError> errors;
    DatasetHealth health;
    std::uint64_t ready;
    std::uint64_t error;
  };
  // An empty Dataset counts as ready, since nothing in it failed. In the case with 1 Source and 2
  // failing paths the unsigned difference 1 - 2 would wrap to a huge number, so the ready count
  // has to stop at 0. Three errors for path "a" count as one, which leaves 2 of 3 ready.
  const std::vector<HealthCase> cases = {
      {0, {}, DatasetHealth::ready, 0, 0},
      {4, {}, DatasetHealth::ready, 4, 0},
      {3, {{"a", "x"}}, DatasetHealth::degraded, 2, 1},
      {2, {{"a", "x"}, {"b", "y"}}, DatasetHealth::error, 0, 2},
      // More distinct errors than Sources: ready stays 0.
      {1, {{"a", "x"}, {"b", "y"}}, DatasetHealth::error, 0, 2},
      // Repeats of one Source count once.
      {3, {{"a", "x"}, {"a", "y"}, {"a", "z"}}, DatasetHealth::degraded, 2, 1},
  };
  for (const HealthCase& c : cases) {
    // All other facts keep their defaults, so the result depends on the total and the errors
    // alone.
    StatusResponse s = build_status_response(StatusFacts{.total_sources = c.total, .source_errors = c.errors});
    EXPECT_EQ(s.status, c.health) << c.total;
    EXPECT_EQ(s.counts_complete, c.error == 0);
    EXPECT_EQ(s.sources, (StatusSources{.total = c.total, .ready = c.ready, .error = c.error}));
    // The returned error list is itself reduced to one entry per path, so its length must agree
    // with the error count.
    EXPECT_EQ(s.source_errors.size(), c.error);
  }
  // Both lists are empty here. `source_errors` is the last member, so its brackets are followed
  // directly by the closing brace, while `projections` is followed by a comma.
  StatusResponse empty = build_status_response(StatusFacts{.total_sources = 2});
  EXPECT_NE(encode_status_response(empty).find("\"source_errors\": []\n}"), std::string::npos);
  EXPECT_NE(encode_status_response(empty).find("\"projections\": [],"), std::string::npos);
}

TEST(CommandOutput, StatusErrorsSortedFirstRecordedKept) {
  // Paths are ordered by byte value, so the capital "B" comes before "a", and paths that differ in
  // case are separate Sources. For a repeated path the error recorded first wins: "b first" stays
  // and "b second" is dropped. Sorting by path and message together would not promise that.
  StatusResponse s = build_status_response(StatusFacts{
      .total_sources = 5,
      .source_errors = {{"b", "b first"}, {"a", "a first"}, {"b", "b second"}, {"B", "upper"}, {"a", "a second"}}});
  EXPECT_EQ(s.source_errors, (std::vector<StatusSourceError>{{"B", "upper"}, {"a", "a first"}, {"b", "b first"}}));
}

TEST(CommandOutput, FindResponseByteExact) {
  // The step ids are the two ends of the signed 64-bit range, so both sign and full width are
  // covered. The first match is a run-level hit and leaves its unset fields out; the second fills
  // every field. The preview mixes a UTF-8 letter with a control character.
  FindResponse find{.dataset_uri = "/lib",
                    .snapshot_id = "snap-3",
                    .query = FindQueryResponse{.source = "a.json",
                                               .step_id = std::numeric_limits<std::int64_t>::min(),
                                               .matches = {"error", "#json.metrics.cost > 1"},
                                               .expression = "#text(error) AND #json.metrics.cost > 1"},
                    .search = find_search_response(FindSearchFacts{.has_match = true,
                                                                   .has_step_id = true,
                                                                   .tree_has_text_term = true,
                                                                   .tree_has_json_predicate = true,
                                                                   .fts_available = true}),
                    .truncated = true,
                    .matches = {FindMatch{.source_path = "a.json", .document_id = "doc", .session_id = "s"},
                                FindMatch{.source_path = "a.json",
                                          .document_id = "doc",
                                          .run_id = "r1",
                                          .session_id = "s",
                                          .step_id = std::numeric_limits<std::int64_t>::max(),
                                          .step_source = "agent",
                                          .effective_kind = "tool",
                                          .timestamp = "2026-01-01T00:00:00Z",
                                          .preview = "caf\xc3\xa9 \x01"}}};
  // The function appends to the buffer and must not clear it. The text put in beforehand has to be
  // there still, directly in front of the opening brace.
  std::string buffer = "kept:";
  append_find_response(find, buffer);
  EXPECT_EQ(buffer, R"(kept:{
  "dataset_uri": "/lib",
  "snapshot_id": "snap-3",
  "query": {
    "source": "a.json",
    "document_id": null,
    "run_id": null,
    "session_id": null,
    "step_id": -9223372036854775808,
    "matches": [
      "error",
      "#json.metrics.cost > 1"
    ],
    "expression": "#text(error) AND #json.metrics.cost > 1"
  },
  "search": {
    "mode": "fts+json",
    "scope": "steps",
    "fts_available": true,
    "tokenizer": "jieba"
  },
  "truncated": true,
  "matches": [
    {
      "source_path": "a.json",
      "document_id": "doc",
      "session_id": "s"
    },
    {
      "source_path": "a.json",
      "document_id": "doc",
      "run_id": "r1",
      "session_id": "s",
      "step_id": 9223372036854775807,
      "step_source": "agent",
      "effective_kind": "tool",
      "timestamp": "2026-01-01T00:00:00Z",
      "preview": "café \u0001"
    }
  ]
})");
}

// A lookup by identity has no match terms, so `matches` and `expression` vanish from `query` and
// are not written as null, unlike the unset filters beside them.
TEST(CommandOutput, FindIdentityLookup) {
  // Default facts mean no search tree and no index, which gives mode "identity", scope "runs" and
  // a null tokenizer. The result list is empty but still written.
  FindResponse find{.dataset_uri = "/lib",
                    .snapshot_id = "s",
                    .query = FindQueryResponse{.document_id = "doc"},
                    .search = find_search_response(FindSearchFacts{})};
  std::string buffer;
  append_find_response(find, buffer);
  EXPECT_EQ(buffer, R"({
  "dataset_uri": "/lib",
  "snapshot_id": "s",
  "query": {
    "source": null,
    "document_id": "doc",
    "run_id": null,
    "session_id": null,
    "step_id": null
  },
  "search": {
    "mode": "identity",
    "scope": "runs",
    "fts_available": false,
    "tokenizer": null
  },
  "truncated": false,
  "matches": []
})");
}

// Mode tells which kinds of term the search tree uses, and counts them only when a match was
// given. Scope is chosen separately: a step id, a text term or metrics JSON moves it from runs to
// steps.
TEST(CommandOutput, FindSearchModeAndScope) {
  struct SearchCase {
    FindSearchFacts facts;
    const char* mode;
    const char* scope;
  };
  // A JSON predicate alone stays at run scope; with metrics JSON the same mode "json" moves to
  // steps. A text term and a JSON predicate together give "fts+json" at step scope. A match with
  // neither kind of term falls back to "identity".
  const std::vector<SearchCase> cases = {
      {{}, "identity", "runs"},
      {{.has_step_id = true}, "identity", "steps"},
      {{.tree_has_text_term = true}, "identity", "runs"},  // no --match: the tree does not count
      {{.has_match = true}, "identity", "runs"},
      {{.has_match = true, .tree_has_text_term = true}, "fts", "steps"},
      {{.has_match = true, .tree_has_json_predicate = true}, "json", "runs"},
      {{.has_match = true, .tree_has_json_predicate = true, .tree_uses_metrics_json = true}, "json", "steps"},
      {{.has_match = true, .tree_has_text_term = true, .tree_has_json_predicate = true}, "fts+json", "steps"},
  };
  for (const SearchCase& c : cases) {
    FindSearchResponse s = find_search_response(c.facts);
    EXPECT_EQ(json::enum_name(s.mode), c.mode);
    EXPECT_EQ(json::enum_name(s.scope), c.scope);
    // None of these facts has the index available, so even the cases with a text term name no
    // tokenizer.
    EXPECT_FALSE(s.tokenizer.has_value());
  }
}

// Import results share one type across several ways of importing, so the optional members tell
// them apart by being present or not.
TEST(CommandOutput, ImportAndDropResponses) {
  struct ImportCase {
    ImportResponse response;
    const char* expected;
  };
  // Unset members are dropped from the text, but zero is a value: the last case prints 0 for both
  // trajectories and input bytes. The order of the keys is fixed whichever are present, so
  // on_disk_bytes comes after input_bytes. The second case also takes the row count to the
  // unsigned 64-bit limit.
  const std::vector<ImportCase> cases = {
      {ImportResponse{.dataset_uri = "/lib",
                      .output_format = "storyline-lance",
                      .sources = 3,
                      .trajectories = 9,
                      .input_bytes = 1024},
       "{\n  \"dataset_uri\": \"/lib\",\n  \"output_format\": \"storyline-lance\",\n  \"sources\": 3,\n"
       "  \"trajectories\": 9,\n  \"input_bytes\": 1024\n}"},
      {ImportResponse{.dataset_uri = "/lib",
                      .source_path = "events.lance",
                      .format = "events",
                      .output_format = "storyline-lance",
                      .sources = 1,
                      .trajectories = 2,
                      .fact_rows = kU64Max},
       "{\n  \"dataset_uri\": \"/lib\",\n  \"source_path\": \"events.lance\",\n  \"format\": \"events\",\n"
       "  \"output_format\": \"storyline-lance\",\n  \"sources\": 1,\n  \"trajectories\": 2,\n"
       "  \"fact_rows\": 18446744073709551615\n}"},
      {ImportResponse{.dataset_uri = "/lib",
                      .source_path = "-",
                      .format = "atif",
                      .output_format = "preserve",
                      .sources = 1,
                      .trajectories = 0,
                      .input_bytes = 0,
                      .on_disk_bytes = 4096},
       "{\n  \"dataset_uri\": \"/lib\",\n  \"source_path\": \"-\",\n  \"format\": \"atif\",\n"
       "  \"output_format\": \"preserve\",\n  \"sources\": 1,\n  \"trajectories\": 0,\n  \"input_bytes\": 0,\n"
       "  \"on_disk_bytes\": 4096\n}"},
  };
  for (const ImportCase& c : cases) {
    EXPECT_EQ(encode_import_response(c.response), c.expected);
    // A new writer for each case keeps the text of the one before out of the comparison.
    StringWriter out;
    ASSERT_TRUE(write_import_response(c.response, out));
    EXPECT_EQ(out.text(), c.expected);
  }
  StringWriter out;
  // Only the URI is given; `dropped` comes out as true from the response's own default.
  ASSERT_TRUE(write_drop_response(DropResponse{.dataset_uri = "/old"}, out));
  EXPECT_EQ(out.text(), "{\n  \"dataset_uri\": \"/old\",\n  \"dropped\": true\n}");
}

// A writer that refuses every write.
class BrokenWriter final : public Writer {
 public:
  Status write(std::string_view) override { return fail(Error("disk full")); }
  // Flushing succeeds, so the failure a test sees can only have come from write().
  Status flush() override { return {}; }
};

// A failed write must reach the caller with its message unchanged, so that the command can report
// why its output is incomplete. The list form is checked only for failing.
TEST(CommandOutput, WriterFailureReturned) {
  BrokenWriter out;
  Status st = write_status_response(build_status_response(StatusFacts{}), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_FALSE(write_list_response(ListResponse{}, out));
}

// A row may arrive as an object or as an array. An object is matched by name, so its order is free
// and unknown keys are skipped with their nested values; an array is matched by position and needs
// exactly four elements.
TEST(CommandOutput, QueryCountsRows) {
  struct RowCase {
    const char* row;
    std::optional<QueryCounts> counts;
    const char* error;
  };
  // The error column marks where reading stopped. In {"runs":-1 the number ends at column 10, and
  // the 20-digit value starts at column 9 and ends at 28. That value is one above the unsigned
  // limit and is refused, not rounded. A missing field is known only at the closing brace, here
  // column 31, while a repeated one is reported before its second value is read.
  const std::vector<RowCase> cases = {
      {R"({"runs":1,"steps":2,"tool_calls":3,"events":4})", QueryCounts{1, 2, 3, 4}, ""},
      {R"({"events":4,"extra":[1,{"x":null}],"tool_calls":3,"steps":2,"runs":18446744073709551615})",
       QueryCounts{kU64Max, 2, 3, 4}, ""},
      {"[0,0,0,0]", QueryCounts{}, ""},
      {R"({"runs":-1,"steps":2,"tool_calls":3,"events":4})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"runs":18446744073709551616,"steps":2,"tool_calls":3,"events":4})", std::nullopt,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 28"},
      {R"({"runs":1,"steps":2,"events":4})", std::nullopt, "missing field `tool_calls` at line 1 column 31"},
      {R"({"runs":1,"runs":2})", std::nullopt, "duplicate field `runs` at line 1 column 17"},
      {R"({"runs":"1","steps":2,"tool_calls":3,"events":4})", std::nullopt,
       "invalid type: string \"1\", expected u64 at line 1 column 11"},
      {"[1,2,3]", std::nullopt, "invalid length 3, expected struct QueryCounts with 4 elements at line 1 column 7"},
      {"\"x\"", std::nullopt, "invalid type: string \"x\", expected struct QueryCounts at line 1 column 3"},
  };
  for (const RowCase& c : cases) {
    auto decoded = decode_query_counts(c.row);
    // The optional decides which result a case expects: with counts the row must decode, without
    // them it must fail with the given message.
    if (c.counts) {
      ASSERT_TRUE(decoded) << c.row << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.counts) << c.row;
    } else {
      ASSERT_FALSE(decoded) << c.row;
      EXPECT_EQ(decoded.error().message(), c.error) << c.row;
    }
  }
  // An array that is too long is refused as well, so a surplus element is not ignored the way an
  // unknown key is.
  EXPECT_FALSE(decode_query_counts("[1,2,3,4,5]"));
}

TEST(CommandOutput, FindMatchRows) {
  // The keys are out of order and `score` is unknown, yet the row decodes. A null run_id becomes
  // an unset one, so encoding the match again leaves it out and writes the rest in the declared
  // order.
  auto run = decode_find_match(R"({"session_id":"s","document_id":"d","source_path":"p","run_id":null,"score":0.5})");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(*run, (FindMatch{.source_path = "p", .document_id = "d", .session_id = "s"}));
  EXPECT_EQ(json::encode_text(*run), R"({"source_path":"p","document_id":"d","session_id":"s"})");

  // A full step row also decodes, and a negative step id is accepted because the field is signed.
  auto step = decode_find_match(
      R"({"source_path":"p","document_id":"d","run_id":"r","session_id":"s","step_id":-3,"step_source":"a","effective_kind":"k","timestamp":"t","preview":"v"})");
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->step_id, -3);
  EXPECT_EQ(step->preview, "v");
  // The array form follows the declared order, with the step id in fifth place. Unset values need
  // an explicit null to hold their position.
  auto positional = decode_find_match(R"(["p","d",null,"s",7,null,null,null,null])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional, (FindMatch{.source_path = "p", .document_id = "d", .session_id = "s", .step_id = 7}));

  struct BadCase {
    const char* row;
    const char* error;
  };
  // Three fields are required, and session_id is the one missing in the first case. The step id
  // must be a signed 64-bit integer: 1.5 has the wrong type, while 9223372036854775808 is an
  // integer but one above the maximum, so the two messages differ. Eight elements are refused even
  // though the ninth would have been optional.
  for (const BadCase& c : std::vector<BadCase>{
           {R"({"source_path":"p","document_id":"d"})", "missing field `session_id` at line 1 column 37"},
           {R"({"source_path":"p","document_id":"d","session_id":"s","step_id":1.5})",
            "invalid type: floating point `1.5`, expected i64 at line 1 column 67"},
           {R"({"source_path":"p","document_id":"d","session_id":"s","step_id":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 83"},
           {R"(["p","d",null,"s",7,null,null,null])",
            "invalid length 8, expected struct FindMatch with 9 elements at line 1 column 35"},
       }) {
    auto decoded = decode_find_match(c.row);
    ASSERT_FALSE(decoded) << c.row;
    EXPECT_EQ(decoded.error().message(), c.error) << c.row;
  }
}

// An export address needs a source path, a document and a session; the run is optional.
TEST(CommandOutput, ExportAddressRows) {
  struct RowCase {
    const char* row;
    std::optional<ExportAddress> address;
    const char* error;
  };
  // A run_id that is absent and one that is null decode to the same address, and the extra _rowid
  // key is ignored. The array form is stricter: all four places must be filled, so the
  // three-element row fails by its length even though it has a null where the run belongs.
  const std::vector<RowCase> cases = {
      {R"({"source_path":"a","document_id":"d","session_id":"s"})", ExportAddress{"a", "d", std::nullopt, "s"}, ""},
      {R"({"source_path":"a","document_id":"d","run_id":null,"session_id":"s"})",
       ExportAddress{"a", "d", std::nullopt, "s"}, ""},
      {R"({"source_path":"a","document_id":"d","run_id":"r","session_id":"s","_rowid":3})",
       ExportAddress{"a", "d", "r", "s"}, ""},
      {R"(["a","d","r","s"])", ExportAddress{"a", "d", "r", "s"}, ""},
      {R"({"source_path":"a"})", std::nullopt, "missing field `document_id` at line 1 column 19"},
      {R"(["a","d",null])", std::nullopt,
       "invalid length 3, expected struct ExportAddress with 4 elements at line 1 column 14"},
  };
  // The row is part of each failure message, since the cases share the same assertions and could
  // not be told apart otherwise.
  for (const RowCase& c : cases) {
    auto decoded = decode_export_address(c.row);
    if (c.address) {
      ASSERT_TRUE(decoded) << c.row << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, *c.address) << c.row;
    } else {
      ASSERT_FALSE(decoded) << c.row;
      EXPECT_EQ(decoded.error().message(), c.error) << c.row;
    }
  }
}

}  // namespace records_command_output_test
}  // namespace corvane::tessaly_cli
