// ChunkRingTable ("TMEM" version 2): a time series of typed rows in a ring of
// fixed-size chunks inside a shared-memory file. One writer process; readers
// in other processes read lock-free by the store order documented in the
// file layout (row bytes, then `used`, then `rows`; a chunk's generation is
// bumped after it is reset; `current_chunk` last).
//
// push_row may be called from several threads (serialised by the writer
// lock in the file header). Dropping the table removes its file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "delvix-memtable/src/raw.h"
#include "delvix-memtable/src/schema.h"

namespace delvix {

class ChunkRingTable {
 public:
  static corvane::Result<ChunkRingTable> create(const std::string& name, const Schema& schema,
                                                std::uint32_t chunk_size, std::uint32_t chunk_count);
  ChunkRingTable(ChunkRingTable&&) = default;
  ChunkRingTable& operator=(ChunkRingTable&&) = default;
  ~ChunkRingTable();

  // Appends one row (values in column order); "row exceeds chunk capacity"
  // when no chunk can hold it.
  corvane::Status push_row(const std::vector<Value>& values);

  const std::filesystem::path& path() const { return file_; }
  const Mapping& mapping() const { return map_; }

 private:
  ChunkRingTable() = default;
  bool try_append(const std::vector<Value>& values);
  void advance();
  std::filesystem::path file_, dir_;
  Mapping map_;
};

}  // namespace delvix
