/*
 * Locates, reads, checks and rewrites the user's settings file, and vets the values a pin may
 * hold. Reading runs from settings_path through load_settings_or_default to load_settings, which
 * puts each stored pin through the name and credential rules before handing anything back. The
 * option checks take the pin's target as well as the option, because an endpoint, region or key
 * pair is accepted only for certain schemes. preflight_pin_environment joins both halves: it looks
 * up the pin a reference names and passes its S3 values to the storage layer's shared options.
 */
#include "corvane-tessaly-cli/src/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-base/src/process_env.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/dataset_url.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly_cli::settings {
namespace settings_file_detail {

namespace fs = std::filesystem;

// A variable set to the empty string counts as unset, so settings_path moves on to its next
// candidate.
std::optional<std::string> nonempty_env(const char* name) {
  auto v = get_process_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Marks the message with the invalid_request kind, which the plain fail() calls in this file do
// not do. The result converts to a Status or to any Result.
std::unexpected<Error> invalid_request(std::string message) {
  return std::unexpected(cli_boundary_error(ErrorKind::invalid_request, message));
}

bool has_whitespace(std::string_view s) {
  // Any ASCII or Unicode white space: trimming a one-character window
  // tells whether that character is white space.
  std::size_t i = 0;
  // Steps by whole code points, so a multi-byte space reaches the trim in one piece instead of as
  // separate bytes. An empty text gives false; validate_pin_region rules that case out first.
  while (i < s.size()) {
    const std::size_t len = utf8_decode_at(s, i).length;
    std::string_view ch = s.substr(i, len);
    if (trim_unicode_whitespace(ch).empty()) return true;
    i += len;
  }
  return false;
}

// Reads at most `limit` + 1 bytes of an open file.
Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the read is repeated instead of
      // reported.
      if (errno == EINTR) continue;
      return std::unexpected(corvane::os_error(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Passing the limit is still a success here, and the caller must compare the size itself. The
    // test follows a whole append, so the text can pass the limit by up to one buffer.
    if (out.size() > limit) return out;
  }
}

}  // namespace settings_file_detail

namespace fs = std::filesystem;
using settings_file_detail::invalid_request;

std::string display_path(const fs::path& path) { return tessaly::path_display_text(path); }

Result<fs::path> settings_path(const std::optional<std::string>& config) {
  // A given path wins as it stands, even when empty, unlike the environment variables below.
  if (config) return fs::path(*config);
  if (auto v = settings_file_detail::nonempty_env("TESSALY_CONFIG")) return fs::path(*v);
  if (auto v = settings_file_detail::nonempty_env("XDG_CONFIG_HOME")) return fs::path(*v) / "tessaly" / "config.toml";
  if (auto home = get_process_env("HOME")) {
    // HOME set but empty gives a path relative to the current directory; only an unset HOME
    // reaches the failure below.
    if (home->empty()) return fs::path(".config/tessaly/config.toml");
    return fs::path(*home) / ".config" / "tessaly" / "config.toml";
  }
  return fail("cannot locate the user configuration directory; pass --config <FILE>");
}

// Shared by validate_pin_name, which refuses these names for stored pins, and by
// preflight_pin_environment, which skips them without reading the settings.
bool is_builtin_pin_name(std::string_view name) {
  return name == "codex" || name == "claude" || name == "claude-code";
}

Status validate_pin_name(std::string_view name) {
  // Tested before the pattern, which `default` would pass, so that the user is pointed to the
  // right command. Callers for which `default` is legal must skip this function, as load_settings
  // does.
  if (name == "default") {
    return invalid_request(
        "pin name 'default' is reserved for the default Dataset; use `dataset pin default <LOCAL_DATASET>`");
  }
  // The emptiness test comes first and short-circuits, so name[0] is read only when there is one.
  // The 64 is the leading letter plus the 63 further characters of the pattern: `a.b-1` passes,
  // while `1a` and `Team` fail here.
  bool ok = !name.empty() && name.size() <= 64 && name[0] >= 'a' && name[0] <= 'z';
  for (char c : name) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (!ok) return invalid_request("pin name must match [a-z][a-z0-9._-]{0,63}");
  // The built-in names fit the pattern, so they need a test of their own.
  if (is_builtin_pin_name(name)) return invalid_request(fmt::format("pin name '{}' is reserved", name));
  return {};
}

Result<std::optional<PinKeys>> pin_credentials(const PinConfig& pin) {
  // No keys at all is a success holding an empty optional. Callers therefore have two layers to
  // test, the Result and then the optional inside it.
  if (!pin.access_key && !pin.secret_key) return std::optional<PinKeys>();
  if (!pin.access_key || !pin.secret_key) return invalid_request("pin access_key and secret_key must be set together");
  if (pin.access_key->empty()) return fail("pin access_key must not be empty");
  if (pin.secret_key->empty()) return fail("pin secret_key must not be empty");
  return std::optional<PinKeys>(PinKeys{*pin.access_key, *pin.secret_key});
}

// Checks run from cheap to costly: metadata, size, bytes, encoding, TOML, then the pins. The first
// failure ends the load, so callers never see partly checked settings.
Result<LocalSettings> load_settings(const fs::path& path) {
  const std::string shown = display_path(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return corvane::os_failure(errno, fmt::format("read Tessaly settings metadata {}", shown));
  }
  // stat follows symbolic links, so a link to a regular file is accepted. Testing before the open
  // keeps a FIFO from blocking it.
  if (!S_ISREG(st.st_mode)) return fail("Tessaly settings must be a regular file");
  const std::string too_large = fmt::format("Tessaly settings exceed the {} byte limit", kSettingsByteLimit);
  if (static_cast<std::uint64_t>(st.st_size) > kSettingsByteLimit) return fail(too_large);
  const std::string read_context = fmt::format("read Tessaly settings {}", shown);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvane::os_failure(errno, read_context);
  auto text = settings_file_detail::read_bounded(fd, kSettingsByteLimit);
  ::close(fd);
  if (!text) return std::unexpected(std::move(text).error().context(read_context));
  // The file grew after its size was checked.
  if (text->size() > kSettingsByteLimit) return fail(too_large);
  if (!is_valid_utf8(*text)) {
    return std::unexpected(Error(Detail::invalid_data, "stream did not contain valid UTF-8").context(read_context));
  }
  auto settings = tessaly::local_settings_from_toml(*text);
  if (!settings) {
    return std::unexpected(std::move(settings).error().context(fmt::format("parse Tessaly settings {}", shown)));
  }
  // One bad pin fails the whole load, even for a command that uses another pin. `default` is
  // exempt from the name check only; its credentials are still checked.
  for (const auto& [name, pin] : settings->pins) {
    if (name != "default") CORVANE_TRY(validate_pin_name(name));
    CORVANE_TRY(pin_credentials(pin));
  }
  return settings;
}

Result<LocalSettings> load_settings_or_default(const fs::path& path) {
  struct stat st {};
  // Any stat failure gives empty settings, not just a missing file. Once stat succeeds, a file
  // that is unreadable or malformed is an error from load_settings.
  if (::stat(path.c_str(), &st) != 0) return LocalSettings{};
  return load_settings(path);
}

// Encoding and every check come before the write, so a refusal leaves an existing settings file as
// it was. The directory chain may already have been created by then.
Status save_settings(const fs::path& path, const LocalSettings& settings) {
  fs::path dir = path.parent_path();
  // A bare file name such as `config.toml` has an empty parent path, which stands for the current
  // directory but can't be created or tested as one.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return corvane::os_failure(ec, fmt::format("create Tessaly settings directory {}", display_path(dir)));
  if (!fs::is_directory(dir, ec)) return fail("Tessaly settings parent is not a directory");
  struct stat st {};
  // A path that does not exist yet passes; only something present that is not a regular file, such
  // as a directory, is refused.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("Tessaly settings path is not a regular file");

  auto text = tessaly::settings_to_toml(settings);
  if (!text) return std::unexpected(std::move(text).error().context("encode Tessaly settings"));
  // The same bound as in load_settings, with the limit itself allowed on both sides, so no file is
  // written that would be too large to load again.
  if (text->size() > kSettingsByteLimit) {
    return std::unexpected(Error(fmt::format("Tessaly settings exceed the {} byte limit", kSettingsByteLimit))
                               .context("encode Tessaly settings"));
  }

  // Settings may hold credentials: the file is the user's alone.
  auto written = write_file_durably(path, *text, {.permissions = 0600, .staging_prefix = ".tessaly-settings-"});
  if (!written) return std::unexpected(std::move(written).error().context("write Tessaly settings atomically"));
  return {};
}

Result<std::optional<std::string>> validate_pin_endpoint(std::string_view target,
                                                         const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::optional<std::string>();
  if (!target.starts_with("s3://")) return fail("--endpoint can only be used with an s3:// Dataset");
  std::string_view text = trim_unicode_whitespace(*endpoint);
  while (text.ends_with('/')) text.remove_suffix(1);
  // Tested after the slashes are gone, so an endpoint of only `/` is reported as empty instead of
  // as a URL parse error.
  if (text.empty()) return fail("S3 endpoint must not be empty");
  if (text.starts_with('[') || text.find("](") != std::string_view::npos || text.ends_with(')')) {
    return fail("S3 endpoint must be a plain URL, not a Markdown link");
  }
  auto url = tessaly::parse_url(text);
  if (!url) return std::unexpected(std::move(url).error().context("parse S3 endpoint URL"));
  if (url->scheme != "http" && url->scheme != "https") return fail("S3 endpoint must use http:// or https://");
  if (!url->host || url->host->empty()) return fail("S3 endpoint must include a host");
  if (!url->username.empty() || url->password) return fail("S3 endpoint must not contain embedded credentials");
  if (url->query || url->fragment) return fail("S3 endpoint must not contain a query string or fragment");
  return std::optional<std::string>(std::string(text));
}

Result<std::optional<std::string>> validate_pin_region(std::string_view target,
                                                       const std::optional<std::string>& region) {
  if (!region) return std::optional<std::string>();
  if (!target.starts_with("s3://")) return fail("--region can only be used with an s3:// Dataset");
  std::string_view text = trim_unicode_whitespace(*region);
  if (text.empty()) return fail("S3 region must not be empty");
  // The length is counted in bytes after trimming. Outer white space is dropped, so ` us-west-2 `
  // is stored as `us-west-2`, but white space inside, as in `us west`, is refused.
  if (text.size() > 128 || settings_file_detail::has_whitespace(text)) {
    return fail("S3 region must be a non-empty region name without whitespace");
  }
  return std::optional<std::string>(std::string(text));
}

Result<std::optional<PinKeys>> validate_pin_credential_options(std::string_view target,
                                                               const std::optional<std::string>& access_key,
                                                               const std::optional<std::string>& secret_key) {
  if (!access_key && !secret_key) return std::optional<PinKeys>();
  if (!target.starts_with("s3://") && !target.starts_with("catalog://")) {
    return fail("--ak/--sk can only be used with an s3:// Dataset or a catalog:// pin");
  }
  // A missing option becomes an empty view, so giving only one key fails below with the message
  // for the other: --ak alone reports an empty secret key.
  std::string_view ak = access_key ? trim_unicode_whitespace(*access_key) : std::string_view();
  std::string_view sk = secret_key ? trim_unicode_whitespace(*secret_key) : std::string_view();
  if (ak.empty()) return fail("S3 access key must not be empty");
  if (sk.empty()) return fail("S3 secret key must not be empty");
  return std::optional<PinKeys>(PinKeys{std::string(ak), std::string(sk)});
}

Result<std::string> normalize_catalog_pin_locator(std::string_view text) {
  auto url = tessaly::parse_url(text);
  if (!url) return std::unexpected(std::move(url).error().context("parse catalog pin URL"));
  if (url->scheme != "catalog") return fail("catalog pin target must use catalog://");
  if (!url->username.empty() || url->password) return fail("catalog pin URL must not contain embedded credentials");
  if (url->query || url->fragment) return fail("catalog pin URL must not contain a query string or fragment");
  if (!url->path.empty() && url->path != "/") return fail("catalog pin URL must not contain a path");
  if (!url->host || url->host->empty()) return fail("catalog pin URL must include a host");
  if (!url->port) return fail("catalog pin URL must include a port");
  return fmt::format("catalog://{}:{}", *url->host, *url->port);
}

Result<std::string> resolve_pin_target(std::string_view dataset) {
  std::string_view text = trim_unicode_whitespace(dataset);
  if (text.starts_with('@')) return fail("a pin cannot point to another pin");
  // Catalog locators must branch off here, before the text is parsed as a Dataset URI, because
  // they follow their own rules.
  if (text.starts_with("catalog://")) return normalize_catalog_pin_locator(text);
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation location, tessaly::parse_dataset_uri(text));
  if (text.find("://") != std::string_view::npos) return location.uri;
  if (!location.local_path) return fail("local pin target has no path");
  fs::path p = *location.local_path;
  // Anchoring a relative path keeps the pin on the same directory wherever later commands run.
  // From `/home/u`, `data/x` is stored as `/home/u/data/x`, and `../x` as `/home/u/../x`, since
  // nothing is canonicalised.
  if (p.is_absolute()) return std::string(text);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return corvane::os_failure(ec, "locate current directory for pin target");
  return display_path(cwd / p);
}

