// `tessaly find` through the built program over a Storyline store of a few
// thousand mixed Chinese/English steps: every form of --match against an
// oracle of the generated texts, identity lookups, limits, output forms and
// the refusals with their messages and exit statuses.
#include <set>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/tests/search/find_test_support.h"

namespace corvane::tessaly_cli {
namespace find_command_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;
using StepKey = std::pair<std::string, std::int64_t>;

// One generated step and what the oracle knows of it.
struct GeneratedStep {
  // Ids run from doc-000 to doc-299. The lookups in IdentityLookupsAndTheTableForm expect the
  // session id of a stored document to be the same text as its document id.
  std::string document_id;
  // The position within the document, 0 to 9. Oracle pairs can equal the printed ones as long as
  // the store also numbers the steps of a document from 0.
  std::int64_t step_id = 0;
  std::string source;
  // Starts with "kernel", followed by three drawn words that may repeat. The stored text is these
  // words in this order, joined with single spaces.
  std::vector<std::string> words;
  std::int64_t latency_ms = 0;
  std::string tool;
};

// 300 documents of 10 steps give 3,000 steps. Document ids are padded to three digits, so beyond
// 1,000 documents their text order would no longer follow their numeric order.
constexpr int kDocuments = 300;
constexpr int kStepsPerDocument = 10;

// Builds the same steps on each run, so a failing case can be repeated. The result is flat,
// document after document: step `s` of document `d` sits at index d * 10 + s, which SetUpTestSuite
// relies on.
std::vector<GeneratedStep> generate_steps() {
  static const std::vector<std::string> kVocabulary = {"upload", "timeout", "python", "清华大学", "北京",
                                                       "天气",   "模型",    "socket", "compiler", "lantern"};
  std::vector<GeneratedStep> steps;
  std::uint64_t state = 12345;
  auto next = [&] {
    // A linear congruential step on an unsigned 64-bit state, where overflow wraps by definition
    // of the language.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator have short periods, and the lowest one just alternates.
    // Taking the top 31 bits keeps `next() % 2` and `next() % 10` from following a simple pattern.
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (int d = 0; d < kDocuments; ++d) {
    for (int s = 0; s < kStepsPerDocument; ++s) {
      GeneratedStep step;
      step.document_id = fmt::format("doc-{:03}", d);
      step.step_id = s;
      // Roles repeat with period three: steps 0, 3, 6 and 9 are user steps, 1, 4 and 7 agent
      // steps, 2, 5 and 8 system steps.
      step.source = s % 3 == 0 ? "user" : s % 3 == 1 ? "agent" : "system";
      step.words.push_back("kernel");  // every step: the common word
      for (int w = 0; w < 3; ++w) step.words.push_back(kVocabulary[next() % kVocabulary.size()]);
      // d % 97 == 5 holds for documents 5, 102, 199 and 296, so four steps hold the word, each of
      // them step 4 and therefore an agent step. It takes no draw, so the random sequence stays
      // the same with or without it.
      if (d % 97 == 5 && s == 4) step.words.push_back("zebra");  // rare word
      step.latency_ms = static_cast<std::int64_t>(next() % 1000);
      // "python" is a vocabulary word too. A step that has it as its tool but not among its words
      // must stay out of the hits for `--match python`, so the overlap checks that text terms
      // don't read the metrics.
      step.tool = next() % 2 ? "bash" : "python";
      steps.push_back(std::move(step));
    }
  }
  return steps;
}

// The published store and the generated steps are static and shared by the tests, which just read
// them; what a run might keep in its home directory is separate for each test.
class FindCommand : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the 3,000 steps are published a single time.
  // `steps_` has to be filled before the documents are built from it, and it stays in memory
  // afterwards as the oracle's data.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    store_ = (fs::path(scratch_->str()) / "logs").string();
    files_ = (fs::path(scratch_->str()) / "files").string();
    steps_ = generate_steps();
    std::vector<tessaly::StorylineDocument> docs;
    for (int d = 0; d < kDocuments; ++d) {
      std::vector<tessaly::find_testing::StepText> texts;
      for (int s = 0; s < kStepsPerDocument; ++s) {
        const GeneratedStep& step = steps_[d * kStepsPerDocument + s];
        std::string text;
        for (const std::string& w : step.words) text += (text.empty() ? "" : " ") + w;
        json::Object metrics;
        // The latency is kept as a JSON number and the tool as a JSON string. The `#json.metrics`
        // cases query them under these key names, so a key renamed here must be renamed there.
        metrics.set("latency_ms", json::Value(step.latency_ms));
        metrics.set("tool", json::Value(step.tool));
        texts.emplace_back(step.source, text, json::Value(std::move(metrics)));
      }
      docs.push_back(tessaly::find_testing::document_with_steps(steps_[d * kStepsPerDocument].document_id, texts));
    }
    tessaly::find_testing::publish_store(store_, std::move(docs));
    fs::create_directories(files_);
    // Gives `files_` a Storyline JSON file but no published store, which the last refusal case
    // needs. The temporary stream closes the file at the end of this statement, before a program
    // run can read it.
    std::ofstream(files_ + "/a.storyline.json") << R"({"session":"only","agent":{"id":"a","name":"A"},"turns":[]})";
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // Each test gets its own fixture object from googletest and with it a new `home_`, so settings
  // or state left there by one test can't reach another.
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str());
  }
  // The (document_id, step_id) pairs `find --match text` prints as JSON.
  std::set<StepKey> found(const std::string& text) {
    // The result limit of 100,000 is far above the 3,000 steps and the byte limit is raised to
    // match, so the answer is complete and can be compared with the whole oracle set.
    auto r = run({"find", store_, "--match", text, "--format", "json", "--max-results", "100000",
                  "--max-output-bytes", "1GiB"});
    EXPECT_EQ(r.exit_status, 0) << text << ": " << r.err;
    std::set<StepKey> out;
    auto doc = json::parse(r.out);
    // Output that doesn't parse is recorded as a failure and gives an empty set instead of ending
    // the test, so a loop over cases goes on to its next expression.
    if (!doc) {
      ADD_FAILURE() << text << ": " << doc.error().to_string();
      return out;
    }
    // Collecting into a set drops order and repeats, so comparisons made through this helper are
    // about membership. AResultLimitKeepsTheFirstOfAllMatches covers order, and
    // RepeatedMatchOptionsAreAnded compares the length of the printed array.
    for (const json::Value& m : doc->find("matches")->as_array()) {
      out.insert({m.find("document_id")->as_string(), *m.find("step_id")->get_i64()});
    }
    return out;
  }
  // Filters the generated steps directly, without the program or the store, and returns the same
  // kind of pairs as `found`, so the two sets compare with ==.
  static std::set<StepKey> oracle(const std::function<bool(const GeneratedStep&)>& keep) {
    std::set<StepKey> out;
    for (const GeneratedStep& s : steps_) {
      if (keep(s)) out.insert({s.document_id, s.step_id});
    }
    return out;
  }
  // Compares whole words exactly. No vocabulary word is part of another, which lets this agree
  // with a token search; adding a word such as 大学 could break that, since a tokenizer may find it
  // inside 清华大学.
  static bool has(const GeneratedStep& s, const std::string& word) {
    return std::find(s.words.begin(), s.words.end(), word) != s.words.end();
  }
  // Held by pointer so that the directory is created in SetUpTestSuite and released in
  // TearDownTestSuite, not during static initialisation and program exit.
  static inline ScratchDir* scratch_ = nullptr;
  static inline std::string store_, files_;
  static inline std::vector<GeneratedStep> steps_;
  ScratchDir home_;
};

