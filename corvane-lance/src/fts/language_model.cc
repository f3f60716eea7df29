#include "corvane-lance/src/fts/language_model.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/process_env.h"
#include "corvane-lance/src/fts/jieba_data.h"

namespace corvane::lance::fts {

namespace language_model_detail {

std::optional<std::string> home_directory() {
  if (auto home = get_process_env("HOME"); home && !home->empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0')
    return std::string(result->pw_dir);
  return std::nullopt;
}

// Creates `path` with `content` unless a file is already there. The file
// appears whole or not at all: a reader trusts a model file it finds, so a
// crash must never leave a truncated one behind.
// The content is only made when the file is missing: building the
// dictionary text costs more than a whole search does.
Status write_model_file(const std::string& path, std::string_view (*content)()) {
  // A file already there is kept either way; looking first spares every
  // search the staging and syncing of the whole dictionary.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return {};
  auto written = write_file_durably(path, content(), {.mode = PublishMode::no_replace, .staging_prefix = ".model-"});
  if (written || written.error().detail() == Detail::already_exists) return {};
  return fail(std::move(written).error().context("create bundled Jieba model " + path));
}

}  // namespace language_model_detail

namespace lmd = language_model_detail;

std::string_view jieba_model_config() { return "{}\n"; }

std::string jieba_model_dir(std::string_view home) {
  return (std::filesystem::path(home) / "jieba" / "default").string();
}

Status materialize_jieba_model(const std::string& home) {
  std::string dir = jieba_model_dir(home);
  if (auto made = create_directories_durably(dir); !made) {
    return fail(std::move(made).error().context("create Jieba model directory " + dir));
  }
  CORVANE_TRY(lmd::write_model_file(dir + "/config.json", &jieba_model_config));
  CORVANE_TRY(lmd::write_model_file(dir + "/dict.txt", &bundled_jieba_dictionary));
  return {};
}

Result<EnsuredModelHome> ensure_jieba_model_from(const ModelHomeSources& sources) {
  if (sources.explicit_home) {
    CORVANE_TRY(materialize_jieba_model(*sources.explicit_home));
    return EnsuredModelHome{*sources.explicit_home, false};
  }
  std::filesystem::path data_dir;
  if (sources.xdg_data_home && !sources.xdg_data_home->empty() && sources.xdg_data_home->front() == '/') {
    data_dir = *sources.xdg_data_home;
  } else if (sources.home_dir && !sources.home_dir->empty()) {
    data_dir = std::filesystem::path(*sources.home_dir) / ".local" / "share";
  } else {
    return fail("cannot determine Lance language model directory");
  }
  std::string home = (data_dir / "lance" / "language_models").string();
  auto first = materialize_jieba_model(home);
  if (first) return EnsuredModelHome{home, false};
  if (first.error().detail() != Detail::permission_denied) return fail(std::move(first).error());
  std::string fallback = (std::filesystem::path(sources.temp_dir) / "tessaly" / "language_models").string();
  auto second = materialize_jieba_model(fallback);
  if (!second)
    return fail(std::move(second).error().context("materialize bundled Jieba model in fallback directory " +
                                                  fallback));
  return EnsuredModelHome{fallback, true};
}

namespace {

// The fallback home once chosen, kept in the process instead of its
// environment: other threads may be reading the environment at any time.
struct RecordedFallbackHome {
  std::mutex mutex;
  std::optional<std::string> home;
};
RecordedFallbackHome& recorded_fallback_home() {
  static RecordedFallbackHome* recorded = new RecordedFallbackHome();  // outlives static destructors
  return *recorded;
}

}  // namespace

Status ensure_jieba_language_model() {
  ModelHomeSources sources;
  sources.explicit_home = get_process_env(kLanguageModelHomeEnv);
  if (!sources.explicit_home) {
    std::lock_guard guard(recorded_fallback_home().mutex);
    sources.explicit_home = recorded_fallback_home().home;
  }
  sources.xdg_data_home = get_process_env("XDG_DATA_HOME");
  sources.home_dir = lmd::home_directory();
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  sources.temp_dir = ec ? std::string("/tmp") : tmp.string();
  CORVANE_ASSIGN_OR_RETURN(auto ensured, ensure_jieba_model_from(sources));
  if (ensured.fallback) {
    std::lock_guard guard(recorded_fallback_home().mutex);
    recorded_fallback_home().home = ensured.home;
  }
  return {};
}

}  // namespace corvane::lance::fts