void export_pin_s3_environment(const PinConfig& pin) {
  std::optional<std::pair<std::string, std::string>> keys;
  // Invalid credentials are not reported here: the keys are left out and the other settings still
  // apply.
  if (auto valid = pin_credentials(pin); valid && *valid) keys.emplace((*valid)->first, (*valid)->second);
  std::optional<std::string> region = pin.region;
  if (!region && pin.uri.starts_with("s3://")) region = "us-west-2";
  tessaly::update_storage_object_store_options([&](objstore::ObjectStoreOptions& options) {
    // A session token belongs to the keys it was issued with, never to the pin's.
    if (keys) options.s3.credentials = objstore::s3::AwsCredentials{keys->first, keys->second, ""};
    if (pin.endpoint) {
      options.s3.endpoint = *pin.endpoint;
      if (pin.endpoint->starts_with("http://")) options.s3.allow_http = true;
    }
    if (region) options.s3.region = *region;
  });
}

Status preflight_pin_environment(const std::optional<std::string>& dataset_argument,
                                 const std::optional<std::string>& config) {
  if (!dataset_argument) return {};
  std::string_view text = trim_unicode_whitespace(*dataset_argument);
  if (text.empty() || !text.starts_with('@')) return {};
  std::string_view name = text.substr(1);
  // Cuts the suffix off: `@team/a/b` gives `team`. Without a slash, find returns npos and substr
  // keeps the whole name.
  name = name.substr(0, name.find('/'));
  if (name.empty() || is_builtin_pin_name(name) || name == "default") return {};
  CORVANE_TRY(validate_pin_name(name));
  CORVANE_ASSIGN_OR_RETURN(fs::path path, settings_path(config));
  CORVANE_ASSIGN_OR_RETURN(LocalSettings settings, load_settings_or_default(path));
  auto it = settings.pins.find(std::string(name));
  if (it != settings.pins.end() && it->second.uri.starts_with("s3://")) export_pin_s3_environment(it->second);
  return {};
}

}  // namespace corvane::tessaly_cli::settings
