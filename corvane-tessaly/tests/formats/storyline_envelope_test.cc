/*
 * Exercises how foreign unknown fields travel inside a JSON document under the `_storyline` key.
 * On export, write_storyline_envelope puts fields from sources other than the target format under
 * carrier pointers. On import, take_storyline_envelope lifts them out of the JSON, and
 * merge_storyline_envelope_unknown_fields adds them to the documents. Carrier bindings connect the
 * two sides by pairing a JSON Pointer with a document index. The failure tables check exact
 * messages, and the take and merge tests also check that a failed call leaves its input unchanged.
 */
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"

namespace corvane::tessaly {
namespace {

// A parse failure is recorded without ending the test, and a default Value comes back so that the
// empty result is not dereferenced.
json::Value env_parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Sessions differ between callers so that two documents in one vector can be told apart; the agent
// id is the same for both.
StorylineDocument env_doc(std::string session) {
  StorylineDocument d;
  d.session = std::move(session);
  d.agent.id = "a";
  return d;
}

TEST(StorylineEnvelope, TakeEnvelope) {
  struct Case {
    const char* document;
    const char* error;        // nullptr: success
    const char* after;        // the document afterwards
    std::size_t carriers;
  };
  // Expected texts list object keys in sorted order, so `by_trajectory` comes before `version`
  // even where the input has them the other way round. The second case has `_storyline` inside an
  // array element: an envelope counts only as a member of a root object, so nothing is taken and
  // no error arises.
  const Case cases[] = {
      {R"({"a":1})", nullptr, R"({"a":1})", 0},
      {R"([{"_storyline":1}])", nullptr, R"([{"_storyline":1}])", 0},
      {R"({"a":1,"_storyline":{"unknown_fields":{"version":1,"by_trajectory":{"":{"sources":{"codex":{"source_document_id":"c","fields":{"/events/0/x":[1]}}}}}}}})",
       nullptr, R"({"a":1})", 1},
      {R"({"_storyline":{"unknown_fields":{"version":2,"by_trajectory":{}}}})",
       "unsupported _storyline unknown_fields version 2; expected 1",
       R"({"_storyline":{"unknown_fields":{"by_trajectory":{},"version":2}}})", 0},
      {R"({"_storyline":{"unknown_fields":{"version":1,"by_trajectory":{},"extra":1}}})",
       "invalid _storyline envelope: unknown field `extra`, expected `version` or `by_trajectory`",
       R"({"_storyline":{"unknown_fields":{"by_trajectory":{},"extra":1,"version":1}}})", 0},
      {R"({"_storyline":{"unknown_fields":{"by_trajectory":{}}}})", "invalid _storyline envelope: missing field `version`",
       R"({"_storyline":{"unknown_fields":{"by_trajectory":{}}}})", 0},
      {R"({"_storyline":{"unknown_fields":{"version":1,"by_trajectory":{"x":{"sources":{}}}}}})",
       "JSON Pointer must be empty or start with '/'",
       R"({"_storyline":{"unknown_fields":{"by_trajectory":{"x":{"sources":{}}},"version":1}}})", 0},
      {R"({"_storyline":{"unknown_fields":{"version":1,"by_trajectory":{"":{"sources":{"atif":{"source_document_id":"d","fields":{"/a~":1}}}}}}}})",
       "JSON Pointer contains an invalid '~' escape",
       R"({"_storyline":{"unknown_fields":{"by_trajectory":{"":{"sources":{"atif":{"fields":{"/a~":1},"source_document_id":"d"}}}},"version":1}}})",
       0},
  };
  for (const auto& c : cases) {
    json::Value doc = env_parse(c.document);
    auto r = take_storyline_envelope(doc);
    if (c.error) {
      ASSERT_FALSE(r) << c.document;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.document << " " << r.error().message();
      EXPECT_EQ(r->size(), c.carriers);
    }
    // Checked for both outcomes. Success must remove the whole `_storyline` member, while a
    // rejected envelope must still be in the document afterwards.
    EXPECT_EQ(json::to_string(doc), c.after) << c.document;
  }
}

TEST(StorylineEnvelope, Bindings) {
  // With two documents the valid indexes are 0 and 1, so index 2 is the first one out of range.
  EXPECT_EQ(build_carrier_bindings({{"/0", 2}}, 2).error().message(), "carrier '/0' references missing Storyline index 2");
  EXPECT_EQ(build_carrier_bindings({{"/0", 0}, {"/0", 1}}, 2).error().message(), "duplicate carrier binding '/0'");
  // Two carriers may point at the same document. Uniqueness applies to the pointer, not to the
  // index, which is why "/0" given twice fails above and this passes.
  EXPECT_TRUE(build_carrier_bindings({{"/0", 0}, {"/1", 0}}, 1));
  EXPECT_FALSE(build_carrier_bindings({{"x", 0}}, 1));
}

TEST(StorylineEnvelope, MergeIsAllOrNothing) {
  std::vector<StorylineDocument> docs = {env_doc("s0"), env_doc("s1")};
  // docs[0] starts with one field of the target format and one foreign field. The codex value
  // "same" is what the conflict case clashes with and what the later successful merge repeats.
  ASSERT_TRUE(unknown_fields_insert(docs[0].unknown_fields, "atif", "d", "/steps/0/x", json::Value(1)));
  ASSERT_TRUE(unknown_fields_insert(docs[0].unknown_fields, "codex", "c", "/events/0/y", json::Value("same")));
  const std::vector<CarrierBinding> bindings = {{"/trajectories/0", 0}, {"/trajectories/1", 1}};

  // The codex source gets id "c" to match the one already in docs[0]. With another id, the
  // conflict case would stop at the source_document_id check before any values were compared.
  auto carry = [](std::string_view source, std::string_view pointer, json::Value value) {
    StorylineUnknownFields f;
    (void)unknown_fields_insert(f, source, source == "codex" ? "c" : "o", pointer, std::move(value));
    return f;
  };
  struct Case {
    const char* name;
    EnvelopeUnknownFields envelope;
    const char* error;
  };
  // The conflict case pairs a mergeable entry for docs[1] with a clashing one for docs[0]. A merge
  // that had already applied the good entry when it met the clash would show up in the comparison
  // with docs.
  const Case failures[] = {
      {"target source", {{"/trajectories/0", carry("atif", "/x", json::Value(1))}},
       "_storyline envelope must not carry target source 'atif'"},
      {"unbound carrier", {{"/trajectories/9", carry("codex", "/x", json::Value(1))}},
       "_storyline envelope carrier '/trajectories/9' is not bound to a trajectory"},
      {"conflict", {{"/trajectories/1", carry("openai-msg", "/a", json::Value(1))},
                    {"/trajectories/0", carry("codex", "/events/0/y", json::Value("other"))}},
       "unknown fields source 'codex' has conflicting values at '/events/0/y'"},
      {"changed id", {{"/trajectories/0", [] {
         // Built by hand because carry gives codex the id "c", and this case needs a different
         // one.
         StorylineUnknownFields f;
         (void)unknown_fields_insert(f, "codex", "other-id", "/z", json::Value(1));
         return f;
       }()}},
       "unknown fields source 'codex' cannot change source_document_id"},
  };
  for (const auto& c : failures) {
    // Each case works on its own copy, so docs stays as the untouched reference for the comparison
    // below.
    auto copy = docs;
    auto st = merge_storyline_envelope_unknown_fields(SourceFormat::atif, c.envelope, bindings, copy);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(copy, docs) << c.name;
  }
  // Over the field limit: an error, never a silent drop.
  {
    auto copy = docs;
    // docs[0] already holds two fields and the envelope brings a third, so the total of 3 passes
    // the limit of 2. The limit applies to the merged total, not just to what the envelope adds.
    auto st = merge_storyline_envelope_unknown_fields(
        SourceFormat::atif, {{"/trajectories/0", carry("openai-msg", "/n", json::Value(1))}}, bindings, copy, 2,
        kNoUnknownFieldLimit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unknown field count 3 exceeds configured limit 2");
    EXPECT_EQ(copy, docs);
  }
  // An equal value is kept once; new sources are added; counts are set.
  EnvelopeUnknownFields ok = {{"/trajectories/0", carry("codex", "/events/0/y", json::Value("same"))},
                              {"/trajectories/1", carry("openai-msg", "/session_steps/3/z", json::Value(true))}};
  ASSERT_TRUE(merge_storyline_envelope_unknown_fields(SourceFormat::atif, ok, bindings, docs));
  EXPECT_EQ(docs[0].unknown_fields.sources["codex"].fields.size(), 1u);
  EXPECT_EQ(docs[0].unknown_key_counts["atif"]["/steps/*/x"], 1u);
  EXPECT_EQ(docs[1].unknown_key_counts["openai-msg"]["/session_steps/*/z"], 1u);
  // No envelope changes nothing but the counts.
  auto before = docs;
  // The counts were set by the merge before, so even they must come out equal here. A merge that
  // added to old counts instead of rebuilding them would turn 1 into 2.
  ASSERT_TRUE(merge_storyline_envelope_unknown_fields(SourceFormat::atif, {}, bindings, docs));
  EXPECT_EQ(docs, before);
}

TEST(StorylineEnvelope, WriteAndReadBack) {
  std::vector<StorylineDocument> docs = {env_doc("s0"), env_doc("s1")};
  ASSERT_TRUE(unknown_fields_insert(docs[0].unknown_fields, "atif", "d", "/steps/0/x", json::Value(1)));
  const char* target = R"({"trajectories":[{},{}]})";

  // Only the export format's own fields: no envelope.
  json::Value out = env_parse(target);
  // Empty bindings are accepted here because the only field belongs to atif, the format being
  // written. A binding is required only once a document has foreign fields.
  ASSERT_TRUE(write_storyline_envelope(SourceFormat::atif, out, docs, {}));
  EXPECT_EQ(json::to_string(out), target);

  ASSERT_TRUE(unknown_fields_insert(docs[0].unknown_fields, "codex", "c", "/events/0/content/1/y", json::Value("v")));
  docs[1].unknown_fields.sources["claude-code"].source_document_id = "empty";  // empty source: never written

  struct Case {
    const char* name;
    const char* target;
    std::vector<CarrierBinding> bindings;
    const char* error;
  };
  // From here docs[0] holds a codex field, so each call has something to place. In "no binding"
  // only docs[1] is bound, which leaves that field without a carrier. The pointer "" in the next
  // cases names the document root.
  const Case failures[] = {
      {"no binding", target, {{"/trajectories/1", 1}}, "Storyline at index 0 has foreign unknown fields but no carrier binding"},
      {"missing carrier", target, {{"/trajectories/5", 0}},
       "carrier JSON Pointer '/trajectories/5' does not exist in target document"},
      {"reserved", R"({"_storyline":1})", {{"", 0}}, "target document already contains reserved key '_storyline'"},
      {"array root", R"([{}])", {{"", 0}}, "foreign unknown fields require an object document root"},
      {"bad index", target, {{"/trajectories/0", 4}}, "carrier '/trajectories/0' references missing Storyline index 4"},
  };
  for (const auto& c : failures) {
    json::Value doc = env_parse(c.target);
    auto st = write_storyline_envelope(SourceFormat::atif, doc, docs, c.bindings);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }

  out = env_parse(target);
  const std::vector<CarrierBinding> bindings = {{"/trajectories/0", 0}, {"/trajectories/1", 1}};
  ASSERT_TRUE(write_storyline_envelope(SourceFormat::atif, out, docs, bindings));
  // The atif field and the empty claude-code source are both absent, and so /trajectories/1 gets
  // no entry at all.
  EXPECT_EQ(json::to_string(out),
            R"({"_storyline":{"unknown_fields":{"by_trajectory":{"/trajectories/0":{"sources":{"codex":{"fields":)"
            R"({"/events/0/content/1/y":"v"},"source_document_id":"c"}}}},"version":1}},"trajectories":[{},{}]})");

  // Importing that document again restores the foreign fields.
  auto envelope = take_storyline_envelope(out);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(json::to_string(out), target);
  std::vector<StorylineDocument> imported = {env_doc("s0"), env_doc("s1")};
  // The envelope did not carry the atif field, so it is put back by hand, standing for what an
  // import of the format itself would supply. The merge then adds codex, and both are needed for
  // the comparison to hold.
  ASSERT_TRUE(unknown_fields_insert(imported[0].unknown_fields, "atif", "d", "/steps/0/x", json::Value(1)));
  ASSERT_TRUE(merge_storyline_envelope_unknown_fields(SourceFormat::atif, *envelope, bindings, imported));
  // Only docs[0] is compared: the empty claude-code source of docs[1] was not written, so it
  // cannot come back.
  EXPECT_EQ(imported[0].unknown_fields, docs[0].unknown_fields);
  EXPECT_EQ(imported[0].unknown_key_counts["codex"]["/events/*/content/*/y"], 1u);
}

}  // namespace
}  // namespace corvane::tessaly
