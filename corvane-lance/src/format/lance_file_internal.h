// Constants and small helpers shared by the Lance file writer and reader.
// Internal to this directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::lance::lfile_internal {

inline constexpr std::string_view kArrayEncodingUrl = "/lance.encodings.ArrayEncoding";
inline constexpr std::string_view kColumnEncodingUrl = "/lance.encodings.ColumnEncoding";
inline constexpr std::uint64_t kLanceFileAlign = 64;
// Rows a page may claim without bytes behind them (all-null pages, empty
// dictionaries). Real pages stay far below; the bound keeps a forged row
// count from sizing an allocation.
inline constexpr std::uint64_t kMaxUnbackedPageRows = std::uint64_t{1} << 24;

inline std::unexpected<Error> lfile_invalid(std::string what) {
  return std::unexpected(Error(Detail::invalid_data, "invalid Lance file: " + std::move(what)));
}
inline std::unexpected<Error> lfile_unsupported(std::string what) {
  return std::unexpected(Error(ErrorKind::unsupported, "unsupported Lance file encoding: " + std::move(what)));
}

template <class T>
void lfile_put(std::string* out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out->append(b, sizeof(T));
}
template <class T>
T lfile_get(std::string_view data, std::size_t at) {
  T v{};
  std::memcpy(&v, data.data() + at, sizeof(T));
  return v;
}

}  // namespace corvane::lance::lfile_internal
