// `tessaly import` with azurite prefixes as input and as output, the program
// taking its store settings from the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/src/store_options.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace import_object_store_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::samples_path;
using exchange_test::Scratch;
using exchange_test::steps_file;
namespace fs = std::filesystem;

// Runs the built command line against a local Azurite server and checks exit statuses, printed
// responses and the objects left behind. The fixture prepares a fresh prefix with sample inputs
// for each test, and keeps one set of connection settings in two forms: environment strings for
// the spawned programs and an options record for stores opened by the test itself. The tests go
// from plain imports, appends and replacement, through directory rules and size limits, to two
// writers at once and a run killed midway. The last two also read the result in this process,
// which needs the settings installed here first.
constexpr const char* kImportAzuriteAccount = "devstoreaccount1";
constexpr const char* kImportAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class ImportObjectStore : public ::testing::Test {
 protected:
  // Builds the settings in both forms from one endpoint, so the programs and the test address the
  // same server. Azurite takes the account name as the first path segment of the URL, which is why
  // the endpoint ends in it. The container has to exist before the sample objects can be put below
  // the prefix.
  void SetUp() override {
    objstore::testing::PeerProcess& peer = objstore::testing::azurite_peer();
    ASSERT_TRUE(peer.ok()) << peer.error;
    const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", peer.port, kImportAzuriteAccount);
    env_ = {std::string("AZURE_STORAGE_ACCOUNT_NAME=") + kImportAzuriteAccount,
            std::string("AZURE_STORAGE_ACCOUNT_KEY=") + kImportAzuriteKey, "AZURE_STORAGE_ENDPOINT=" + endpoint,
            "AZURE_ALLOW_HTTP=true"};
    options_.azure.account = kImportAzuriteAccount;
    options_.azure.account_key = kImportAzuriteKey;
    options_.azure.endpoint = endpoint;
    options_.azure.allow_http = true;
    objstore::azure::AzureConfig config;
    config.account = kImportAzuriteAccount;
    config.container = "importing";
    config.endpoint = *objstore::parse_endpoint(endpoint, true, "AZURE_ALLOW_HTTP");
    config.account_key = kImportAzuriteKey;
    auto created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
    // The container name is fixed, so every test after the first to reach this server finds it
    // already there; that answer counts as success.
    ASSERT_TRUE(created || created.error().detail() == Detail::already_exists) << created.error().to_string();
    // The process id separates concurrent or repeated runs against one server, and the counter
    // separates tests within a process. Without both, a test could find another's output and be
    // refused as already existing.
    static int counter = 0;
    prefix_ = fmt::format("az://importing/import-{}-{}", ::getpid(), counter++);
    for (const auto& sample : fs::directory_iterator(samples_path())) {
      auto store = objstore::open_object_store(prefix_ + "/in", options_);
      ASSERT_TRUE(store) << store.error().to_string();
      ASSERT_TRUE((*store)->put("day1/" + sample.path().filename().string(), read_file_text(sample.path())));
    }
    auto store = objstore::open_object_store(prefix_ + "/in", options_);
    // Two objects that are not meant as import input, placed beside the samples so that the source
    // and trajectory counts expected later would expose an import that took them.
    ASSERT_TRUE((*store)->put("_meta/ignored.json", "{}"));
    ASSERT_TRUE((*store)->put("notes.txt", "not a Source"));
  }

  // Reads of the output in this process use the programs' store settings:
  // the table store reads the environment, the storage layer its own record
  // (read from the environment once, maybe before this test).
  void use_store_settings_in_this_process() const {
    for (const std::string& setting : env_) {
      // Only the first '=' separates name from value. The account key itself ends in '='
      // characters, so splitting at the last one would damage it.
      const std::size_t eq = setting.find('=');
      ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    // Has to follow the loop above, because the new Azure settings are read back from the
    // environment it just changed. Only the Azure part of the record is replaced; settings for
    // other stores stay as they were.
    tessaly::update_storage_object_store_options([](objstore::ObjectStoreOptions& options) {
      options.azure = objstore::object_store_options_from_env().azure;
    });
  }

  // Sets the store settings for in-process reads of the output.
  std::vector<std::string> env_;
  // Must describe the same account and endpoint as the environment strings, or the test would
  // inspect a different store from the one the programs wrote.
  objstore::ObjectStoreOptions options_;
  // Root of everything one test stores; inputs and outputs are told apart by a suffix such as
  // "/in" or "/out".
  std::string prefix_;
};

// The steps are ordered and share the "/out" Dataset: it is created, listed, refused a second
// create, appended to and finally replaced. Moving a step changes what the later ones find.
TEST_F(ImportObjectStore, PrefixIntoLocalAndRemoteDatasets) {
  Scratch dir;
  auto local = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", "local", "--output-format",
                                   "storyline"},
                      "", env_);
  ASSERT_EQ(local.exit_status, 0) << local.err;
  auto local_response = json::parse(local.out);
  ASSERT_TRUE(local_response) << local.out;
  // The local and the remote output must report the same 6 trajectories, as both read the same
  // input prefix.
  EXPECT_EQ(local_response->find("sources")->get_u64(), 4u);
  EXPECT_EQ(local_response->find("trajectories")->get_u64(), 6u);

  auto remote = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", prefix_ + "/out", "--output-format",
                                    "storyline"},
                       "", env_);
  ASSERT_EQ(remote.exit_status, 0) << remote.err;
  auto response = json::parse(remote.out);
  ASSERT_TRUE(response) << remote.out;
  EXPECT_EQ(*response->find("dataset_uri")->if_string(), prefix_ + "/out");
  EXPECT_EQ(response->find("trajectories")->get_u64(), 6u);
  EXPECT_TRUE(response->find("on_disk_bytes")->get_u64() > 0u);

  auto listed = run_in(dir.path(), {"list", "--sources", prefix_ + "/out", "--format", "json"}, "", env_);
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"format\": \"storyline-lance\""), std::string::npos) << listed.out;

  // Appending the same input renames every id; create refuses the non-empty output.
  auto again = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", prefix_ + "/out", "--output-format",
                                   "storyline"},
                      "", env_);
  // With neither --append nor --replace, an existing output is an error with its own exit status,
  // and the append that follows still finds the Dataset usable.
  EXPECT_EQ(again.exit_status, 4) << again.err;
  EXPECT_NE(again.err.find("import output already exists"), std::string::npos) << again.err;
  auto appended = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", prefix_ + "/out", "--append"}, "",
                         env_);
  ASSERT_EQ(appended.exit_status, 0) << appended.err;
  EXPECT_NE(appended.err.find("renamed to"), std::string::npos) << appended.err;

  auto preserve = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", prefix_ + "/p"}, "", env_);
  // The append above also names no output format and succeeds; here, where "/p" holds nothing yet,
  // leaving it out is refused.
  EXPECT_EQ(preserve.exit_status, 1) << preserve.err;
  EXPECT_NE(preserve.err.find("object-store import requires --output-format storyline"), std::string::npos);

  // Replacing an object-store Dataset: the new copy, then nothing of the old.
  auto out_store = objstore::open_object_store(prefix_ + "/out", options_);
  ASSERT_TRUE(out_store);
  // An object that belongs to no generation, so the replacement has to clear the whole prefix and
  // not just the tables it knows of.
  ASSERT_TRUE((*out_store)->put("stray.json", "{}"));
  auto generations = [&] {
    std::set<std::string> names;
    auto listed = (*out_store)->list("generations/", true);
    EXPECT_TRUE(listed) << listed.error().to_string();
    for (const auto& entry : listed.value_or(std::vector<objstore::ObjectMeta>{})) {
      // The 12 skips the length of "generations/". A path ending in "generations/g1/runs.lance/x"
      // becomes "g1/runs.lance/x" and then "g1". Searching for the directory name works whether or
      // not the listed path carries a leading prefix, and the set folds a generation's many
      // objects into one name.
      std::string path = entry.path.substr(entry.path.find("generations/") + 12);
      names.insert(path.substr(0, path.find('/')));
    }
    return names;
  };
  const std::set<std::string> old_generations = generations();
  // With no old generations, the check that none of them survives would pass without testing
  // anything.
  ASSERT_FALSE(old_generations.empty());
  auto replaced = run_in(dir.path(), {"import", "--from", (samples_path() / "session_steps.json").string(), "--to",
                                      prefix_ + "/out", "--output-format", "storyline", "--replace", "--yes"},
                         "", env_);
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  EXPECT_EQ(json::parse(replaced.out)->find("trajectories")->get_u64(), 2u);
  const std::set<std::string> new_generations = generations();
  // Exactly one generation may remain, and the loop below shows it is a new one, not an old one
  // that was kept.
  EXPECT_EQ(new_generations.size(), 1u);
  for (const auto& name : new_generations) EXPECT_FALSE(old_generations.contains(name)) << name;
  EXPECT_FALSE((*out_store)->stat("stray.json").value_or(std::nullopt).has_value());
  auto relisted = run_in(dir.path(), {"list", "--sources", prefix_ + "/out", "--format", "json"}, "", env_);
  ASSERT_EQ(relisted.exit_status, 0) << relisted.err;
  EXPECT_NE(relisted.out.find("\"status\": \"ready\""), std::string::npos) << relisted.out;
}

