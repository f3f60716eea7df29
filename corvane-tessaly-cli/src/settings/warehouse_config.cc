/*
 * Turns a Warehouse TOML file into a list of mounts, each pairing a SQL alias with a resolved
 * Dataset location. load_warehouse_config bounds and parses the file, then resolves the entries in
 * file order and stops at the first failure, so a partial result is never returned. Entry names
 * and the default name both go through normalize_mount_name, which lets duplicates and the default
 * be compared in one form.
 */
#include "corvane-tessaly-cli/src/settings/warehouse_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/store/catalog/config_records.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly_cli::settings {
namespace warehouse_config_detail {

namespace fs = std::filesystem;

// Applies the limit again while reading, since the file may have grown after the caller's size
// check. Each way out after the open closes the descriptor.
Result<std::string> read_warehouse_bytes(const fs::path& path, const std::string& shown, const std::string& too_large) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvane::os_failure(errno, fmt::format("open Warehouse config {}", shown));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      int saved = errno;
      ::close(fd);
      return corvane::os_failure(saved, fmt::format("read Warehouse config {}", shown));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kWarehouseConfigByteLimit) {
      ::close(fd);
      return fail(too_large);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace warehouse_config_detail

namespace fs = std::filesystem;

// Works in two passes with separate messages: the first refuses characters outside a wider set,
// the second holds the lower-cased name to the SQL alias pattern. `Sales_1` becomes `sales_1`;
// `my-data` passes the first and fails the second.
Result<std::string> normalize_mount_name(std::string_view name) {
  if (name.empty()) return fail("namespace component must not be empty");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return fail(fmt::format("namespace component '{}' contains unsupported characters", name));
  }
  std::string normalized = ascii_lower(trim_unicode_whitespace(name));
  bool alias = !normalized.empty() && !(normalized[0] >= '0' && normalized[0] <= '9');
  for (char c : normalized) {
    if (!alias) break;
    alias = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (!alias) return fail(fmt::format("Dataset SQL alias '{}' must match [A-Za-z_][A-Za-z0-9_]*", normalized));
  // Compared after lower-casing, so `Public` is refused as well.
  if (normalized == "public" || normalized == "information_schema") {
    return fail(fmt::format("Dataset SQL alias '{}' is reserved", normalized));
  }
  return normalized;
}

Result<WarehouseConfig> load_warehouse_config(const std::string& path_text, const std::optional<std::string>& config) {
  const fs::path path(path_text);
  const std::string shown = tessaly::path_display_text(path);
  const std::string too_large = fmt::format("Warehouse config exceeds the {} byte limit", kWarehouseConfigByteLimit);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return corvane::os_failure(errno, fmt::format("read Warehouse config metadata {}", shown));
  }
  if (!S_ISREG(st.st_mode)) return fail("Warehouse config must be a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kWarehouseConfigByteLimit) return fail(too_large);
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, warehouse_config_detail::read_warehouse_bytes(path, shown, too_large));
  const std::string parse_context = fmt::format("parse Warehouse config {}", shown);
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(Error(Detail::invalid_data, "stream did not contain valid UTF-8").context(parse_context));
  }
  auto file = tessaly::warehouse_file_from_toml(bytes);
  if (!file) return std::unexpected(std::move(file).error().context(parse_context));
  if (file->datasets.empty()) return fail("mount at least one Dataset");
  // Checked before the loop, because resolving an entry may touch the file system or the catalog
  // service.
  if (file->datasets.size() > kWarehouseConfigMaxDatasets) {
    return fail(fmt::format("Warehouse config mounts more than {} Datasets", kWarehouseConfigMaxDatasets));
  }
  // Relative entries are taken from the config file's directory, not the process's current one.
  fs::path base = path.parent_path();
  if (base.empty()) base = ".";
  WarehouseConfig out;
  std::set<std::string> seen;
  for (const auto& entry : file->datasets) {
    std::string_view uri = entry.uri;
    // For an entry of only white space find_first_not_of returns npos; the min caps it at the
    // size, so substr gives an empty view instead of throwing.
    std::string_view lead = uri.substr(std::min(uri.size(), uri.find_first_not_of(" \t\r\n\f\v")));
    // References, URIs and absolute paths go on unchanged; anything else is joined to the base. In
    // `/etc/wh.toml`, `data/x` becomes `/etc/data/x`.
    std::string location = (lead.starts_with('@') || uri.find("://") != std::string_view::npos || uri.starts_with('/'))
                               ? entry.uri
                               : tessaly::path_display_text(base / fs::path(entry.uri));
    // The settings path is passed along because an entry may be an `@NAME` reference to a stored
    // pin.
    auto resolved = resolve_dataset_reference(location, config, /*must_exist=*/true);
    if (!resolved) {
      return std::unexpected(std::move(resolved).error().context(fmt::format("validate Dataset '{}'", entry.name)));
    }
    CORVANE_ASSIGN_OR_RETURN(std::string name, normalize_mount_name(entry.name));
    if (trim_unicode_whitespace(*resolved).empty()) return fail("dataset URI must not be empty");
    // Uniqueness applies to the normalised alias, so `Sales` and `sales` collide. The set keeps
    // its own copy, which leaves `name` free to be moved into the mount below.
    if (!seen.insert(name).second) return fail(fmt::format("Dataset names must be unique; duplicate '{}'", name));
    out.mounts.push_back({std::move(name), std::move(*resolved)});
  }
  if (file->default_dataset) {
    // Normalised like the entries, so `Sales` finds a mount held as `sales`. This runs after the
    // loop because `seen` must hold every mount.
    CORVANE_ASSIGN_OR_RETURN(std::string name, normalize_mount_name(*file->default_dataset));
    if (!seen.contains(name)) return fail(fmt::format("default_dataset '{}' is not mounted", name));
    out.default_dataset = std::move(name);
  }
  return out;
}

}  // namespace corvane::tessaly_cli::settings