TEST_F(FindCommand, EveryFormOfMatchFindsTheOracleSteps) {
  struct Case {
    std::string match;
    std::function<bool(const GeneratedStep&)> keep;
  };
  // Each expression stands beside the same condition written in C++. Operators appear in upper and
  // lower case. `#message` takes a word whatever the role, while `#user`, `#agent` and `#system`
  // also fix the step's source. `#reasoning(kernel)` is empty because the generated text is
  // message text, and `NOT kernel` because each step holds that word.
  const std::vector<Case> cases = {
      {"zebra", [](const auto& s) { return has(s, "zebra"); }},
      {"kernel", [](const auto&) { return true; }},
      {"北京", [](const auto& s) { return has(s, "北京"); }},
      {"清华大学", [](const auto& s) { return has(s, "清华大学"); }},
      // A quoted phrase is one term; the index matches any of its words.
      {"\"upload timeout\"", [](const auto& s) { return has(s, "upload") || has(s, "timeout"); }},
      {"zebra OR 北京", [](const auto& s) { return has(s, "zebra") || has(s, "北京"); }},
      {"lantern AND NOT socket", [](const auto& s) { return has(s, "lantern") && !has(s, "socket"); }},
      {"(zebra OR python) and 天气",
       [](const auto& s) { return (has(s, "zebra") || has(s, "python")) && has(s, "天气"); }},
      {"#user(compiler)", [](const auto& s) { return has(s, "compiler") && s.source == "user"; }},
      {"#agent(模型)", [](const auto& s) { return has(s, "模型") && s.source == "agent"; }},
      {"#system(socket) OR #message(zebra)",
       [](const auto& s) { return (has(s, "socket") && s.source == "system") || has(s, "zebra"); }},
      {"#all(lantern)", [](const auto& s) { return has(s, "lantern"); }},
      {"#reasoning(kernel)", [](const auto&) { return false; }},
      {"NOT kernel", [](const auto&) { return false; }},
  };
  for (const Case& c : cases) {
    const std::set<StepKey> expected = oracle(c.keep);
    EXPECT_EQ(found(c.match), expected) << c.match << " (expected " << expected.size() << ")";
  }
}

