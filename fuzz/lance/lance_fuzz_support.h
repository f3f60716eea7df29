// Shared pieces of the Lance reader fuzz targets: the input split into an
// entry selector and one or more files, and an in-memory store holding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-objstore/src/memory_store.h"

namespace corvane::lance::fuzzing {

struct LanceFuzzInput {
  std::uint8_t selector = 0;  // chooses the entry point or the query
  std::string_view bytes;
};

// The first byte picks the entry, the rest is the reader's input.
inline LanceFuzzInput split_lance_selector(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

// Several files in one input: each a u32 little-endian length and its bytes;
// the last one takes whatever is left when its length runs past the end.
inline std::vector<std::string> split_files(std::string_view bytes, std::size_t count) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes.size() < 4) {
      files.emplace_back();
      continue;
    }
    std::uint32_t len = 0;
    std::memcpy(&len, bytes.data(), 4);
    bytes.remove_prefix(4);
    std::size_t take = len < bytes.size() ? len : bytes.size();
    files.emplace_back(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return files;
}

// The inverse of split_files, for writing seeds.
inline std::string join_files(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) {
    auto len = static_cast<std::uint32_t>(f.size());
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += f;
  }
  return out;
}

// A memory store holding `files` under `dir`/`names[i]`.
inline std::shared_ptr<objstore::MemoryObjectStore> store_with(std::string_view dir,
                                                               const std::vector<std::string_view>& names,
                                                               const std::vector<std::string>& files) {
  auto store = std::make_shared<objstore::MemoryObjectStore>("memory://fuzz");
  for (std::size_t i = 0; i < names.size() && i < files.size(); ++i)
    (void)store->put(std::string(dir) + "/" + std::string(names[i]), files[i], {});
  return store;
}

}  // namespace corvane::lance::fuzzing
