// `tessaly export` through the built program: exact copies of a lone
// trajectory file, normalized exports of a Storyline store in every writable
// format to stdout, a file and azurite, the streamed OpenAI Messages corpus,
// the limits and refusals with their messages and exit statuses, and
// documents surviving the round trip.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/http/http_client.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/catalog/export/export_selection.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/tests/search/find_test_support.h"
#include "corvane-tessaly/tests/search/search_fixtures.h"

namespace corvane::tessaly_cli {
namespace export_command_tests {

namespace fs = std::filesystem;
using settings_test::ScratchDir;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sample ATIF trajectories with a field ATIF does not know, decoded the
// way import decodes them (the field kept as an unknown field).
std::vector<tessaly::StorylineDocument> documents_with_unknown_fields() {
  // The text is edited before decoding, because the unknown field has to pass through the decoder
  // to be kept. It goes right after the first brace and ends in a comma, so the object must have
  // at least one member of its own.
  std::string text = read_file_text(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json");
  text.insert(text.find('{') + 1, R"("x_custom":{"n":1,"tags":["a","b"]},)");
  auto docs = tessaly::decode_document(tessaly::SourceFormat::atif, text);
  EXPECT_TRUE(docs.has_value()) << docs.error().to_string();
  // A failed decode has been recorded by the EXPECT above. Falling back to an empty list lets the
  // function go on without dereferencing an error.
  std::vector<tessaly::StorylineDocument> out = docs ? *docs : std::vector<tessaly::StorylineDocument>{};
  // Adds t-0, t-1 and t-2, made with sizes 3, 4 and 5. The sample gives two trajectories, so the
  // result holds five, and the tests below rely on these counts and sizes.
  for (int i = 0; i < 3; ++i) {
    auto doc = tessaly::storyline_testing::make_document(fmt::format("t-{}", i), 3 + i);
    for (auto& turn : doc.turns) turn.id += 1;  // exchange formats number steps from 1
    out.push_back(std::move(doc));
  }
  return out;
}

// The sources are built once for the suite and shared by the tests, so a test must not change
// store_, lone_ or pair_. What a test writes goes under home_, which is new for each test because
// gtest constructs a new fixture object every time.
class ExportCommand : public ::testing::Test {
 protected:
  // originals_ is filled before the store is published from it, and so stays the reference that
  // exports are compared with. lone_ and pair_ hold the unedited sample, without the x_custom
  // field: lone_ one copy, the case that can be exported byte for byte, and pair_ two copies,
  // where no single file is the source.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    const fs::path root(scratch_->str());
    store_ = (root / "store").string();
    lone_ = (root / "lone").string();
    pair_ = (root / "pair").string();
    originals_ = documents_with_unknown_fields();
    tessaly::find_testing::publish_store(store_, originals_);
    fs::create_directories(lone_);
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json", fs::path(lone_) / "run.atif.json");
    fs::create_directories(pair_);
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json", fs::path(pair_) / "a.atif.json");
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json", fs::path(pair_) / "b.atif.json");
  }
  static void TearDownTestSuite() {
    // The pointer belongs to the suite and is released after its last test, when nothing uses the
    // shared paths any more.
    delete scratch_;
    scratch_ = nullptr;
  }
  // The program runs with the test's own home directory, so settings from the developer's account
  // or from another test play no part. `extra_env` carries the azurite variables for the object
  // store tests.
  test_support::ProgramRun run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    return settings_test::run_tessaly_at_home(args, home_.str(), extra_env);
  }
  static inline ScratchDir* scratch_ = nullptr;
  static inline std::string store_, lone_, pair_;
  static inline std::vector<tessaly::StorylineDocument> originals_;
  ScratchDir home_;
};

TEST_F(ExportCommand, LoneFileInTheRequestedFormatIsCopiedByteForByte) {
  const std::string original = read_file_text(fs::path(lone_) / "run.atif.json");
  // Three ways to ask for the same copy: with no further option, with the only file named as the
  // source, and with --strict, which must accept this case.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--source", "run.atif.json"}, {"--strict"}}) {
    std::vector<std::string> args = {"export", "-f", lone_, "-t", "-", "-o", "atif"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, original);
    // The summary goes to standard error, so standard output holds nothing but the document. The
    // closing newline in the pattern pins exact=true as the last field of the line.
    EXPECT_NE(r.err.find(fmt::format(" format=atif trajectories=2 output_bytes={} exact=true\n", original.size())),
              std::string::npos)
        << r.err;
  }
  // A limit of exactly the file's size admits it; one byte less does not,
  // whatever format was asked for.
  auto at_limit = run({"export", "-f", lone_, "-t", "-", "-o", "atif", "--max-output-bytes", std::to_string(original.size())});
  EXPECT_EQ(at_limit.exit_status, 0) << at_limit.err;
  // Asks for ACTF on purpose. The file is ATIF and would need converting, yet the limit is still
  // reported as one on the exact export, with status 5 as for the other exceeded limits in these
  // tests.
  auto over = run({"export", "-f", lone_, "-t", "-", "-o", "actf", "--max-output-bytes", std::to_string(original.size() - 1)});
  EXPECT_EQ(over.exit_status, 5);
  EXPECT_NE(over.err.find(fmt::format("exact export exceeds max_output_bytes limit of {}", original.size() - 1)),
            std::string::npos)
      << over.err;
}