// Trajectories below hidden, "_meta", Lance table and Storyline layout
// directories of a prefix are not Sources. A local directory walk leaves out
// only "_meta" and Lance table directories.
TEST_F(ImportObjectStore, LayoutAndHiddenDirectoriesHoldNoSources) {
  // One path relative to the input root, with whether a local walk takes it as a Source. No flag
  // is needed for the object store, where each of these paths must be left out.
  struct Case {
    std::string path;
    bool local_source;
  };
  const std::vector<Case> cases = {
      {".hidden/b.json", true},     {".b.json", true},
      {"_meta/b.json", false},      {"runs.lance/b.json", false},
      {"x.lance/deep/b.json", false}, {"objects.lance/b.json", false},
      {"events.lance/b.json", false}, {"generations/g1/b.json", true},
      {"writer/b.json", true},      {"leases/b.json", true},
      {"deep/generations/b.json", true},
  };
  Scratch dir;
  const std::string bytes = read_file_text(samples_path() / "session_steps.json");
  auto store = objstore::open_object_store(prefix_ + "/layout", options_);
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE((*store)->put("a.json", bytes));
  exchange_test::write_file_text(dir / "in/a.json", bytes);
  // Starts at 1 for "a.json", which both inputs accept. Six of the cases are local Sources, so the
  // local import expects 7 sources and 14 trajectories, while the prefix expects 1 and 2.
  std::uint64_t local_sources = 1;
  for (const Case& c : cases) {
    // Both inputs get identical bytes at identical paths, so a difference in the counts can come
    // only from how each kind of input is walked.
    ASSERT_TRUE((*store)->put(c.path, bytes)) << c.path;
    exchange_test::write_file_text(dir / "in" / c.path, bytes);
    if (c.local_source) ++local_sources;
  }
  const std::vector<std::pair<std::string, std::uint64_t>> inputs = {{prefix_ + "/layout", 1},
                                                                     {(dir / "in").string(), local_sources}};
  int n = 0;
  for (const auto& [from, sources] : inputs) {
    SCOPED_TRACE(from);
    // Each import gets an output directory of its own, since a second create into the first would
    // be refused as already existing.
    auto run = run_in(dir.path(), {"import", "--from", from, "--to", (dir / fmt::format("out{}", n++)).string(),
                                   "--output-format", "storyline"},
                      "", env_);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    auto response = json::parse(run.out);
    ASSERT_TRUE(response) << run.out;
    EXPECT_EQ(response->find("sources")->get_u64(), sources);
    EXPECT_EQ(response->find("trajectories")->get_u64(), 2 * sources);
  }
}