TEST_F(FindCommand, JsonPredicatesOnStepMetrics) {
  struct Case {
    std::string match;
    std::function<bool(const GeneratedStep&)> keep;
  };
  // Latencies run from 0 to 999, so `>= 990` keeps about one step in a hundred. The last case has
  // a bare `$` path without a column name; next to a text term it must still read the step's
  // metrics.
  const std::vector<Case> cases = {
      {"#json.metrics($.latency_ms) >= 990", [](const auto& s) { return s.latency_ms >= 990; }},
      {"python AND #json.metrics($.tool) = bash", [](const auto& s) { return has(s, "python") && s.tool == "bash"; }},
      {"upload AND $.latency_ms<20", [](const auto& s) { return has(s, "upload") && s.latency_ms < 20; }},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.match), oracle(c.keep)) << c.match;
  // Without a text term or a metrics column the predicate reaches the runs.
  auto runs = run({"find", store_, "--match", "$.n=1", "--format", "json"});
  ASSERT_EQ(runs.exit_status, 0) << runs.err;
  // The searched text includes the space after the colon, so these two checks also depend on the
  // JSON being printed in its indented form.
  EXPECT_NE(runs.out.find("\"scope\": \"runs\""), std::string::npos) << runs.out;
  EXPECT_NE(runs.out.find("\"mode\": \"json\""), std::string::npos) << runs.out;
}

