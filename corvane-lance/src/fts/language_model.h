// The Jieba language model directory that full-text indexing and search load
// their segmenter from: "<model home>/jieba/default" holding "config.json" and
// "dict.txt", both written from data carried in the executable.
//
// The model home is `LANCE_LANGUAGE_MODEL_HOME` when set (explicit); otherwise
// "<data dir>/lance/language_models" (derived), the data directory being
// `XDG_DATA_HOME` when it is set, not empty and absolute, else
// "<home>/.local/share". When the derived home is not writable (permission
// denied), "<temp dir>/tessaly/language_models" is used instead and taken as
// the explicit home for the rest of the process (kept in the process; the
// environment is never written).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::lance::fts {

inline constexpr std::string_view kLanguageModelHomeEnv = "LANCE_LANGUAGE_MODEL_HOME";

// The content of "config.json": "{}" and a line feed (all defaults).
std::string_view jieba_model_config();

// "<home>/jieba/default".
std::string jieba_model_dir(std::string_view home);

// Writes the missing model files under `home`: creates the model directory with
// its parents, then creates each absent file exclusively (mode 0666 before the
// umask), writes it whole and fsyncs it. Files already present are left as
// they are, whatever their content; losing a creation race counts as present.
// Errors carry the operating-system cause (Detail::permission_denied for
// EACCES/EPERM) with the context "create Jieba model directory {}", "create
// bundled Jieba model {}", "write bundled Jieba model {}" or "flush bundled
// Jieba model {}". Blocking; safe to call from several threads or processes.
Status materialize_jieba_model(const std::string& home);

// Where the model home comes from; each field as read from the environment.
struct ModelHomeSources {
  std::optional<std::string> explicit_home;  // LANCE_LANGUAGE_MODEL_HOME
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home_dir;       // the user's home directory
  std::string temp_dir;                      // the system temporary directory
};

// What ensure_jieba_model_from did.
struct EnsuredModelHome {
  std::string home;       // the model home that now holds the model
  bool fallback = false;  // true when the temporary-directory fallback was used
};

// The model home chosen by `sources`, materialised; falls back to the
// temporary directory after a permission failure at a derived home. Fails with
// "cannot determine Lance language model directory" when neither an explicit
// home nor a data directory is available, and with "materialize bundled Jieba
// model in fallback directory {}" when the fallback fails too. Does not touch
// the environment. Blocking; thread-safe.
Result<EnsuredModelHome> ensure_jieba_model_from(const ModelHomeSources& sources);

// Reads the sources from the process environment (under the environment lock),
// runs ensure_jieba_model_from, and after a fallback sets
// LANCE_LANGUAGE_MODEL_HOME to the fallback home for the rest of the process.
// Blocking; thread-safe.
Status ensure_jieba_language_model();

}  // namespace corvane::lance::fts