TEST_F(ImportObjectStore, ObjectOverTheByteLimitIsRefusedWithResourceExhausted) {
  Scratch dir;
  auto run = run_in(dir.path(), {"import", "--from", prefix_ + "/in", "--to", "local", "--output-format", "storyline",
                                 "--max-input-bytes", "100"},
                    "", env_);
  // This status differs from the 4 for an existing output and the 1 for a missing output format,
  // so a caller can tell a limit from those.
  EXPECT_EQ(run.exit_status, 5) << run.err;
  EXPECT_NE(run.err.find("exceeds max_input_bytes limit of 100"), std::string::npos) << run.err;
}

// Two imports appending to one Dataset at the same time: whatever the
// interleaving, an import that reports success has every one of its
// documents stored, each once; one that cannot commit a batch says so and
// exits non-zero.
TEST_F(ImportObjectStore, ConcurrentAppendsReportOnlyWhatTheyStored) {
  Scratch dir;
  const std::string uri = prefix_ + "/shared";
  // The Dataset is created before the writers start, so that both of them append and neither races
  // to create it. Its single document, "base-0", must survive whatever they do.
  auto created = run_in(dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", uri,
                                     "--output-format", "storyline"},
                        steps_file(exchange_test::numbered_ids("base-", 0, 1)), env_);
  ASSERT_EQ(created.exit_status, 0) << created.err;

  // Six documents with --commit-every 2 make each writer commit several times, which gives the two
  // runs more chances to interleave than a single commit would.
  constexpr int kDocuments = 6;
  const std::vector<std::string> writers = {"a", "b"};
  std::vector<pid_t> pids;
  for (const std::string& writer : writers) {
    exchange_test::write_file_text(dir / ("in-" + writer),
                                   steps_file(exchange_test::numbered_ids(writer + "-", 0, kDocuments)));
    // Starts the program without waiting for it, so the second writer runs alongside the first.
    // Each has its own files for input, output and errors, because both are read only after the
    // processes end.
    pids.push_back(exchange_test::spawn_tessaly(
        dir.path(), {"import", "--from", "-", "--input-format", "openai-messages", "--to", uri, "--append",
                     "--commit-every", "2"},
        dir / ("out-" + writer), dir / ("err-" + writer), (dir / ("in-" + writer)).string(), env_));
  }
  std::vector<int> exits;
  // Both writers must have ended before the store is read, or a commit still under way could make
  // a reported document look missing.
  for (pid_t pid : pids) exits.push_back(exchange_test::wait_exit(pid));

  use_store_settings_in_this_process();
  auto store = tessaly::open_storyline_store(uri);
  ASSERT_TRUE(store) << store.error().to_string();
  auto stored = committed_document_ids(*store);  // fails on an id stored twice
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_TRUE(stored->contains("base-0"));
  for (std::size_t w = 0; w < writers.size(); ++w) {
    SCOPED_TRACE("writer " + writers[w]);
    const std::string err = read_file_text(dir / ("err-" + writers[w]));
    // A writer that failed may have committed some batches first, so nothing is asserted about its
    // documents, only that it printed an error.
    if (exits[w] != 0) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    auto response = json::parse(read_file_text(dir / ("out-" + writers[w])));
    ASSERT_TRUE(response) << err;
    EXPECT_EQ(response->find("trajectories")->get_u64(), static_cast<std::uint64_t>(kDocuments)) << err;
    for (int i = 0; i < kDocuments; ++i) {
      // For writer "a" this looks for "a-0" to "a-5", matching the ids its input was built from.
      EXPECT_TRUE(stored->contains(fmt::format("{}-{}", writers[w], i))) << writers[w] << "-" << i << "\n" << err;
    }
  }
}

