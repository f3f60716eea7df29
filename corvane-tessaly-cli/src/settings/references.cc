/*
 * Turns what a user types for a dataset, a path, a URI or an @name reference, into a location the
 * storage layer can open. resolve_dataset_reference is the centre: it sends "@default", the
 * built-in names and saved pins down different routes, joins the optional path after the name, and
 * ends in a shared parse and existence check. Resolving a saved pin also has a side effect, as its
 * S3 settings, or those of its catalog ticket, go into the storage layer's shared options before
 * the location is returned. Settings are read from file on each call that needs them.
 */
#include "corvane-tessaly-cli/src/settings/references.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/settings/catalog_client.h"
#include "corvane-base/src/process_env.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly_cli::settings {
namespace references_detail {

namespace fs = std::filesystem;

// Both views point into the text that was split, so that text must outlive them.
struct PinReference {
  std::string_view name;
  std::string_view suffix;  // after the first '/', "" without one
};

// `text` must begin with '@'.
PinReference split_reference(std::string_view text) {
  // Only the first slash separates: "@team/a/b" gives name "team" and suffix "a/b", and "@team"
  // gives an empty suffix. A bare "@" gives an empty name, which callers have to reject.
  std::string_view rest = text.substr(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Keeps empty segments so that callers can reject them: "a//b" gives "a", "" and "b". An empty
// input gives one empty segment, which is why callers test for an empty suffix first.
std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Prefers HOME and treats an empty value as unset, then falls back to the user database entry of
// the real user id. Returns nullopt when neither names a directory.
std::optional<std::string> home_directory() {
  if (auto home = get_process_env("HOME"); home && !home->empty()) return home;
  // sysconf returns -1 when the system states no limit; a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 is not enough: getpwuid_r also returns 0 with `found` left null when the user
  // has no entry.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into the local buffer, so the text has to be copied before returning.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::unexpected<Error> not_found(std::string message) {
  return std::unexpected(cli_boundary_error(ErrorKind::not_found, message));
}

// Parses `location` and, with `must_exist`, requires an existing local path
// and canonicalises it. `missing` builds the not-found message.
template <class Missing>
Result<std::string> finish_location(std::string_view location, bool must_exist, Missing missing) {
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation parsed, tessaly::parse_dataset_uri(location));
  // Without must_exist the parsed location is returned as it is, neither looked up on disk nor
  // canonicalised.
  if (!must_exist) return parsed.uri;
  if (parsed.local_path) {
    std::error_code ec;
    if (!fs::exists(*parsed.local_path, ec)) return not_found(missing(parsed.uri));
  }
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation canonical, tessaly::canonicalize_local_dataset_location(parsed));
  return canonical.uri;
}

// Handles "@pin/dataset/inner/path". With suffix "prod/2024/a" the ticket is requested for "prod",
// and "2024/a" is joined to the location the ticket names.
Result<std::string> resolve_catalog_reference(std::string_view pin_name, const PinConfig& pin,
                                              std::string_view suffix, bool must_exist) {
  if (suffix.empty()) {
    return fail(fmt::format("catalog pin '@{}' requires a dataset, for example '@{}/prod'", pin_name, pin_name));
  }
  std::size_t slash = suffix.find('/');
  std::string_view dataset = suffix.substr(0, slash);
  std::string_view inner = slash == std::string_view::npos ? std::string_view() : trim_slashes(suffix.substr(slash + 1));
  if (!inner.empty()) CORVANE_TRY(validate_pin_suffix(inner));
  CORVANE_ASSIGN_OR_RETURN(std::optional<PinKeys> keys, pin_credentials(pin));
  if (!keys) {
    return std::unexpected(
        cli_boundary_error(ErrorKind::invalid_request, fmt::format("catalog pin '@{}' requires --ak and --sk", pin_name)));
  }
  CORVANE_ASSIGN_OR_RETURN(CatalogLibrary ticket, cached_catalog_ticket(pin.uri, dataset, *keys));
  // Done on cache hits too: the storage options are shared, and another pin may have replaced them
  // since this ticket was fetched. It comes before the return so that the settings are in place
  // when the caller opens the location.
  apply_catalog_ticket_environment(ticket);
  CORVANE_ASSIGN_OR_RETURN(std::string location, join_dataset_suffix(ticket.uri, inner));
  return finish_location(location, must_exist, [&](const std::string& uri) {
    return fmt::format("catalog dataset '{}' is a local path that does not exist on this machine: {}", dataset, uri);
  });
}

}  // namespace references_detail

