// Storyline documents turned into the JSON exchange formats through the one
// entry export and the document views use.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly-cli/src/records/peripheral_documents.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/storyline/validate.h"

namespace corvane::tessaly_cli {
namespace records_peripheral_documents_test {

using tessaly::SourceFormat;
using tessaly::StorylineDocument;

// Reads the sample from the source tree and decodes it as ATIF. A failed decode is recorded as a
// non-fatal failure, since gtest's ASSERT macros cannot be used in a function that returns a
// value, and the caller gets an empty vector. Tests that take front() must therefore assert that
// the result is not empty first.
std::vector<StorylineDocument> sample_documents() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/samples/fix-flaky-test.atif.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto docs = tessaly::decode_document(SourceFormat::atif, bytes.str());
  EXPECT_TRUE(docs) << docs.error().to_string();
  return docs ? std::move(*docs) : std::vector<StorylineDocument>{};
}

// An empty string means the document is valid. Otherwise the text is the one an encode error is
// later compared with.
std::string validation_message(const StorylineDocument& doc) {
  auto valid = tessaly::validate_storyline_document(doc);
  return valid ? "" : tessaly::input_issue_text(valid.error());
}

// A short conversation every encoding format can carry.
std::vector<StorylineDocument> conversation() {
  // The session and the agent id must both be filled: a later test clears each of them in turn to
  // make validation fail.
  StorylineDocument doc;
  doc.session = "s-1";
  doc.agent.id = "agent-1";
  tessaly::StorylineTurn ask;
  ask.id = 1;
  ask.src = "user";
  ask.msg = json::Value(std::string("why does the test flake?"));
  tessaly::StorylineTurn answer;
  answer.id = 2;
  answer.src = "agent";
  answer.msg = json::Value(std::string("a shared temp dir"));
  doc.turns = {ask, answer};
  return {doc};
}

// Each case is encoded twice, through encode_peripheral_documents and straight through the codec.
// The codec's text is parsed before the comparison, so the two must agree as JSON values while
// spacing plays no part.
TEST(PeripheralDocuments, EncodingFormatsGiveOneValue) {
  struct EncodeCase {
    SourceFormat format;
    std::vector<StorylineDocument> docs;
  };
  const std::vector<StorylineDocument> sample = sample_documents();
  ASSERT_FALSE(sample.empty());
  // The sample goes to actf as a single document and not to openai_msg at all, while the short
  // conversation runs through all four formats.
  const std::vector<EncodeCase> cases = {
      {SourceFormat::storyline, sample},          {SourceFormat::atif, sample},
      {SourceFormat::actf, {sample.front()}},     {SourceFormat::storyline, conversation()},
      {SourceFormat::atif, conversation()},       {SourceFormat::actf, conversation()},
      {SourceFormat::openai_msg, conversation()},
  };
  for (const EncodeCase& c : cases) {
    const std::string_view id = tessaly::source_format_identifier(c.format);
    auto value = encode_peripheral_documents(c.format, c.docs);
    // A fatal check, because the value is dereferenced below.
    ASSERT_TRUE(value) << id << ": " << value.error().to_string();
    std::string direct;
    ASSERT_TRUE(tessaly::encode_document(c.format, c.docs, direct));
    EXPECT_EQ(*value, json::parse(direct).value()) << id;
  }
}

TEST(PeripheralDocuments, WrittenMembersInNameOrder) {
  const std::vector<StorylineDocument> docs = sample_documents();
  ASSERT_FALSE(docs.empty());
  auto value = encode_peripheral_documents(SourceFormat::storyline, docs);
  ASSERT_TRUE(value) << value.error().to_string();
  // Whatever order the codec wrote, the value writes its members by name.
  std::vector<std::string> keys;
  // The codec's output may be one object or an array of them. For an array the first element
  // stands for the rest, and for anything else the pointer stays null and the next assertion stops
  // the test.
  const json::Value* object = value->is_object() ? &*value : nullptr;
  if (object == nullptr && value->is_array() && !value->as_array().empty()) object = &value->as_array().front();
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(object->is_object());
  for (const auto& [key, member] : object->as_object()) keys.push_back(key);
  // A single key would count as sorted whatever the writer did.
  ASSERT_GT(keys.size(), 1u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const std::string text = json::to_pretty_string(*object);
  std::size_t last = 0;
  for (const std::string& key : keys) {
    // A line break, exactly two spaces and then the quote match members of the outermost object
    // only, as nested ones are indented deeper and a line break inside a JSON string is escaped.
    // The first member is found at offset 1, right after the opening brace.
    const std::size_t at = text.find("\n  \"" + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
}

TEST(PeripheralDocuments, RefusedFormats) {
  const std::vector<StorylineDocument> docs = sample_documents();
  struct RefusalCase {
    SourceFormat format;
    const char* message;
  };
  // Two kinds of refusal are told apart by their wording, decode-only formats and formats outside
  // this exchange, yet both report the kind unsupported.
  for (const RefusalCase& c : std::vector<RefusalCase>{
           {SourceFormat::codex, "'codex' is decode-only and cannot be encoded"},
           {SourceFormat::claude_code, "'claude-code' is decode-only and cannot be encoded"},
           {SourceFormat::agenticmd, "'agenticmd' is not a peripheral JSON document format"},
           {SourceFormat::canonical_event, "'canonical-event' is not a peripheral JSON document format"},
           {SourceFormat::storyline_lance, "'storyline-lance' is not a peripheral JSON document format"},
       }) {
    auto value = encode_peripheral_documents(c.format, docs);
    ASSERT_FALSE(value) << c.message;
    EXPECT_EQ(value.error().to_string(), c.message);
    EXPECT_EQ(value.error().kind(), ErrorKind::unsupported);
  }
}

TEST(PeripheralDocuments, DocumentsCheckedBeforeTheFormat) {
  std::vector<StorylineDocument> docs = sample_documents();
  ASSERT_FALSE(docs.empty());
  StorylineDocument no_session = docs.front();
  no_session.session.clear();
  StorylineDocument no_agent = docs.front();
  no_agent.agent.id.clear();
  const std::string first_failure = validation_message(no_session);
  ASSERT_FALSE(first_failure.empty());
  // The two broken documents must fail with different texts, or the loop below could not tell
  // which of them was reported.
  ASSERT_NE(first_failure, validation_message(no_agent));
  docs.push_back(no_session);
  docs.push_back(no_agent);
  // One format that can be encoded, one that is decode-only and one that is not peripheral. All
  // three must give the message of the first invalid document, which shows that validation comes
  // before the format is judged and stops at the first failure.
  for (SourceFormat format : {SourceFormat::atif, SourceFormat::codex, SourceFormat::agenticmd}) {
    auto value = encode_peripheral_documents(format, docs);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().to_string(), first_failure) << tessaly::source_format_identifier(format);
  }
}

}  // namespace records_peripheral_documents_test
}  // namespace corvane::tessaly_cli
