/*
 * Exercises the layer that chooses a codec for a document and runs it: the registry, matching by
 * file name, detection by content, and encoding and decoding by format. Documents read from one
 * format are written to the same or another one and read back, to show what survives the trip. The
 * SniffMemo tests cover the link between detection and decoding, where a parse made while
 * detecting can be reused by the decoder. That link is state left behind by one call for the next,
 * so the order of calls in those tests matters.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include <fstream>
#include <sstream>

#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

using formats_test::parse_json_or_null;
using formats_test::read_fixture;

// The table is compared by index, so it fixes the order of the registry as well as its contents.
// Adding or moving a codec means changing the same row here.
TEST(DocumentCodecs, RegistryDescriptors) {
  struct Row {
    SourceFormat format;
    std::vector<std::string_view> extensions;
    // The second number is 0 for claude_code and codex, the two formats that refuse to encode in
    // the tests below.
    CodecCapabilities capabilities;
  };
  const std::vector<Row> expected = {
      {SourceFormat::claude_code, {"jsonl", "json", "ndjson"}, {1, 0, 1, 1}},
      {SourceFormat::codex, {"jsonl", "json", "ndjson"}, {1, 0, 1, 1}},
      {SourceFormat::atif, {"json", "jsonl", "ndjson"}, {1, 1, 1, 1}},
      {SourceFormat::actf, {"json"}, {1, 1, 1, 1}},
      {SourceFormat::storyline, {"json"}, {1, 1, 1, 0}},
      {SourceFormat::openai_msg, {"json"}, {1, 1, 1, 0}},
  };
  auto codecs = document_codecs();
  ASSERT_EQ(codecs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(codecs[i]->format(), expected[i].format) << i;
    // Copied into a vector because the table holds vectors; the order of the extensions is
    // compared too.
    EXPECT_EQ(std::vector<std::string_view>(codecs[i]->extensions().begin(), codecs[i]->extensions().end()), expected[i].extensions) << i;
    EXPECT_EQ(codecs[i]->capabilities(), expected[i].capabilities) << i;
    // Compares pointers: a lookup must return the registry's own object, not an equal one.
    EXPECT_EQ(find_document_codec(expected[i].format), codecs[i]);
  }
  // Markdown can be detected as a format but has no codec in this registry, so callers must be
  // ready for a null pointer.
  EXPECT_EQ(find_document_codec(SourceFormat::agenticmd), nullptr);
}

TEST(DocumentCodecs, NameMatching) {
  // Keeps the order of the matches, which the first expectation below relies on.
  auto formats_of = [](std::string_view path) {
    std::vector<SourceFormat> out;
    for (const auto* c : codecs_matching_path(path)) out.push_back(c->format());
    return out;
  };
  // Matching ignores case and follows registry order. Storyline and the other formats that list
  // only "json" stay out.
  EXPECT_EQ(formats_of("logs/trace.JSONL"), (std::vector<SourceFormat>{SourceFormat::claude_code, SourceFormat::codex, SourceFormat::atif}));
  // Ends in ".json" yet matches nothing: the ".meta.json" ending is excluded as a whole.
  EXPECT_EQ(formats_of("trace.meta.json"), std::vector<SourceFormat>{});
  EXPECT_EQ(formats_of("trace"), std::vector<SourceFormat>{});
  // The trailing slash leaves no extension to match, although the directory's name has one.
  EXPECT_EQ(formats_of("dir.json/"), std::vector<SourceFormat>{});
  EXPECT_EQ(formats_of("x.Json").size(), 6u);
  // A name that is not valid UTF-8 does not match, even though its last bytes spell a listed
  // extension.
  EXPECT_FALSE(path_has_codec_extension("bad\xff.json", std::array<std::string_view, 1>{"json"}));
}

TEST(DocumentCodecs, DecodeOnlyCodecsRefuseToEncode) {
  for (SourceFormat f : {SourceFormat::claude_code, SourceFormat::codex}) {
    std::string out;
    // Tries the refusal both through encode_document and on the codec itself, because either may
    // be called and both must give the same text.
    auto st = encode_document(f, {}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string(source_format_identifier(f)) + " is decode-only");
    EXPECT_EQ(st.error().kind(), ErrorKind::unsupported);
    auto direct = find_document_codec(f)->encode({}, out);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), std::string(source_format_identifier(f)) + " is decode-only");
    // A refused encode must leave the caller's output string untouched.
    EXPECT_TRUE(out.empty());
  }
}

TEST(DocumentCodecs, EncodeAndDecodeThroughTheRegistry) {
  auto docs = decode_document(SourceFormat::atif, read_fixture("atif_with_subagents.json"));
  ASSERT_TRUE(docs) << docs.error().to_string();
  // One ATIF file with nested trajectories becomes a flat list of four documents. The nesting has
  // to be rebuilt from their parent links when they are encoded again.
  EXPECT_EQ(docs->size(), 4u);
  std::string storyline;
  ASSERT_TRUE(encode_document(SourceFormat::storyline, *docs, storyline));
  auto back = decode_document(SourceFormat::storyline, storyline);
  ASSERT_TRUE(back) << back.error().to_string();
  // Storyline must carry the documents with no loss at all, so the documents themselves are
  // compared.
  EXPECT_EQ(*back, *docs);
  std::string atif;
  ASSERT_TRUE(encode_document(SourceFormat::atif, *back, atif));
  // Compared as parsed JSON, since the writer need not repeat the fixture's spacing or key order.
  EXPECT_EQ(parse_json_or_null(atif), parse_json_or_null(read_fixture("atif_with_subagents.json")));

  DocumentDecodeOptions options;
  // The decoder sees only bytes, so the path has to be passed in as an option if the origin is to
  // name its source.
  options.source_path = "exports/session_steps.json";
  auto corpus = decode_document(SourceFormat::openai_msg, read_fixture("openai_corpus_object.json"), options);
  ASSERT_TRUE(corpus) << corpus.error().to_string();
  EXPECT_EQ((*corpus)[0].origin->document_id, "exports/session_steps.json");
  std::string written;
  ASSERT_TRUE(encode_document(SourceFormat::openai_msg, *corpus, written));
  EXPECT_EQ(parse_json_or_null(written), parse_json_or_null(read_fixture("openai_corpus_object.json")));
}

TEST(DocumentCodecs, DetectionByContentAndName) {
  const std::string atif = read_fixture("atif_with_subagents.json");
  const std::string openai = read_fixture("openai_corpus_object.json");
  const std::string storyline = R"({"schema_version":"storyline/v1","session":"s","agent":{"id":"a"},"turns":[]})";
  const std::string codex = R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{}})";
  // A missing path or content is distinct from an empty one here, so both kinds of input can be
  // tried.
  struct Case {
    std::optional<std::string_view> path;
    std::optional<std::string_view> content;
    std::optional<SourceFormat> expected;
  };
  // Empty content counts as no evidence and leaves the decision to the name, as "x.storyline.json"
  // shows. Content that fits no format does the same: "plain text" is agenticmd under "notes.md"
  // and nothing without a path. A bare ".json" or ".lance" ending is too general to decide, so
  // "x.json" with unrelated members gives no format.
  const std::vector<Case> cases = {
      {"a/run.json", atif, SourceFormat::atif},
      {std::nullopt, atif, SourceFormat::atif},
      {"x.storyline.json", atif, SourceFormat::atif},  // content beats name
      {"x.storyline.json", "", SourceFormat::storyline},
      {"x.storyline.json", std::nullopt, SourceFormat::storyline},
      {"data.json", storyline, SourceFormat::storyline},
      {"data.json", openai, SourceFormat::openai_msg},
      {"SESSION_STEPS.JSON", "not json", SourceFormat::openai_msg},
      {"rollout-2026.jsonl", "", SourceFormat::codex},
      {"log.jsonl", codex, SourceFormat::codex},
      {"x.actf.json", std::nullopt, SourceFormat::actf},
      {"EVENTS.LANCE", std::nullopt, SourceFormat::canonical_event},
      {"my-events-2.lance", std::nullopt, SourceFormat::canonical_event},
      {"table.lance", std::nullopt, std::nullopt},
      {"notes.md", "plain text", SourceFormat::agenticmd},
      {std::nullopt, "plain text", std::nullopt},
      {"anything.txt", "  ---\ntitle: x\n  format: corvane  \n---\n", SourceFormat::agenticmd},
      {std::nullopt, "text <!-- corvane:block agent {} --> more", SourceFormat::agenticmd},
      {"x.json", "{\"unrelated\":true}", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detect_document_format(c.path, c.content);
    // Finding no format is still a success that holds an empty optional, so this assert concerns
    // only the detection call itself.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << (c.path ? *c.path : "<no path>");
  }
}

// Reads from the samples directory, not the test fixtures. A missing file gives an empty string,
// which the caller asserts against.
std::string read_sample(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/samples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sample files shipped for the demo are detected by content and decode
// into valid documents.
TEST(DocumentCodecs, SampleFilesDetectAndDecode) {
  struct Case {
    std::string name;
    SourceFormat format;
    std::size_t documents;
  };
  for (const Case& c : {Case{"fix-flaky-test.atif.json", SourceFormat::atif, 2},
                        Case{"session_steps.json", SourceFormat::openai_msg, 2},
                        Case{"claude-code-session-calendar.jsonl", SourceFormat::claude_code, 1},
                        Case{"codex-rollout-2026-03-02-shop-api.jsonl", SourceFormat::codex, 1}}) {
    const std::string content = read_sample(c.name);
    ASSERT_FALSE(content.empty()) << c.name;
    // Name and content go in together, as for a file on disk, and the expected format is then used
    // to decode the same bytes.
    auto format = detect_document_format(c.name, content);
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, c.format) << c.name;
    DocumentDecodeOptions options;
    options.source_path = c.name;
    auto docs = decode_document(c.format, content, options);
    ASSERT_TRUE(docs) << c.name << ": " << docs.error().to_string();
    EXPECT_EQ(docs->size(), c.documents) << c.name;
    for (const auto& doc : *docs) EXPECT_TRUE(validate_storyline_document(doc)) << c.name << " " << doc.session;
    std::string out;
    auto written = encode_document(c.format, *docs, out);
    // The codec's own capability flag selects the expected outcome, so the flag and the behaviour
    // of encode cannot drift apart unnoticed.
    if (find_document_codec(c.format)->capabilities()[kCapabilityEncode] != 0) {
      EXPECT_TRUE(written) << c.name;
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(), std::string(source_format_identifier(c.format)) + " is decode-only");
    }
  }
  // Success alone says little about the text written, so the ATIF sample is also compared with its
  // source.
  auto atif = decode_document(SourceFormat::atif, read_sample("fix-flaky-test.atif.json"));
  ASSERT_TRUE(atif);
  std::string out;
  ASSERT_TRUE(encode_document(SourceFormat::atif, *atif, out));
  EXPECT_EQ(parse_json_or_null(out), parse_json_or_null(read_sample("fix-flaky-test.atif.json")));
}

// Unknown members of one format ride along in the `_storyline` envelope of
// another and come back on import.
TEST(DocumentCodecs, ForeignUnknownFieldsSurviveAnotherFormat) {
  DocumentDecodeOptions options;
  options.source_path = "exports/session_steps.json";
  auto corpus = decode_document(SourceFormat::openai_msg, read_fixture("openai_corpus_object.json"), options);
  ASSERT_TRUE(corpus);
  // Only the first conversation is taken, because a single root gives one JSON object, and an
  // object has room for the envelope.
  std::vector<StorylineDocument> one = {(*corpus)[0]};
  std::string atif;
  ASSERT_TRUE(encode_document(SourceFormat::atif, one, atif));
  auto back = decode_document(SourceFormat::atif, atif);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  // The fields must return under their original format's key, although the document now comes from
  // ATIF.
  EXPECT_EQ((*back)[0].unknown_fields.sources.at("openai-msg"), one[0].unknown_fields.sources.at("openai-msg"));
  // Two roots make an array, which cannot carry the envelope.
  std::string out;
  // Here the caller must get an error and not a file that silently lacks fields. The message names
  // both sessions that have no parent.
  auto st = encode_document(SourceFormat::atif, *corpus, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the 2 documents do not form one trajectory tree, so one ATIF document cannot keep their unknown fields: "
            "'s-alpha', 's-beta' have no parent among them");
}

// Telling a whole-JSON document's format parses it; the tree is kept for the
// decoder that asks for the same bytes next, once, and only when a strict
// parse (repeated keys rejected) gives it. Cases: the text, its
// white-space variant, other bytes, and a document whose repeated key the
// sniff reads past but the decoder must still reject.
TEST(SniffMemo, WholeDocumentParseIsHandedToTheNextDecoderOnce) {
  const std::string atif = read_fixture("atif_with_subagents.json");
  ASSERT_FALSE(atif.empty());
  // The kept tree must equal what a strict parse gives, so the reference is made with the same
  // rule.
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  const auto expected = json::parse(atif, strict);
  ASSERT_TRUE(expected);
  {
    // Run for its side effect as much as its answer: detection leaves the parsed tree behind for
    // the calls that follow.
    auto format = detect_document_format(std::nullopt, atif);
    ASSERT_TRUE(format && *format);
    EXPECT_EQ(**format, SourceFormat::atif);
  }
  // A request with different bytes gets nothing and must not use up the stored tree, or the next
  // take would fail.
  EXPECT_FALSE(take_sniffed_parse(atif + "x"));  // other bytes: kept on
  // Uses a new string, so the match has to rest on the bytes and not on their address.
  const std::string padded = "\n  " + atif + " \n";
  auto taken = take_sniffed_parse(padded);  // a copy of the bytes, white space around
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, *expected);
  EXPECT_FALSE(take_sniffed_parse(atif));  // taken once

  auto detected = detect_document_format(std::nullopt, atif);
  ASSERT_TRUE(detected);
  // Dropping discards a tree that was never taken, which the empty take after it confirms.
  drop_sniffed_parse();
  EXPECT_FALSE(take_sniffed_parse(atif));

  // A repeated key: still an ATIF document to the sniff, nothing handed on,
  // and decoding fails as it does without a sniff first.
  const std::string repeated = "{\"schema_version\": \"ATIF-v1.2\", \"schema_version\": \"ATIF-v1.2\", "
                               "\"session_id\": \"s\", \"agent\": {\"name\": \"a\", \"version\": \"1\"}, "
                               "\"steps\": []}";
  // Decoded before any detection of this text, to get the reference message for the comparison
  // below.
  auto direct = decode_document(SourceFormat::atif, repeated);
  ASSERT_FALSE(direct);
  auto format = detect_document_format(std::nullopt, repeated);
  ASSERT_TRUE(format && *format);
  EXPECT_EQ(**format, SourceFormat::atif);
  EXPECT_FALSE(take_sniffed_parse(repeated));
  // Detects again so that decoding starts straight after a detection, with no take in between to
  // disturb the stored state.
  detect_document_format(std::nullopt, repeated).value();
  auto after_sniff = decode_document(SourceFormat::atif, repeated);
  ASSERT_FALSE(after_sniff);
  EXPECT_EQ(after_sniff.error().message(), direct.error().message());

  // Decoding right after telling the format gives what decoding alone gives.
  auto alone = decode_document(SourceFormat::atif, atif);
  ASSERT_TRUE(alone) << alone.error().message();
  detect_document_format(std::nullopt, atif).value();
  auto sniffed_first = decode_document(SourceFormat::atif, atif);
  ASSERT_TRUE(sniffed_first) << sniffed_first.error().message();
  ASSERT_EQ(sniffed_first->size(), alone->size());
  // Compares encoded text document by document, so a difference shows up as readable JSON.
  for (std::size_t i = 0; i < alone->size(); ++i) {
    EXPECT_EQ(json::encode_text((*sniffed_first)[i]), json::encode_text((*alone)[i]));
  }
}

// Every recognizer parses the same text; inside a scope each distinct piece of
// the subject is parsed once, texts outside it are never answered from the memo
// (a temporary copy may reuse an address), and an inner scope gives the outer
// one back when it ends.
TEST(SniffMemo, ParsesEachPieceOfTheSubjectOnce) {
  // The exact spacing matters, since the slices below count bytes: the first line is 8 bytes, and
  // the second is 10 with a space at each end.
  const std::string subject = "{\"a\": 1}\n {\"b\": 2} \nnot json\n";
  const std::string_view view = subject;
  const std::string_view first_line = view.substr(0, view.find('\n'));
  {
    SniffMemoScope scope(view);
    auto once = parse_for_sniff(first_line);
    ASSERT_TRUE(once);
    // Equal addresses are the proof that the second call returned the stored tree and did not
    // parse again.
    EXPECT_EQ(once.get(), parse_for_sniff(first_line).get());
    // The same bytes with their white space trimmed share the answer.
    auto second = parse_for_sniff(view.substr(first_line.size() + 1, 10));
    ASSERT_TRUE(second);
    EXPECT_EQ(second.get(), parse_for_sniff(view.substr(first_line.size() + 2, 8)).get());
    EXPECT_FALSE(parse_for_sniff(view.substr(view.find("not"), 8)));
    EXPECT_FALSE(parse_for_sniff(view));  // three lines are not one JSON value
    EXPECT_TRUE(valid_utf8_for_sniff(view));

    // Same bytes as the first line but at another address outside the subject, so it must be
    // parsed afresh. While `once` holds its tree, the new one cannot share its address.
    const std::string copy(first_line);
    auto outside = parse_for_sniff(copy);
    ASSERT_TRUE(outside);
    EXPECT_NE(outside.get(), once.get());

    const std::string other = "[1]";
    {
      SniffMemoScope inner(other);
      EXPECT_EQ(parse_for_sniff(other).get(), parse_for_sniff(other).get());
      // While the inner scope is active, the outer subject counts as outside text, so even a line
      // parsed before gets a new tree.
      EXPECT_NE(parse_for_sniff(first_line).get(), once.get());
    }
    // The outer scope's stored trees must survive the inner one, not just its right to store new
    // ones.
    EXPECT_EQ(parse_for_sniff(first_line).get(), once.get());
  }
  // With no scope open the function still parses, but each call builds its own tree.
  auto after = parse_for_sniff(first_line);
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), parse_for_sniff(first_line).get());
  EXPECT_FALSE(valid_utf8_for_sniff("\xff"));
}

// An option value can differ from the format's identifier, as "openai-messages" does. "auto" and
// "compact-jsonl" name no document format, so they give an empty optional and the caller must
// handle them.
TEST(DocumentCodecs, FormatOptions) {
  EXPECT_EQ(document_format_for_option("openai-messages"), SourceFormat::openai_msg);
  EXPECT_EQ(document_format_for_option("claude-code"), SourceFormat::claude_code);
  EXPECT_EQ(document_format_for_option("auto"), std::nullopt);
  EXPECT_EQ(document_format_for_option("compact-jsonl"), std::nullopt);
}

}  // namespace
}  // namespace corvane::tessaly