namespace fs = std::filesystem;
using references_detail::split_reference;

// Keeps a suffix below its pin's base: "a/../b" is refused because ".." could climb out of it.
// Slashes at either end are ignored, so "/a/" passes, but "a//b" fails on its empty middle
// segment. An empty suffix is valid.
Status validate_pin_suffix(std::string_view suffix) {
  std::string_view s = references_detail::trim_slashes(suffix);
  if (s.empty()) return {};
  if (s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
    return fail("pin suffix contains an invalid character");
  }
  for (std::string_view seg : references_detail::split_segments(s)) {
    if (seg.empty() || seg == "." || seg == "..") return fail("pin suffix must not contain empty, '.', or '..' segments");
  }
  return {};
}

// Expects a suffix without a leading slash. Appending an absolute path with the filesystem
// operator would replace the base: "/data" joined with "/x" would give "/x".
Result<std::string> join_dataset_suffix(std::string_view base, std::string_view suffix) {
  if (suffix.empty()) return std::string(base);
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation parsed, tessaly::parse_dataset_uri(base));
  if (parsed.local_path) return tessaly::path_display_text(*parsed.local_path / fs::path(suffix));
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return fmt::format("{}/{}", trimmed, suffix);
}

// Expands built-in names only and reads no settings file. Text without '@' comes back trimmed but
// otherwise unchanged, so callers may pass ordinary locations through it.
Result<std::string> expand_builtin_pin(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (!t.starts_with('@')) return std::string(t);
  if (t.substr(1).find("://") != std::string_view::npos) return fail("dataset pin must not contain a URI scheme");
  auto [name, suffix] = split_reference(t);
  if (name.empty()) return fail("dataset pin must include a name after '@'");
  while (suffix.starts_with('/')) suffix.remove_prefix(1);
  if (!suffix.empty()) {
    for (std::string_view seg : references_detail::split_segments(suffix)) {
      if (seg.empty() || seg == "..") return fail("dataset pin path must not contain empty or parent segments");
    }
  }
  if (!is_builtin_pin_name(name)) return fail(fmt::format("unknown dataset pin '@{}'; expected @codex or @claude", name));
  // Any built-in name other than "codex" takes the Claude variable and directories.
  const bool codex = name == "codex";
  const char* variable = codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
  fs::path root;
  if (auto value = get_process_env(variable); value && !value->empty()) {
    root = *value;
    // A relative value is taken from the current directory to give an absolute result:
    // CODEX_HOME=conf in /work leads to /work/conf/sessions.
    if (!value->starts_with('/')) {
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return corvane::os_failure(ec, fmt::format("cannot resolve @{}: current directory is unknown", name));
      root = cwd / root;
    }
  } else {
    auto home = references_detail::home_directory();
    if (!home) return fail(fmt::format("cannot resolve @{}: home directory is unknown", name));
    root = fs::path(*home) / (codex ? ".codex" : ".claude");
  }
  // With no variable set and home /home/u, "@claude/p1" becomes /home/u/.claude/projects/p1.
  fs::path out = root / (codex ? "sessions" : "projects");
  if (!suffix.empty()) out /= fs::path(suffix);
  return tessaly::path_display_text(out);
}

Result<std::string> normalize_dataset_location(std::string_view text) {
  CORVANE_ASSIGN_OR_RETURN(std::string expanded, expand_builtin_pin(text));
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation parsed, tessaly::parse_dataset_uri(expanded));
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation canonical, tessaly::canonicalize_local_dataset_location(parsed));
  return canonical.uri;
}

// Checks the stored path again on each call, since the directory may have been removed or the
// settings file edited after the pin was saved.
Result<std::string> resolve_default_dataset(const std::optional<std::string>& config) {
  CORVANE_ASSIGN_OR_RETURN(fs::path path, settings_path(config));
  CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
  auto it = settings.pins.find("default");
  if (it == settings.pins.end()) {
    return references_detail::not_found(fmt::format(
        "default Dataset is not configured; run `tessaly dataset pin default <LOCAL_DATASET>` (config: {})",
        display_path(path)));
  }
  auto normalized = normalize_dataset_location(it->second.uri);
  if (!normalized) return std::unexpected(std::move(normalized).error().context("validate configured default Dataset"));
  std::error_code ec;
  // A "://" left after normalizing marks a location that is not a local path. A failed directory
  // lookup sets ec instead of throwing and counts as not a directory.
  if (normalized->find("://") != std::string::npos || !fs::is_directory(fs::path(*normalized), ec)) {
    return fail("configured default Dataset must be a local directory");
  }
  return normalized;
}

