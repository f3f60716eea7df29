/*
 * Carries out the dataset pin subcommands on the settings file. run_dataset_pins loads the
 * settings once and hands them to the handler for the chosen subcommand; the handlers that change
 * pins edit their own copy, save it as a whole and only then print. Because saving follows the
 * checks, a rejected command leaves the file as it was. The name "default" takes its own path
 * throughout: it holds a local directory, which pinning creates if needed, and it accepts no
 * endpoint, region or keys.
 */
#include "corvane-tessaly-cli/src/settings/dataset_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly_cli::settings {
namespace dataset_command_detail {

namespace fs = std::filesystem;
using Config = std::optional<std::string>;

constexpr std::string_view kWriteContext = "write Tessaly dataset command output";

// Returns std::unexpected rather than a Status, so the same helper can be returned from functions
// with any Result type.
std::unexpected<Error> kinded(ErrorKind kind, std::string message) {
  return std::unexpected(cli_boundary_error(kind, message));
}
std::unexpected<Error> pin_exists(std::string_view name) {
  return kinded(ErrorKind::conflict, fmt::format("dataset pin '{}' already exists", name));
}
std::unexpected<Error> pin_missing(std::string_view name) {
  return kinded(ErrorKind::not_found, fmt::format("dataset pin '{}' does not exist", name));
}

Status write_with_context(Writer& w, std::string_view text, std::string_view context) {
  if (auto st = w.write(text); !st) return std::unexpected(std::move(st).error().context(std::string(context)));
  return {};
}

// Saves, then the metadata line on diag and the result line on stdout.
Status save_and_report(const fs::path& path, const LocalSettings& settings, std::string_view result_line,
                       Writer& out, Writer& diag) {
  // Saving comes first, so a failed save prints nothing. If one of the writes after it fails, the
  // command returns an error although the change is already on disk.
  CORVANE_TRY(save_settings(path, settings));
  CORVANE_TRY(write_with_context(diag, fmt::format("config={} updated=true\n", display_path(path)), kWriteContext));
  return write_with_context(out, result_line, kWriteContext);
}

bool has_pin_options(const DatasetPinArgs& a) {
  return a.endpoint || a.region || a.access_key || a.secret_key;
}

// Serves both `pin default` and `set default`. It resolves the argument, creates the directory,
// and stores its canonical path. It loads the settings itself instead of taking the caller's copy,
// and does so only after the directory is known to be usable.
Status pin_default_dataset(const DatasetPinArgs& a, const Config& config, const fs::path& path, Writer& out,
                           Writer& diag) {
  // Existence is not required at this point because the directory may be created below.
  CORVANE_ASSIGN_OR_RETURN(std::string resolved, resolve_dataset_reference(a.dataset, config, /*must_exist=*/false));
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation location, tessaly::parse_dataset_uri(resolved));
  if (!location.local_path) return fail("default Dataset must be a local directory");
  const fs::path& dir = *location.local_path;
  std::error_code ec;
  // Creates missing parents as well, and an existing directory is not an error, so pinning the
  // same path twice works.
  fs::create_directories(dir, ec);
  if (ec) {
    return corvane::os_failure(ec, fmt::format("create default Dataset directory {}", tessaly::path_display_text(dir)));
  }
  if (!fs::is_directory(dir, ec)) return fail("default Dataset must be a directory");
  // Needs an existing path, hence its place after the creation. Symlinks and ".." are resolved and
  // the result is absolute, so the stored pin means the same directory whatever the working
  // directory is later.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return corvane::os_failure(ec, "canonicalize default Dataset directory");
  const std::string canonical_text = tessaly::path_display_text(canonical);
  CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
  // Replaces an earlier default without complaint, whereas run_pin refuses any other name that is
  // already taken.
  settings.pins.insert_or_assign("default", PinConfig{.uri = canonical_text});
  CORVANE_TRY(save_settings(path, settings));
  CORVANE_TRY(write_with_context(diag, fmt::format("config={} updated=true\n", display_path(path)),
                                 "write Tessaly default metadata"));
  return write_with_context(out, canonical_text + "\n", "write default Dataset");
}

constexpr std::string_view kDefaultTakesNoOptions =
    "default pin is a local Dataset and does not accept --endpoint, --region, --ak, or --sk";

// The target of `pin`/`set` and the catalog option check.
Result<std::string> checked_target(const DatasetPinArgs& a) {
  CORVANE_ASSIGN_OR_RETURN(std::string target, resolve_pin_target(a.dataset));
  // Only these two options are refused; --ak and --sk pass, since a catalog pin cannot do without
  // them.
  if (target.starts_with("catalog://") && (a.endpoint || a.region)) {
    return fail("catalog pins do not accept --endpoint or --region");
  }
  return target;
}

