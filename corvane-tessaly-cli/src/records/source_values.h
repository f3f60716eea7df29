// The value sets that describe a listed Source, shared by the command output
// records and the Warehouse bodies: what the Source is on storage and whether
// it could be read. They are written as their texts and nothing else.
//
// Plain values; thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "corvane-base/src/json/codec.h"

namespace corvane::tessaly_cli {

enum class SourceKind : std::uint8_t { store, file, directory };
enum class SourceStatus : std::uint8_t { ready, error };

}  // namespace corvane::tessaly_cli

namespace corvane::json {

template <>
struct EnumNames<tessaly_cli::SourceKind> {
  static constexpr std::string_view name = "SourceKind";
  static constexpr std::array<std::string_view, 3> names = {"store", "file", "directory"};
};

template <>
struct EnumNames<tessaly_cli::SourceStatus> {
  static constexpr std::string_view name = "SourceStatus";
  static constexpr std::array<std::string_view, 2> names = {"ready", "error"};
};

}  // namespace corvane::json
