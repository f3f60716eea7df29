// `tessaly dataset` end to end: a table of commands run in order against one
// temporary settings file, each with its exact exit status, standard output
// and standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "corvane-tessaly-cli/tests/settings_test_support.h"

namespace corvane::tessaly_cli {
namespace settings_dataset_cli_test {

using settings_test::read_text;
using settings_test::run_tessaly_env;
using settings_test::ScratchDir;

// The arguments are passed on as written. Placeholders are replaced only in the two expected
// texts.
struct Step {
  std::vector<std::string> args;  // after `--config CFG`
  int status;
  std::string out;
  std::string err;
};

// {D} is the scratch directory, {C} the settings file, {H} the home directory.
std::string expand(std::string text, const ScratchDir& dir) {
  // The search goes on behind the inserted text, so a path that happened to contain the
  // placeholder would not be expanded again and the loop ends.
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace_all("{C}", dir.str("cfg/tessaly.toml"));
  replace_all("{H}", dir.str("home"));
  replace_all("{D}", dir.str());
  return text;
}

// Expected on standard error after each command that changes the file, which leaves standard
// output to the result itself.
const std::string kUpdated = "config={C} updated=true\n";
// Two of the built-in names lead to the same directory. These rows come after the default pin and
// before the user's own pins, which follow in name order.
const std::string kBuiltinRows = "@codex\t{H}/.codex/sessions\n@claude\t{H}/.claude/projects\n"
                                 "@claude-code\t{H}/.claude/projects\n";

// The steps share one settings file, so their order matters: each starts from what the earlier
// ones left behind. The pin prod, for example, is created, refused as a duplicate, set to
// /data/prod, renamed to production and finally removed. A new step that changes the file can
// alter the listings below it and the final file text checked by the test. Refused commands change
// nothing, so they can stand between the others.
std::vector<Step> steps() {
  return {
      // No settings file: only the built-in pins, JSON when piped.
      {{"dataset", "list", "--format", "table"}, 0, "NAME\tDATASET\n" + kBuiltinRows, ""},
      {{"dataset"},
       0,
       "{\n  \"schema_version\": \"tessaly-dataset-pins/v1\",\n  \"pins\": [\n    {\n      \"name\": \"@codex\",\n"
       "      \"dataset\": \"{H}/.codex/sessions\"\n    },\n    {\n      \"name\": \"@claude\",\n"
       "      \"dataset\": \"{H}/.claude/projects\"\n    },\n    {\n      \"name\": \"@claude-code\",\n"
       "      \"dataset\": \"{H}/.claude/projects\"\n    }\n  ]\n}\n",
       ""},
      {{"dataset", "show", "default"},
       3,
       "",
       "error[not_found]: default Dataset is not configured; run `tessaly dataset pin default <LOCAL_DATASET>` "
       "(config: {C})\n"},
      // pin
      {{"dataset", "pin", "prod", "s3://bucket/evals", "--region", "us-west-2"}, 0, "prod\ts3://bucket/evals\n",
       kUpdated},
      {{"ds", "pin", "prod", "s3://bucket/other"}, 4, "", "error[conflict]: dataset pin 'prod' already exists\n"},
      {{"dataset", "pin", "secure", "s3://bucket/evals", "--ak", " AKID ", "--sk", "SECRET1", "--endpoint",
        " http://127.0.0.1:9000/ "},
       0, "secure\ts3://bucket/evals\n", kUpdated},
      {{"dataset", "pin", "local", "data/runs"}, 0, "local\t{D}/data/runs\n", kUpdated},
      {{"dataset", "pin", "team", "catalog://127.0.0.1:8081"}, 1, "",
       "error[internal]: catalog pins require --ak and --sk\n"},
      {{"dataset", "pin", "team", "catalog://127.0.0.1:8081", "--region", "r", "--ak", "a", "--sk", "b"}, 1, "",
       "error[internal]: catalog pins do not accept --endpoint or --region\n"},
      {{"dataset", "pin", "team", " catalog://127.0.0.1:8081/ ", "--ak", "UAK", "--sk", "USK"}, 0,
       "team\tcatalog://127.0.0.1:8081\n", kUpdated},
      {{"dataset", "pin", "Prod", "/x"}, 2, "", "error[invalid_request]: pin name must match [a-z][a-z0-9._-]{0,63}\n"},
      {{"dataset", "pin", "codex", "/x"}, 2, "", "error[invalid_request]: pin name 'codex' is reserved\n"},
      {{"dataset", "pin", "other", "@prod"}, 1, "", "error[internal]: a pin cannot point to another pin\n"},
      {{"dataset", "pin", "loc", "/x", "--region", "r"}, 1, "",
       "error[internal]: --region can only be used with an s3:// Dataset\n"},
      {{"dataset", "pin", "loc", "/x", "--ak", "a", "--sk", "b"}, 1, "",
       "error[internal]: --ak/--sk can only be used with an s3:// Dataset or a catalog:// pin\n"},
      {{"dataset", "pin", "md", "s3://bkt/e", "--endpoint", "[x](http://h)"}, 1, "",
       "error[internal]: S3 endpoint must be a plain URL, not a Markdown link\n"},
      {{"dataset", "pin", "ftp", "s3://bkt/e", "--endpoint", "ftp://h"}, 1, "",
       "error[internal]: S3 endpoint must use http:// or https://\n"},
      {{"dataset", "pin", "cred", "s3://bkt/e", "--endpoint", "http://u:p@h"}, 1, "",
       "error[internal]: S3 endpoint must not contain embedded credentials\n"},
      {{"dataset", "pin", "q", "s3://bkt/e", "--endpoint", "http://h/?x=1"}, 1, "",
       "error[internal]: S3 endpoint must not contain a query string or fragment\n"},
      {{"dataset", "pin", "r", "s3://bkt/e", "--region", "us west"}, 1, "",
       "error[internal]: S3 region must be a non-empty region name without whitespace\n"},
      {{"dataset", "pin", "r", "s3://bkt/e", "--region", "  "}, 1, "", "error[internal]: S3 region must not be empty\n"},
      {{"dataset", "pin", "e", "s3://bkt/e", "--ak", " ", "--sk", "s"}, 1, "",
       "error[internal]: S3 access key must not be empty\n"},
      // default
      {{"dataset", "pin", "default", "s3://bucket/evals"}, 1, "",
       "error[internal]: default Dataset must be a local directory\n"},
      {{"dataset", "pin", "default", "./data", "--region", "r"}, 1, "",
       "error[internal]: default pin is a local Dataset and does not accept --endpoint, --region, --ak, or --sk\n"},
      {{"dataset", "pin", "default", "./data"}, 0, "{D}/data\n", kUpdated},
      {{"dataset", "show", "default"}, 0, "{D}/data\n", ""},
      {{"dataset", "set", "default", "@default/inner"}, 0, "{D}/data/inner\n", kUpdated},
      // show never prints keys, endpoints or regions
      {{"dataset", "show", "secure"}, 0, "s3://bucket/evals\n", ""},
      {{"dataset", "show", "nope"}, 3, "", "error[not_found]: dataset pin 'nope' does not exist\n"},
      // set
      {{"dataset", "set", "nope", "/x"}, 3, "", "error[not_found]: dataset pin 'nope' does not exist\n"},
      {{"dataset", "set", "secure", "s3://new-bucket/evals"}, 0, "secure\ts3://new-bucket/evals\n", kUpdated},
      {{"dataset", "set", "prod", "/data/prod"}, 0, "prod\t/data/prod\n", kUpdated},
      // rename
      {{"dataset", "rename", "prod", "prod"}, 4, "", "error[conflict]: dataset pin 'prod' already exists\n"},
      {{"dataset", "rename", "ghost", "spirit"}, 3, "", "error[not_found]: dataset pin 'ghost' does not exist\n"},
      {{"dataset", "rename", "default", "x"}, 1, "",
       "error[internal]: the default pin cannot be renamed; unpin it or pin default to a new path\n"},
      {{"dataset", "rename", "prod", "production"}, 0, "production\n", kUpdated},
      {{"dataset", "ls", "--format", "table"},
       0,
       "NAME\tDATASET\ndefault\t{D}/data/inner\n" + kBuiltinRows +
           "local\t{D}/data/runs\nproduction\t/data/prod\nsecure\ts3://new-bucket/evals\nteam\tcatalog://127.0.0.1:8081\n",
       ""},
      // unpin
      {{"dataset", "unpin", "production"}, 0, "production\n", kUpdated},
      {{"dataset", "unpin", "production"}, 3, "", "error[not_found]: dataset pin 'production' does not exist\n"},
      {{"dataset", "unpin", "default"}, 0, "cleared\n", kUpdated},
      {{"dataset", "unpin", "default"}, 3, "", "error[not_found]: dataset pin 'default' does not exist\n"},
  };
}

TEST(SettingsDatasetCli, CommandTableEndToEnd) {
  ScratchDir dir;
  // The home directory is made here, but cfg is not, so the first pin command has to create the
  // directory of the settings file.
  std::filesystem::create_directories(dir.path() / "home");
  // Just these two variables are passed on, so settings from the environment of the test run
  // cannot change the results.
  const std::vector<std::string> env = {"HOME=" + dir.str("home"), "PATH=/usr/bin:/bin"};
  for (const Step& step : steps()) {
    std::vector<std::string> args = {"--config", dir.str("cfg/tessaly.toml")};
    args.insert(args.end(), step.args.begin(), step.args.end());
    // Names the command in each failure message, as the checks below are the same lines for all
    // steps.
    std::string shown;
    for (const auto& a : step.args) shown += " [" + a + "]";
    SCOPED_TRACE("tessaly dataset" + shown);
    // The last argument is the scratch directory, under which the table expects relative paths
    // such as data/runs to end up.
    auto run = run_tessaly_env(args, env, dir.str());
    // These checks are not fatal, so the remaining steps still run. After one mismatch later steps
    // may fail as a consequence, and the first failure is the one to look at.
    EXPECT_EQ(run.exit_status, step.status);
    EXPECT_EQ(run.out, expand(step.out, dir));
    EXPECT_EQ(run.err, expand(step.err, dir));
  }
  // The file is owner-only, holds the keys (and only there), and
  // `set` to another s3:// target kept the endpoint and keys.
  struct stat st {};
  ASSERT_EQ(::stat(dir.str("cfg/tessaly.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The whole text is compared, so the pins that were removed, default and production, must have
  // left no trace. The three that remain are in name order, and the access key is stored without
  // the spaces it was typed with.
  EXPECT_EQ(read_text(dir.path() / "cfg/tessaly.toml"),
            "[pins.\"local\"]\nuri = \"" + dir.str("data/runs") +
                "\"\n\n[pins.\"secure\"]\nuri = \"s3://new-bucket/evals\"\nendpoint = \"http://127.0.0.1:9000\"\n"
                "access_key = \"AKID\"\nsecret_key = \"SECRET1\"\n\n[pins.\"team\"]\nuri = "
                "\"catalog://127.0.0.1:8081\"\naccess_key = \"UAK\"\nsecret_key = \"USK\"\n");
  // No staging file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "cfg")) {
    EXPECT_EQ(entry.path().filename(), "tessaly.toml");
  }
}

TEST(SettingsDatasetCli, SetToLocalPathDropsS3Settings) {
  ScratchDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.str(), "PATH=/usr/bin:/bin"};
  // The commands here also use the short forms -c and ds.
  const std::string cfg = dir.str("c.toml");
  auto pin = run_tessaly_env({"-c", cfg, "ds", "pin", "p", "s3://bkt/e", "--region", "eu-west-1", "--ak", "A", "--sk",
                              "S", "--endpoint", "https://s3.example"},
                             env, dir.str());
  // Fatal, since the next command needs the pin to exist.
  ASSERT_EQ(pin.exit_status, 0) << pin.err;
  auto set = run_tessaly_env({"-c", cfg, "ds", "set", "p", "/srv/data"}, env, dir.str());
  ASSERT_EQ(set.exit_status, 0) << set.err;
  // Comparing the full text shows that region, endpoint and both keys are gone, and not just that
  // the uri has changed.
  EXPECT_EQ(read_text(cfg), "[pins.\"p\"]\nuri = \"/srv/data\"\n");
}

TEST(SettingsDatasetCli, BrokenSettingsFilesFailEveryCommand) {
  ScratchDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.str(), "PATH=/usr/bin:/bin"};
  struct Case {
    std::string text;
    int status;
    std::string err;
  };
  const std::string cfg = dir.str("c.toml");
  // One case for each way to fail: content that is not in the settings format, a pin name with a
  // capital letter, an access key without its secret key, and a key that is present but empty. The
  // status depends on the kind of error, so the two invalid_request cases give 2 and the others 1.
  const std::vector<Case> cases = {
      {"pin = 1\n", 1, "error[internal]: parse Tessaly settings " + cfg + "\n"},
      {"[pins.Prod]\nuri = \"/x\"\n", 2, "error[invalid_request]: pin name must match [a-z][a-z0-9._-]{0,63}\n"},
      {"[pins.p]\nuri = \"s3://b/e\"\naccess_key = \"a\"\n", 2,
       "error[invalid_request]: pin access_key and secret_key must be set together\n"},
      {"[pins.p]\nuri = \"s3://b/e\"\naccess_key = \"\"\nsecret_key = \"s\"\n", 1,
       "error[internal]: pin access_key must not be empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The file is written anew for each case, so no case sees the text of the one before.
    settings_test::write_text(cfg, c.text);
    auto run = run_tessaly_env({"--config", cfg, "dataset", "list"}, env, dir.str());
    EXPECT_EQ(run.exit_status, c.status);
    // Standard output must stay empty: the file is rejected before even the built-in pins are
    // listed.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // The full chain shows the codec's message under the file context.
  settings_test::write_text(cfg, "[pins.p]\nuri = \"/x\"\nbucket = \"b\"\n");
  auto run = run_tessaly_env({"--config", cfg, "--debug-errors", "dataset", "list"}, env, dir.str());
  EXPECT_EQ(run.exit_status, 1);
  // A search instead of a full comparison, so the rest of the debug output is left open.
  EXPECT_NE(run.err.find("parse Tessaly settings " + cfg +
                         ": unknown field `bucket`, expected one of `uri`, `endpoint`, `region`, `access_key`, "
                         "`secret_key`"),
            std::string::npos)
      << run.err;
}

// The pre-flight reads the pin of a command's Dataset argument before any
// thread exists: a pin name the rules reject fails there, with no command run.
TEST(SettingsDatasetCli, PreflightRejectsBadPinNames) {
  ScratchDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.str(), "PATH=/usr/bin:/bin"};
  // This is the plain list command, not the one under dataset, and its argument is a pin with a
  // capital letter. No settings file is written in this test, so the name alone decides the
  // outcome.
  auto run = run_tessaly_env({"--config", dir.str("c.toml"), "list", "@Bad"}, env, dir.str());
  // The same status and message as when a pin of such a name is created with dataset pin.
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error[invalid_request]: pin name must match [a-z][a-z0-9._-]{0,63}\n");
}

}  // namespace settings_dataset_cli_test
}  // namespace corvane::tessaly_cli
