// `tessaly drop` through the built program: confirmation without a terminal
// and on a pseudo-terminal, refusals (filesystem root, whole bucket, missing
// path, a Storyline Dataset with a live writer), and prefix-only deletion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/rest_common.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/current_control.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace drop_cli_tests {

using exchange_test::run_in;
using exchange_test::run_on_pty;
using exchange_test::samples_path;
using exchange_test::Scratch;
using exchange_test::write_file_text;
namespace fs = std::filesystem;

// Runs the drop command as a child process and judges it by exit status, by its messages and by
// what is left in storage afterwards. Local targets live in a Scratch directory that each test
// fills for itself. The object-store test seeds an Azurite container through an in-process client
// and hands the child the same account, key and endpoint through environment variables, so that
// both see the same objects.
constexpr const char* kDropAzuriteAccount = "devstoreaccount1";
constexpr const char* kDropAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// One file at the top and one in a subdirectory, so that a successful drop has to remove a tree
// and not just a flat directory.
void make_dataset(const fs::path& root) {
  write_file_text(root / "a.json", "{}");
  write_file_text(root / "sub/b.jsonl", "{}\n");
}

TEST(DropCli, ConfirmationIsRequired) {
  Scratch dir;
  make_dataset(dir / "ds");
  // With neither --yes nor a terminal there is nobody to ask, so the command fails with status 2
  // instead of waiting for input.
  auto refused = run_in(dir.path(), {"drop", (dir / "ds").string()});
  EXPECT_EQ(refused.exit_status, 2) << refused.err;
  EXPECT_NE(refused.err.find("error[invalid_request]: drop requires confirmation; rerun with --yes"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::exists(dir / "ds/sub/b.jsonl"));

  // On the pseudo-terminal the prompt and the messages are looked for in `out`, unlike the run
  // above, where they are in `err`.
  auto cancelled = run_on_pty(dir.path(), {"drop", (dir / "ds").string()}, "n\n");
  EXPECT_EQ(cancelled.exit_status, 2) << cancelled.out;
  EXPECT_NE(cancelled.out.find(fmt::format("Permanently drop Dataset '{}'? [y/N] ", (dir / "ds").string())),
            std::string::npos)
      << cancelled.out;
  EXPECT_NE(cancelled.out.find("drop cancelled"), std::string::npos) << cancelled.out;
  EXPECT_TRUE(fs::exists(dir / "ds/a.json"));

  // The whole word with blanks around it counts as consent: " yes " is accepted just as a bare
  // answer would be.
  auto confirmed = run_on_pty(dir.path(), {"drop", (dir / "ds").string()}, " yes \n");
  EXPECT_EQ(confirmed.exit_status, 0) << confirmed.out;
  // Stripping is done on a copy, so that a failure message still shows the raw terminal output.
  std::string printed = confirmed.out;
  std::erase(printed, '\r');  // the terminal turns each line feed into CR LF
  // The doubled braces are fmt escapes for single ones; the expected text is a JSON object
  // indented by two spaces.
  EXPECT_NE(printed.find(fmt::format("{{\n  \"dataset_uri\": \"{}\",\n  \"dropped\": true\n}}\n", (dir / "ds").string())),
            std::string::npos)
      << confirmed.out;
  // This text lies within one line, so the carriage returns in the raw output cannot break the
  // match.
  EXPECT_NE(confirmed.out.find(fmt::format("dataset_uri={} status=dropped", (dir / "ds").string())), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "ds"));
}

TEST(DropCli, RefusesRootsMissingPathsAndFiles) {
  Scratch dir;
  write_file_text(dir / "file.json", "{}");
  struct Case {
    std::string target;
    int exit_status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/", 1, "refusing to drop a filesystem root as a Dataset"},
      {(dir / "missing").string(), 3, fmt::format("error[not_found]: Dataset does not exist: {}", (dir / "missing").string())},
      {(dir / "file.json").string(), 1, fmt::format("Dataset is not a directory: {}", (dir / "file.json").string())},
  };
  for (const auto& c : cases) {
    // Passing --yes rules out the confirmation refusal, so the message has to come from the check
    // of the target itself.
    auto run = run_in(dir.path(), {"drop", c.target, "--yes"});
    EXPECT_EQ(run.exit_status, c.exit_status) << c.target << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::exists(dir / "file.json"));
}

