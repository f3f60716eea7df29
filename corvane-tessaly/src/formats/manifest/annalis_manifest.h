// The per-Source manifest `annalis.manifest` (TOML): what a Source is (a
// leaf holding one stored format, or a branch grouping other Sources), its
// content fingerprint and cached statistics.
//
// Reading: keys not listed are ignored and not kept; a missing required key
// fails with "missing field `k`"; a `kind` other than "leaf"/"branch" fails
// with "unknown variant `x`, expected `leaf` or `branch`"; values of the wrong
// TOML type fail with "invalid type: ..., expected ..."; TOML syntax errors
// (a repeated key included) fail with the TOML parser's message. Which
// combinations are valid (schema version, leaf/branch rules) is checked by
// the catalog after reading, not here.
//
// Writing: the top-level keys `schema_version`, `kind`, `format`, then the
// tables [identity] and [stats], keys in declaration order, absent optional
// keys and tables left out.
//
// All functions are pure and thread-safe; records are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly {

enum class ManifestKind : std::uint8_t { leaf, branch };

struct ManifestIdentity {
  std::string fingerprint;

  bool operator==(const ManifestIdentity&) const = default;
};

struct ManifestStats {
  std::uint64_t record_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<std::string> min_timestamp;
  std::optional<std::string> max_timestamp;
  std::optional<std::uint64_t> total_tokens;

  bool operator==(const ManifestStats&) const = default;
};

struct AnnalisManifest {
  std::uint32_t schema_version = 0;
  ManifestKind kind = ManifestKind::leaf;
  std::optional<std::string> format;  // e.g. "storyline/v1", "compact-jsonl/v1"
  std::optional<ManifestIdentity> identity;
  std::optional<ManifestStats> stats;

  bool operator==(const AnnalisManifest&) const = default;
};

// The file name of the manifest inside a Source directory.
inline constexpr std::string_view kAnnalisManifestFileName = "annalis.manifest";

// Parses the whole TOML text of a manifest into the record.
Result<AnnalisManifest> parse_annalis_manifest_toml(std::string_view toml_text);

// The manifest as TOML text in the key order above. TOML integers are signed
// 64-bit: a count above 9223372036854775807 fails with "TOML integer out of
// range: {} does not fit a signed 64-bit integer".
Result<std::string> write_annalis_manifest_toml(const AnnalisManifest& manifest);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct EnumNames<tessaly::ManifestKind> {
  static constexpr std::string_view name = "ManifestKind";
  static constexpr std::array<std::string_view, 2> names = {"leaf", "branch"};
};

template <>
struct Record<tessaly::ManifestIdentity> {
  using T = tessaly::ManifestIdentity;
  static constexpr std::string_view name = "ManifestIdentity";
  static constexpr auto fields() { return std::make_tuple(field("fingerprint", &T::fingerprint)); }
};

template <>
struct Record<tessaly::ManifestStats> {
  using T = tessaly::ManifestStats;
  static constexpr std::string_view name = "ManifestStats";
  static constexpr auto fields() {
    return std::make_tuple(field("record_count", &T::record_count), field("failed_count", &T::failed_count),
                           field("min_timestamp", &T::min_timestamp), field("max_timestamp", &T::max_timestamp),
                           field("total_tokens", &T::total_tokens));
  }
};

template <>
struct Record<tessaly::AnnalisManifest> {
  using T = tessaly::AnnalisManifest;
  static constexpr std::string_view name = "AnnalisManifest";
  static constexpr auto fields() {
    return std::make_tuple(field("schema_version", &T::schema_version), field("kind", &T::kind),
                           field("format", &T::format), field("identity", &T::identity), field("stats", &T::stats));
  }
};

}  // namespace corvane::json