// A replacing import into an object store, killed once some of its batches
// have committed, resumes as a continuation of that replacement: the result
// holds every new document once and nothing of the replaced Dataset.
TEST_F(ImportObjectStore, ResumedReplaceKeepsWhatTheKilledRunCommitted) {
  Scratch dir;
  const std::string uri = prefix_ + "/replaced";
  auto created = run_in(
      dir.path(),
      {"import", "--from", "-", "--input-format", "openai-messages", "--to", uri, "--output-format", "storyline"},
      steps_file(exchange_test::numbered_ids("old-", 0, 3)), env_);
  ASSERT_EQ(created.exit_status, 0) << created.err;
  std::set<std::string> expected;
  // Twelve files of two documents give 24 ids, "new00-0" to "new11-1". At two documents per commit
  // this leaves many commits after the second, and so time to kill the run in between.
  for (int f = 0; f < 12; ++f) {
    const std::string prefix = fmt::format("new{:02}", f);
    exchange_test::write_file_text(dir / "in" / (prefix + ".json"),
                                   steps_file(exchange_test::numbered_ids(prefix + "-", 0, 2)));
    for (int i = 0; i < 2; ++i) expected.insert(fmt::format("{}-{}", prefix, i));
  }
  // The resumed run reuses these arguments unchanged, --replace included, and so must not clear
  // the output again. The relative WAL directory resolves below the scratch directory, where the
  // polling below looks for it.
  const std::vector<std::string> args = {"import", "--from", (dir / "in").string(), "--to", uri,
                                         "--output-format", "storyline", "--replace", "--yes",
                                         "--commit-every", "2", "--wal-dir", "wal"};

  // Kill the first run once two of its batches are recorded as committed.
  const auto committed_batches = [&] {
    int count = 0;
    std::error_code ec;
    // The error code keeps a WAL directory that does not exist yet from throwing; the loop then
    // has no entries and the count is 0.
    for (const auto& job : fs::directory_iterator(dir / "wal", ec)) {
      const fs::path file = job.path() / "batches.jsonl";
      if (!fs::exists(file, ec)) continue;
      const std::string text = read_file_text(file);
      // Counts the records by their text, so a last line that is still being written cannot cause
      // a parse error. The increment moves past the start of each match; without it the search
      // would find the same one forever.
      for (std::size_t at = 0; (at = text.find("\"kind\":\"committed\"", at)) != std::string::npos; ++at) ++count;
    }
    return count;
  };
  const pid_t pid =
      exchange_test::spawn_tessaly(dir.path(), args, dir / "first.out", dir / "first.err", "/dev/null", env_);
  // Polls at least 100 microseconds apart, which bounds the wait at roughly 20 seconds or somewhat
  // more if two commits never appear.
  for (int i = 0; i < 200000 && committed_batches() < 2; ++i) ::usleep(100);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so the run gets no chance to tidy up or finish its records. Waiting
  // for it here also ensures that it no longer writes when the resumed run starts.
  const int first_exit = exchange_test::wait_exit(pid);
  // A process ended by the signal is reported as 128 + 9 = 137. Any other status means it finished
  // or failed on its own, leaving no interrupted import to resume, so the test is skipped instead
  // of failed.
  if (first_exit != 128 + SIGKILL)
    GTEST_SKIP() << "the first run ended before it could be killed: " << read_file_text(dir / "first.err");

  std::vector<std::string> resumed_args = args;
  resumed_args.push_back("--resume");
  auto resumed = run_in(dir.path(), resumed_args, "", env_);
  ASSERT_EQ(resumed.exit_status, 0) << resumed.err;

  use_store_settings_in_this_process();
  auto store = tessaly::open_storyline_store(uri);
  ASSERT_TRUE(store) << store.error().to_string();
  auto stored = committed_document_ids(*store);  // fails on an id stored twice
  ASSERT_TRUE(stored) << stored.error().to_string();
  // Comparing whole sets catches both kinds of error: a missing id means a batch committed before
  // the kill was lost or never redone, and an extra one such as "old-0" means the replaced Dataset
  // shows through.
  EXPECT_EQ(std::set<std::string>(stored->begin(), stored->end()), expected) << resumed.err;
}

}  // namespace import_object_store_tests
}  // namespace corvane::tessaly_cli