// Text without '@' goes straight to the final check and needs no settings file. An @ reference has
// its suffix validated first, whichever kind of pin it names.
Result<std::string> resolve_dataset_reference(std::string_view text, const std::optional<std::string>& config,
                                              bool must_exist) {
  std::string_view t = trim_unicode_whitespace(text);
  std::string location;
  if (!t.starts_with('@')) {
    location = std::string(t);
  } else {
    auto [name, raw_suffix] = split_reference(t);
    std::string_view suffix = references_detail::trim_slashes(raw_suffix);
    CORVANE_TRY(validate_pin_suffix(suffix));
    // "default" and the built-in names are matched before the saved pins, so a settings entry
    // under a built-in name is not consulted here.
    if (name == "default") {
      CORVANE_ASSIGN_OR_RETURN(std::string base, resolve_default_dataset(config));
      CORVANE_ASSIGN_OR_RETURN(location, join_dataset_suffix(base, suffix));
    } else if (is_builtin_pin_name(name)) {
      CORVANE_ASSIGN_OR_RETURN(location, expand_builtin_pin(t));
    } else {
      CORVANE_TRY(validate_pin_name(name));
      CORVANE_ASSIGN_OR_RETURN(fs::path path, settings_path(config));
      CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
      auto it = settings.pins.find(std::string(name));
      if (it == settings.pins.end()) return references_detail::not_found(fmt::format("unknown Dataset pin '@{}'", name));
      const PinConfig& pin = it->second;
      // Catalog pins leave early: their URI is the service's address, not a dataset, and the real
      // location comes from the ticket.
      if (pin.uri.starts_with("catalog://")) {
        return references_detail::resolve_catalog_reference(name, pin, suffix, must_exist);
      }
      CORVANE_ASSIGN_OR_RETURN(location, join_dataset_suffix(pin.uri, suffix));
      // Follows the join, so a suffix that cannot be joined leaves the storage settings alone.
      export_pin_s3_environment(pin);
    }
  }
  return references_detail::finish_location(location, must_exist,
                                            [](const std::string& uri) { return fmt::format("Dataset does not exist: {}", uri); });
}

// An explicit argument must exist if it is local. The default needs no such flag, as its resolver
// already insists on an existing directory.
Result<std::string> resolve_dataset_arg_or_default(const std::optional<std::string>& text,
                                                   const std::optional<std::string>& config) {
  if (text) return resolve_dataset_reference(*text, config, /*must_exist=*/true);
  return resolve_default_dataset(config);
}

// An empty optional is not a failure; it means the text is no bare reference to a catalog pin, and
// the caller can treat it as something else. Errors are kept for an invalid or unknown pin name,
// unreadable settings, missing keys and a failed request.
Result<std::optional<CatalogPinDatasetList>> list_catalog_pin_datasets(std::string_view text,
                                                                      const std::optional<std::string>& config) {
  using Out = std::optional<CatalogPinDatasetList>;
  std::string_view t = trim_unicode_whitespace(text);
  if (!t.starts_with('@')) return Out();
  auto [name, suffix] = split_reference(t);
  // "@team" and "@team/" both have an empty suffix and go on, while "@team/prod" names one dataset
  // and returns the empty optional.
  if (name.empty() || !suffix.empty() || is_builtin_pin_name(name) || name == "default") return Out();
  CORVANE_TRY(validate_pin_name(name));
  CORVANE_ASSIGN_OR_RETURN(fs::path path, settings_path(config));
  CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
  auto it = settings.pins.find(std::string(name));
  if (it == settings.pins.end()) return references_detail::not_found(fmt::format("unknown Dataset pin '@{}'", name));
  const PinConfig& pin = it->second;
  if (!pin.uri.starts_with("catalog://")) return Out();
  CORVANE_ASSIGN_OR_RETURN(std::optional<PinKeys> keys, pin_credentials(pin));
  if (!keys) {
    return std::unexpected(
        cli_boundary_error(ErrorKind::invalid_request, fmt::format("catalog pin '@{}' requires --ak and --sk", name)));
  }
  CORVANE_ASSIGN_OR_RETURN(std::vector<CatalogLibraryPublic> datasets, fetch_catalog_dataset_list(pin.uri, *keys));
  return Out(CatalogPinDatasetList{fmt::format("@{}", name), pin.uri, std::move(datasets)});
}

}  // namespace corvane::tessaly_cli::settings