TEST_F(FindCommand, RepeatedMatchOptionsAreAnded) {
  // No generated step sets `k` in extra, so the JSON half of the OR adds no hits and the oracle
  // below leaves it out. It is there to bring a text term and a JSON predicate together in one
  // expression.
  auto r = run({"find", store_, "--match", "zebra OR #json.extra($.k) = 1", "--match", "NOT 北京", "--format", "json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.has_value());
  const std::set<StepKey> expected = oracle([](const auto& s) { return has(s, "zebra") && !has(s, "北京"); });
  // Compares the length of the printed array, not a set, so a step printed twice would fail here.
  EXPECT_EQ(doc->find("matches")->as_array().size(), expected.size());
  const json::Value* query = doc->find("query");
  EXPECT_EQ(query->find("matches")->as_array().size(), 2u);
  // Terms are shown as written, JSON predicates as the SQL they run as.
  EXPECT_EQ(query->find("expression")->as_string(),
            "((#content(\"zebra\") OR (json_extract(extra, '$.k') = '1')) AND NOT (#content(\"北京\")))");
  const json::Value* search = doc->find("search");
  // The expression mixes both kinds of predicate, and the mode names both. A search by JSON alone
  // reports "json", and a lookup by ids reports "identity".
  EXPECT_EQ(search->find("mode")->as_string(), "fts+json");
  EXPECT_EQ(search->find("scope")->as_string(), "steps");
  EXPECT_EQ(search->find("tokenizer")->as_string(), "jieba");
  // The summary goes to stderr, which leaves stdout as pure JSON for the parse above. It starts
  // with the snapshot id and closes with the match count and the truncation flag.
  EXPECT_TRUE(r.err.starts_with("snapshot_id=")) << r.err;
  EXPECT_NE(r.err.find(fmt::format(" matches={} truncated=false\n", expected.size())), std::string::npos) << r.err;
}

TEST_F(FindCommand, ACommonWordIsShownOnceNotOncePerHit) {
  // Every one of the 3,000 steps holds "kernel": the JSON answer stays small.
  auto r = run({"find", store_, "--match", "kernel", "--match", "#user(kernel)", "--max-results", "3", "--format",
                "json", "--max-output-bytes", "4000"});
  // Success already shows that the answer fits the 4,000 byte limit, since a result above its byte
  // limit exits with status 5, as ResultLimits checks.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  EXPECT_EQ(doc->find("query")->find("expression")->as_string(), "(#content(\"kernel\") AND #user(\"kernel\"))");
  const auto& matches = doc->find("matches")->as_array();
  ASSERT_EQ(matches.size(), 3u);
  // `#user` leaves steps 0, 3, 6 and 9 of each document, so the first hits are steps 0 and 3 of
  // doc-000. With 1,200 user steps in the store and a limit of 3, the answer must be marked
  // truncated.
  EXPECT_EQ(matches[0].find("document_id")->as_string(), "doc-000");
  EXPECT_EQ(*matches[0].find("step_id")->get_i64(), 0);
  EXPECT_EQ(*matches[1].find("step_id")->get_i64(), 3);
  EXPECT_TRUE(doc->find("truncated")->as_bool());
}

TEST_F(FindCommand, IdentityLookupsAndTheTableForm) {
  auto runs = run({"find", store_, "--document-id", "doc-007", "--format", "table"});
  ASSERT_EQ(runs.exit_status, 0) << runs.err;
  // Columns are padded to the widest cell plus two spaces. In the row below, "." fills the 8
  // places of "SOURCE" and its gap, "doc-007" the 13 of "DOCUMENT ID", and "-" stands for the
  // absent run id.
  EXPECT_TRUE(runs.out.starts_with("SOURCE  DOCUMENT ID  RUN ID  SESSION ID  PREVIEW\n")) << runs.out;
  EXPECT_NE(runs.out.find(".       doc-007      -       doc-007"), std::string::npos) << runs.out;

  // Adding a step id turns the lookup from runs to steps. Step 3 is a user step because 3 % 3 is
  // 0, and its preview begins with "kernel", the first word of each generated text.
  auto step = run({"find", store_, "--session-id", "doc-007", "--step-id", "3", "--format", "json"});
  ASSERT_EQ(step.exit_status, 0) << step.err;
  auto doc = json::parse(step.out);
  ASSERT_TRUE(doc.has_value()) << step.out;
  const auto& matches = doc->find("matches")->as_array();
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].find("step_source")->as_string(), "user");
  EXPECT_TRUE(matches[0].find("preview")->as_string().starts_with("kernel ")) << step.out;
  EXPECT_EQ(doc->find("search")->find("mode")->as_string(), "identity");
  // A lookup by ids has no text to split, so the tokenizer is present as null, whereas the
  // expression key is missing altogether.
  EXPECT_TRUE(doc->find("search")->find("tokenizer")->is_null());
  EXPECT_EQ(doc->find("query")->find("expression"), nullptr);

  auto none = run({"find", store_, "--match", "nothingmatchesthis", "--format", "table"});
  // Finding no match is a successful run with status 0; a caller has to read the count to tell it
  // from a hit.
  ASSERT_EQ(none.exit_status, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("(0 matches)\n")) << none.out;
  EXPECT_NE(none.err.find(" matches=0 truncated=false"), std::string::npos);

  auto piped = run({"find", store_, "--match", "zebra"});  // auto: not a terminal, so JSON
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("{\n  \"dataset_uri\": ")) << piped.out;
}

TEST_F(FindCommand, ResultLimits) {
  auto two = run({"find", store_, "--match", "kernel", "--max-results", "2", "--format", "table"});
  ASSERT_EQ(two.exit_status, 0) << two.err;
  EXPECT_TRUE(two.out.ends_with("(truncated)\n")) << two.out;
  EXPECT_NE(two.err.find(" matches=2 truncated=true"), std::string::npos) << two.err;
  // The limit equals the number of hits, four. Reaching the limit exactly must not be reported as
  // truncated; that needs at least one further match.
  auto exact = run({"find", store_, "--match", "zebra", "--max-results", std::to_string(oracle([](const auto& s) {
                                                                          return has(s, "zebra");
                                                                        }).size()),
                    "--format", "json"});
  ASSERT_EQ(exact.exit_status, 0) << exact.err;
  EXPECT_NE(exact.err.find("truncated=false"), std::string::npos) << exact.err;
  auto bytes = run({"find", store_, "--match", "kernel", "--max-output-bytes", "2000"});
  // An answer above the byte limit is refused with a status of its own, 5, where the refusals in
  // RefusalsGiveTheirMessagesAndStatuses give 1. Exceeding `--max-results` instead shortens the
  // answer and still succeeds.
  EXPECT_EQ(bytes.exit_status, 5);
  EXPECT_NE(bytes.err.find("find result exceeds max_output_bytes limit of 2000"), std::string::npos) << bytes.err;
}

