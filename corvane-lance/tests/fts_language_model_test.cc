// Materialising the bundled Jieba model and choosing the model home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane-lance/src/fts/jieba_data.h"
#include "corvane-lance/src/fts/jieba_segmenter.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance::fts {
namespace {

namespace fs = std::filesystem;

// Runs Jieba model materialisation and the choice of its home directory against real directories,
// threads and environment variables. Most tests build a fresh directory, call one entry point,
// then read the files back or compare the error text. The choice of home is first tested through
// an explicit `ModelHomeSources` value, so those cases don't depend on the process environment;
// only the last two tests go through the real variables, which they save and put back. Permission
// failures come from one shared parent directory that refuses new subdirectories.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A new empty directory, removed when the test program exits.
fs::path fresh_dir(const std::string& name) { return testing::fresh_dir("fts-lm-" + name); }

// A directory under which creating a subdirectory fails with a permission
// error: a read-only directory for ordinary users, /sys (which refuses new
// directories with EPERM) for root. Empty when neither works here.
std::string denied_parent() {
  // The probe runs once per process and its result is shared by every caller; the expectation
  // below runs on each call, so each test that needs the directory reports its absence itself.
  static const std::string parent = [] {
    auto locked = fresh_dir("locked");
    ::chmod(locked.c_str(), 0555);
    for (const std::string& candidate : {locked.string(), std::string("/sys")}) {
      std::string probe = candidate + "/corvane-fts-probe";
      // Actually creating a directory is the test, because root ignores the 0555 mode: there the
      // first candidate succeeds, the probe is removed and /sys is tried next.
      if (::mkdir(probe.c_str(), 0755) == 0) {
        ::rmdir(probe.c_str());
        continue;
      }
      // Other errors, such as a missing path, don't qualify, since callers expect
      // `Detail::permission_denied`.
      if (errno == EACCES || errno == EPERM) return candidate;
    }
    return std::string();
  }();
  EXPECT_FALSE(parent.empty()) << "no directory here refuses creation with a permission error";
  return parent;
}

TEST(FtsLanguageModel, MaterialiseWritesBothFilesByteForByte) {
  auto home = fresh_dir("write");
  ASSERT_TRUE(materialize_jieba_model(home.string()));
  auto dir = home / "jieba" / "default";
  EXPECT_EQ(read_file(dir / "config.json"), "{}\n");
  std::string dict = read_file(dir / "dict.txt");
  // The exact size is pinned separately because comparing with the bundled copy alone would still
  // pass if both were truncated.
  EXPECT_EQ(dict.size(), 5071843u);
  EXPECT_EQ(dict, bundled_jieba_dictionary());
  // The written dictionary loads as the segmenter's model.
  auto model = JiebaModel::from_dictionary_file((dir / "dict.txt").string());
  ASSERT_TRUE(model) << model.error().to_string();
  std::vector<std::string> want = {"我", "来到", "北京", "清华大学"};
  EXPECT_EQ((*model)->cut("我来到北京清华大学"), want);
}

TEST(FtsLanguageModel, ExistingFilesAreLeftAlone) {
  auto home = fresh_dir("keep");
  auto dir = home / "jieba" / "default";
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // model is materialised.
  std::ofstream(dir / "config.json") << "{\"other\":1}";
  ASSERT_TRUE(materialize_jieba_model(home.string()));
  EXPECT_EQ(read_file(dir / "config.json"), "{\"other\":1}");  // not repaired
  EXPECT_EQ(read_file(dir / "dict.txt").size(), 5071843u);    // only the missing file written
  // Existence alone decides: five bytes in place of the full dictionary are still kept.
  std::ofstream(dir / "dict.txt", std::ios::trunc) << "short";
  ASSERT_TRUE(materialize_jieba_model(home.string()));
  EXPECT_EQ(read_file(dir / "dict.txt"), "short");
}

TEST(FtsLanguageModel, ConcurrentWritersCreateEachFileOnce) {
  auto home = fresh_dir("race");
  std::vector<std::thread> threads;
  // One int per thread gives each its own memory location; the packed bits of a
  // `std::vector<bool>` would make these writes race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ok[i] = materialize_jieba_model(home.string()).has_value(); });
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_EQ(read_file(home / "jieba/default/dict.txt").size(), 5071843u);
}

TEST(FtsLanguageModel, DirectoryCreationFailureNamesTheDirectory) {
  auto home = fresh_dir("blocked");
  // A regular file named `jieba` blocks `jieba/default` whatever the user's privileges, so this
  // failure also occurs for root.
  std::ofstream(home / "jieba") << "a file where the directory should be";
  auto st = materialize_jieba_model(home.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create Jieba model directory " + (home / "jieba/default").string());
}

TEST(FtsLanguageModel, ChoosesTheModelHome) {
  auto root = fresh_dir("choose");
  struct Case {
    std::string name;
    ModelHomeSources sources;
    std::string want_home;  // empty: expect the "cannot determine" failure
    bool want_fallback;
  };
  std::string tmp = (root / "tmp").string();
  // The sources are positional: explicit home, XDG data directory, user home, temporary directory.
  // An explicit home is used as given, while the derived ones gain a `lance/language_models`
  // suffix. The "nothing" case shows that a temporary directory alone is not enough, as the
  // fallback needs a derived home that was refused first.
  std::vector<Case> cases = {
      {"explicit", {(root / "explicit").string(), "/ignored", "/ignored", tmp}, (root / "explicit").string(), false},
      {"xdg", {std::nullopt, (root / "xdg").string(), "/ignored", tmp},
       (root / "xdg/lance/language_models").string(), false},
      {"relative xdg ignored", {std::nullopt, "relative/data", (root / "home").string(), tmp},
       (root / "home/.local/share/lance/language_models").string(), false},
      {"empty xdg ignored", {std::nullopt, "", (root / "home2").string(), tmp},
       (root / "home2/.local/share/lance/language_models").string(), false},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt, tmp}, "", false},
      {"read-only derived home", {std::nullopt, denied_parent() + "/data", std::nullopt, tmp},
       tmp + "/tessaly/language_models", true},
  };
  for (const auto& c : cases) {
    auto got = ensure_jieba_model_from(c.sources);
    if (c.want_home.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), "cannot determine Lance language model directory");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    // The reported home excludes `jieba/default`, which the file check below has to add.
    EXPECT_EQ(got->home, c.want_home) << c.name;
    EXPECT_EQ(got->fallback, c.want_fallback) << c.name;
    EXPECT_TRUE(fs::exists(fs::path(c.want_home) / "jieba/default/dict.txt")) << c.name;
  }
}