// Adds a new pin and refuses an existing name. `settings` is a private copy, so returning early
// from any check discards the edit.
Status run_pin(const DatasetPinArgs& a, const Config& config, const fs::path& path, LocalSettings settings,
               Writer& out, Writer& diag) {
  if (a.name == "default") {
    if (has_pin_options(a)) return fail(std::string(kDefaultTakesNoOptions));
    return pin_default_dataset(a, config, path, out, diag);
  }
  CORVANE_TRY(validate_pin_name(a.name));
  if (settings.pins.contains(a.name)) return pin_exists(a.name);
  CORVANE_ASSIGN_OR_RETURN(std::string target, checked_target(a));
  CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> endpoint, validate_pin_endpoint(target, a.endpoint));
  CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> region, validate_pin_region(target, a.region));
  CORVANE_ASSIGN_OR_RETURN(std::optional<PinKeys> keys,
                           validate_pin_credential_options(target, a.access_key, a.secret_key));
  // Missing keys are an error for catalog targets only; other targets may be pinned without them.
  if (target.starts_with("catalog://") && !keys) return fail("catalog pins require --ak and --sk");
  PinConfig pin{.uri = target, .endpoint = endpoint, .region = region};
  if (keys) {
    pin.access_key = keys->first;
    pin.secret_key = keys->second;
  }
  // The contains check above ensures that the name is free, so emplace cannot silently keep an
  // older entry.
  settings.pins.emplace(a.name, std::move(pin));
  return save_and_report(path, settings, fmt::format("{}\t{}\n", a.name, target), out, diag);
}

// Points an existing pin at a new target. The replacement is built separately from the old entry,
// and options left out are inherited only where the new target can use them.
Status run_set(const DatasetPinArgs& a, const Config& config, const fs::path& path, LocalSettings settings,
               Writer& out, Writer& diag) {
  if (a.name == "default") {
    if (has_pin_options(a)) return fail(std::string(kDefaultTakesNoOptions));
    return pin_default_dataset(a, config, path, out, diag);
  }
  CORVANE_TRY(validate_pin_name(a.name));
  auto it = settings.pins.find(a.name);
  if (it == settings.pins.end()) return pin_missing(a.name);
  // A reference into the map, valid until the entry is overwritten at the end. Everything to be
  // inherited has to be copied before that assignment.
  const PinConfig& old = it->second;
  CORVANE_ASSIGN_OR_RETURN(std::string target, checked_target(a));
  const bool s3 = target.starts_with("s3://");
  const bool catalog = target.starts_with("catalog://");
  PinConfig pin{.uri = target};
  if (a.endpoint) {
    CORVANE_ASSIGN_OR_RETURN(pin.endpoint, validate_pin_endpoint(target, a.endpoint));
  } else if (s3) {
    pin.endpoint = old.endpoint;
  }
  if (a.region) {
    CORVANE_ASSIGN_OR_RETURN(pin.region, validate_pin_region(target, a.region));
  } else if (s3) {
    pin.region = old.region;
  }
  // The keys are treated as a pair: giving either option sends both through the validator, and the
  // stored pair is then not consulted, so a new access key never ends up beside an old secret key.
  if (a.access_key || a.secret_key) {
    CORVANE_ASSIGN_OR_RETURN(std::optional<PinKeys> keys,
                             validate_pin_credential_options(target, a.access_key, a.secret_key));
    if (keys) {
      pin.access_key = keys->first;
      pin.secret_key = keys->second;
    }
  } else if (s3 || catalog) {
    pin.access_key = old.access_key;
    pin.secret_key = old.secret_key;
  }
  if (catalog) {
    // Checks the merged pin, not the arguments, because the keys may have been inherited. An old
    // pin without keys, such as one for a local path, fails here unless both options were given. A
    // lookup error and an absent pair give the same message.
    auto keys = pin_credentials(pin);
    if (!keys || !*keys) return fail("catalog pins require --ak and --sk");
  }
  it->second = std::move(pin);
  return save_and_report(path, settings, fmt::format("{}\t{}\n", a.name, target), out, diag);
}

// erase returns the number of entries removed, so 0 means the pin was never there; the function
// then returns before saving.
Status run_unpin(const std::string& name, const fs::path& path, LocalSettings settings, Writer& out, Writer& diag) {
  if (name == "default") {
    if (settings.pins.erase("default") == 0) return pin_missing("default");
    return save_and_report(path, settings, "cleared\n", out, diag);
  }
  CORVANE_TRY(validate_pin_name(name));
  if (settings.pins.erase(name) == 0) return pin_missing(name);
  return save_and_report(path, settings, name + "\n", out, diag);
}

