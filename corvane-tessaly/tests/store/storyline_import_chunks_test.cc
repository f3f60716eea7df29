/*
 * Pulls documents from in-memory sources through next_storyline_import_chunk and checks how they
 * are grouped, numbered, sorted and refused. One import is a series of calls that share a source
 * and a state: the state carries the next storage ordinal and the ids already seen, so a test must
 * pass the same pair until the stream ends or fails. The table of rules goes through run_chunks,
 * while the row-level tests call the chunker directly to look inside a chunk. The last tests cover
 * encode_storyline_batch_guarded, which turns exceptions thrown by an encoder into errors and
 * passes returned errors through.
 */
#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/import_chunks.h"
#include "corvane-tessaly/tests/store/storyline_test_fixtures.h"

namespace corvane::tessaly {
namespace {

// A document with `rows` table rows: its runs row plus rows - 1 turns.
StorylineDocument doc_with_rows(const std::string& id, int rows) {
  // The runs row takes one of the rows, so 60 rows means 59 turns and 1 row means a document with
  // no turns. `rows` must be at least 1.
  return storyline_small_document(id, rows - 1);
}

using Limits = StorylineImportLimits;
using LimitMember = std::optional<std::uint64_t> StorylineImportLimits::*;

// Limits with the given members set (designated initialisers would leave the
// others to -Wmissing-field-initializers).
Limits limits_of(std::initializer_list<std::pair<LimitMember, std::uint64_t>> set) {
  // Limits a case doesn't name keep their defaults, so they still apply to it.
  Limits limits;
  for (const auto& [member, value] : set) limits.*member = value;
  return limits;
}

// Starts numbering at `next` with no ids seen, as if earlier documents had already been stored.
StorylineImportState state_at_ordinal(std::uint64_t next) {
  StorylineImportState state;
  state.next_storage_ordinal = next;
  return state;
}

// Cases derive their byte limits from this size, so a limit of size - 1 fails by exactly one byte
// whatever the serialised length is.
std::uint64_t doc_bytes(const StorylineDocument& doc) { return write_storyline_document_text(doc).size(); }

// The source refers to `docs`, so the vector must outlive it. The position sits behind a shared
// pointer because the source may be copied, and copies have to continue from the same place.
// Documents are handed out as copies, which leaves the originals intact when the receiver moves
// from them.
StorylineDocumentSource source_over(std::vector<StorylineDocument>& docs) {
  auto next = std::make_shared<std::size_t>(0);
  return [&docs, next]() -> Result<std::optional<StorylineDocument>> {
    // The position stays at the end, so asking again after the last document gives the empty
    // optional again.
    if (*next == docs.size()) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>(docs[(*next)++]);
  };
}

// Every chunk of the stream as "id@ordinal" lists, then the error text (empty
// when the stream ended).
struct ChunkRun {
  // Chunks returned before a failure stay here, which lets a case expect both a chunk and an
  // error.
  std::vector<std::vector<std::string>> chunks;
  std::string error;
};

// Taking `docs` by value keeps the vector alive for the source that refers to it, and taking
// `state` by value gives each run its own ordinals and seen ids.
ChunkRun run_chunks(std::vector<StorylineDocument> docs, const StorylineImportLimits& limits,
                    StorylineImportState state = {}) {
  ChunkRun out;
  auto source = source_over(docs);
  // The bound turns a chunker that never reports the end into a test failure instead of a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    auto chunk = next_storyline_import_chunk(source, state, limits);
    if (!chunk) {
      out.error = chunk.error().to_string();
      return out;
    }
    // An empty optional is the normal end of the stream, as distinct from the error handled above.
    if (!*chunk) return out;
    std::vector<std::string> ids;
    for (const auto& run : (*chunk)->runs) ids.push_back(run.document_id + "@" + std::to_string(run.storage_ordinal));
    out.chunks.push_back(std::move(ids));
  }
  ADD_FAILURE() << "chunking did not end";
  return out;
}

using Chunks = std::vector<std::vector<std::string>>;

TEST(StorylineImportChunks, ChunkingRules) {
  const StorylineDocument big = doc_with_rows("big", 3);
  // With big_bytes - 1 as the limit, the same document trips the document limit or the chunk
  // limit, depending on which member the case sets.
  const std::uint64_t big_bytes = doc_bytes(big);
  struct Case {
    const char* name;
    std::vector<StorylineDocument> docs;
    StorylineImportLimits limits;
    Chunks chunks;
    std::string error;
    // Cases that start at ordinal 0 with nothing seen leave this out.
    StorylineImportState state = {};
  };
  // Limits are inclusive: 60 + 40 = 100 rows fit under 100, while 60 + 50 = 110 start a second
  // chunk. A document that is too large alone is an error, since it can't be split. Ordinals
  // follow stream order even though a chunk is sorted by id, so "b" then "a" comes out as a@1,
  // b@0. A failure discards the chunk being gathered: with the duplicate "a", the waiting "b" is
  // never returned, and the ordinal overflow yields no chunk for the first document either.
  const std::vector<Case> cases = {
      {"60 and 50 rows under 100 split", {doc_with_rows("a", 60), doc_with_rows("b", 50)},
       limits_of({{&Limits::max_chunk_rows, 100}}), {{"a@0"}, {"b@1"}}, ""},
      {"60 and 40 rows fill 100 exactly", {doc_with_rows("a", 60), doc_with_rows("b", 40)},
       limits_of({{&Limits::max_chunk_rows, 100}}), {{"a@0", "b@1"}}, ""},
      {"one document over the chunk rows", {doc_with_rows("a", 120)}, limits_of({{&Limits::max_chunk_rows, 100}}), {},
       "Storyline max_chunk_rows exceeded: actual 120, limit 100"},
      {"document rows", {doc_with_rows("a", 6)}, limits_of({{&Limits::max_document_rows, 5}}), {},
       "Storyline max_document_rows exceeded: actual 6, limit 5"},
      {"document rows checked before chunk rows", {doc_with_rows("a", 6)},
       limits_of({{&Limits::max_document_rows, 5}, {&Limits::max_chunk_rows, 4}}), {},
       "Storyline max_document_rows exceeded: actual 6, limit 5"},
      // Measured as the compact JSON text:
      // {"schema_version":"storyline/v1","session":"a","agent":{"id":"agent"},"turns":[]}
      {"document bytes of the compact JSON", {doc_with_rows("a", 1)}, limits_of({{&Limits::max_document_bytes, 80}}), {},
       "Storyline max_document_bytes exceeded: actual 81, limit 80"},
      {"document bytes", {big}, limits_of({{&Limits::max_document_bytes, big_bytes - 1}}), {},
       fmt::format("Storyline max_document_bytes exceeded: actual {}, limit {}", big_bytes, big_bytes - 1)},
      {"one document over the chunk bytes", {big}, limits_of({{&Limits::max_chunk_bytes, big_bytes - 1}}), {},
       fmt::format("Storyline max_chunk_bytes exceeded: actual {}, limit {}", big_bytes, big_bytes - 1)},
      {"chunk bytes split", {doc_with_rows("x", 3), doc_with_rows("y", 3), doc_with_rows("z", 3)},
       limits_of({{&Limits::max_chunk_bytes, 2 * doc_bytes(doc_with_rows("x", 3))}}), {{"x@0", "y@1"}, {"z@2"}}, ""},
      {"import documents across chunks", {doc_with_rows("a", 1), doc_with_rows("b", 1), doc_with_rows("c", 1)},
       // c is checked before b's chunk is cut, so the failure ends the second call.
       limits_of({{&Limits::max_chunk_rows, 1}, {&Limits::max_import_documents, 2}}), {{"a@0"}},
       "Storyline max_import_documents exceeded: actual 3, limit 2"},
      {"duplicate id in a later chunk", {doc_with_rows("a", 1), doc_with_rows("b", 1), doc_with_rows("a", 1)},
       limits_of({{&Limits::max_chunk_rows, 1}}), {{"a@0"}}, "duplicate document_id 'a' in Storyline stream"},
      {"ordinals continue from the state", {doc_with_rows("a", 2), doc_with_rows("b", 2), doc_with_rows("c", 2)},
       limits_of({{&Limits::max_chunk_rows, 4}}), {{"a@10", "b@11"}, {"c@12"}}, "", state_at_ordinal(10)},
      {"ordinal overflow", {doc_with_rows("a", 1), doc_with_rows("b", 1)}, {}, {},
       "Storyline storage ordinal overflow",
       state_at_ordinal(std::numeric_limits<std::int64_t>::max() - 1)},
      {"chunk sorted by document id", {doc_with_rows("b", 1), doc_with_rows("a", 1)}, {}, {{"a@1", "b@0"}}, ""},
      {"row conversion error", {doc_with_rows("", 1)}, {}, {}, "storyline.session is required"},
      {"empty stream", {}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkRun got = run_chunks(c.docs, c.limits, c.state);
    EXPECT_EQ(got.chunks, c.chunks);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(StorylineImportChunks, TwoHundredFiftySeventhDocumentStartsASecondChunk) {
  std::vector<StorylineDocument> docs;
  // Zero-padded ids make id order equal stream order, so sorting leaves d256 as the last document
  // in both orders.
  for (int i = 0; i < 257; ++i) docs.push_back(doc_with_rows(fmt::format("d{:03}", i), 1));
  ChunkRun got = run_chunks(docs, {});
  ASSERT_EQ(got.chunks.size(), 2u);
  EXPECT_EQ(got.chunks[0].size(), 256u);
  EXPECT_EQ(got.chunks[1], (std::vector<std::string>{"d256@256"}));
  EXPECT_EQ(got.error, "");
}

TEST(StorylineImportChunks, ChunkRowsStayWithTheirDocuments) {
  // The documents arrive out of id order and with different numbers of turns, so rows attached to
  // the wrong document would show after sorting.
  std::vector<StorylineDocument> docs = {doc_with_rows("b", 3), storyline_fixture_document(), doc_with_rows("a", 2)};
  auto source = source_over(docs);
  StorylineImportState state;
  auto chunk = next_storyline_import_chunk(source, state, {});
  ASSERT_TRUE(chunk.has_value()) << chunk.error().to_string();
  ASSERT_TRUE(chunk->has_value());
  const StorylineImportChunk& c = **chunk;
  ASSERT_EQ(c.documents.size(), 3u);
  // documents and runs are parallel: the same index must mean the same document after the sort.
  for (std::size_t i = 0; i < c.documents.size(); ++i)
    EXPECT_EQ(storyline_document_identity(c.documents[i]), c.runs[i].document_id);
  std::vector<std::string> steps, calls;
  for (const auto& s : c.steps) steps.push_back(fmt::format("{}/{}", s.document_id, s.turn_ordinal));
  for (const auto& t : c.tool_calls) calls.push_back(fmt::format("{}/{}/{}", t.document_id, t.step_id, t.call_index));
  // The counts are one step for "a" (2 rows), two for "b" (3 rows) and four for the fixture,
  // grouped by document id and then by turn.
  EXPECT_EQ(steps, (std::vector<std::string>{"a/0", "b/0", "b/1", "traj-42/0", "traj-42/1", "traj-42/2", "traj-42/3"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"traj-42/2/0", "traj-42/2/1"}));
  // The state is updated by the call itself: three ids are remembered and the next document would
  // get ordinal 3.
  EXPECT_EQ(state.seen_document_ids.size(), 3u);
  EXPECT_EQ(state.next_storage_ordinal, 3u);
  auto end = next_storyline_import_chunk(source, state, {});
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// A document held back for the next chunk was flattened (its turns moved
// into its rows) in the call that held it back; the next chunk gets those
// rows whole.
TEST(StorylineImportChunks, HeldBackDocumentKeepsItsRows) {
  std::vector<StorylineDocument> docs = {doc_with_rows("a", 2), storyline_fixture_document()};
  auto source = source_over(docs);
  StorylineImportState state;
  StorylineImportLimits limits;
  // The fixture's 7 rows are its run, four steps and two tool calls. 2 + 7 = 9 exceeds 8, so the
  // fixture waits for the second call, where it fits alone.
  limits.max_chunk_rows = 8;  // "a" has 2 rows, the fixture 7
  auto first = next_storyline_import_chunk(source, state, limits);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  ASSERT_EQ((*first)->runs.size(), 1u);
  EXPECT_EQ((*first)->runs[0].document_id, "a");
  auto second = next_storyline_import_chunk(source, state, limits);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_TRUE(second->has_value());
  const StorylineImportChunk& c = **second;
  // The reference rows come from a fresh copy of the fixture that never passed through the
  // chunker, so content lost while the document waited shows up as a difference.
  auto expected = storyline_document_to_rows(storyline_fixture_document());
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  ASSERT_EQ(c.runs.size(), 1u);
  EXPECT_EQ(c.runs[0].document_id, "traj-42");
  // The fixture is second in the stream, so it gets ordinal 1 even though it is first in its
  // chunk.
  EXPECT_EQ(c.runs[0].storage_ordinal, 1);
  ASSERT_EQ(c.steps.size(), expected->steps.size());
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    EXPECT_EQ(c.steps[i].message, expected->steps[i].message) << i;
    EXPECT_EQ(c.steps[i].observation, expected->steps[i].observation) << i;
  }
  ASSERT_EQ(c.tool_calls.size(), expected->tool_calls.size());
  for (std::size_t i = 0; i < c.tool_calls.size(); ++i) {
    EXPECT_EQ(c.tool_calls[i].arguments, expected->tool_calls[i].arguments) << i;
    EXPECT_EQ(c.tool_calls[i].results, expected->tool_calls[i].results) << i;
  }
  auto end = next_storyline_import_chunk(source, state, limits);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// The source's error text must arrive unchanged, with no context added by the chunker.
TEST(StorylineImportChunks, SourceErrorIsReturned) {
  StorylineDocumentSource failing = []() -> Result<std::optional<StorylineDocument>> {
    return fail("read input.json");
  };
  StorylineImportState state;
  auto chunk = next_storyline_import_chunk(failing, state, {});
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().to_string(), "read input.json");
}

// ---- guarded encoding ----

TEST(StorylineGuardedEncoding, ThrownPayloadsBecomeErrors) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    // An empty payload means the text depends on the standard library, so that case is checked by
    // its prefix alone.
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"owned text", [] { throw std::string("boom"); }, "boom"},
      {"static text", [] { throw "boom"; }, "boom"},
      {"allocation", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"length", [] { std::string().reserve(std::string().max_size() + 1); }, ""},
      {"other payload", [] { throw 42; }, "unknown panic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = encode_storyline_batch_guarded(StorylineBatchEncoder([&]() -> Result<arrow::RecordBatch> {
      c.thrower();
      // Not reached when the thrower throws, but the lambda's declared return type needs a value
      // on this path.
      return arrow::RecordBatch();
    }));
    ASSERT_FALSE(batch.has_value());
    const std::string message = batch.error().to_string();
    if (c.payload.empty()) {
      EXPECT_TRUE(message.starts_with("Storyline Arrow encode panicked (")) << message;
    } else {
      EXPECT_EQ(message, "Storyline Arrow encode panicked (" + c.payload +
                             "); reduce commit batch size or skip oversized sources");
    }
  }
  // A null payload gets the same text as one of an unknown type, such as the thrown 42.
  EXPECT_EQ(panic_payload_message(nullptr), "unknown panic");
}

// An error the encoder returns, rather than throws, must not get the panic wording or its advice
// about batch size.
TEST(StorylineGuardedEncoding, EncoderErrorsPassUnchanged) {
  auto batch = encode_storyline_batch_guarded(
      StorylineBatchEncoder([]() -> Result<arrow::RecordBatch> { return fail("offset overflow"); }));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().to_string(), "offset overflow");
}

}  // namespace
}  // namespace corvane::tessaly