// An explicit home is binding: the permission error that sends a derived home to the temporary
// directory is returned to the caller here.
TEST(FtsLanguageModel, ExplicitHomePermissionFailureIsReturnedWithoutFallback) {
  auto root = fresh_dir("explicit_denied");
  std::string denied = denied_parent() + "/explicit";
  ModelHomeSources sources{denied, std::nullopt, std::nullopt, (root / "tmp").string()};
  auto got = ensure_jieba_model_from(sources);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail(), Detail::permission_denied);
  EXPECT_EQ(got.error().message(), "create Jieba model directory " + denied + "/jieba/default");
  // `root / "tmp"` was never created by the test, so its absence proves that no fallback was
  // attempted.
  EXPECT_FALSE(fs::exists(root / "tmp"));
}

TEST(FtsLanguageModel, FallbackFailureIsWrapped) {
  std::string denied = denied_parent();
  // Both the derived home and the temporary directory sit under the refusing parent, so the first
  // failure triggers the fallback and the fallback then fails too.
  ModelHomeSources sources{std::nullopt, denied + "/data", std::nullopt, denied + "/tmp"};
  auto got = ensure_jieba_model_from(sources);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "materialize bundled Jieba model in fallback directory " + denied + "/tmp/tessaly/language_models");
  // Wrapping replaces the message but keeps the detail, so callers can still recognise a
  // permission failure.
  EXPECT_EQ(got.error().detail(), Detail::permission_denied);
}

TEST(FtsLanguageModel, EnsureUsesAndKeepsTheEnvironmentVariable) {
  auto home = fresh_dir("env");
  const char* old = std::getenv("LANCE_LANGUAGE_MODEL_HOME");
  // The value is copied because a later `setenv` may invalidate the pointer that `getenv`
  // returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LANCE_LANGUAGE_MODEL_HOME", home.c_str(), 1);
  auto st = ensure_jieba_language_model();
  // A non-fatal check, so that a failure still reaches the restoring lines at the end.
  EXPECT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(std::string(std::getenv("LANCE_LANGUAGE_MODEL_HOME")), home.string());
  EXPECT_EQ(read_file(home / "jieba/default/config.json"), "{}\n");
  if (saved) ::setenv("LANCE_LANGUAGE_MODEL_HOME", saved->c_str(), 1);
  else ::unsetenv("LANCE_LANGUAGE_MODEL_HOME");
}

TEST(FtsLanguageModel, EnsureKeepsTheFallbackHomeWithoutWritingTheEnvironment) {
  auto root = fresh_dir("env_fallback");
  auto later_tmp = fresh_dir("env_fallback_later");
  auto save = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    // A variable that was unset before is removed again, not left as an empty string.
    if (v) ::setenv(n, v->c_str(), 1);
    else ::unsetenv(n);
  };
  auto old_model = save("LANCE_LANGUAGE_MODEL_HOME");
  auto old_xdg = save("XDG_DATA_HOME");
  auto old_tmp = save("TMPDIR");
  ::unsetenv("LANCE_LANGUAGE_MODEL_HOME");
  ::setenv("XDG_DATA_HOME", (denied_parent() + "/data").c_str(), 1);
  ::setenv("TMPDIR", root.c_str(), 1);
  // With no explicit home and XDG under the refusing parent, this call has to fall back to `root`,
  // the current TMPDIR.
  auto st = ensure_jieba_language_model();
  // Read before restoring, which may set the variable again and hide the answer.
  const bool env_written = std::getenv("LANCE_LANGUAGE_MODEL_HOME") != nullptr;
  // The chosen fallback stays the home for the rest of the process.
  ::setenv("TMPDIR", later_tmp.c_str(), 1);
  auto again = ensure_jieba_language_model();
  restore("LANCE_LANGUAGE_MODEL_HOME", old_model);
  restore("XDG_DATA_HOME", old_xdg);
  restore("TMPDIR", old_tmp);
  // Fatal checks wait until the environment is restored, since an early return would leak the
  // changed variables into later tests.
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(env_written);
  EXPECT_EQ(read_file(root / "tessaly/language_models/jieba/default/dict.txt").size(), 5071843u);
  // The second call saw a different TMPDIR yet wrote nothing there, so the earlier choice was
  // reused.
  EXPECT_FALSE(std::filesystem::exists(later_tmp / "tessaly"));
}

}  // namespace
}  // namespace corvane::lance::fts
