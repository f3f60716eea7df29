// Shared-memory table files: the data directory, the per-process directory,
// creating and mapping a table file, and the creator's identity.
//
// Files are private to their owner (directories 0700, files 0600).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "corvane-base/src/error.h"

namespace delvix {

// $DELVIX_DATA_DIR when set and non-empty; else /dev/shm/delvix when
// /dev/shm exists; else $TMPDIR/delvix or /tmp/delvix.
std::filesystem::path data_directory();
// The kernel's start time of `pid` (22nd field of its stat file, in clock
// ticks since boot); 0 on any failure.
std::uint64_t process_start_time(std::uint32_t pid);

// A shared read-write mapping of a table file. Unmaps on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept { *this = std::move(o); }
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return len_; }

  // Creates (truncating) `dir`/`name` with mode 0600 inside `dir` (created
  // with mode 0700), sets its length and maps it.
  static corvane::Result<Mapping> create(const std::filesystem::path& dir, const std::string& name, std::size_t length);

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t len_ = 0;
};

// Little-endian field access inside a mapping.
template <class T>
inline T load(const std::uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store(std::uint8_t* p, T v) {
  __builtin_memcpy(p, &v, sizeof(T));
}

}  // namespace delvix
