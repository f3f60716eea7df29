// Records of the TOML configuration files (user settings with Dataset pins,
// the Warehouse configuration file, the catalog file) and the small JSON
// records the pin commands print and the catalog client reads.
//
// TOML texts are read with toml++ and decoded by the JSON record codec, so a
// configuration record rejects keys it does not declare ("unknown field `x`,
// expected ...") and reports a missing required key ("missing field `x`").
// The settings record is written back by our own small TOML writer in a
// stable layout: one `[pins."NAME"]` table per pin, in name order.
//
// Pure functions; thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly {

// One Dataset pin of the settings file. `access_key`/`secret_key` are
// secrets: they are never printed or logged.
struct PinConfig {
  std::string uri;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  bool operator==(const PinConfig&) const = default;
};

// The user settings file: pins ordered by name (byte order).
struct LocalSettings {
  std::map<std::string, PinConfig> pins;
  bool operator==(const LocalSettings&) const = default;
};

struct WarehouseDataset {
  std::string name;
  std::string uri;
};

struct WarehouseFile {
  std::optional<std::string> default_dataset;
  std::vector<WarehouseDataset> datasets;
};

struct CatalogMeta {
  std::uint32_t version = 0;
  std::uint64_t revision = 0;
  std::optional<std::string> name;
};

struct CatalogUserFile {
  std::string access_key;
  std::string secret_key;
};

// Same keys and rules as PinConfig; lives in the catalog file.
struct CatalogLibraryFile {
  std::string uri;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
};

struct CatalogGrantFile {
  std::string user;
  std::string dataset;
  std::vector<std::string> permissions;
};

struct CatalogFile {
  std::optional<CatalogMeta> meta;
  std::map<std::string, CatalogUserFile> users;
  std::map<std::string, CatalogLibraryFile> datasets;
  std::vector<CatalogGrantFile> grants;
};

// ---- JSON records of the pin commands and the catalog client ----

inline constexpr std::string_view kPinListSchemaVersion = "tessaly-dataset-pins/v1";

struct PinResponse {
  std::string name;
  std::string dataset;
};

struct PinListResponse {
  std::string schema_version = std::string(kPinListSchemaVersion);
  std::vector<PinResponse> pins;
};

// A catalog Dataset as shown to users: no keys.
struct CatalogLibraryPublic {
  std::string name;
  std::string uri;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
};

// A catalog ticket: one Dataset with its object-store settings (secrets).
struct CatalogLibrary {
  std::string name;
  std::string uri;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
};

struct CatalogPinDatasetList {
  std::string pin;
  std::string catalog;
  std::vector<CatalogLibraryPublic> datasets;
};

// ---- TOML reading and writing ----

// Decodes a whole TOML document into LocalSettings, WarehouseFile or
// CatalogFile. TOML syntax errors (a repeated key included) come first, with
// their line and column; then the record errors. Fails with
// Detail::invalid_data.
Result<LocalSettings> local_settings_from_toml(std::string_view text);
Result<WarehouseFile> warehouse_file_from_toml(std::string_view text);
Result<CatalogFile> catalog_file_from_toml(std::string_view text);

// The settings as TOML text: empty without pins; otherwise one
// `[pins."NAME"]` table per pin in name order holding `uri` and the present
// optional keys in declaration order. Reading the text back gives `settings`.
Result<std::string> settings_to_toml(const LocalSettings& settings);

}  // namespace corvane::tessaly

// ---- codec declarations ----
namespace corvane::json {

template <>
struct Record<tessaly::PinConfig> {
  static constexpr std::string_view name = "PinConfig";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::PinConfig;
    return std::make_tuple(field("uri", &T::uri), field("endpoint", &T::endpoint), field("region", &T::region),
                           field("access_key", &T::access_key), field("secret_key", &T::secret_key));
  }
};

