// The user settings file `config.toml` and its Dataset pins: where it lives,
// how it is read, validated and written atomically (owner-only), the rules
// for pin names, targets, endpoints, regions and credentials, and the export
// of a pin's S3 settings to the process environment.
//
// Every function reads the file afresh; nothing is cached. File functions
// block the calling thread. Pin keys are secrets: no function here prints or
// logs them, and no error message contains them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/catalog/config_records.h"

namespace corvane::tessaly_cli::settings {

using tessaly::LocalSettings;
using tessaly::PinConfig;

inline constexpr std::size_t kSettingsByteLimit = 1048576;

// A pin's stored credentials: (access key, secret key).
using PinKeys = std::pair<std::string, std::string>;

// The settings file path: --config as given, else $TESSALY_CONFIG, else
// $XDG_CONFIG_HOME/tessaly/config.toml, else $HOME/.config/tessaly/config.toml;
// fails when none of these is set.
Result<std::filesystem::path> settings_path(const std::optional<std::string>& config);

// Reads, decodes and validates the settings file (regular file, at most
// kSettingsByteLimit bytes; every pin name but `default` passes
// validate_pin_name; stored credentials pass pin_credentials).
Result<LocalSettings> load_settings(const std::filesystem::path& path);
// load_settings when the path's metadata can be read, else no pins.
Result<LocalSettings> load_settings_or_default(const std::filesystem::path& path);
// Replaces the file atomically: an owner-only (0600) staging file in its
// directory, fsync, rename, fsync of the directory. Creates the directory
// chain. Refuses text over kSettingsByteLimit. Nothing changes on failure.
Status save_settings(const std::filesystem::path& path, const LocalSettings& settings);

// [a-z][a-z0-9._-]{0,63}, not `default`, `codex`, `claude`, `claude-code`
// (invalid_request).
Status validate_pin_name(std::string_view name);
// True for the built-in pins `codex`, `claude`, `claude-code`.
bool is_builtin_pin_name(std::string_view name);
// None, the (access key, secret key) pair, or an error for one missing or
// an empty key.
Result<std::optional<PinKeys>> pin_credentials(const PinConfig& pin);

// Checks of the `dataset pin`/`dataset set` options against the new target.
Result<std::optional<std::string>> validate_pin_endpoint(std::string_view target,
                                                         const std::optional<std::string>& endpoint);
Result<std::optional<std::string>> validate_pin_region(std::string_view target,
                                                       const std::optional<std::string>& region);
Result<std::optional<PinKeys>> validate_pin_credential_options(std::string_view target,
                                                               const std::optional<std::string>& access_key,
                                                               const std::optional<std::string>& secret_key);
// The text a pin stores as `uri` for a DATASET argument: catalog locators
// normalised to catalog://HOST:PORT, URIs in their normalised form, plain
// paths made absolute (not canonicalised, need not exist).
Result<std::string> resolve_pin_target(std::string_view dataset);

// catalog://HOST:PORT for a catalog pin target, or the locator error.
Result<std::string> normalize_catalog_pin_locator(std::string_view text);

// Puts the pin's S3 settings into the storage layer's object-store record
// (the process environment is left alone): keys (when valid; any session
// token is dropped with the old keys), endpoint (plain HTTP allowed for
// http://), region (us-west-2 for s3:// pins without one). Stores opened
// afterwards use them. Thread safe.
void export_pin_s3_environment(const PinConfig& pin);
// The pre-flight: for an argument `@NAME...` naming a stored s3:// pin,
// export_pin_s3_environment; built-in names, `default`, a bare `@` and
// non-references do nothing. Pin name and settings errors are returned.
Status preflight_pin_environment(const std::optional<std::string>& dataset_argument,
                                 const std::optional<std::string>& config);

// The path as shown in messages.
std::string display_path(const std::filesystem::path& path);

}  // namespace corvane::tessaly_cli::settings
