// The settings file and its records: TOML decoding and the stable writer,
// path lookup, load limits, atomic owner-only saves, the pin rules, and the
// export of a pin's S3 settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "corvane-base/src/process_env.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/store/catalog/config_records.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly_cli {
namespace settings_file_test {

using namespace settings;
using settings_test::read_text;
using settings_test::ScopedEnv;
using settings_test::ScratchDir;
using settings_test::write_text;

// An empty error field marks text that must decode, and both such cases, empty text and a bare
// `[pins]` table, must also yield no pins.
TEST(SettingsRecords, DecodeErrorsAndDefaults) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"[pins]\n", ""},
      {"pin = 1\n", "unknown field `pin`, expected `pins`"},
      {"[pins.p]\nendpoint = \"x\"\n", "missing field `uri`"},
      {"[pins.p]\nuri = \"/x\"\nbucket = \"b\"\n",
       "unknown field `bucket`, expected one of `uri`, `endpoint`, `region`, `access_key`, `secret_key`"},
      {"[pins.p]\nuri = 5\n", "invalid type"},
      {"[pins.p]\nuri = \"/x\"\nuri = \"/y\"\n", "at line 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = tessaly::local_settings_from_toml(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->pins.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  auto wf = tessaly::warehouse_file_from_toml("default_dataset = \"a\"\n");
  EXPECT_EQ(wf.error().message(), "missing field `datasets`");
  // This entry also lacks `name`, yet the unknown field is what gets reported, so the check for
  // unknown fields wins over the one for missing fields.
  wf = tessaly::warehouse_file_from_toml("[[datasets]]\nnamespace = \"x\"\n");
  EXPECT_EQ(wf.error().message(), "unknown field `namespace`, expected `name` or `uri`");
  wf = tessaly::warehouse_file_from_toml("[[datasets]]\n");
  EXPECT_EQ(wf.error().message(), "missing field `name`");
  // `name` is optional and stays unset when absent. The cases below show that `version` is
  // required and cannot be negative.
  auto cat = tessaly::catalog_file_from_toml("[meta]\nversion = 1\nrevision = 0\n");
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->meta->version, 1u);
  EXPECT_FALSE(cat->meta->name);
  EXPECT_EQ(tessaly::catalog_file_from_toml("[meta]\nrevision = 1\n").error().message(), "missing field `version`");
  EXPECT_FALSE(tessaly::catalog_file_from_toml("[meta]\nversion = -1\n"));
  EXPECT_EQ(tessaly::catalog_file_from_toml("[users.u]\naccess_key = \"a\"\n").error().message(),
            "missing field `secret_key`");
  // A grant without a permissions list decodes to an empty list instead of failing, so code that
  // reads grants has to cope with one that permits nothing.
  auto grants = tessaly::catalog_file_from_toml("[[grants]]\nuser = \"u\"\ndataset = \"d\"\n");
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->grants.at(0).permissions.empty());
}

// Byte-for-byte output is compared because saved files should not change when the settings have
// not. Empty settings become empty text, which the decoder accepts.
TEST(SettingsRecords, WriterIsStableAndReadsBack) {
  tessaly::LocalSettings none;
  EXPECT_EQ(*tessaly::settings_to_toml(none), "");
  tessaly::LocalSettings s;
  // `zeta` goes in first but is written last, which shows that the output follows name order and
  // not insertion order.
  s.pins["zeta"] = {.uri = "/z"};
  s.pins["a.b"] = {.uri = "s3://bkt/p \"q\"\\", .region = "r", .access_key = "k", .secret_key = "s"};
  const std::string text = *tessaly::settings_to_toml(s);
  // Pin names are quoted so that `a.b` stays one key; unquoted, TOML would read it as table `b`
  // inside `a`. Quotes and backslashes in the URI are escaped, and unset fields, here `endpoint`,
  // are left out instead of written as empty strings. A blank line separates the tables.
  EXPECT_EQ(text,
            "[pins.\"a.b\"]\nuri = \"s3://bkt/p \\\"q\\\"\\\\\"\nregion = \"r\"\naccess_key = \"k\"\nsecret_key = "
            "\"s\"\n\n[pins.\"zeta\"]\nuri = \"/z\"\n");
  EXPECT_EQ(*tessaly::local_settings_from_toml(text), s);
}