template <>
struct Record<tessaly::LocalSettings> {
  static constexpr std::string_view name = "LocalSettings";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    return std::make_tuple(field("pins", &tessaly::LocalSettings::pins, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::WarehouseDataset> {
  static constexpr std::string_view name = "WarehouseDataset";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::WarehouseDataset;
    return std::make_tuple(field("name", &T::name), field("uri", &T::uri));
  }
};

template <>
struct Record<tessaly::WarehouseFile> {
  static constexpr std::string_view name = "WarehouseFile";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::WarehouseFile;
    return std::make_tuple(field("default_dataset", &T::default_dataset), field("datasets", &T::datasets));
  }
};

template <>
struct Record<tessaly::CatalogMeta> {
  static constexpr std::string_view name = "CatalogMeta";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::CatalogMeta;
    return std::make_tuple(field("version", &T::version), field("revision", &T::revision, Presence::defaulted),
                           field("name", &T::name));
  }
};

template <>
struct Record<tessaly::CatalogUserFile> {
  static constexpr std::string_view name = "CatalogUserFile";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::CatalogUserFile;
    return std::make_tuple(field("access_key", &T::access_key), field("secret_key", &T::secret_key));
  }
};

template <>
struct Record<tessaly::CatalogLibraryFile> {
  static constexpr std::string_view name = "CatalogLibraryFile";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::CatalogLibraryFile;
    return std::make_tuple(field("uri", &T::uri), field("endpoint", &T::endpoint), field("region", &T::region),
                           field("access_key", &T::access_key), field("secret_key", &T::secret_key));
  }
};

template <>
struct Record<tessaly::CatalogGrantFile> {
  static constexpr std::string_view name = "CatalogGrantFile";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::CatalogGrantFile;
    return std::make_tuple(field("user", &T::user), field("dataset", &T::dataset),
                           field("permissions", &T::permissions, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::CatalogFile> {
  static constexpr std::string_view name = "CatalogFile";
  static constexpr Unknown unknown = Unknown::reject;
  static constexpr auto fields() {
    using T = tessaly::CatalogFile;
    return std::make_tuple(field("meta", &T::meta), field("users", &T::users, Presence::defaulted),
                           field("datasets", &T::datasets, Presence::defaulted),
                           field("grants", &T::grants, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::PinResponse> {
  static constexpr std::string_view name = "PinResponse";
  static constexpr auto fields() {
    using T = tessaly::PinResponse;
    return std::make_tuple(field("name", &T::name), field("dataset", &T::dataset));
  }
};

template <>
struct Record<tessaly::PinListResponse> {
  static constexpr std::string_view name = "PinListResponse";
  static constexpr auto fields() {
    using T = tessaly::PinListResponse;
    return std::make_tuple(field("schema_version", &T::schema_version), field("pins", &T::pins));
  }
};

template <>
struct Record<tessaly::CatalogLibraryPublic> {
  static constexpr std::string_view name = "CatalogLibraryPublic";
  static constexpr auto fields() {
    using T = tessaly::CatalogLibraryPublic;
    return std::make_tuple(field("name", &T::name), field("uri", &T::uri), field("endpoint", &T::endpoint),
                           field("region", &T::region));
  }
};

template <>
struct Record<tessaly::CatalogLibrary> {
  static constexpr std::string_view name = "CatalogLibrary";
  static constexpr auto fields() {
    using T = tessaly::CatalogLibrary;
    return std::make_tuple(field("name", &T::name), field("uri", &T::uri), field("endpoint", &T::endpoint),
                           field("region", &T::region), field("access_key", &T::access_key),
                           field("secret_key", &T::secret_key));
  }
};

template <>
struct Record<tessaly::CatalogPinDatasetList> {
  static constexpr std::string_view name = "CatalogPinDatasetList";
  static constexpr auto fields() {
    using T = tessaly::CatalogPinDatasetList;
    return std::make_tuple(field("pin", &T::pin), field("catalog", &T::catalog), field("datasets", &T::datasets));
  }
};

}  // namespace corvane::json