TEST_F(FindCommand, AResultLimitKeepsTheFirstOfAllMatches) {
  // Under a limit a find answers from the first matches only; it must print
  // exactly the first matches of the unlimited find, in the same order.
  auto matches = [&](const std::string& text, const std::string& limit) {
    auto r = run({"find", store_, "--match", text, "--format", "json", "--max-results", limit, "--max-output-bytes",
                  "1GiB"});
    EXPECT_EQ(r.exit_status, 0) << text << ": " << r.err;
    json::Array out;
    // Output that can't be read leaves the array empty. For the expressions that do have matches,
    // the emptiness check in the loop below then reports it.
    if (auto doc = json::parse(r.out); doc && doc->find("matches")) out = doc->find("matches")->as_array();
    return out;
  };
  for (const std::string text : {"python", "lantern AND NOT socket", "kernel AND NOT (python OR 北京)",
                                 "NOT zebra AND (upload OR 天气)", "python AND NOT #user(python)", "NOT kernel",
                                 "zebra OR NOT kernel"}) {
    const json::Array all = matches(text, "100000");
    // Of these expressions just "NOT kernel" has no matches. Without this check, two empty answers
    // would compare equal and the limits would go untested.
    EXPECT_EQ(all.empty(), text == "NOT kernel") << text;
    for (std::size_t limit : {1, 7, 40}) {
      const json::Array first = matches(text, std::to_string(limit));
      // `min` covers limits above the number of matches: "zebra OR NOT kernel" has four, so limits
      // 7 and 40 must give those four again.
      const json::Array want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
      EXPECT_EQ(json::to_string(json::Value(first)), json::to_string(json::Value(want))) << text << " " << limit;
    }
  }
}

TEST_F(FindCommand, RefusalsGiveTheirMessagesAndStatuses) {
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // One byte more than the 4,096 that the message names as the limit.
  const std::string big(4097, 'x');
  // In "a OR" the input ends where a predicate is due, hence the empty text in "near ''". `#User`
  // is refused because field names are case-sensitive. `meta` is refused beside a text term, which
  // fixes the scope to steps. The last case searches the directory that has a JSON file but no
  // store.
  const std::vector<Refusal> cases = {
      {{"find", store_, "--source", "s"}, 1, "find requires an identity predicate or --match"},
      {{"find", store_, "--match", "  "}, 1, "--match must not be empty"},
      {{"find", store_, "--match", big}, 1, "--match must not exceed 4096 bytes"},
      {{"find", store_, "--match", "a OR"}, 1, "expected a find predicate near ''"},
      {{"find", store_, "--match", "(a"}, 1, "missing ')' in --match expression"},
      {{"find", store_, "--match", "#User(x)"}, 1, "unknown find text field '#User'"},
      {{"find", store_, "--match", "$.x"}, 1, "JSON find predicate must use PATH=VALUE"},
      {{"find", store_, "--match", "kernel AND #json.meta($.a) = 1"}, 1,
       "JSON column 'meta' is not available for this find scope"},
      {{"find", store_, "--match", "#json(a) = 1"}, 1, "JSON find path must start with '$'"},
      {{"find", store_, "--match", "x", "--source", "/abs"}, 1, "--source must be a Dataset-relative Source path"},
      {{"find", store_, "--match", "x", "--source", "a/../b"}, 1, "--source must not traverse outside the Dataset"},
      {{"find", store_, "--run-id", ""}, 1, "--run-id must not be empty"},
      {{"find", store_, "--match", "x", "--max-results", "0"}, 1, "--max-results must be greater than zero"},
      {{"find", files_, "--match", "kernel"}, 1, "no ready Storyline store was searched"},
  };
  for (const Refusal& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
    // A refused command must leave stdout empty, so a program reading from the pipe gets no
    // partial answer.
    EXPECT_TRUE(r.out.empty()) << c.message;
  }
}