// The order is the explicit argument, then TESSALY_CONFIG, then XDG_CONFIG_HOME, then `.config`
// under HOME. The inner blocks override the variables they name and take the others from this
// outer setting.
TEST(SettingsFile, PathLookupOrder) {
  ScopedEnv env({{"TESSALY_CONFIG", "/t/c.toml"}, {"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}});
  EXPECT_EQ(*settings_path(std::string("rel.toml")), "rel.toml");
  EXPECT_EQ(*settings_path(std::nullopt), "/t/c.toml");
  {
    // An empty TESSALY_CONFIG counts as unset, so the lookup moves on to XDG_CONFIG_HOME and
    // appends `tessaly/config.toml`.
    ScopedEnv e({{"TESSALY_CONFIG", ""}});
    EXPECT_EQ(*settings_path(std::nullopt), "/xdg/tessaly/config.toml");
  }
  {
    ScopedEnv e({{"TESSALY_CONFIG", std::nullopt}, {"XDG_CONFIG_HOME", ""}});
    EXPECT_EQ(*settings_path(std::nullopt), "/home/u/.config/tessaly/config.toml");
  }
  {
    // An empty HOME is not treated like a missing one: it is joined as it stands and gives a path
    // relative to the working directory.
    ScopedEnv e({{"TESSALY_CONFIG", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", ""}});
    EXPECT_EQ(*settings_path(std::nullopt), ".config/tessaly/config.toml");
  }
  // The lookup fails once HOME is absent as well. The message points to `--config` because an
  // explicit path skips the environment altogether.
  ScopedEnv e({{"TESSALY_CONFIG", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(settings_path(std::nullopt).error().message(),
            "cannot locate the user configuration directory; pass --config <FILE>");
}

TEST(SettingsFile, LoadLimitsAndSaveAtomically) {
  ScratchDir dir;
  // Neither `a` nor `b` exists yet, so the load has to treat a missing file as empty settings and
  // the save has to create both directories.
  const auto path = dir.path() / "a" / "b" / "config.toml";
  EXPECT_TRUE(load_settings_or_default(path)->pins.empty());
  LocalSettings s;
  s.pins["p"] = {.uri = "/p"};
  ASSERT_TRUE(save_settings(path, s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others, since pins can hold secret keys.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*load_settings(path), s);

  // Exactly the limit loads (a comment pads the file); one byte more fails.
  std::string body = "[pins.p]\nuri = \"/p\"\n#";
  // The body is 21 bytes and ends in `#`, so 1048576 - 21 = 1048555 filler bytes land inside a
  // TOML comment and bring the file to the limit without affecting decoding.
  write_text(path, body + std::string(kSettingsByteLimit - body.size(), 'x'));
  EXPECT_TRUE(load_settings(path));
  write_text(path, body + std::string(kSettingsByteLimit - body.size() + 1, 'x'));
  EXPECT_EQ(load_settings(path).error().message(), "Tessaly settings exceed the 1048576 byte limit");

  // A directory is neither loaded nor replaced.
  const auto as_dir = dir.path() / "dir.toml";
  std::filesystem::create_directories(as_dir);
  EXPECT_EQ(load_settings(as_dir).error().message(), "Tessaly settings must be a regular file");
  EXPECT_EQ(save_settings(as_dir, s).error().message(), "Tessaly settings path is not a regular file");
  write_text(dir.path() / "file", "x");
  // The parent of the target is a regular file, so creating the directory fails, and the error
  // names that parent and not the settings file.
  EXPECT_EQ(save_settings(dir.path() / "file" / "c.toml", s).error().message(),
            "create Tessaly settings directory " + dir.str("file"));

  // Settings that would exceed the limit are refused and the old file stays.
  write_text(path, "");
  LocalSettings huge;
  // The URI alone is as long as the limit, so the table header, key and quotes around it push the
  // encoded text over.
  huge.pins["p"] = {.uri = std::string(kSettingsByteLimit, 'u')};
  auto saved = save_settings(path, huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "encode Tessaly settings");
  EXPECT_EQ(read_text(path), "");
  // Finding no other name in the directory shows that the refused save left no temporary file
  // behind.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.toml");
  }
}

TEST(SettingsFile, PinNameRule) {
  // The pattern allows one leading letter plus 63 more characters, so 64 is the longest valid name
  // and 65 is the first to fail.
  for (const std::string& ok : std::vector<std::string>{"a", std::string(64, 'a'), "prod-2.x_y"}) EXPECT_TRUE(validate_pin_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{std::string(65, 'a'), "1a", "-a", "a/b", "Prod", ""}) {
    auto st = validate_pin_name(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().kind(), ErrorKind::invalid_request);
    EXPECT_EQ(st.error().message(), "invalid_request: pin name must match [a-z][a-z0-9._-]{0,63}");
  }
  // This name fits the pattern and is refused by a separate check, hence the different message.
  EXPECT_EQ(validate_pin_name("claude-code").error().message(), "invalid_request: pin name 'claude-code' is reserved");
  EXPECT_EQ(validate_pin_name("default").error().message(),
            "invalid_request: pin name 'default' is reserved for the default Dataset; use `dataset pin default "
            "<LOCAL_DATASET>`");
}

TEST(SettingsFile, TargetsAndOptions) {
  EXPECT_EQ(*resolve_pin_target("  /abs/path "), "/abs/path");
  // A relative target is made absolute against the current directory, so the stored pin means the
  // same wherever a later command runs.
  EXPECT_EQ(*resolve_pin_target("rel/x"), (std::filesystem::current_path() / "rel/x").string());
  // A lone trailing slash is dropped, while a real path such as `/p` is refused. The case of the
  // host is kept.
  EXPECT_EQ(*resolve_pin_target("catalog://Host.example:8081/"), "catalog://Host.example:8081");
  EXPECT_EQ(resolve_pin_target("catalog://h").error().message(), "catalog pin URL must include a port");
  EXPECT_EQ(resolve_pin_target("catalog://h:1/p").error().message(), "catalog pin URL must not contain a path");
  EXPECT_EQ(resolve_pin_target("catalog://u:p@h:1").error().message(),
            "catalog pin URL must not contain embedded credentials");
  EXPECT_EQ(*validate_pin_endpoint("s3://b", std::string(" https://s3.example/// ")), "https://s3.example");
  // The input trims to `/` and then loses its slash, so the emptiness test has to run after both
  // steps.
  EXPECT_EQ(validate_pin_endpoint("s3://b", std::string(" / ")).error().message(), "S3 endpoint must not be empty");
  EXPECT_EQ(validate_pin_endpoint("/local", std::string("http://h")).error().message(),
            "--endpoint can only be used with an s3:// Dataset");
  // Leaving the endpoint out is fine for a local Dataset: the call succeeds and holds no value.
  EXPECT_FALSE(*validate_pin_endpoint("/local", std::nullopt));
  EXPECT_EQ(validate_pin_region("s3://b", std::string(129, 'r')).error().message(),
            "S3 region must be a non-empty region name without whitespace");
  // The three escaped bytes are U+2003, an em space, in UTF-8. A check limited to ASCII spaces
  // would let this region through.
  EXPECT_EQ(validate_pin_region("s3://b", std::string("eu\xE2\x80\x83west")).error().message(),
            "S3 region must be a non-empty region name without whitespace");
  EXPECT_EQ(*validate_pin_region("s3://b", std::string(" eu-west-1 ")), "eu-west-1");
  EXPECT_EQ(validate_pin_credential_options("s3://b", std::string("a"), std::string(" ")).error().message(),
            "S3 secret key must not be empty");
  // Credentials are accepted for catalog pins as well as S3 ones, and are trimmed. The outer
  // dereference unwraps the result, the inner one the optional pair.
  EXPECT_EQ((*validate_pin_credential_options("catalog://h:1", std::string(" a "), std::string("s")))->first, "a");
}

TEST(SettingsFile, ExportAndPreflight) {
  ScratchDir dir;
  const std::string cfg = dir.str("c.toml");
  write_text(cfg,
             "[pins.s3pin]\nuri = \"s3://bkt/p\"\naccess_key = \"AK1\"\nsecret_key = \"SK1\"\nendpoint = "
             "\"https://s3.example\"\n[pins.loc]\nuri = \"/data\"\n");
  // These variables are cleared for the whole test so that values from the developer's shell
  // cannot leak in, and the same list is checked at the end.
  const std::vector<std::string> names = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_ENDPOINT",
                                          "AWS_ENDPOINT_URL_S3", "AWS_ALLOW_HTTP", "AWS_REGION", "AWS_DEFAULT_REGION"};
  std::vector<std::pair<std::string, std::optional<std::string>>> cleared;
  for (const auto& n : names) cleared.emplace_back(n, std::nullopt);
  ScopedEnv env{ScopedEnv::Vars(cleared)};
  // The storage options outlive a single test, so they are reset here and again at the end to keep
  // tests independent of their order.
  tessaly::update_storage_object_store_options([](objstore::ObjectStoreOptions& o) { o = {}; });
  // Nothing to do and cannot fail: no '@', bare '@', built-ins, default,
  // unknown pins, non-s3 pins.
  for (std::string arg : {"/plain", "@", "@codex", "@claude/x", "@default", "@unknown", "@loc"}) {
    EXPECT_TRUE(preflight_pin_environment(arg, cfg)) << arg;
    // A successful export sets a region, as `@s3pin` does below, so an unset region shows that
    // nothing was applied.
    EXPECT_FALSE(tessaly::storage_object_store_options().s3.region) << arg;
  }
  // A malformed name is an error, unlike a well-formed name that is merely unknown.
  EXPECT_FALSE(preflight_pin_environment(std::string("@Bad"), cfg));
  // Surrounding spaces and the `/sub` suffix do not stop the pin from being found.
  ASSERT_TRUE(preflight_pin_environment(std::string(" @s3pin/sub "), cfg));
  const objstore::S3Options s3 = tessaly::storage_object_store_options().s3;
  ASSERT_TRUE(s3.credentials);
  EXPECT_EQ(s3.credentials->access_key_id, "AK1");
  EXPECT_EQ(s3.credentials->secret_access_key, "SK1");
  EXPECT_EQ(s3.endpoint, "https://s3.example");
  EXPECT_FALSE(s3.allow_http);
  // The pin has no region and the AWS region variables are cleared, so this is the fallback value.
  EXPECT_EQ(s3.region, "us-west-2");
  // The settings stay out of the process environment, so no child sees them.
  for (const auto& n : names) EXPECT_FALSE(get_process_env(n)) << n;
  tessaly::update_storage_object_store_options([](objstore::ObjectStoreOptions& o) { o = {}; });
}

}  // namespace settings_file_test
}  // namespace corvane::tessaly_cli
