// The Warehouse configuration file: limits, record errors, paths relative to
// the file, pins from the settings file, unique names and the default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/settings/warehouse_config.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"

namespace corvane::tessaly_cli {
namespace settings_warehouse_test {

using namespace settings;
using settings_test::ScratchDir;
using settings_test::write_text;

// Feeds hand-written TOML files to load_warehouse_config and checks the mounts or the error
// message that comes back. The first test covers a file that loads, the second one rejected text
// after another and then the size and file-type checks. Each test works in its own ScratchDir, so
// files and expected paths are built from it. This helper writes n uniquely named entries, d0 to
// d(n-1), that share one URI, which lets the count limit be tested alone.
std::string entries(int n, const std::string& uri) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "[[datasets]]\nname = \"d" + std::to_string(i) + "\"\nuri = \"" + uri + "\"\n";
  return out;
}

TEST(SettingsWarehouseConfig, LoadsEntriesRelativeToTheFileAndThroughPins) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "conf/data/a");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  const std::string settings = dir.str("settings.toml");
  write_text(settings, "[pins.prod]\nuri = \"s3://bucket/evals\"\n[pins.loc]\nuri = \"" + dir.str("elsewhere") + "\"\n");
  const std::string file = dir.str("conf/warehouse.toml");
  write_text(file,
             "default_dataset = \"Logs\"\n"
             "[[datasets]]\nname = \"Logs\"\nuri = \"data/a\"\n"
             "[[datasets]]\nname = \"prod\"\nuri = \"@prod/runs\"\n"
             "[[datasets]]\nname = \"other\"\nuri = \" @loc\"\n"
             "[[datasets]]\nname = \"raw\"\nuri = \"memory://bucket/x\"\n");
  auto r = load_warehouse_config(file, settings);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<WarehouseMount> expected = {{"logs", dir.str("conf/data/a")},
                                          {"prod", "s3://bucket/evals/runs"},
                                          {"other", dir.str("elsewhere")},
                                          {"raw", "memory://bucket/x"}};
  EXPECT_EQ(r->mounts, expected);
  EXPECT_EQ(r->default_dataset, "logs");
}

TEST(SettingsWarehouseConfig, Errors) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  // No settings file is written in this test, so "@prod" has no pin to resolve to.
  const std::string settings = dir.str("settings.toml");
  const std::string file = dir.str("w.toml");
  struct Case {
    std::string text;
    std::string message;   // the outermost message
    std::string detail;    // a text of the full chain
  };
  const std::vector<Case> cases = {
      {"datasets = []\n", "mount at least one Dataset", ""},
      {entries(129, "/tmp"), "Warehouse config mounts more than 128 Datasets", ""},
      {"[[datasets]]\nname = \"a\"\nuri = \"d\"\n[[datasets]]\nname = \"A\"\nuri = \"d\"\n",
       "Dataset names must be unique; duplicate 'a'", ""},
      {"default_dataset = \"zz\"\n[[datasets]]\nname = \"a\"\nuri = \"d\"\n", "default_dataset 'zz' is not mounted", ""},
      {"[[datasets]]\nname = \"a\"\nuri = \"@prod\"\n", "validate Dataset 'a'", "unknown Dataset pin '@prod'"},
      {"[[datasets]]\nname = \"a\"\nuri = \"missing\"\n", "validate Dataset 'a'", "Dataset does not exist"},
      {"[[datasets]]\nname = \"my-data\"\nuri = \"d\"\n", "Dataset SQL alias 'my-data' must match [A-Za-z_][A-Za-z0-9_]*",
       ""},
      {"[[datasets]]\nname = \"a\"\nuri = \"d\"\nnamespace = \"x\"\n", "parse Warehouse config " + file,
       "unknown field `namespace`, expected `name` or `uri`"},
      {"datasets_ = 1\n", "parse Warehouse config " + file, "unknown field `datasets_`"},
  };
  for (const Case& c : cases) {
    // The 129-entry text runs to about 5,000 characters, so the trace shows only its start.
    SCOPED_TRACE(c.text.substr(0, 200));
    write_text(file, c.text);
    auto r = load_warehouse_config(file, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (!c.detail.empty()) {
      EXPECT_NE(r.error().to_string().find(c.detail), std::string::npos) << r.error().to_string();
    }
  }
  // Exactly 128 entries still load, and all share one URI: only the names have to be unique.
  write_text(file, entries(128, dir.str("d")));
  EXPECT_TRUE(load_warehouse_config(file, settings));

  // Size limit before parsing; a directory is not a file.
  write_text(file, std::string(kWarehouseConfigByteLimit + 1, '#'));
  // A file of nothing but '#' is a single TOML comment, so this message comes from the size check
  // and not from a syntax error.
  EXPECT_EQ(load_warehouse_config(file, settings).error().message(), "Warehouse config exceeds the 1048576 byte limit");
  EXPECT_EQ(load_warehouse_config(dir.str("d"), settings).error().message(), "Warehouse config must be a regular file");
  EXPECT_EQ(load_warehouse_config(dir.str("nope.toml"), settings).error().message(),
            "read Warehouse config metadata " + dir.str("nope.toml"));
}

}  // namespace settings_warehouse_test
}  // namespace corvane::tessaly_cli