// The steps `find --match text` prints, as (document_id, step_id) pairs.
std::set<StepKey> imported_steps_found(const fs::path& cwd, const std::string& dataset, const std::string& text) {
  auto r = exchange_test::run_in(cwd, {"find", dataset, "--match", text, "--format", "json"});
  EXPECT_EQ(r.exit_status, 0) << text << ": " << r.err;
  std::set<StepKey> out;
  auto doc = json::parse(r.out);
  if (!doc) {
    ADD_FAILURE() << text << ": " << doc.error().to_string() << r.out;
    return out;
  }
  // Checks that a text index was available, so the words were not merely found in a search without
  // one.
  EXPECT_TRUE(doc->find("search")->find("fts_available")->as_bool()) << r.out;
  for (const json::Value& m : doc->find("matches")->as_array()) {
    out.insert({m.find("document_id")->as_string(), *m.find("step_id")->get_i64()});
  }
  return out;
}

TEST(FindLargeMessage, WordsOfTheStoredPreviewAreFound) {
  exchange_test::Scratch dir;
  // A message of about 84 KB is kept in the content store; its cell holds a
  // descriptor with the first 256 bytes as preview.
  std::string large = "Aardvark burrows";
  while (large.size() < 84 * 1024) large += " filler text of a long tool transcript";
  // The text before this is at least 84 * 1024 = 86,016 bytes long, which puts "Zeppelin" far
  // beyond the 256 bytes of the preview. "Aardvark burrows" takes the first 16 bytes and lies well
  // inside it.
  large += " Zeppelin";
  // The text holds just letters and spaces, so it can be pasted into the JSON string without
  // escaping.
  const std::string file =
      "{\"session_steps\": [{\"session_id\":\"big\",\"step_id\":1,\"agent_id\":\"a\",\"agent_model\":\"m\","
      "\"created_at\":\"2026-04-18T14:02:11Z\",\"messages\":[{\"role\":\"user\",\"content\":\"" +
      large + "\"},{\"role\":\"assistant\",\"content\":\"short quokka reply\"}]}]}";
  exchange_test::write_file_text(dir / "big.json", file);
  auto imported = exchange_test::run_in(dir.path(), {"import", "--from", (dir / "big.json").string(), "--input-format",
                                                     "openai-messages", "--to", "ds", "--output-format", "storyline"});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  const std::string dataset = (dir / "ds").string();
  const std::set<StepKey> short_reply = imported_steps_found(dir.path(), dataset, "quokka");
  ASSERT_EQ(short_reply.size(), 1u);
  // The query is in lower case while the message begins with "Aardvark", so the search has to
  // ignore case. The two messages of the one imported session step are expected as two separate
  // stored steps.
  const std::set<StepKey> large_message = imported_steps_found(dir.path(), dataset, "aardvark");
  ASSERT_EQ(large_message.size(), 1u);
  EXPECT_NE(large_message, short_reply);
  EXPECT_EQ(imported_steps_found(dir.path(), dataset, "burrows"), large_message);
  // Past the preview the content is not indexed, nor is the descriptor text.
  EXPECT_TRUE(imported_steps_found(dir.path(), dataset, "zeppelin").empty());
  EXPECT_TRUE(imported_steps_found(dir.path(), dataset, "TESSALY").empty());

  // A large message appended later is found by its first words as well.
  std::string appended = file;
  // Both names have eight letters, so the length of the message and the end of its preview stay as
  // they were.
  appended.replace(appended.find("Aardvark"), 8, "Capybara");
  // Replaces the first `"big"` including its quotes, five characters, which is the session id. A
  // new session id makes the appended document distinct from the first.
  appended.replace(appended.find("\"big\""), 5, "\"big2\"");
  exchange_test::write_file_text(dir / "big2.json", appended);
  auto more = exchange_test::run_in(dir.path(), {"import", "--from", (dir / "big2.json").string(), "--input-format",
                                                 "openai-messages", "--to", "ds", "--append"});
  ASSERT_EQ(more.exit_status, 0) << more.err;
  EXPECT_EQ(imported_steps_found(dir.path(), dataset, "capybara"), (std::set<StepKey>{{"big2", 1}}));
  // The append must leave the earlier document findable, with the same single step as before.
  EXPECT_EQ(imported_steps_found(dir.path(), dataset, "aardvark"), large_message);
}

}  // namespace find_command_tests
}  // namespace corvane::tessaly_cli
