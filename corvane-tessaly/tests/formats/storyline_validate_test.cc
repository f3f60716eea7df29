/*
 * Checks validate_storyline_document by breaking one valid document in many small ways and
 * comparing the message it returns. Each table row starts from a fresh sv_base document, applies
 * its edit, and goes through sv_check, which turns the result into plain text. Some rows break
 * several rules at once to pin down which is reported first. A second test covers
 * refresh_unknown_key_counts, which rebuilds the counts that the validator compares with the
 * unknown fields.
 */
#include <gtest/gtest.h>

#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly {
namespace {

// Sets just the two fields that must be filled in for a document to pass, so any error in a row
// comes from that row's edit.
StorylineDocument sv_base() {
  StorylineDocument d;
  d.session = "s";
  d.agent.id = "a";
  return d;
}

// The default src is non-empty because an empty one is an error by itself and would hide the rule
// a row is after.
StorylineTurn sv_turn(std::int64_t id, std::string src = "user") {
  StorylineTurn t;
  t.id = id;
  t.src = std::move(src);
  return t;
}

// fn has a valid default for the same reason; rows that test the name pass an empty one
// explicitly.
StorylineToolCall sv_call(std::string tcid, std::string fn = "f") {
  StorylineToolCall c;
  c.tcid = std::move(tcid);
  c.fn = std::move(fn);
  return c;
}

// Folding success into "ok" lets one message column describe both valid and invalid rows.
std::string sv_check(const StorylineDocument& d) {
  auto r = validate_storyline_document(d);
  return r ? "ok" : r.error().message;
}

TEST(StorylineValidate, EachCheckInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(StorylineDocument&);
    const char* message;
  };
  const Case cases[] = {
      {"valid", [](StorylineDocument&) {}, "ok"},
      {"schema first even when all else is wrong",
       [](StorylineDocument& d) {
         // Three rules are broken together, and only the schema error may be reported. A document
         // of another version must not be judged by the rules of this one.
         d.schema_version = "storyline/v2";
         d.session.clear();
         d.agent.id.clear();
       },
       "unsupported storyline schema_version 'storyline/v2'; expected storyline/v1"},
      {"session", [](StorylineDocument& d) { d.session.clear(); }, "storyline.session is required"},
      {"trajectory empty", [](StorylineDocument& d) { d.trajectory = ""; }, "storyline.trajectory must be non-empty when present"},
      {"agent", [](StorylineDocument& d) { d.agent.id.clear(); }, "storyline.agent.id is required"},
      {"task empty llm", [](StorylineDocument& d) { d.task = StorylineTask{std::nullopt, StorylineTaskLlm{}, std::nullopt}; },
       "storyline.task must contain env, llm, or result"},
      {"task env only empty state",
       [](StorylineDocument& d) {
         // An env whose state is an empty object counts as no content, so the task is rejected
         // just like one with an empty llm.
         StorylineEnv env;
         env.state = json::Object();
         d.task = StorylineTask{env, std::nullopt, std::nullopt};
       },
       "storyline.task must contain env, llm, or result"},
      {"task k zero", [](StorylineDocument& d) { d.task = StorylineTask{std::nullopt, StorylineTaskLlm{0}, std::nullopt}; },
       "storyline.task.llm.k must be positive"},
      {"task k negative", [](StorylineDocument& d) { d.task = StorylineTask{std::nullopt, StorylineTaskLlm{-1}, std::nullopt}; },
       "storyline.task.llm.k must be positive"},
      {"task result with other key",
       [](StorylineDocument& d) {
         // A result whose only content is an extra key is enough to make the task non-empty.
         StorylineTaskResult r;
         r.other.set("x", json::Value(1));
         d.task = StorylineTask{std::nullopt, std::nullopt, r};
       },
       "ok"},
      {"document explicit empty prompt", [](StorylineDocument& d) { d.prompt = StorylinePrompt{"", ""}; },
       "storyline.prompt must contain a non-empty system or user"},
      {"origin format", [](StorylineDocument& d) { d.origin = StorylineOrigin{"", std::nullopt, std::nullopt}; }, "storyline.origin.format must be non-empty"},
      {"origin schema", [](StorylineDocument& d) { d.origin = StorylineOrigin{"f", "", ""}; },
       "storyline.origin.schema_version must be non-empty when present"},
      {"origin document id", [](StorylineDocument& d) { d.origin = StorylineOrigin{"f", std::nullopt, ""}; },
       "storyline.origin.document_id must be non-empty when present"},
      {"counts missing",
       [](StorylineDocument& d) { (void)unknown_fields_insert(d.unknown_fields, "atif", "d", "/x", json::Value(1)); },
       "storyline unknown_key_counts do not match unknown_fields"},
      {"counts matching",
       [](StorylineDocument& d) {
         (void)unknown_fields_insert(d.unknown_fields, "atif", "d", "/x", json::Value(1));
         // One stored field at /x needs a count of exactly 1. The row before makes the same insert
         // without this line and fails, since inserting a field does not update the counts.
         d.unknown_key_counts["atif"]["/x"] = 1;
       },
       "ok"},
      {"bad stored pointer",
       [](StorylineDocument& d) { d.unknown_fields.sources["atif"].fields["x"] = json::Value(1); },
       "JSON Pointer must be empty or start with '/'"},
      {"turn src", [](StorylineDocument& d) { d.turns.push_back(sv_turn(4, "")); }, "turn id=4 src is required"},
      {"copied prompt",
       [](StorylineDocument& d) {
         // The prompt has a real system text, so it would be valid on an ordinary turn; the copied
         // flag alone makes it an error.
         d.turns.push_back(sv_turn(2));
         d.turns.back().copied = true;
         d.turns.back().prompt = StorylinePrompt{"sys", std::nullopt};
       },
       "turn id=2 copied context must not contain prompt"},
      {"turn explicit empty prompt",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(2));
         // A turn may state that both prompts are empty, while the document prompt with the same
         // two empty strings is rejected above.
         d.turns.back().prompt = StorylinePrompt{"", ""};
       },
       "ok"},
      {"turn blank prompt",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(2));
         // Here user is absent rather than empty, so this is not the explicit empty pair and the
         // turn is rejected.
         d.turns.back().prompt = StorylinePrompt{"", std::nullopt};
       },
       "turn id=2 prompt must contain a non-empty system or user, or explicit empty system and user"},
      {"duplicate turn id",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(3));
         d.turns.push_back(sv_turn(3));
       },
       "duplicate turn id 3"},
      {"empty tcid and fn",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(1));
         // Both strings are empty, and the id is reported before the function name.
         d.turns.back().tool_calls = {sv_call("", "")};
       },
       "turn id=1 tool_call_id must be non-empty"},
      {"empty fn",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(1));
         d.turns.back().tool_calls = {sv_call("t", "")};
       },
       "turn id=1 function_name must be non-empty"},
      {"empty response",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(1));
         d.turns.back().tool_calls = {sv_call("t")};
         // tool_calls is optional, hence the arrow; the assignment above has just filled it. The
         // response exists but has neither status nor exit code.
         d.turns.back().tool_calls->back().response = StorylineToolResponse{};
       },
       "turn id=1 tool_call response must contain status or exit_code"},
      {"exit code only",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(1));
         d.turns.back().tool_calls = {sv_call("t")};
         // Exit code 0 counts as present. Testing the value for truth instead of testing whether
         // it is set would reject this row.
         d.turns.back().tool_calls->back().response = StorylineToolResponse{std::nullopt, 0};
       },
       "ok"},
      {"duplicate tcid across turns",
       [](StorylineDocument& d) {
         d.turns.push_back(sv_turn(1));
         // Tool call ids must be unique over the whole document, not just within a turn, so the
         // second "t9" fails although it sits in turn 2.
         d.turns.back().tool_calls = {sv_call("t9")};
         d.turns.push_back(sv_turn(2));
         d.turns.back().tool_calls = {sv_call("t9")};
       },
       "duplicate tool_call_id t9"},
  };
  for (const auto& c : cases) {
    StorylineDocument d = sv_base();
    c.edit(d);
    EXPECT_EQ(sv_check(d), c.message) << c.name;
  }
  StorylineDocument d = sv_base();
  d.schema_version = "x";
  // An unknown schema version has its own kind, so callers can tell a format they do not support
  // from a document that is malformed.
  EXPECT_EQ(validate_storyline_document(d).error().kind, InputIssue::Kind::unsupported);
  d = sv_base();
  d.session.clear();
  EXPECT_EQ(validate_storyline_document(d).error().kind, InputIssue::Kind::invalid);
}

TEST(StorylineValidate, RefreshCounts) {
  StorylineDocument d = sv_base();
  ASSERT_TRUE(unknown_fields_insert(d.unknown_fields, "codex", "c", "/events/1/x", json::Value(1)));
  ASSERT_TRUE(unknown_fields_insert(d.unknown_fields, "codex", "c", "/events/2/x", json::Value(1)));
  ASSERT_TRUE(refresh_unknown_key_counts(d));
  EXPECT_EQ(d.unknown_key_counts["codex"]["/events/*/x"], 2u);
  EXPECT_EQ(sv_check(d), "ok");
  // Writing straight into the map skips the pointer check, which is how a key without a leading
  // '/' gets in.
  d.unknown_fields.sources["codex"].fields["bad"] = json::Value(1);
  auto old = d.unknown_key_counts;
  EXPECT_FALSE(refresh_unknown_key_counts(d));
  // A failed refresh must keep the old counts, not leave them empty or half rebuilt.
  EXPECT_EQ(d.unknown_key_counts, old);
  // The third member is added to the message in parentheses.
  EXPECT_EQ(input_issue_text(InputIssue{InputIssue::Kind::invalid, "m", "attempt a"}), "m (attempt a)");
}

}  // namespace
}  // namespace corvane::tessaly