Status run_rename(const DatasetRenameArgs& a, const fs::path& path, LocalSettings settings, Writer& out,
                  Writer& diag) {
  // Renaming another pin to "default" would skip the steps in pin_default_dataset that ensure it
  // is a local directory, so the name is barred on both sides.
  if (a.old_name == "default" || a.new_name == "default") {
    return fail("the default pin cannot be renamed; unpin it or pin default to a new path");
  }
  CORVANE_TRY(validate_pin_name(a.old_name));
  CORVANE_TRY(validate_pin_name(a.new_name));
  // Also catches a rename of an existing pin to its own name, which is reported as a conflict.
  if (settings.pins.contains(a.new_name)) return pin_exists(a.new_name);
  // A key cannot be changed while its node is in the map. Extracting the node allows that and
  // carries the pin's endpoint, region and keys along without copying them.
  auto node = settings.pins.extract(a.old_name);
  if (node.empty()) return pin_missing(a.old_name);
  node.key() = a.new_name;
  settings.pins.insert(std::move(node));
  return save_and_report(path, settings, a.new_name + "\n", out, diag);
}

// For "default" the location is resolved and checked, so a directory that has since vanished is an
// error. Other pins print their stored target without any check.
Status run_show(const std::string& name, const Config& config, const LocalSettings& settings, Writer& out) {
  std::string line;
  if (name == "default") {
    CORVANE_ASSIGN_OR_RETURN(line, resolve_default_dataset(config));
  } else {
    CORVANE_TRY(validate_pin_name(name));
    auto it = settings.pins.find(name);
    if (it == settings.pins.end()) return pin_missing(name);
    line = it->second.uri;
  }
  return write_with_context(out, line + "\n", kWriteContext);
}

// Lists the default pin first, then the built-in ones, then the rest in the map's order, as
// tab-separated lines or as one JSON document.
Status run_list(DisplayFormat format, bool stdout_is_terminal, const LocalSettings& settings, Writer& out) {
  const bool table = render::resolve_display_format(format, stdout_is_terminal) == render::OutputForm::table;
  if (table) CORVANE_TRY(write_with_context(out, "NAME\tDATASET\n", kWriteContext));
  std::vector<tessaly::PinResponse> entries;
  // Shows the stored text without resolving it, so the list still works when the default directory
  // is gone.
  if (auto it = settings.pins.find("default"); it != settings.pins.end()) entries.push_back({"default", it->second.uri});
  // Built-in pins are not in the settings file; their locations are worked out on each call, and
  // one that cannot be resolved fails the whole list. "claude" and "claude-code" yield the same
  // location, because the expansion only tells "codex" apart.
  for (std::string_view builtin : {"codex", "claude", "claude-code"}) {
    CORVANE_ASSIGN_OR_RETURN(std::string location, expand_builtin_pin(fmt::format("@{}", builtin)));
    entries.push_back({fmt::format("@{}", builtin), std::move(location)});
  }
  for (const auto& [name, pin] : settings.pins) {
    if (name != "default") entries.push_back({name, pin.uri});
  }
  if (table) {
    for (const auto& e : entries) CORVANE_TRY(write_with_context(out, fmt::format("{}\t{}\n", e.name, e.dataset), kWriteContext));
    return {};
  }
  tessaly::PinListResponse response;
  response.pins = std::move(entries);
  return write_with_context(out, json::encode_text(response, /*pretty=*/true) + "\n", kWriteContext);
}

}  // namespace dataset_command_detail

Status run_dataset_pins(DatasetArgs args, const std::optional<std::string>& config, bool stdout_is_terminal,
                        Writer& out, Writer& diag) {
  namespace d = dataset_command_detail;
  CORVANE_ASSIGN_OR_RETURN(std::filesystem::path path, settings_path(config));
  CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
  // No subcommand means a list in the automatically detected format.
  if (!args.command) return d::run_list(DisplayFormat::auto_detect, stdout_is_terminal, settings, out);
  // Exactly one branch runs per call, so each may move `settings` away. The final else handles the
  // list subcommand, the one alternative that carries a format.
  return std::visit(
      [&](auto& c) -> Status {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DatasetPin>) {
          return d::run_pin(c, config, path, std::move(settings), out, diag);
        } else if constexpr (std::is_same_v<C, DatasetSet>) {
          return d::run_set(c, config, path, std::move(settings), out, diag);
        } else if constexpr (std::is_same_v<C, DatasetUnpin>) {
          return d::run_unpin(c.name, path, std::move(settings), out, diag);
        } else if constexpr (std::is_same_v<C, DatasetShow>) {
          return d::run_show(c.name, config, settings, out);
        } else if constexpr (std::is_same_v<C, DatasetRenameArgs>) {
          return d::run_rename(c, path, std::move(settings), out, diag);
        } else {
          return d::run_list(c.format, stdout_is_terminal, settings, out);
        }
      },
      *args.command);
}

}  // namespace corvane::tessaly_cli::settings