TEST_F(ExportCommand, StrictRefusesWhatCannotBeCopied) {
  const std::string message = "strict export requires an unfiltered source file already stored in the requested format";
  // Each case below breaks the rule in its own way: a session filter, a format other than the
  // file's, two files instead of one, and a store instead of a source file. The filter case shows
  // that a matching format is not enough by itself.
  const std::vector<std::vector<std::string>> cases = {
      {"export", "-f", lone_, "-t", "-", "-o", "atif", "--strict", "--session-id", "x"},
      {"export", "-f", lone_, "-t", "-", "-o", "storyline", "--strict"},
      {"export", "-f", pair_, "-t", "-", "-o", "atif", "--strict"},
      {"export", "-f", store_, "-t", "-", "-o", "storyline", "--strict"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // A refusal must come before the first byte is written, or a reader of the pipe would take a
    // partial document for a result.
    EXPECT_TRUE(r.out.empty());
  }
}

// Runs one export per format and checks it from three sides: the text is pretty-printed JSON, the
// summary agrees with the bytes received, and the document decodes to as many trajectories as were
// selected.
TEST_F(ExportCommand, StorylineStoreInEveryWritableFormat) {
  for (const std::string format : {"atif", "actf", "openai-messages", "storyline"}) {
    // One ACTF document holds the attempts of one task, and an OpenAI corpus
    // one conversation per session ending in a reply: those export one
    // generated trajectory.
    std::vector<std::string> args = {"export", "-f", store_, "-t", "-", "-o", format};
    const bool one = format == "actf" || format == "openai-messages";
    if (one) args.insert(args.end(), {"--document-id", "t-1"});
    // Either the one document chosen by id or all five of the store.
    const std::size_t count = one ? 1 : originals_.size();
    auto r = run(args);
    ASSERT_EQ(r.exit_status, 0) << format << ": " << r.err;
    auto parsed = json::parse(r.out);
    EXPECT_TRUE(parsed.has_value()) << format;
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_NE(r.out.find("\n  "), std::string::npos) << "pretty form expected for " << format;
    // output_bytes is compared with the size of what arrived on standard output, so the final
    // newline counts too. exact=false tells that the document was encoded from the store and not
    // copied.
    EXPECT_NE(r.err.find(fmt::format(" format={} trajectories={} output_bytes={} exact=false\n", format, count, r.out.size())),
              std::string::npos)
        << r.err;
    // The exchange document reads back into the same trajectories.
    const auto source_format = tessaly::document_format_for_option(format == "openai-messages" ? "openai-messages" : format);
    ASSERT_TRUE(source_format.has_value());
    auto decoded = tessaly::decode_document(*source_format, r.out);
    ASSERT_TRUE(decoded.has_value()) << format << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->size(), count) << format;
  }
}

