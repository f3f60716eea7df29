// The static Warehouse configuration file of `serve`: a TOML list of named
// Datasets (`[[datasets]]` with `name` and `uri`) and an optional
// `default_dataset`. Relative paths are taken relative to the file, and
// every location goes through Dataset reference resolution, so entries may
// use pins such as `@prod`.
//
// Blocks the calling thread (file system, catalog requests); thread safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly_cli::settings {

inline constexpr std::size_t kWarehouseConfigByteLimit = 1048576;
inline constexpr std::size_t kWarehouseConfigMaxDatasets = 128;

// One Dataset to mount: `name` normalised (trimmed, ASCII lower case; a
// valid unquoted SQL schema name), `uri` the resolved location text.
struct WarehouseMount {
  std::string name;
  std::string uri;
  bool operator==(const WarehouseMount&) const = default;
};

struct WarehouseConfig {
  std::vector<WarehouseMount> mounts;  // in file order, 1 to 128
  std::optional<std::string> default_dataset;  // normalised; one of the mounted names
};

// The mount name rules: the unchanged name must be non-empty and made of
// ASCII letters, digits, '.', '-', '_'; trimmed and lower-cased it must match
// [A-Za-z_][A-Za-z0-9_]* and must not be `public` or `information_schema`.
// Returns the normalised name.
Result<std::string> normalize_mount_name(std::string_view name);

// Reads the file at `path` (regular, at most kWarehouseConfigByteLimit bytes),
// decodes it and resolves every entry (pins from the settings file named by
// `config`). The first failure ends the load.
Result<WarehouseConfig> load_warehouse_config(const std::string& path, const std::optional<std::string>& config);

}  // namespace corvane::tessaly_cli::settings
