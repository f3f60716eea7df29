// Dataset references on every form: paths, URIs, `@NAME/suffix` on local and
// object-store pins, `@default`, the built-in pins, and catalog pins against
// a loopback catalog service answering 200, 401, 404 and 500.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/settings/catalog_client.h"
#include "corvane-base/src/process_env.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly_cli {
namespace settings_references_test {

using namespace settings;
using settings_test::ScopedEnv;
using settings_test::ScratchDir;
using settings_test::write_text;

// `dir` must stay declared before `config`, because members are built in declaration order and the
// config path is derived from the directory.
struct Fixture {
  ScratchDir dir;
  std::optional<std::string> config;
  Fixture() : config(dir.str("config.toml")) {
    // This is the one Dataset directory that exists on disk, so tests can contrast it with paths
    // that were never created.
    std::filesystem::create_directories(dir.path() / "local/runs/2024");
  }
  // Each call replaces the whole file, which lets a test swap one `[pins.default]` for another
  // without a duplicate table.
  void pins(const std::string& toml) { write_text(*config, toml); }
};

TEST(SettingsReferences, PathsUrisAndStoredPins) {
  Fixture f;
  f.pins("[pins.prod]\nuri = \"s3://bucket/evals\"\n[pins.loc]\nuri = \"" + f.dir.str("local") + "\"\n");
  struct Case {
    std::string text;
    bool must_exist;
    std::string expected;
  };
  // The S3 cases ask for existence yet resolve with no object store set up, so the check does not
  // reach S3 URIs. `@loc/missing` passes because its flag is false; the same text fails in the
  // next test, where the flag is true. Trailing slashes, even doubled, add nothing to the result.
  const std::vector<Case> cases = {
      {"s3://bucket/evals", true, "s3://bucket/evals"},
      {"  " + f.dir.str("local") + "  ", true, f.dir.str("local")},
      {"@prod", true, "s3://bucket/evals"},
      {"@prod/runs/2024", true, "s3://bucket/evals/runs/2024"},
      {"@prod/", true, "s3://bucket/evals"},
      {"@prod//", true, "s3://bucket/evals"},
      {"@loc/runs/2024", true, f.dir.str("local/runs/2024")},
      {"@loc/missing", false, f.dir.str("local/missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_dataset_reference(c.text, f.config, c.must_exist);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(SettingsReferences, Failures) {
  Fixture f;
  f.pins("[pins.prod]\nuri = \"s3://bucket/evals\"\n[pins.loc]\nuri = \"" + f.dir.str("local") + "\"\n");
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  // Refusing these segments keeps a suffix below its pin; otherwise `@loc/../../etc` would climb
  // out of the pinned directory.
  const std::string segments = "pin suffix must not contain empty, '.', or '..' segments";
  // A missing local path is reported as the resolved path and not as the reference typed.
  // `@default` gets its own message with the command that sets it and the config file in use,
  // instead of the one for unknown pins.
  const std::vector<Case> cases = {
      {"@prod/a//b", ErrorKind::internal, segments},
      {"@prod/./a", ErrorKind::internal, segments},
      {"@prod/a/..", ErrorKind::internal, segments},
      {"@loc/../../etc", ErrorKind::internal, segments},
      {"@prod/a\\b", ErrorKind::internal, "pin suffix contains an invalid character"},
      {"@nope", ErrorKind::not_found, "not_found: unknown Dataset pin '@nope'"},
      {"@Prod", ErrorKind::invalid_request, "invalid_request: pin name must match [a-z][a-z0-9._-]{0,63}"},
      {"@loc/missing", ErrorKind::not_found, "not_found: Dataset does not exist: " + f.dir.str("local/missing")},
      {f.dir.str("absent"), ErrorKind::not_found, "not_found: Dataset does not exist: " + f.dir.str("absent")},
      {"@default", ErrorKind::not_found,
       "not_found: default Dataset is not configured; run `tessaly dataset pin default <LOCAL_DATASET>` (config: " +
           *f.config + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_dataset_reference(c.text, f.config, /*must_exist=*/true);
    ASSERT_FALSE(r) << *r;
    // An error that carries no kind is compared as internal, which is how the suffix cases can be
    // listed in the same table.
    EXPECT_EQ(r.error().kind_or_internal(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SettingsReferences, SuffixAndJoinRules) {
  // An empty suffix is valid, and so are one leading and one trailing slash. Empty segments are an
  // error only between names, as in `a//b`.
  EXPECT_TRUE(validate_pin_suffix(""));
  EXPECT_TRUE(validate_pin_suffix("/"));
  EXPECT_TRUE(validate_pin_suffix("/a/b/"));
  for (std::string bad : {"a//b", ".", "..", "a/./b", "a/../b"}) {
    auto st = validate_pin_suffix(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "pin suffix must not contain empty, '.', or '..' segments");
  }
  // The explicit length of 3 keeps the NUL in the string. Built from the bare literal, it would
  // end at `a`, which is a valid suffix.
  EXPECT_EQ(validate_pin_suffix(std::string("a\0b", 3)).error().message(), "pin suffix contains an invalid character");
  // The base already ends in a slash, and the join must not double it.
  EXPECT_EQ(*join_dataset_suffix("s3://bkt/p/", "x/y"), "s3://bkt/p/x/y");
  EXPECT_EQ(*join_dataset_suffix("/data", "x"), "/data/x");
  // An empty suffix returns the base unchanged, with no slash added.
  EXPECT_EQ(*join_dataset_suffix("/data", ""), "/data");
}

TEST(SettingsReferences, DefaultPin) {
  Fixture f;
  f.pins("[pins.default]\nuri = \"" + f.dir.str("local") + "\"\n");
  EXPECT_EQ(*resolve_default_dataset(f.config), f.dir.str("local"));
  // With no argument given, the default pin is used.
  EXPECT_EQ(*resolve_dataset_arg_or_default(std::nullopt, f.config), f.dir.str("local"));
  EXPECT_EQ(*resolve_dataset_reference("@default/runs", f.config, true), f.dir.str("local/runs"));
  // The default pin has to name a local directory, so an S3 URI that would be fine in another pin
  // is refused here.
  f.pins("[pins.default]\nuri = \"s3://bucket/evals\"\n");
  auto r = resolve_default_dataset(f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configured default Dataset must be a local directory");
  // `gone` was never created, so resolving the default also fails when its directory is missing,
  // even without an explicit request for existence.
  f.pins("[pins.default]\nuri = \"" + f.dir.str("gone") + "\"\n");
  r = resolve_default_dataset(f.config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "validate configured default Dataset");
}

TEST(SettingsReferences, BuiltinPins) {
  ScratchDir dir;
  {
    // With both override variables unset, the built-in pins fall back to `.codex` and `.claude`
    // under HOME.
    ScopedEnv env({{"HOME", dir.str()}, {"CODEX_HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
    EXPECT_EQ(*expand_builtin_pin("@codex"), dir.str(".codex/sessions"));
    EXPECT_EQ(*expand_builtin_pin("@claude/p1"), dir.str(".claude/projects/p1"));
    // `@claude-code` leads to the same place as `@claude`, which is why the pin name rule reserves
    // it against user pins.
    EXPECT_EQ(*expand_builtin_pin("@claude-code/p1"), dir.str(".claude/projects/p1"));
    EXPECT_EQ(*expand_builtin_pin("@codex/./x"), dir.str(".codex/sessions/./x"));  // '.' allowed here
    EXPECT_EQ(*expand_builtin_pin("  plain  "), "plain");
    // Built-in pins resolve without a settings file. Existence is not requested because these
    // directories were never created under the scratch home.
    EXPECT_EQ(*resolve_dataset_reference("@claude/p1", std::nullopt, false), dir.str(".claude/projects/p1"));
    // Reference resolution applies the stricter suffix rule first.
    EXPECT_EQ(resolve_dataset_reference("@codex/./x", std::nullopt, false).error().message(),
              "pin suffix must not contain empty, '.', or '..' segments");
  }
  {
    // The override replaces the tool's own directory, and `sessions` or `projects` is still
    // appended. A relative override is made absolute against the current directory.
    ScopedEnv env({{"CODEX_HOME", "/opt/codex"}, {"CLAUDE_CONFIG_DIR", "rel/claude"}});
    EXPECT_EQ(*expand_builtin_pin("@codex"), "/opt/codex/sessions");
    EXPECT_EQ(*expand_builtin_pin("@claude"), (std::filesystem::current_path() / "rel/claude/projects").string());
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"@codex/s3://x", "dataset pin must not contain a URI scheme"},
           {"@", "dataset pin must include a name after '@'"},
           {"@codex/a//b", "dataset pin path must not contain empty or parent segments"},
           {"@codex/../b", "dataset pin path must not contain empty or parent segments"},
           {"@prod", "unknown dataset pin '@prod'; expected @codex or @claude"},
       }) {
    auto r = expand_builtin_pin(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message);
    EXPECT_EQ(r.error().kind(), std::nullopt);
  }
}

// ---- catalog pins ----

struct CatalogFixture : Fixture {
  // Credentials are checked before the target, so a wrong key gets 401 whatever Dataset is asked
  // for. Behind that check, `prod` returns a full ticket, and any target not listed gets 404.
  settings_test::LoopbackHttpServer server{[](const settings_test::SeenRequest& req) -> std::pair<int, std::string> {
    if (req.headers.count("x-tessaly-access-key") == 0 || req.headers.at("x-tessaly-access-key") != "UAK" ||
        req.headers.at("x-tessaly-secret-key") != "USK") {
      return {401, "bad credentials"};
    }
    if (req.target == "/api/v1/catalog/datasets/prod") {
      return {200, R"({"name":"prod","uri":"s3://bucket/prod","endpoint":"http://127.0.0.1:9000","region":"eu-1",)"
                   R"("access_key":"TICKET_AK","secret_key":"TICKET_SK"})"};
    }
    if (req.target == "/api/v1/catalog/datasets/boom") return {500, "exploded"};
    // The status is a success but `name` is a number, so the failure has to come from decoding the
    // body.
    if (req.target == "/api/v1/catalog/datasets/bad") return {200, "{\"name\":1}"};
    if (req.target == "/api/v1/catalog/datasets") {
      return {200, R"([{"name":"prod","uri":"s3://bucket/prod","region":"eu-1"}])"};
    }
    return {404, "not granted"};
  }};
  std::string locator;
  // Members are built before this body runs, so the server already has its port when the locator
  // is made. `team` and `nokeys` point at the same service with and without keys, while `prod` is
  // a plain S3 pin that shares its name with a catalog Dataset.
  explicit CatalogFixture(const std::string& ak = "UAK", const std::string& sk = "USK") {
    locator = "catalog://127.0.0.1:" + std::to_string(server.port());
    pins("[pins.team]\nuri = \"" + locator + "\"\naccess_key = \"" + ak + "\"\nsecret_key = \"" + sk +
         "\"\n[pins.nokeys]\nuri = \"" + locator + "\"\n[pins.prod]\nuri = \"s3://bucket/evals\"\n");
  }
};

TEST(SettingsCatalogPins, TicketResolvesAndExportsItsSettings) {
  CatalogFixture f;
  ScopedEnv env({{"AWS_ACCESS_KEY_ID", std::nullopt}, {"AWS_REGION", std::nullopt}});
  // The reset ensures that the settings checked below come from the ticket and not from an earlier
  // test.
  tessaly::update_storage_object_store_options([](objstore::ObjectStoreOptions& o) { o = {}; });
  auto r = resolve_dataset_reference("@team/prod/runs/a", f.config, /*must_exist=*/true);
  ASSERT_TRUE(r) << r.error().to_string();
  // The first segment after the pin, `prod`, picks the Dataset in the catalog; the rest, `runs/a`,
  // is appended to the URI in the ticket.
  EXPECT_EQ(*r, "s3://bucket/prod/runs/a");
  const objstore::S3Options s3 = tessaly::storage_object_store_options().s3;
  ASSERT_TRUE(s3.credentials);
  // The pin's own key, UAK, just authenticates to the catalog. Storage access uses the keys handed
  // out in the ticket.
  EXPECT_EQ(s3.credentials->access_key_id, "TICKET_AK");
  EXPECT_EQ(s3.region, "eu-1");
  EXPECT_TRUE(s3.allow_http);
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/catalog/datasets/prod");
  // The same Dataset again on this thread is served from the cache...
  ASSERT_TRUE(resolve_dataset_reference("@team/prod", f.config, true));
  // The count stays at 1 although the first reference had the suffix `/runs/a` and this one has
  // none, so the cache goes by Dataset and not by the full reference text.
  EXPECT_EQ(f.server.requests().size(), 1u);
  // ...and fetched again on another thread.
  auto other = std::async(std::launch::async, [&] { return resolve_dataset_reference("@team/prod", f.config, true); });
  // The async launch policy matters: a deferred task would run inside `get()` on this thread and
  // hit its cache. Waiting here also ensures the request is recorded before it is counted.
  ASSERT_TRUE(other.get());
  EXPECT_EQ(f.server.requests().size(), 2u);
  // The ticket's keys stay out of the process environment, so no child sees them.
  EXPECT_FALSE(get_process_env("AWS_ACCESS_KEY_ID"));
  EXPECT_FALSE(get_process_env("AWS_SECRET_ACCESS_KEY"));
  tessaly::update_storage_object_store_options([](objstore::ObjectStoreOptions& o) { o = {}; });
}

TEST(SettingsCatalogPins, StatusesMapToKinds) {
  CatalogFixture f;
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  // For HTTP failures the message joins the Dataset name, the status line and the response body,
  // so `boom` ends in `exploded`. The reference must name a Dataset and the pin must carry keys,
  // and each gap has its own message.
  const std::vector<Case> cases = {
      {"@team/missing", ErrorKind::not_found, "not_found: catalog dataset 'missing' failed: HTTP 404 Not Found not granted"},
      {"@team/boom", ErrorKind::unavailable,
       "unavailable: catalog dataset 'boom' failed: HTTP 500 Internal Server Error exploded"},
      {"@team", ErrorKind::internal, "catalog pin '@team' requires a dataset, for example '@team/prod'"},
      {"@nokeys/prod", ErrorKind::invalid_request, "invalid_request: catalog pin '@nokeys' requires --ak and --sk"},
      {"@team/bad", ErrorKind::internal, "decode catalog dataset ticket"},
      {"@team/prod/../x", ErrorKind::internal, "pin suffix must not contain empty, '.', or '..' segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_dataset_reference(c.text, f.config, true);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind_or_internal(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Exit statuses of the command that resolves them: 404 -> 3, 500 -> 6.
  EXPECT_EQ(exit_status(resolve_dataset_reference("@team/missing", f.config, true).error()), 3);
  EXPECT_EQ(exit_status(resolve_dataset_reference("@team/boom", f.config, true).error()), 6);
  // Dataset names are percent-encoded byte by byte ('.' and '~' too).
  (void)resolve_dataset_reference("@team/a.b~c d", f.config, true);
  // The service answers 404 for this name, so the result is discarded and just the request target
  // is examined. The bytes 0x2E, 0x7E and 0x20 become `%2E`, `%7E` and `%20`.
  EXPECT_EQ(f.server.requests().back().target, "/api/v1/catalog/datasets/a%2Eb%7Ec%20d");
}

TEST(SettingsCatalogPins, RejectedCredentials) {
  // The access key is right and the secret is wrong, so the 401 comes from the secret alone.
  CatalogFixture f("UAK", "WRONG");
  auto r = resolve_dataset_reference("@team/prod", f.config, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_request);
  EXPECT_EQ(r.error().message(), "invalid_request: catalog dataset 'prod' failed: HTTP 401 Unauthorized bad credentials");
  EXPECT_EQ(exit_status(r.error()), 2);
  // Listing words the same refusal differently, with the status in parentheses and a colon before
  // the body, so both forms are pinned down.
  auto list = list_catalog_pin_datasets("@team", f.config);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid_request: catalog dataset list failed (401 Unauthorized): bad credentials");
}

TEST(SettingsCatalogPins, ListingBareCatalogPins) {
  CatalogFixture f;
  auto list = list_catalog_pin_datasets("@team/", f.config);
  ASSERT_TRUE(list) << list.error().to_string();
  // There are two layers to unwrap: the result says whether the call worked, the optional whether
  // the text was a bare catalog pin.
  ASSERT_TRUE(list->has_value());
  // The trailing slash in the input is dropped from the reported pin name.
  EXPECT_EQ((*list)->pin, "@team");
  EXPECT_EQ((*list)->catalog, f.locator);
  // The exact text fixes the field order. `endpoint` is absent because the service sent none for
  // this entry.
  EXPECT_EQ(json::encode_text(**list),
            "{\"pin\":\"@team\",\"catalog\":\"" + f.locator +
                "\",\"datasets\":[{\"name\":\"prod\",\"uri\":\"s3://bucket/prod\",\"region\":\"eu-1\"}]}");
  // None of these is a bare catalog pin: they are a Dataset inside one, the default pin, a path,
  // an S3 pin and a built-in pin. They give success without a value, so the caller can tell them
  // from a failed listing.
  for (std::string text : {"@team/prod", "@default", "/some/path", "@prod", "@codex"}) {
    auto none = list_catalog_pin_datasets(text, f.config);
    ASSERT_TRUE(none) << text;
    EXPECT_FALSE(none->has_value()) << text;
  }
  // An unknown pin is an error and not an empty answer, since it cannot be told what kind of pin
  // was meant.
  EXPECT_EQ(list_catalog_pin_datasets("@ghost", f.config).error().kind(), ErrorKind::not_found);
}

TEST(SettingsCatalogPins, UnreachableServiceIsUnavailable) {
  Fixture f;
  // The port is borrowed from a server that lives just for the inner block, so nothing should be
  // listening on it when the pin is resolved.
  int port = 0;
  { settings_test::LoopbackHttpServer closed([](const auto&) { return std::pair<int, std::string>{200, ""}; });
    port = closed.port(); }
  f.pins("[pins.team]\nuri = \"catalog://127.0.0.1:" + std::to_string(port) +
         "\"\naccess_key = \"a\"\nsecret_key = \"s\"\n");
  auto r = resolve_dataset_reference("@team/prod", f.config, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request catalog dataset 'prod'");
  // The search covers the full error text, not just the top message, and looks for the pin's
  // secret `s` with its closing quote as it stands in the settings file.
  EXPECT_EQ(r.error().to_string().find("s\""), std::string::npos);
}

TEST(SettingsCatalogPins, SilentServiceTimesOut) {
  // The reply is held back for 1500 ms, far longer than the 200 ms the client is given below.
  settings_test::LoopbackHttpServer slow([](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::pair<int, std::string>{200, "{}"};
  });
  const auto started = std::chrono::steady_clock::now();
  // The ticket is fetched directly because this call accepts a timeout, which keeps the test
  // short.
  auto r = fetch_catalog_ticket("http://127.0.0.1:" + std::to_string(slow.port()), "prod", {"a", "s"},
                                std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  // The message is the same as for an unreachable service, so the detail is what tells a timeout
  // apart.
  EXPECT_EQ(r.error().detail(), Detail::timed_out);
  EXPECT_EQ(r.error().message(), "request catalog dataset 'prod'");
  // The bound sits below the 1500 ms delay, so a client that waited for the reply would fail here,
  // while a slow machine still has 1200 ms to spare beyond the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

}  // namespace settings_references_test
}  // namespace corvane::tessaly_cli