TEST(DropCli, RefusesAStorylineDatasetWithALiveWriter) {
  Scratch dir;
  auto imported = run_in(dir.path(), {"import", "--from", (samples_path() / "session_steps.json").string(), "--to",
                                      "s", "--output-format", "storyline"});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  auto store = tessaly::open_storyline_store((dir / "s").string());
  ASSERT_TRUE(store);
  auto current = tessaly::read_storyline_current(*store);
  ASSERT_TRUE(current);
  // The new control starts as a copy of the one just read, so the committed generation stays as
  // the import left it and only the revision and the lease change.
  tessaly::StorylineCurrentControl leased = current->control;
  const std::uint64_t now = tessaly::unix_now_millis();
  leased.revision += 1;
  // The lease runs from now for 3600000 milliseconds, one hour, so it is still live when the child
  // looks at it. Reading the generation through `committed` relies on the import above having
  // committed.
  leased.lease = tessaly::StorylineWriterLease{1, "importer-7", now, now + 3600000, leased.committed->generation};
  auto written = tessaly::write_storyline_current(*store, *current, leased);
  ASSERT_TRUE(written) << written.error().to_string();
  auto refused = run_in(dir.path(), {"drop", (dir / "s").string(), "--yes"});
  // Status 4 is the one for conflicts: --yes answers the question but does not override another
  // writer's lease.
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  EXPECT_NE(refused.err.find("has a live writer lease held by importer-7 until "), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(dir / "s/CURRENT"));
}

TEST(DropCli, ObjectStorePrefixIsDroppedAndABucketIsRefused) {
  objstore::testing::PeerProcess& peer = objstore::testing::azurite_peer();
  ASSERT_TRUE(peer.ok()) << peer.error;
  // The account name is the first path segment of the endpoint and not part of the host name,
  // because the peer is reached at a loopback address.
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/{}", peer.port, kDropAzuriteAccount);
  const std::vector<std::string> env = {std::string("AZURE_STORAGE_ACCOUNT_NAME=") + kDropAzuriteAccount,
                                        std::string("AZURE_STORAGE_ACCOUNT_KEY=") + kDropAzuriteKey,
                                        "AZURE_STORAGE_ENDPOINT=" + endpoint, "AZURE_ALLOW_HTTP=true"};
  objstore::ObjectStoreOptions options;
  options.azure.account = kDropAzuriteAccount;
  options.azure.account_key = kDropAzuriteKey;
  options.azure.endpoint = endpoint;
  options.azure.allow_http = true;
  objstore::azure::AzureConfig config;
  config.account = kDropAzuriteAccount;
  config.container = "dropping";
  config.endpoint = *objstore::parse_endpoint(endpoint, true, "AZURE_ALLOW_HTTP");
  config.account_key = kDropAzuriteKey;
  auto created = objstore::azure::azure_create_container(config, *objstore::shared_store_http_client());
  // The container name is fixed, so it may already exist on this peer; that counts as success.
  ASSERT_TRUE(created || created.error().detail() == Detail::already_exists) << created.error().to_string();
  // The process id keeps the objects of test processes that share the container apart.
  const std::string prefix = fmt::format("drop-{}", ::getpid());
  auto store = objstore::open_object_store("az://dropping", options);
  ASSERT_TRUE(store) << store.error().to_string();
  // Two objects lie under `a`, one of them nested. The third, under `ab`, shares the leading
  // characters but not the path segment: deleting by bare string prefix "/a" would take it too.
  for (const std::string& path : {prefix + "/a/x.json", prefix + "/a/y/z.json", prefix + "/ab/keep.json"}) {
    ASSERT_TRUE((*store)->put(path, "{}"));
  }
  Scratch dir;
  // With or without the trailing slash the URI names no prefix, so both spellings must be refused.
  for (const char* bucket : {"az://dropping", "az://dropping/"}) {
    auto refused = run_in(dir.path(), {"drop", bucket, "--yes"}, "", env);
    EXPECT_EQ(refused.exit_status, 1) << refused.err;
    EXPECT_NE(refused.err.find("refusing to drop an entire object-store bucket; name a Dataset prefix"),
              std::string::npos)
        << refused.err;
  }
  auto dropped = run_in(dir.path(), {"drop", "az://dropping/" + prefix + "/a", "--yes"}, "", env);
  ASSERT_EQ(dropped.exit_status, 0) << dropped.err;
  EXPECT_FALSE((*store)->stat(prefix + "/a/x.json").value_or(std::nullopt).has_value());
  EXPECT_TRUE((*store)->stat(prefix + "/ab/keep.json").value_or(std::nullopt).has_value());
  // A prefix exists only through the objects under it, so dropping it a second time reports a
  // missing Dataset, status 3, as for a missing local path.
  auto missing = run_in(dir.path(), {"drop", "az://dropping/" + prefix + "/a", "--yes"}, "", env);
  EXPECT_EQ(missing.exit_status, 3) << missing.err;
}

}  // namespace drop_cli_tests
}  // namespace corvane::tessaly_cli
