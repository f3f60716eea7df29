// Bounded random mutation of the exchange-format fixtures: every decoder (and
// the writers, for whatever still decodes) must return a value or an error,
// never crash. The seed is fixed so a failure reproduces.
#include <gtest/gtest.h>

#include <random>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/tests/support/format_fixtures.h"

namespace corvane::tessaly {
namespace {

// The pass threshold at the end scales with this count: of 2000 inputs, more than 2000 / 20 = 100
// must still decode.
constexpr int kFuzzIterations = 2000;

// Splicing these in breaks the structure or reaches edge values: 1e400 is beyond a double,
// 9223372036854775808 is one past the int64 maximum, and a lone 0xff byte is not valid UTF-8.
// Changing the list's size or order changes which inputs the fixed seed produces.
const std::vector<std::string>& fuzz_tokens() {
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ",", ":", "\"", "null", "true", "0", "-1", "1e400", "\"step_id\"", "\"session_id\"",
      "\"tool_calls\"", "\"subagent_trajectories\"", "\"_storyline\"", "\"messages\"", "\"role\"", "\"tool\"",
      "\\u0000", "\n", "\xff", "NaN", "9223372036854775808", "\"/session_steps/0\""};
  return tokens;
}

// Applies one to four edits in sequence, each on the result of the one before. The loop stops once
// the text is empty, because the position is drawn modulo its size.
std::string mutate_bytes(std::string text, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    std::size_t pos = rng() % text.size();
    switch (rng() % 5) {
      case 0: text[pos] = static_cast<char>(rng() % 256); break;
      // A count reaching past the end is cut to the end by std::string, as is the length given to
      // substr below.
      case 1: text.erase(pos, 1 + rng() % 16); break;
      case 2: text.insert(pos, fuzz_tokens()[rng() % fuzz_tokens().size()]); break;
      case 3: {
        std::size_t len = 1 + rng() % 64;
        // substr yields a separate copy, so inserting it into the string it came from is well
        // defined.
        text.insert(pos, text.substr(rng() % text.size(), len));
        break;
      }
      default: text.resize(pos); break;
    }
  }
  return text;
}

json::Value random_scalar(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0: return json::Value();
    case 1: return json::Value(rng() % 2 == 0);
    case 2: return json::Value(static_cast<std::int64_t>(rng() % 5) - 1);
    case 3: return json::Value("");
    case 4: return json::Value(json::Array{});
    case 5: return json::Value(json::Object{});
    default: return json::Value("x");
  }
}

// Replaces, removes or wraps one randomly chosen value of the tree.
void mutate_tree(json::Value& value, std::mt19937_64& rng, int depth = 0) {
  // One level in four stops the descent early, so whole subtrees get replaced and not just leaves.
  // The depth test bounds the recursion at depth 13.
  bool stop_here = rng() % 4 == 0 || depth > 12;
  if (auto* obj = value.if_object(); obj && !obj->empty() && !stop_here) {
    auto it = obj->begin() + static_cast<std::ptrdiff_t>(rng() % obj->size());
    if (rng() % 8 == 0) {
      // The key is copied so that erase is not handed a reference into the entry it removes.
      obj->erase(std::string(it->first));
      return;
    }
    mutate_tree(it->second, rng, depth + 1);
    return;
  }
  if (auto* arr = value.if_array(); arr && !arr->empty() && !stop_here) {
    std::size_t i = rng() % arr->size();
    if (rng() % 8 == 0) {
      arr->push_back((*arr)[i]);
      return;
    }
    mutate_tree((*arr)[i], rng, depth + 1);
    return;
  }
  // Reached by scalars, empty containers and early stops: one time in five the value is wrapped in
  // a one-element array, otherwise it is replaced.
  value = rng() % 5 == 0 ? json::Value(json::Array{value}) : random_scalar(rng);
}

// Tries every listed format whatever detection says, and drops the results, since an error is as
// acceptable as a value here.
void run_every_decoder(std::string_view input) {
  (void)detect_document_format(std::string_view("fuzz/session_steps.json"), input);
  DocumentDecodeOptions options;
  options.source_path = "fuzz/session_steps.json";
  options.max_record_bytes = 1 << 20;
  for (SourceFormat f : {SourceFormat::claude_code, SourceFormat::codex, SourceFormat::atif, SourceFormat::openai_msg,
                         SourceFormat::storyline}) {
    auto docs = decode_document(f, input, options);
    if (!docs) continue;
    for (SourceFormat target : {SourceFormat::atif, SourceFormat::openai_msg, SourceFormat::storyline}) {
      std::string out;
      (void)encode_document(target, *docs, out);
    }
  }
}

TEST(FormatsFuzz, MutatedFixturesNeverCrashTheDecoders) {
  const std::vector<std::string> seeds = {formats_test::read_fixture("atif_with_subagents.json"),
                                          formats_test::read_fixture("openai_corpus_object.json"),
                                          formats_test::read_fixture("openai_corpus_array.json"),
                                          formats_test::read_fixture("exchange2/claude-session-demo.jsonl"),
                                          formats_test::read_fixture("exchange2/rollout-2026-03-02T10-15-00-demo.jsonl")};
  std::vector<json::Value> trees;
  // A seed that is not one single JSON value still pushes a null, which keeps trees and seeds
  // aligned by index and sends that seed to the byte edits below.
  for (const auto& s : seeds) trees.push_back(formats_test::parse_json_or_null(s));
  std::mt19937_64 rng(0x7e55a1);
  int decoded_any = 0;
  for (int i = 0; i < kFuzzIterations; ++i) {
    std::size_t which = rng() % seeds.size();
    std::string input;
    if (i % 2 == 0 || trees[which].is_null()) {
      input = mutate_bytes(seeds[which], rng);
    } else {
      // Working on a copy keeps the edits of one iteration out of later ones.
      json::Value tree = trees[which];
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) mutate_tree(tree, rng);
      input = json::to_string(tree);
    }
    run_every_decoder(input);
    // Counts an input once even when both formats accept it.
    if (decode_document(SourceFormat::atif, input) || decode_document(SourceFormat::openai_msg, input)) ++decoded_any;
  }
  // The structural mutations leave many inputs valid, so the writers ran too.
  EXPECT_GT(decoded_any, kFuzzIterations / 20);
}

}  // namespace
}  // namespace corvane::tessaly