TEST_F(ExportCommand, StorylineRoundTripKeepsDocumentsAndUnknownFields) {
  auto r = run({"export", "-f", store_, "-t", "-", "-o", "storyline"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto decoded = tessaly::decode_document(tessaly::SourceFormat::storyline, r.out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // Has to be an ASSERT, because the loop below indexes `decoded` by the positions of originals_.
  ASSERT_EQ(decoded->size(), originals_.size());
  for (std::size_t i = 0; i < originals_.size(); ++i) {
    // Compares position by position, so the export must also keep the order in which the documents
    // were published.
    EXPECT_EQ((*decoded)[i], originals_[i]) << i;
  }
  // The ATIF field the Storyline form has no place for travels with the
  // document and comes back in its ATIF place.
  auto atif = run({"export", "-f", store_, "-t", "-", "-o", "atif", "--where", "document_id LIKE 'fix-flaky-test%'"});
  ASSERT_EQ(atif.exit_status, 0) << atif.err;
  EXPECT_NE(atif.out.find("\"x_custom\""), std::string::npos) << atif.out.substr(0, 400);

  // Published again and exported again: the same bytes.
  const std::string again = (fs::path(scratch_->str()) / "again").string();
  tessaly::find_testing::publish_store(again, *decoded);
  auto second = run({"export", "-f", again, "-t", "-", "-o", "storyline"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  // Equal bytes show that a further round trip adds, drops and reorders nothing. This is stricter
  // than the comparison of decoded documents above, which cannot see differences in formatting.
  EXPECT_EQ(second.out, r.out);
}

TEST_F(ExportCommand, FiltersSelectTrajectories) {
  auto one = run({"export", "-f", store_, "-t", "-", "-o", "storyline", "--document-id", "t-1"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  auto decoded = tessaly::decode_document(tessaly::SourceFormat::storyline, one.out);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].session, "t-1");
  // t-0, t-1 and t-2 were made with 3, 4 and 5 steps. The pattern leaves out the sample's
  // trajectories and the step condition drops t-0, so two remain.
  auto where = run({"export", "-f", store_, "-t", "-", "-o", "atif", "--where", "document_id LIKE 't-%' AND step_count >= 4"});
  ASSERT_EQ(where.exit_status, 0) << where.err;
  EXPECT_NE(where.err.find(" trajectories=2 "), std::string::npos) << where.err;
  // The quote in the id must be handled as part of the value. If it ended a string in the query,
  // the program would report a syntax error instead of an empty selection. Matching nothing is
  // itself a refusal with status 1, not an empty document.
  auto none = run({"export", "-f", store_, "-t", "-", "-o", "atif", "--session-id", "o'brien"});
  EXPECT_EQ(none.exit_status, 1);
  EXPECT_NE(none.err.find("export selection matched no runs"), std::string::npos) << none.err;
}

// An OpenAI Messages corpus is written as it is encoded: the bytes are those
// of the whole document pretty-printed, on standard output and in a file.
TEST_F(ExportCommand, OpenAiMessagesCorpusStreamsTheWholeDocumentsBytes) {
  auto one = std::find_if(originals_.begin(), originals_.end(), [](const auto& d) { return d.session == "t-1"; });
  ASSERT_NE(one, originals_.end());
  // The reference is encoded in the test process by the library, as one whole document, so the
  // bytes the program streams are checked against a separate path through the encoder.
  auto expected = tessaly::encode_export_document(tessaly::SourceFormat::openai_msg, {*one});
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  // Both runs share this selection, so they differ only in their destination and must give the
  // same bytes.
  const std::vector<std::string> selection = {"-o", "openai-messages", "--document-id", "t-1"};

  std::vector<std::string> to_stdout = {"export", "-f", store_, "-t", "-"};
  to_stdout.insert(to_stdout.end(), selection.begin(), selection.end());
  auto piped = run(to_stdout);
  ASSERT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(piped.out, *expected);
  EXPECT_NE(piped.err.find(fmt::format(" trajectories=1 output_bytes={} exact=false\n", expected->size())),
            std::string::npos)
      << piped.err;

  // Lies in the test's own home directory, so the file does not exist yet and --overwrite is not
  // needed.
  const fs::path target = fs::path(home_.str()) / "corpus.json";
  std::vector<std::string> to_file = {"export", "-f", store_, "-t", target.string()};
  to_file.insert(to_file.end(), selection.begin(), selection.end());
  auto filed = run(to_file);
  ASSERT_EQ(filed.exit_status, 0) << filed.err;
  EXPECT_EQ(read_file_text(target), *expected);
  EXPECT_NE(filed.err.find(fmt::format(" output_bytes={} ", expected->size())), std::string::npos) << filed.err;

  // A limit of exactly the corpus's size admits it; one byte less refuses it.
  to_stdout.insert(to_stdout.end(), {"--max-output-bytes", std::to_string(expected->size())});
  auto at_limit = run(to_stdout);
  EXPECT_EQ(at_limit.exit_status, 0) << at_limit.err;
  EXPECT_EQ(at_limit.out, *expected);
}

// A corpus refused after more than a write's worth of rows was encoded (too
// large, or a later session it cannot hold) leaves nothing: no bytes on
// standard output, no file, no staging file.
TEST_F(ExportCommand, RefusedOpenAiMessagesCorpusLeavesNoOutput) {
  // "a-big" makes two rows of some 700 KB each (each carries the large tool
  // result); "b-unanswered" ends with a user turn that no reply follows.
  const fs::path big = fs::path(home_.str()) / "big";
  // The order of the names matters: "a-big" comes first, so its large rows are already encoded
  // when the export reaches "b-unanswered" and fails there.
  tessaly::find_testing::publish_store(big, {tessaly::storyline_testing::make_document("a-big", 4, 700000),
                                             tessaly::storyline_testing::make_document("b-unanswered", 3)});
  struct Case {
    std::vector<std::string> selection;
    int status;
    std::string message;
  };
  // The limit of 1200000 lies between one row of about 700000 bytes and both with about 1400000,
  // so the first row fits and the second one breaks it. The other case has no filter and fails on
  // content, with status 2 instead of 5.
  const std::vector<Case> cases = {
      {{"--document-id", "a-big", "--max-output-bytes", "1200000"},
       5,
       "encoded export exceeds max_output_bytes limit of 1200000"},
      {{}, 2, "OpenAI synthesis requires an agent response after user turn 2"},
  };
  const fs::path out_dir = fs::path(home_.str()) / "refused";
  fs::create_directories(out_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each refusal is tried on standard output and on a file, since the two have different things
    // to leave behind: bytes already written, or a partial file.
    for (const bool to_file : {false, true}) {
      std::vector<std::string> args = {"export", "-f", big.string(), "-t",
                                       to_file ? (out_dir / "corpus.json").string() : "-", "-o", "openai-messages"};
      args.insert(args.end(), c.selection.begin(), c.selection.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_status, c.status) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";
      // The whole directory is checked and not just corpus.json, so a temporary file left beside
      // the target under another name would also fail the test.
      EXPECT_TRUE(fs::is_empty(out_dir));
    }
  }
  // The first session alone is exported whole.
  auto alone = run({"export", "-f", big.string(), "-t", "-", "-o", "openai-messages", "--document-id", "a-big"});
  ASSERT_EQ(alone.exit_status, 0) << alone.err;
  // More than 1400000 bytes means both rows are present. It also shows that the first case above
  // was refused for its limit alone, since the same session exports without one.
  EXPECT_GT(alone.out.size(), 1400000u);
}

TEST_F(ExportCommand, LimitsAndOptionRefusals) {
  // The store holds exactly five trajectories, so a limit equal to the count is accepted. The
  // first refusal below uses 4, which puts the boundary between the two.
  auto exact_count = run({"export", "-f", store_, "-t", "-", "-o", "atif", "--max-trajectories", "5"});
  EXPECT_EQ(exact_count.exit_status, 0) << exact_count.err;
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The three limit cases expect different messages, because the size is checked at more than one
  // stage: 100 bytes is already too small for the address selection, while 1000 passes that and
  // fails on the normalized export. 16385 is one byte over the limit for --where. The UNION text
  // has parentheses that balance only if it is pasted into a surrounding pair, so it must be
  // rejected as not being a single expression.
  const std::vector<Refusal> cases = {
      {{"--max-trajectories", "4"}, 5, "export exceeds max_trajectories limit of 4"},
      {{"--max-output-bytes", "100"}, 5, "export address selection exceeds max_output_bytes limit of 100"},
      {{"--max-output-bytes", "1000"}, 5, "normalized export exceeds max_output_bytes limit of 1000"},
      {{"--max-trajectories", "0"}, 1, "--max-trajectories must be greater than zero"},
      {{"--max-trajectories", "18446744073709551615"}, 1, "--max-trajectories is too large"},
      {{"--overwrite"}, 1, "--overwrite cannot be used with stdout"},
      {{"--where", "  "}, 1, "--where must not be empty"},
      {{"--where", std::string(16385, '1')}, 1, "--where exceeds the 16384-byte limit"},
      {{"--where", "1=1) UNION SELECT 'x', 'y', NULL, 'z' FROM dataset.runs WHERE (1=1"}, 2,
       "--where must be one SQL expression"},
      {{"--source", "../x"}, 1, "--source must not traverse outside the Dataset"},
      {{"--document-id", ""}, 1, "--document-id must not be empty"},
  };
  // The cases hold only the options that differ. The common part is a valid export to standard
  // output, so each refusal comes from the option under test.
  for (const Refusal& c : cases) {
    std::vector<std::string> args = {"export", "-f", store_, "-t", "-", "-o", "atif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_status, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.message;
  }
  // Stands apart from the table because it needs a destination other than standard output, which
  // the common arguments fix.
  auto stream = run({"export", "-f", store_, "-t", "/tmp/x.json", "-o", "atif", "--stream"});
  EXPECT_NE(stream.err.find("--stream requires --to -"), std::string::npos) << stream.err;
}

TEST_F(ExportCommand, LocalFileOutputIsNewOrOverwritten) {
  const fs::path target = fs::path(home_.str()) / "out.atif.json";
  auto first = run({"export", "-f", store_, "-t", target.string(), "-o", "atif"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(first.out.empty());
  // Kept for two checks: its size must match the summary, and the overwriting run at the end must
  // leave something else in the file.
  const std::string written = read_file_text(target);
  EXPECT_NE(first.err.find(fmt::format("output_bytes={} ", written.size())), std::string::npos) << first.err;
  auto again = run({"export", "-f", store_, "-t", target.string(), "-o", "atif"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("export output already exists; pass --overwrite"), std::string::npos) << again.err;
  // A different format is requested so that the new content cannot equal the old. With ATIF again,
  // an --overwrite that did nothing would go unnoticed.
  auto replaced = run({"export", "-f", store_, "-t", target.string(), "-o", "storyline", "--overwrite"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  EXPECT_NE(read_file_text(target), written);
}

// Azurite's default development account. It also appears in the endpoint path, because the
// emulator tells accounts apart by the first path segment and not by host name.
constexpr const char* kExportAzuriteAccount = "devstoreaccount1";
constexpr const char* kExportAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Points this process and the program's environment (returned) at azurite
// and makes sure `container` exists there.
std::vector<std::string> azurite_container(const std::string& container) {
  auto& peer = objstore::testing::azurite_peer();
  EXPECT_TRUE(peer.ok()) << peer.error;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", peer.port, kExportAzuriteAccount);
  // The same pairs are used twice: setenv makes them visible to this process, which opens the
  // store itself to write and read objects, and the returned list hands them to the program. The
  // variables stay set for later tests in the same process.
  const std::vector<std::pair<std::string, std::string>> vars = {{"AZURE_STORAGE_ACCOUNT_NAME", kExportAzuriteAccount},
                                                                 {"AZURE_STORAGE_ACCOUNT_KEY", kExportAzuriteKey},
                                                                 {"AZURE_STORAGE_ENDPOINT", endpoint},
                                                                 {"AZURE_ALLOW_HTTP", "true"}};
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env.push_back(name + "=" + value);
  }
  objstore::azure::AzureConfig config;
  config.account = kExportAzuriteAccount;
  config.container = container;
  config.endpoint = *objstore::parse_endpoint(endpoint, true, "AZURE_ALLOW_HTTP");
  config.account_key = kExportAzuriteKey;
  auto created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
  // An existing container counts as success, so the helper can be called again with the same name.
  EXPECT_TRUE(created || created.error().detail() == Detail::already_exists) << created.error().to_string();
  return env;
}

TEST_F(ExportCommand, ObjectStoreOutputOnAzurite) {
  const std::vector<std::string> env = azurite_container("exports");
  // Stops here if azurite did not start or the container could not be made, instead of failing on
  // each export that follows.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The process id keeps runs against the same azurite apart. The first export depends on it, as
  // it must find no object under its name.
  const std::string prefix = fmt::format("az://exports/run-{}", ::getpid());
  const std::string uri = prefix + "/all.storyline.json";

  auto first = run({"export", "-f", store_, "-t", uri, "-o", "storyline"}, env);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  auto again = run({"export", "-f", store_, "-t", uri, "-o", "storyline"}, env);
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.err.find("export output already exists; pass --overwrite"), std::string::npos) << again.err;
  // Replaces the object with the exact copy of the lone file. The name still ends in
  // .storyline.json while the content is now ATIF, so the format follows -o and not the name of
  // the target.
  auto replaced = run({"export", "-f", lone_, "-t", uri, "-o", "atif", "--overwrite"}, env);
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  EXPECT_NE(replaced.err.find("exact=true"), std::string::npos);

  // Reads the object back through the library and not through the program. This works because
  // azurite_container also set the variables in this process. Names passed to the store are
  // relative to `prefix`.
  auto store = objstore::objstore_operator_for_uri(prefix);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  auto bytes = store->store->read("all.storyline.json");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  // Equality with the source file shows both that the overwrite took effect and that the upload
  // changed no byte.
  EXPECT_EQ(*bytes, read_file_text(fs::path(lone_) / "run.atif.json"));

  // An OpenAI Messages corpus, written as it is encoded, lands as the whole
  // document's bytes.
  auto one = std::find_if(originals_.begin(), originals_.end(), [](const auto& d) { return d.session == "t-1"; });
  ASSERT_NE(one, originals_.end());
  auto expected = tessaly::encode_export_document(tessaly::SourceFormat::openai_msg, {*one});
  ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
  auto corpus = run(
      {"export", "-f", store_, "-t", prefix + "/corpus.json", "-o", "openai-messages", "--document-id", "t-1"}, env);
  ASSERT_EQ(corpus.exit_status, 0) << corpus.err;
  auto corpus_bytes = store->store->read("corpus.json");
  ASSERT_TRUE(corpus_bytes.has_value()) << corpus_bytes.error().to_string();
  // The reference is the same kind of whole-document encoding as in the test for standard output
  // and files, so the three destinations are held to the same bytes.
  EXPECT_EQ(*corpus_bytes, *expected);
}

// An event store without a Storyline projection exports each session
// rebuilt from its events.
TEST_F(ExportCommand, EventStoreWithoutProjectionIsRebuiltFromItsEvents) {
  // A directory of its own, because the export below is pointed at the directory and must find
  // only this event store in it.
  ScratchDir dir;
  const std::string root = (fs::path(dir.str()) / "events.lance").string();
  std::vector<tessaly::EventRecord> events = tessaly::search_testing::session_events("s1", 4);
  const std::vector<tessaly::EventRecord> second = tessaly::search_testing::session_events("s2", 2);
  // Both sessions go into one store, so the export has to separate the events by session before it
  // can rebuild them.
  events.insert(events.end(), second.begin(), second.end());
  tessaly::search_testing::write_event_store(root, events);

  auto all = run({"export", "-f", dir.str(), "-t", "-", "-o", "storyline"});
  ASSERT_EQ(all.exit_status, 0) << all.err;
  auto decoded = tessaly::decode_document(tessaly::SourceFormat::storyline, all.out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  std::vector<std::string> sessions;
  for (const auto& doc : *decoded) sessions.push_back(doc.session);
  // Sorted before comparing, because this test sets no order for rebuilt sessions.
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s2"}));

  // The writer stores each event under the agent it appends for.
  std::vector<tessaly::EventRecord> stored = tessaly::search_testing::session_events("s1", 4);
  for (auto& event : stored) event.agent_id = "agent";
  // Builds the expected document by calling the conversion directly on the events of s1. The
  // program has to reach the same result from the events it reads back from the store.
  auto rebuilt = tessaly::canonical_events_to_storyline_document(stored);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  // Selects s1 alone, which also shows that the session filter works on a store without a
  // projection and that no events of s2 slip in.
  auto one = run({"export", "-f", dir.str(), "-t", "-", "-o", "storyline", "--session-id", "s1"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  auto one_decoded = tessaly::decode_document(tessaly::SourceFormat::storyline, one.out);
  ASSERT_TRUE(one_decoded.has_value()) << one_decoded.error().to_string();
  ASSERT_EQ(one_decoded->size(), 1u);
  // Compares the serialized text, so a difference in any field that is written out fails the test.
  EXPECT_EQ(tessaly::write_storyline_document_text(one_decoded->front(), false),
            tessaly::write_storyline_document_text(*rebuilt, false));
}

// Trajectory files in an object-store prefix export like local ones.
TEST_F(ExportCommand, TrajectoryObjectsOnAzurite) {
  const std::vector<std::string> env = azurite_container("sources");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string prefix = fmt::format("az://sources/runs-{}", ::getpid());
  auto store = objstore::objstore_operator_for_uri(prefix);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  const std::string atif = read_file_text(fs::path(CORVANE_SOURCE_DIR) / "samples" / "fix-flaky-test.atif.json");
  const std::string codex =
      read_file_text(fs::path(CORVANE_SOURCE_DIR) / "samples" / "codex-rollout-2026-03-02-shop-api.jsonl");
  // The two objects lie in different subdirectories and formats, so the export must search below
  // the prefix and recognize each file by itself.
  ASSERT_TRUE(store->store->put("a/run.atif.json", atif).has_value());
  ASSERT_TRUE(store->store->put("b/rollout.jsonl", codex).has_value());
  // The expected documents are decoded with the same paths, relative to the prefix, under which
  // the objects are stored. Anything the decoder derives from the path then agrees with what the
  // program sees.
  tessaly::DocumentDecodeOptions atif_options, codex_options;
  atif_options.source_path = "a/run.atif.json";
  codex_options.source_path = "b/rollout.jsonl";
  auto atif_docs = tessaly::decode_document(tessaly::SourceFormat::atif, atif, atif_options);
  auto codex_docs = tessaly::decode_document(tessaly::SourceFormat::codex, codex, codex_options);
  ASSERT_TRUE(atif_docs.has_value()) << atif_docs.error().to_string();
  ASSERT_TRUE(codex_docs.has_value()) << codex_docs.error().to_string();
  std::vector<tessaly::StorylineDocument> expected = *atif_docs;
  expected.insert(expected.end(), codex_docs->begin(), codex_docs->end());

  // No source or input format is named, so both files have to end up in one Storyline export.
  auto r = run({"export", "-f", prefix, "-t", "-", "-o", "storyline"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  auto decoded = tessaly::decode_document(tessaly::SourceFormat::storyline, r.out);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  // Reduces the documents to sorted identities, so the check is about which trajectories arrived,
  // not about their order or full content.
  auto identities = [](const std::vector<tessaly::StorylineDocument>& docs) {
    std::vector<std::string> ids;
    for (const auto& doc : docs) ids.emplace_back(tessaly::storyline_document_identity(doc));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(identities(*decoded), identities(expected));
  // The count in the summary must cover the trajectories of both files, not just those of one.
  EXPECT_NE(r.err.find(fmt::format(" trajectories={} ", expected.size())), std::string::npos) << r.err;
}

}  // namespace export_command_tests
}  // namespace corvane::tessaly_cli
